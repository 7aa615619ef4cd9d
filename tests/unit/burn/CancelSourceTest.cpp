/*
 * Checks how a cancel reaches the parts of a burn job that run on different threads. A
 * CancelSource wraps the job's context: a cancel polled on the thread that made it holds for the
 * whole job, one polled on a worker thread holds for that worker. The tests replace the context's
 * poll function to script what the client says, and install a manual clock so that waiting costs
 * no real time. The last test uses the same object through the ServiceClient interface, as a queue
 * wait does.
 */
#include "burn/CancelSource.h"

#include "FakeJobContext.h"
#include "core/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class CancelSourceTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::install(&clock); }
    // The installed clock is a member of the fixture, so it must be taken out before the fixture
    // is destroyed.
    void TearDown() override { Clock::install(nullptr); }

    ManualClock clock;
    FakeJobContext context;
};

TEST_F(CancelSourceTest, ACancelReadByTheConnectionEndsEveryPartOfTheJob)
{
    CancelSource cancel(context);
    context.poll = [](int) { return false; };
    EXPECT_FALSE(cancel.poll(1));
    context.poll = [](int) { return true; };
    EXPECT_TRUE(cancel.poll(1));
    bool workerSees = false;
    // The worker never polls; it has to learn of the cancel from what the connection's thread
    // read.
    std::thread worker([&] { workerSees = cancel.isCancelled(); });
    worker.join();
    EXPECT_TRUE(workerSees);
}

TEST_F(CancelSourceTest, ALineForOneWorkerEndsOnlyThatWorkersPart)
{
    CancelSource cancel(context);
    // wasCancelled on a worker's thread reads the line forwarded to its writer.
    std::atomic<bool> forwarded { true };
    // exchange hands the line to the first asker and leaves false for the next, so the forwarded
    // cancel is read once.
    context.poll = [&](int) { return forwarded.exchange(false); };
    bool first = false, firstAgain = false, second = true;
    std::atomic<bool> firstPolled { false }, secondDone { false };
    // Both workers run at once, as the workers of one job do.
    std::thread worker([&] {
        first = cancel.poll(1);
        firstPolled = true;
        // Keeps the first worker alive until the second has polled. The two flags also order the
        // polls, so it is certain which worker takes the line.
        while (!secondDone)
            std::this_thread::yield();
        firstAgain = cancel.isCancelled();
    });
    std::thread other([&] {
        while (!firstPolled)
            std::this_thread::yield();
        second = cancel.poll(1);
        secondDone = true;
    });
    worker.join();
    other.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(firstAgain);
    EXPECT_FALSE(second) << "the job on the other writer goes on";
    EXPECT_FALSE(cancel.isCancelled()) << "and so does the connection's part";
}

TEST_F(CancelSourceTest, AWorkerWaitsOnTheProcessClock)
{
    CancelSource cancel(context);
    context.poll = [](int) { return false; };
    time_t before = clock.now();
    // Starts as the opposite of the expected answer, so a poll that never stored a result would
    // fail the test.
    bool cancelled = true;
    std::thread worker([&] { cancelled = cancel.poll(2); });
    worker.join();
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(clock.now() - before, 2) << "two seconds passed without real waiting";
}

TEST_F(CancelSourceTest, AWorkerWokenByItsQueueStopsWaitingAtOnce)
{
    // A writer released while a worker waits for it: the worker looks again after the tenth of
    // a second it is in, not after the whole poll.
    CancelSource cancel(context);
    context.poll = [](int) { return false; };
    WakeEvent wake;
    // Raised before the worker starts: the signal has to be kept until the poll looks at it.
    wake.raise();
    time_t before = clock.now();
    bool cancelled = true;
    std::thread worker([&] { cancelled = cancel.poll(2, &wake); });
    worker.join();
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(clock.now() - before, 0);
    EXPECT_FALSE(wake.take()) << "the raise was taken";
}

TEST_F(CancelSourceTest, AnOfflineJobDoesNotReadTheClient)
{
    CancelSource cancel(context);
    context.offline = true;
    bool read = false;
    context.poll = [&](int) {
        read = true;
        return true;
    };
    time_t before = clock.now();
    EXPECT_FALSE(cancel.poll(5));
    EXPECT_FALSE(read) << "a client that went away does not cancel the offline burn";
    EXPECT_EQ(clock.now() - before, 5);
}

TEST_F(CancelSourceTest, TheWholeLineCancelCountsWithoutAPoll)
{
    CancelSource cancel(context);
    context.cancelLine = true;
    EXPECT_TRUE(cancel.isCancelled());
}

TEST_F(CancelSourceTest, AQueueWaitPollsThroughTheJob)
{
    CancelSource cancel(context);
    ServiceClient& waiting = cancel;
    EXPECT_EQ(waiting.getConnectionNumber(), 7);
    context.offline = true;
    EXPECT_TRUE(waiting.isOffline()) << "an offline job sleeps in the queue";
    context.cancelLine = true;
    // The queue asks wasCancelled of clients that are not offline, so an offline job must stop
    // claiming to be offline once it is cancelled.
    EXPECT_FALSE(waiting.isOffline()) << "once cancelled from elsewhere it asks, and learns of the cancel";
    EXPECT_TRUE(waiting.wasCancelled(1));
    context.offline = false;
    context.cancelLine = false;
    // The first source already knows of a cancel, so a fresh one is needed to see the first
    // question answered with no.
    CancelSource other(context);
    int asked = 0;
    context.poll = [&](int) { return ++asked == 2; };
    EXPECT_FALSE(static_cast<ServiceClient&>(other).wasCancelled(1));
    EXPECT_TRUE(static_cast<ServiceClient&>(other).wasCancelled(1)) << "a cancel read in the queue wait cancels the job";
    EXPECT_TRUE(other.isCancelled());
}

} // namespace
