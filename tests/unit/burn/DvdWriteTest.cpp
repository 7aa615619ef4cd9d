/*
 * Drives GrowisofsRun with prepared output instead of a real burn. The transcript tests hand it
 * lines and silent seconds one by one; the run reports through a JobReporter to the fake context
 * and keeps activity, percentage and sizes in a WriterState, which is compared at the end.
 * stopReason gives the cause of an early end, and failure turns the exit code and the cancel flag
 * into an error text. The last test covers the argument lists for blanking and formatting.
 */
#include "burn/DvdWrite.h"

#include "FakeJobContext.h"
#include "burn/JobReporter.h"
#include "store/WriterState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

using ::testing::Contains;

namespace {

// One step of a transcript: a line, or a number of silent seconds.
struct Step {
    // Null marks a step of silence, so the pointer is tested before the line is passed on.
    const char* line;
    int silentSeconds = 0;
};

Step silent(int seconds)
{
    return { nullptr, seconds };
}

// Transcripts of growisofs 7.1 (and of the genisoimage it runs) and how the run ends: the reason
// it is stopped early, else the error after it has ended.
TEST(DvdWriteTest, GrowisofsTranscripts)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int result;
        bool cancelled;
        std::optional<std::string> stop;
        std::optional<std::string> failure;
        Activity activity; // the writer's state at the end
        int endedAt = 0; // the silent second of the last step that ends the tool; 0: none does
    };
    const char* executing = "Executing 'genisoimage -C 16,512 -M /dev/fd/0 -R . | builtin_dd of=/dev/sr0 obs=32k seek=32'";
    const Case cases[] = {
        { "written and closed",
            { { executing }, { "    1048576/4194304 (25.0%) @8.0x, remaining 0:03 RBU 100.0% UBU  98.2%" }, { "4096 extents written (8 MB)" },
                { "/dev/sr0: flushing cache" }, { "/dev/sr0: closing session" }, silent(299) },
            0, false, std::nullopt, std::nullopt, Activity::fixating },
        // What follows the line that stops the run is not read.
        { "the device cannot be opened",
            { { ":-( unable to open64(\"/dev/sr0\",O_RDONLY): No such file or directory" }, { "/dev/sr0: closing session" } }, 144, false,
            "unable to open /dev/sr0", std::nullopt, Activity::writing },
        { "an aborting line", { { ":-( next session would cross 4GB boundary, aborting..." } }, 1, false,
            ":-( next session would cross 4GB boundary, aborting...", std::nullopt, Activity::writing },
        { "a disc that needs -Z", { { "    you most likely want to use -Z option." } }, 1, false, "    you most likely want to use -Z option.",
            std::nullopt, Activity::writing },
        { "a failed write names its last error",
            { { ":-( /dev/sr0: 2298496 blocks are free, 2400000 to be written!" },
                { ":-[ WRITE@LBA=10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error" } },
            5, false, std::nullopt, "growisofs [WRITE@LBA=10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error]", Activity::writing },
        { "a failure without a message", { { executing } }, 1, false, std::nullopt, "growisofs failed", Activity::writing },
        { "silent while writing", { { executing }, silent(60), { "    1048576/4194304 (25.0%) @8.0x" }, silent(120) }, 1015, false,
            "growisofs timeout", std::nullopt, Activity::writing, 120 },
        { "silent while fixating ends the run", { { "/dev/sr0: writing lead-out" }, silent(300) }, 0, false, std::nullopt, std::nullopt,
            Activity::fixating, 300 },
        { "cancelled", { { executing }, silent(3) }, 143, true, std::nullopt, "writing cancelled", Activity::writing },
    };
    for (const Case& c : cases) {
        FakeJobContext context;
        WriterState state;
        // Cases without a fixating line expect to end in writing, so that activity has to be set
        // first.
        state.update([](WriterProgress& progress) { progress.activity = Activity::writing; });
        JobReporter reporter(context, state);
        GrowisofsRun run(reporter, state, "/dev/sr0");
        // The silence that ends the tool comes last; a line after a stop reason means nothing.
        int endedAt = 0;
        for (const Step& step : c.steps) {
            if (step.line)
                run.line(step.line);
            // silence is called once for each quiet second and returns true when the tool should
            // be ended: at 120 seconds while writing, at 300 while fixating, so the 299 of the
            // first case pass. A line starts the count again, as in the case with 60 seconds, a
            // progress line and 120 more.
            for (int second = 1; second <= step.silentSeconds; second++)
                if (run.silence())
                    endedAt = second;
        }
        EXPECT_EQ(endedAt, c.endedAt) << c.name;
        ASSERT_EQ(run.stopReason().has_value(), c.stop.has_value()) << c.name;
        if (c.stop) {
            EXPECT_EQ(run.stopReason()->str(), *c.stop) << c.name;
        }
        std::optional<String> failure = run.failure(c.result, c.cancelled);
        // A result other than 0 must yield a failure even where the case gives no text for it, as
        // with the runs stopped early. A result of 0 yields none, also when silence ended the
        // fixation.
        ASSERT_EQ(failure.has_value(), c.failure.has_value() || c.result != 0) << c.name;
        if (c.failure) {
            // The last error line wins: its leading marker is dropped and the rest is put in
            // brackets after the program name. Without such a line the text is just "growisofs
            // failed", and a cancelled run has its own text.
            EXPECT_EQ(failure->str(), *c.failure) << c.name;
        }
        EXPECT_EQ(state.activity(), c.activity) << c.name;
        // The flag belongs to one case, which is found by its name, so both texts have to change
        // together.
        EXPECT_EQ(run.deviceUnopened(), std::string(c.name) == "the device cannot be opened") << c.name;
    }
}

