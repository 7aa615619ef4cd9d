/*
 * Feeds mkisofs output to MkisofsImageRun and image bytes to ImageSectors, then checks the places
 * where results appear: the returned or thrown error, the WriterState figures, and what reached
 * the fake connection. A JobReporter ties the run to both the context and the state, so one output
 * line can change the record and also go to the client. The download tests need a context that
 * keeps raw bytes, because the 701 lines and sector contents travel as bytes while the 702 lines
 * are recorded as text.
 */
#include "burn/ImageBuilder.h"

#include "FakeJobContext.h"
#include "burn/JobReporter.h"
#include "core/Exception.h"
#include "store/WriterState.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Transcripts of genisoimage 1.1.11 making an image file or measuring it, and what the run comes
// to: the error the step raises and the writer's figures.
TEST(ImageBuilderTest, MkisofsTranscripts)
{
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        bool silent;
        int result;
        std::optional<std::string> failure;
        long long totalExtents;
        long long kbWritten;
        int percent;
    };
    // In the first case 14833 extents of 2 KB make 29666 KB. Percentages are cut to whole numbers,
    // 67.41 to 67, and the last one stays when the extents line follows it.
    const Case cases[] = {
        { "an image file",
            { "I: -input-charset not specified, using utf-8 (detected in locale settings)", " 33.80% done, estimate finish Sun Dec 20 19:59:50 2026",
                " 67.41% done, estimate finish Sun Dec 20 19:59:50 2026", "Total translation table size: 0", "14833 extents written (28 MB)" },
            false, 0, std::nullopt, 0, 29666, 67 },
        { "its size only", { "Total extents scheduled to be written = 14833" }, false, 0, std::nullopt, 14833, 0, 0 },
        { "a failure names mkisofs's first error line",
            { "genisoimage: Warning: creating filesystem that does not conform to ISO-9660.", "genisoimage: No such file or directory. Invalid node - '/x'.",
                "genisoimage: Uh oh, I cant find the boot image 'b' !" },
            false, 2, "can't make CD-image: genisoimage: No such file or directory. Invalid node - '/x'.", 0, 0, 0 },
        { "a failure without an error line", { "Unknown charset" }, false, 1, "can't make CD-image: Unknown charset", 0, 0, 0 },
        { "a warning is no reason", { "genisoimage: Warning: creating filesystem that does not conform to ISO-9660." }, false, 1,
            "can't make CD-image", 0, 0, 0 },
        { "silence", { " 33.80% done, estimate finish Sun Dec 20 19:59:50 2026" }, true, 1015, "mkisofs timeout", 0, 0, 33 },
        { "silence whatever the result", {}, true, 0, "mkisofs timeout", 0, 0, 0 },
    };
    // Context, state and reporter are new for each case, so no figure carries over from the
    // transcript before.
    for (const Case& c : cases) {
        FakeJobContext context;
        WriterState state;
        JobReporter reporter(context, state);
        MkisofsImageRun run(reporter);
        for (const char* line : c.lines)
            run.line(line);
        // Silence is reported after the lines, so a percentage already reached, 33 in one case,
        // has to survive the timeout.
        if (c.silent)
            run.silence();
        std::optional<String> failure = run.failure(c.result);
        // An ASSERT, so that a mismatch ends the test before an empty c.failure could be
        // dereferenced below.
        ASSERT_EQ(failure.has_value(), c.failure.has_value()) << c.name;
        if (failure) {
            EXPECT_EQ(failure->str(), *c.failure) << c.name;
        }
        EXPECT_EQ(run.timedOut(), c.silent) << c.name;
        EXPECT_EQ(state.progress().totalExtents, c.totalExtents) << c.name;
        EXPECT_EQ(state.progress().kbWritten, c.kbWritten) << c.name;
        EXPECT_EQ(state.progress().percentDone, c.percent) << c.name;
    }
}

TEST(ImageBuilderTest, MkisofsLinesToTheClient)
{
    FakeJobContext context;
    WriterState state;
    JobReporter reporter(context, state);
    MkisofsImageRun run(reporter);
    for (const char* line : { "104.36% done, estimate finish Sun Dec 20 20:13:08 2026", "14650 KB" })
        run.line(line);
    // Each tool line goes out unchanged, followed by the hint derived from it. The hint's
    // percentage is capped, 104.36 becoming 100, and its KByte figure is twice the one read: 14650
    // gives 29300.
    EXPECT_EQ(context.lines(),
        (std::vector<std::string> { "MKISOFS 104.36% done, estimate finish Sun Dec 20 20:13:08 2026", "HINT percentDone 100.000000",
            "MKISOFS 14650 KB", "HINT KByte 29300" }));
}

// A connection that keeps the bytes of the image download.
class DownloadContext : public FakeJobContext {
public:
    // Replaces the base version, which drops the bytes, so that everything sent can be compared as
    // one string.
    void sendBytes(const char* data, size_t length) override
    {
        bytes.append(data, length);
        writes++;
    }
    std::string bytes;
    int writes = 0;
};

std::string sector(char fill)
{
    return std::string(2048, fill);
}

// A placeholder fills a whole sector: for 5000 and big.iso the text is "///... 5000 big.iso *",
// padded with blanks to 2048 bytes.
std::string placeholder(long long size, const char* name)
{
    std::string text = "///... " + std::to_string(size) + " " + name + " *";
    text.resize(2048, ' ');
    return text;
}

// Sectors arrive in pieces of any size; each goes out whole behind its 701 line, a placeholder
// as a 702 line that stands for the sectors of its file.
TEST(ImageBuilderTest, SectorsInPiecesAndPlaceholders)
{
    // 5000 bytes take three sectors of 2048, so the placeholder stands for itself and the two 'x'
    // sectors, which must not be sent. Counting from 1, 'a' is sector 1 and 'b' is sector 5.
    std::string image = sector('a') + placeholder(5000, "big.iso") + sector('x') + sector('x') + sector('b');
    // 1000 and 3000 do not divide 2048, so sector borders fall inside pieces; the last size
    // delivers the whole image in one call.
    for (size_t piece : { size_t(1), size_t(1000), size_t(2048), size_t(3000), image.size() }) {
        DownloadContext context;
        ImageSectors sectors(context, 100);
        for (size_t at = 0; at < image.size(); at += piece)
            sectors.add(image.data() + at, std::min(piece, image.size() - at));
        sectors.flush();
        // The count includes the placeholder and the sectors skipped for it, which keeps the
        // numbers in the 701 lines true to the image.
        EXPECT_EQ(sectors.sectors(), 5) << piece;
        EXPECT_EQ(context.bytes, "701 sector 1\n" + sector('a') + "701 sector 5\n" + sector('b')) << piece;
        EXPECT_EQ(context.lines(), (std::vector<std::string> { "702 5000 big.iso" })) << piece;
    }
}

TEST(ImageBuilderTest, TheTransferLimitStopsTheDownload)
{
    DownloadContext context;
    // With a limit of 0 MB the first data sector already exceeds it, and the exception has to come
    // before its 701 line or any of its bytes go out.
    ImageSectors sectors(context, 0);
    std::string image = placeholder(10, "held.txt") + sector('a');
    try {
        sectors.add(image.data(), image.size());
        FAIL() << "no limit";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "The transfer of image files is currently limited by the owner of the server to 0 MB!");
    }
    EXPECT_EQ(context.bytes, "");
    EXPECT_EQ(context.lines(), (std::vector<std::string> { "702 10 held.txt" })) << "a placeholder costs nothing";
}

} // namespace
