// The line interpreters of the burn flows, over tool output cut into lines by the line reader:
// mkisofs's messages (extents, sizes, percentages), cdrecord's "-msinfo" and "-toc" lines and
// its write output into a medium record and the capacity computed from it, the verify tool's
// totals and progress with the percentage shown, a medium's preparer key and the blank mode of a
// command line; the events of mkisofs, the verify tool and readcd, growisofs's lines and
// dvd+rw-format's percentage. The whole input is also read as an image download's placeholder
// sector.

#include "FuzzSupport.h"

#include "burn/BurnText.h"
#include "core/Exception.h"
#include "process/CdrecordOutput.h"
#include "process/GrowisofsOutput.h"
#include "process/LineReader.h"
#include "process/ReadcdOutput.h"

#include <unistd.h>
#include <variant>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input = fuzz::text(data, size);
    if (auto placeholder = parsePlaceholderSector(input.data(), static_cast<int>(input.size()))) {
        FUZZ_CHECK(placeholder->size >= 0);
        FUZZ_CHECK(!placeholder->text.isEmpty());
    }

    int fd = fuzz::memoryFile(input);
    MediumInfo medium;
    CdrecordOutput cdrecord(&medium);
    long long expectedKB = 0;
    {
        LineReader reader(fd);
        while (auto line = reader.readLine(0)) {
            MkisofsLine mkisofs = parseMkisofsLine(*line);
            if (mkisofs.kind == MkisofsLine::none)
                FUZZ_CHECK(mkisofs.number == 0);
            if (mkisofs.kind == MkisofsLine::totalExtents || mkisofs.kind == MkisofsLine::extentsWritten)
                expectedKB = mkisofs.number;
            for (bool utf8 : { false, true })
                (void)nameProblem(line->view(), NameRules { utf8, true, 103 });
            (void)printableName(line->view());
            (void)isMkisofsError(*line);
            MkisofsEvent event = interpretMkisofsLine(*line);
            if (const auto* percent = std::get_if<MkisofsPercent>(&event))
                FUZZ_CHECK(percent->percent >= 0 && percent->percent <= 100);
            (void)interpretVerifyLine(*line);
            (void)interpretReadcdLine(*line);
            GrowisofsLine growisofs = parseGrowisofsLine(*line);
            if (growisofs.bytes)
                FUZZ_CHECK(growisofs.bytes->second > 0);
            (void)formatPercent(*line);
            (void)parseMsinfoLine(*line);
            (void)parseTocTrackLine(*line);
            VerifyLine verify = parseVerifyLine(*line);
            if (verify.kind == VerifyLine::total)
                expectedKB = verify.number;
            if (verify.kind == VerifyLine::progress)
                for (long long expected : { 0LL, 1LL, expectedKB })
                    FUZZ_CHECK(verifyPercent(verify.number, expected) <= 100);
            if (auto key = preparerKey(*line))
                FUZZ_CHECK(key->length() < line->length());
            String mode = blankModeOf(*line);
            FUZZ_CHECK(mode == "all" || mode == "fast" || mode == "session" || mode == "help");
            cdrecord.interpret(*line);
        }
    }
    ::close(fd);
    Capacity capacity = capacityOf(medium);
    FUZZ_CHECK(capacity.free >= 0);
    return 0;
}