// What a run of a directory session reports: the space already in use, the percentage against
// the rest, the bytes and sizes, the fixation, the tray.
TEST(DvdWriteTest, GrowisofsFiguresAndHints)
{
    FakeJobContext context;
    WriterState state;
    WriterState source;
    MediumInfo medium;
    // The extents written are later taken off this total: 2295104 - 1024 leaves 2294080 blocks.
    medium.blocksTotal = 2295104;
    state.setMediumInfo(medium);
    JobReporter reporter(context, state);
    GrowisofsRun run(reporter, state, "/dev/sr0", &source);
    for (const char* line : { "Executing 'genisoimage -C 16,1024 -M /dev/fd/0 -R . | builtin_dd of=/dev/sr0 obs=32k seek=64'",
             " 40.00% done, estimate finish Sun Dec 20 19:59:50 2026", " 70.00% done, estimate finish Sun Dec 20 19:59:50 2026",
             "    2097152/4194304 (50.0%) @8.0x, remaining 0:03 RBU 100.0% UBU  98.2%", "1024 extents written (2 MB)", "/dev/sr0: reloading tray",
             "/dev/sr0: closing session" })
        run.line(line);
    // The first percentage, 40, counts as space already in use and gives 0; 70 then gives (70 -
    // 40) / (100 - 40) = 50 percent. The 50.0% of the byte line is passed on as it stands. The
    // 1024 extents of 2 KB make the 2048 in KByte.
    EXPECT_EQ(context.lines(),
        (std::vector<std::string> { "MKISOFS Executing 'genisoimage -C 16,1024 -M /dev/fd/0 -R . | builtin_dd of=/dev/sr0 obs=32k seek=64'",
            "MKISOFS  40.00% done, estimate finish Sun Dec 20 19:59:50 2026", "HINT percentDone 0.000000",
            "MKISOFS  70.00% done, estimate finish Sun Dec 20 19:59:50 2026", "HINT percentDone 50.000000",
            "MKISOFS     2097152/4194304 (50.0%) @8.0x, remaining 0:03 RBU 100.0% UBU  98.2%", "HINT percentDone 50.000000",
            "MKISOFS 1024 extents written (2 MB)", "HINT percentDone 100", "HINT KByte 2048", "MKISOFS /dev/sr0: reloading tray",
            "MKISOFS /dev/sr0: closing session", "HINT fixating" }));
    // The source stays at 50: neither the 100 of the extents line nor the return to 0 at fixation
    // shows there.
    EXPECT_EQ(source.progress().percentDone, 50) << "a copy's source shows the same percentage";
    EXPECT_EQ(state.progress().percentDone, 0) << "fixating starts again at 0";
    EXPECT_EQ(state.progress().kbWritten, 2048);
    EXPECT_EQ(run.bytesWritten(), 2097152);
    EXPECT_TRUE(run.trayReloaded());
    MediumInfo now = state.getMediumInfo();
    EXPECT_EQ(now.blocksCurrent, 2295104 - 1024);
    EXPECT_EQ(now.blocksRemaining, 2295104 - 1024);
    EXPECT_THAT(context.lines(), Contains("HINT fixating"));
}

std::vector<std::string> strings(const std::vector<String>& values)
{
    std::vector<std::string> out;
    for (const String& value : values)
        out.push_back(value.str());
    return out;
}

// A size past the range of long long stays at the limit in the writer's figures.
TEST(DvdWriteTest, HugeExtentCountsStayAtTheLimit)
{
    FakeJobContext context;
    WriterState state;
    JobReporter reporter(context, state);
    GrowisofsRun run(reporter, state, "/dev/sr0");
    // The count is LLONG_MAX itself, so turning it into KB (times 2) or bytes (times 2048) would
    // overflow; both figures must stop at the limit.
    run.line("9223372036854775807 extents written (1 MB)");
    EXPECT_EQ(state.progress().kbWritten, LLONG_MAX);
    EXPECT_EQ(run.bytesWritten(), LLONG_MAX);
    EXPECT_THAT(context.lines(), Contains("HINT KByte 9223372036854775807"));
}

TEST(DvdWriteTest, BlankAndFormatArguments)
{
    using Args = std::vector<std::string>;
    // In the first form /dev/zero is joined to the device with an equals sign, while a named file
    // is an argument of its own. A speed of 0 and a false dry run leave their options out.
    EXPECT_EQ(strings(buildDvdBlankArgs("/dev/sr0", "", false, 0)), (Args { "-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke" }));
    EXPECT_EQ(strings(buildDvdBlankArgs("/dev/sr0", "/var/spool/scratch/blank", true, 4)),
        (Args { "-Z", "/dev/sr0", "/var/spool/scratch/blank", "-use-the-force-luke", "-dry-run", "-speed=4" }));
    EXPECT_EQ(strings(buildDvdFormatArgs("/dev/sr1", false)), (Args { "-gui", "/dev/sr1" }));
    EXPECT_EQ(strings(buildDvdFormatArgs("/dev/sr1", true)), (Args { "-force", "-gui", "/dev/sr1" }));
}

} // namespace
