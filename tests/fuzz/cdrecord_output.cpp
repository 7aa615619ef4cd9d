// cdrecord's output as the server reads it: cut into lines by the line reader (line feeds,
// carriage-return rewrites, backspace countdowns) and each line interpreted, with a medium
// record to fill. A line that ends the run throws; the rest of the output is still read, so
// the interpreter must also bear what follows.

#include "FuzzSupport.h"

#include "core/Exception.h"
#include "process/CdrecordOutput.h"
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
    // A first byte "+" allows an overburn; the rest (or all) is the output.
    std::string_view output = fuzz::text(data, size);
    bool overburn = !output.empty() && output.front() == '+';
    if (overburn)
        output.remove_prefix(1);
    int fd = fuzz::memoryFile(output);
    MediumInfo medium;
    CdrecordOutput interpreter(&medium);
    interpreter.setOverburnAllowed(overburn);
    {
        LineReader reader(fd);
        while (auto line = reader.readLine(0)) {
            FUZZ_CHECK(line->length() <= LineReader::bufferSize);
            CdrecordEvent event = interpreter.interpret(*line);
            FUZZ_CHECK(event.kind != CdrecordEvent::Kind::failure || !event.text.isEmpty());
            FUZZ_CHECK(interpreter.writeState() >= 0 && interpreter.writeState() <= 2);
        }
    }
    ::close(fd);

    if (auto text = interpreter.errorText())
        FUZZ_CHECK(text->length() <= CdrecordOutput::maxSenseText || *text == "may not fit");
    FUZZ_CHECK(interpreter.getTrayOpen() >= -1 && interpreter.getTrayOpen() <= 1);
    FUZZ_CHECK(!interpreter.failureText().isEmpty());
    FUZZ_CHECK(medium.state >= -1 && medium.state <= 1);
    (void)interpreter.getMBWritten();
    (void)interpreter.getMBTotal();
    (void)interpreter.unitReady();
    (void)interpreter.becomingReady();
    (void)interpreter.noMedium();
    (void)interpreter.noMediumTrayOpen();
    (void)interpreter.fixationSeconds();
    (void)interpreter.writeEndEstimate();
    for (int opcode = 0; opcode < 256; ++opcode)
        FUZZ_CHECK(interpreter.completions(opcode) >= 0);
    return 0;
}
