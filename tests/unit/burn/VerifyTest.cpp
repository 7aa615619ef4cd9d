/*
 * Feeds output lines of the verify tool to a VerifyRun and checks what they turn into: the
 * percentage in the writer's state, the lines and hints for the client, and the failure text at
 * the end. The lines go in first, in the tool's order, because failure() judges by what they left
 * behind together with the exit result, the cancel flag and whether a directory was compared. No
 * tool is started.
 */
#include "burn/Verify.h"

#include "FakeJobContext.h"
#include "burn/JobReporter.h"
#include "store/WriterState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using ::testing::Contains;
using ::testing::Not;

namespace {

// Transcripts of the verify tool (its own texts, src/tools) and how the run ends: the error the
// step raises, the percentage the writer shows last.
TEST(VerifyTest, TranscriptsAndWhatTheyComeTo)
{
    // failure is the expected text, or nullopt for a run that raises no error. percent is what the
    // last progress line left: 14 of 28 MB gives 50.
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        int result;
        bool cancelled;
        bool directory;
        std::optional<std::string> failure;
        int percent;
    };
    const Case cases[] = {
        { "verified", { "28 MB total", "14 MB, 14 MB compared", "28 MB, 28 MB compared" }, 0, false, true, std::nullopt, 100 },
        { "an empty tree counts as one MB", { "0 MB total", "1 MB, 1 MB compared" }, 0, false, true, std::nullopt, 100 },
        { "differences of a tree are counted",
            { "28 MB total", "error: /sub/a.txt differs", "14 MB, 14 MB compared", "error: /sub/b.txt differs" }, 1, false, true,
            "2 verify errors", 50 },
        { "an image names its last difference", { "28 MB total", "error: block 12 differs" }, 1, false, false, "error: block 12 differs",
            0 },
        { "differences come before a cancel", { "error: /a differs" }, 143, true, true, "1 verify errors", 0 },
        { "cancelled", { "28 MB total", "14 MB, 14 MB compared" }, 143, true, true, "verifying cancelled", 50 },
        { "nothing read back", { "No medium found" }, 0, false, true, "verifying failed: No medium found", 0 },
        { "the tool's last message", { "error: cannot open /dev/sr0: No such file or directory", "" }, 2, false, false, "", 0 },
        { "silence only", {}, 0, false, true, std::nullopt, 0 },
    };
    for (const Case& c : cases) {
        FakeJobContext context;
        WriterState state;
        JobReporter reporter(context, state);
        VerifyRun run(reporter, 0, false);
        for (const char* line : c.lines)
            run.line(line);
        std::optional<String> failure = run.failure(c.result, c.cancelled, c.directory);
        // This has to be fatal: with a failure where none is expected, the comparison below would
        // dereference an empty optional.
        ASSERT_EQ(failure.has_value(), c.failure.has_value()) << c.name;
        if (failure) {
            EXPECT_EQ(failure->str(), *c.failure) << c.name;
        }
        // Read after failure(), which must not touch the percentage: the cancelled run still shows
        // 50.
        EXPECT_EQ(state.progress().percentDone, c.percent) << c.name;
    }
}

// The client sees every line but an empty one, and the percentage of each progress line against
// what the write left on the medium until the tool names its total.
TEST(VerifyTest, LinesAndPercentagesToTheClient)
{
    FakeJobContext context;
    WriterState state;
    JobReporter reporter(context, state);
    // 4096 is the amount written, in KB, and serves as the total at first: 2 of 4 MB is 50
    // percent. Once the tool has named 8 MB, the same 2 MB is 25.
    VerifyRun run(reporter, 4096, true);
    for (const char* line : { "2 MB, 2 MB compared", "", "8 MB total", "2 MB, 2 MB compared" })
        run.line(line);
    std::vector<std::string> lines = context.lines();
    // A progress line goes out before its hint, and the line with the total brings no hint.
    EXPECT_EQ(lines,
        (std::vector<std::string> { "DAZovudaz 2 MB, 2 MB compared", "HINT percentDone 50", "DAZovudaz 8 MB total", "DAZovudaz 2 MB, 2 MB compared",
            "HINT percentDone 25" }));
    EXPECT_THAT(lines, Not(Contains("DAZovudaz ")));
}

} // namespace
