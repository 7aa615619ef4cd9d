// cdrdao's output as the server reads it: cut into lines by the line reader and each line
// interpreted, with a medium record to fill.

#include "FuzzSupport.h"

#include "process/CdrdaoOutput.h"
#include "process/LineReader.h"
#include "store/WriterState.h"

#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzz::memoryFile(fuzz::text(data, size));
    MediumInfo medium;
    CdrdaoOutput interpreter(&medium);
    {
        LineReader reader(fd);
        while (auto line = reader.readLine(0)) {
            interpreter.interpret(*line);
            FUZZ_CHECK(interpreter.progress() == 0 || interpreter.progress() == 1);
        }
    }
    ::close(fd);
    (void)interpreter.getMBWritten();
    (void)interpreter.getMBTotal();
    (void)interpreter.getBuffer();
    return 0;
}
