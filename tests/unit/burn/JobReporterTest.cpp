/*
 * Checks that a JobReporter passes reports on to the connection as text lines and keeps the
 * writer's record in step with them. One context, one WriterState and one reporter serve the whole
 * test, so each step starts from the figures that the step before it left behind.
 */
#include "burn/JobReporter.h"

#include "FakeJobContext.h"
#include "store/WriterState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The lines are the ones the steps have always sent, and each report lands in the writer's
// record.
TEST(JobReporterTest, EachReportSendsItsLineAndChangesTheRecord)
{
    FakeJobContext context;
    WriterState writer;
    writer.reserve(nullptr, 7, "10.0.0.1", "desk", 0, 0);
    JobReporter reporter(context, writer);

    // A figure other than 0, so that the check after begin() proves a reset.
    writer.update([](WriterProgress& progress) { progress.percentDone = 55; });
    reporter.begin(Activity::makingImage);
    EXPECT_EQ(writer.progress().activity, Activity::makingImage);
    EXPECT_EQ(writer.progress().percentDone, 0);

    struct Case {
        std::function<void()> report;
        std::string line;
        int percent; // the record's figure after the report
    };
    // The order matters, because hints and tool lines must leave the 37 from percent(37) alone,
    // even the tool line that itself holds 10.00%. A fractional figure is sent with six decimals
    // but recorded cut, not rounded: 99.99 becomes 99.
    const std::vector<Case> cases = {
        { [&] { reporter.percent(12.5); }, "HINT percentDone 12.500000", 12 },
        { [&] { reporter.percent(99.99); }, "HINT percentDone 99.990000", 99 },
        { [&] { reporter.percent(37); }, "HINT percentDone 37", 37 },
        { [&] { reporter.hint("KByte 2048"); }, "HINT KByte 2048", 37 },
        { [&] { reporter.toolLine("CDRECORD", "Track 01:    3 of   10 MB written"); }, "CDRECORD Track 01:    3 of   10 MB written", 37 },
        { [&] { reporter.toolLine("MKISOFS", " 10.00% done, estimate finish"); }, "MKISOFS  10.00% done, estimate finish", 37 },
        { [&] { reporter.percent(100); }, "HINT percentDone 100", 100 },
    };
    for (const Case& c : cases) {
        c.report();
        // An ASSERT, since back() on an empty vector is undefined.
        ASSERT_FALSE(context.lines().empty());
        EXPECT_EQ(context.lines().back(), c.line);
        EXPECT_EQ(writer.progress().percentDone, c.percent) << c.line;
    }
    // One line for each case and none from begin(), which ran earlier on the same context.
    EXPECT_EQ(context.lines().size(), cases.size());

    reporter.update([](WriterProgress& progress) {
        progress.activity = Activity::writing;
        progress.mbWritten = 3;
        progress.mbTotal = 10;
        progress.fifo = 88;
    });
    WriterProgress copy = reporter.progress();
    EXPECT_EQ(copy.activity, Activity::writing);
    EXPECT_EQ(copy.mbWritten, 3);
    EXPECT_EQ(copy.mbTotal, 10);
    EXPECT_EQ(copy.fifo, 88);
}
