#include "store/WriterState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Every figure of update n is derived from n, so a copy that mixes two updates shows it.
void fill(WriterProgress& progress, int n)
{
    progress.activity = n % 2 ? Activity::writing : Activity::fixating;
    progress.percentDone = n % 101;
    progress.fifo = 100 - n % 101;
    progress.mbWritten = n;
    progress.mbTotal = 2 * n;
    progress.bytesWritten = 3LL * n;
    progress.kbWritten = 4LL * n;
    progress.mediumType = String("M") + String::valueOf(n);
}

::testing::AssertionResult isOneUpdate(const WriterProgress& copy)
{
    int n = copy.mbWritten;
    WriterProgress expected;
    fill(expected, n);
    if (copy.activity == expected.activity && copy.percentDone == expected.percentDone && copy.fifo == expected.fifo
        && copy.mbTotal == expected.mbTotal && copy.bytesWritten == expected.bytesWritten
        && copy.kbWritten == expected.kbWritten && copy.mediumType.equals(expected.mediumType))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mixed copy: mbWritten " << n << ", mbTotal " << copy.mbTotal << ", percent "
                                         << copy.percentDone << ", medium " << copy.mediumType.str();
}

} // namespace

// A status reader never sees half of a tool line's figures, whether the step changes the
// progress in place or publishes it whole.
TEST(WriterStateTest, ACopyNeverMixesTwoUpdates)
{
    for (bool whole : { false, true }) {
        WriterState writer;
        writer.update([](WriterProgress& progress) { fill(progress, 0); });
        std::atomic<bool> done { false };
        std::thread publisher([&] {
            for (int n = 1; n <= 20000; ++n) {
                if (whole) {
                    WriterProgress next;
                    fill(next, n);
                    writer.publish(next);
                } else {
                    writer.update([n](WriterProgress& progress) { fill(progress, n); });
                }
            }
            done = true;
        });
        int copies = 0;
        int last = 0;
        while (!done.load() || copies == 0) {
            WriterProgress copy = writer.progress();
            ASSERT_TRUE(isOneUpdate(copy)) << (whole ? "publish" : "update");
            EXPECT_GE(copy.mbWritten, last) << "an older update came back";
            last = copy.mbWritten;
            ++copies;
        }
        publisher.join();
        EXPECT_EQ(writer.progress().mbWritten, 20000);
    }
}

// Figures changed one by one land in the one value, and the reservation resets what it always
// reset.
TEST(WriterStateTest, UpdatesAndTheReservationChangeTheOneValue)
{
    WriterState writer;
    writer.reserve(nullptr, 12, "10.0.0.9", "desk", 100, 220, "carol");
    writer.update([](WriterProgress& progress) { progress.bytesWritten = 5; });
    writer.update([](WriterProgress& progress) {
        progress.activity = Activity::writing;
        progress.percentDone = 40;
    });
    writer.update([](WriterProgress& progress) { progress.tray = Tray::open; });
    writer.update([](WriterProgress& progress) { progress.bytesWritten += 1048576LL; });
    writer.setMediumType("DVD+R");

    WriterProgress copy = writer.progress();
    EXPECT_EQ(copy.activity, Activity::writing);
    EXPECT_EQ(writer.activity(), Activity::writing);
    EXPECT_EQ(copy.percentDone, 40);
    EXPECT_EQ(copy.tray, Tray::open);
    EXPECT_EQ(copy.bytesWritten, 1048581LL);
    EXPECT_EQ(copy.mediumType.str(), "DVD+R");
    EXPECT_EQ(copy.reservationTime, 100);
    EXPECT_EQ(copy.deadline, 220);
    EXPECT_EQ(copy.userId.str(), "carol");
    EXPECT_EQ(copy.clientHost.str(), "desk");
    EXPECT_EQ(writer.holderConnection(), 12);

    writer.release();
    copy = writer.progress();
    EXPECT_EQ(copy.activity, Activity::free);
    EXPECT_EQ(copy.percentDone, 0);
    EXPECT_EQ(copy.fifo, 100);
    EXPECT_EQ(copy.bytesWritten, 1048581LL) << "the writer's total outlives the job";
    EXPECT_EQ(copy.tray, Tray::open) << "the tray stays as last seen";
    EXPECT_EQ(writer.holderConnection(), 0);
}
