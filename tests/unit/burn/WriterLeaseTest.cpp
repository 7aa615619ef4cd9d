/*
 * Checks how a job takes a writer with WriterLease::reserve and gives it back when the lease is
 * destroyed. A request stands in the writer queues until its writer is free, then fills the
 * writer's record; the end of the lease clears the record and the queue entry. The writer table,
 * the queues, the clock and the configuration are shared by the whole process, so the fixture
 * installs its own clock and queues around each test.
 */
#include "burn/WriterLease.h"

#include "BurnTestConfig.h"
#include "FakeJobContext.h"
#include "TestFiles.h"
#include "burn/BurnSettings.h"
#include "burn/CancelSource.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using ::testing::Contains;

namespace {

Config& configuration()
{
    return burnTestConfiguration();
}

// The peer address and host name set here are the ones the writer's record is expected to show
// once a lease is held.
class WriterLeaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = BurnSettings::read(configuration());
        Clock::install(&clock);
        // New queues for one writer, so no job number or rank is left over from an earlier test;
        // the numbers 700 and 800 are used again and again.
        WriterQueues::replaceInstance(std::make_shared<WriterQueues>(1));
        context.jobClient.peerAddress = "10.0.0.5";
        context.jobClient.clientHost = "desk";
    }
    void TearDown() override
    {
        // The installed clock is a member of this fixture, so it must be taken out before the
        // fixture is destroyed, or a dangling pointer would stay installed.
        Clock::install(nullptr);
        WriterQueues::replaceInstance(nullptr);
    }

    WriterState& record() { return WriterTable::instance()[0]; }

    ManualClock clock;
    FakeJobContext context;
    BurnSettings settings;
};

TEST_F(WriterLeaseTest, HoldingTheWriterFillsItsRecordAndTheEndFreesIt)
{
    CancelSource cancel(context);
    {
        WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "CD-R", 0);
        EXPECT_EQ(lease.index(), 0);
        WriterProgress held = record().progress();
        EXPECT_EQ(held.activity, Activity::reserved);
        EXPECT_EQ(held.clientHost.str(), "desk");
        EXPECT_EQ(held.peerAddress.str(), "10.0.0.5");
        // The wait is set in minutes and the deadline counts in seconds: 2 minutes give now + 120.
        EXPECT_EQ(held.deadline, clock.now() + 2 * 60);
        // The record is left in the middle of a write and with medium data, so the checks after
        // the block show that the end of the lease resets more than what reserve had set.
        record().update([](WriterProgress& progress) { progress.activity = Activity::writing; });
        MediumInfo medium;
        medium.state = 1;
        record().setMediumInfo(medium);
        // Both leases end at the closing brace, moved first. From here on the writer belongs to
        // moved alone.
        WriterLease moved(std::move(lease));
        EXPECT_EQ(moved.index(), 0);
    }
    EXPECT_EQ(record().activity(), Activity::free);
    EXPECT_EQ(record().getMediumInfo().state, -1) << "the medium data is reset";
    EXPECT_EQ(WriterQueues::instance()->getRank(700), Queue::notQueued);
}

// The wait for a medium is the job's, read when it started, whatever the configuration says now.
TEST_F(WriterLeaseTest, TheDeadlineFollowsTheJobsSettings)
{
    CancelSource cancel(context);
    settings.waitForCD = 7;
    WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "CD-R", 0);
    EXPECT_EQ(record().progress().deadline, clock.now() + 7 * 60);
    // The lease refers to the caller's settings and holds no copy, so they must outlive it.
    EXPECT_EQ(&lease.settings(), &settings);
}

// A reload that rewrites the writer table meanwhile does not change the drive under the job.
TEST_F(WriterLeaseTest, TheWriterEntryIsTheOneTaken)
{
    CancelSource cancel(context);
    WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "CD-R", 0);
    WriterInfo taken = configuration().getWriterInfo(0);
    WriterInfo redetected = taken;
    redetected.ident = "OTHER DRIVE";
    redetected.device = "9,9,9";
    configuration().setWriter(0, redetected);
    // The entry is checked through a moved lease, so the one taken has to travel with the move.
    WriterLease moved(std::move(lease));
    EXPECT_EQ(moved.writer().ident, "SIM CDRW");
    EXPECT_EQ(moved.writer().device, taken.device);
    // The configuration is shared with the other tests, so the entry is put back.
    configuration().setWriter(0, taken);
}

TEST_F(WriterLeaseTest, AnExceptionWhileHoldingStillFreesTheWriter)
{
    CancelSource cancel(context);
    try {
        // The lease lives inside the try block, so unwinding has already destroyed it when the
        // handler is reached.
        WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "", 0);
        record().update([](WriterProgress& progress) { progress.activity = Activity::fixating; });
        throw Exception("write error");
    } catch (const Exception&) {
    }
    EXPECT_EQ(record().activity(), Activity::free);
    EXPECT_EQ(WriterQueues::instance()->getRank(700), Queue::notQueued);
}

TEST_F(WriterLeaseTest, ASecondJobWaitsWithItsRankAndGetsTheWriterWhenFreed)
{
    CancelSource first(context);
    // Held by pointer, so that reset() can end the lease at a chosen moment while the second job
    // waits.
    auto lease = std::make_unique<WriterLease>(WriterLease::reserve(first, settings, 700, "", "CD-R", 4));
    // The second job runs on a thread of its own, like a worker: it polls on the clock.
    std::atomic<bool> got { false };
    std::thread second([&] {
        CancelSource cancel(context);
        // This lease ends with the thread, which is why the record is free again after the join.
        WriterLease mine = WriterLease::reserve(cancel, settings, 800, "", "CD-R", 4);
        got = true;
    });
    // Output to the client shows that the second job has begun to wait. Were the lease freed
    // before that, the job could take the writer at once and no rank would be sent.
    while (context.lines().empty())
        std::this_thread::yield();
    EXPECT_FALSE(got.load());
    lease.reset();
    second.join();
    EXPECT_TRUE(got.load());
    // Ranks count from 0, the holder's, so the first job to wait has rank 1.
    EXPECT_THAT(context.lines(), Contains("HINT rank 1"));
    EXPECT_EQ(record().activity(), Activity::free);
}

TEST_F(WriterLeaseTest, ACancelledWaitLeavesTheQueues)
{
    CancelSource first(context);
    WriterLease lease = WriterLease::reserve(first, settings, 700, "", "CD-R", 0);
    FakeJobContext other;
    // The very first poll reports a cancel, so the wait ends although the writer stays taken.
    other.poll = [](int) { return true; };
    CancelSource cancel(other);
    EXPECT_THROW(
        {
            try {
                WriterLease::reserve(cancel, settings, 800, "", "CD-R", 0);
            } catch (const Exception& e) {
                // The text is checked here and the exception thrown on, as EXPECT_THROW has to see
                // it too.
                EXPECT_EQ(e.getMessage().str(), "waiting for writer cancelled");
                throw;
            }
        },
        Exception);
    EXPECT_EQ(WriterQueues::instance()->getRank(800), Queue::notQueued);
    EXPECT_EQ(WriterQueues::instance()->getRank(700), 0) << "the holder stays";
}

// Waiting would not help these requests, so reserve throws at once, and the job must not be left
// standing in a queue.
TEST_F(WriterLeaseTest, RequestsNoWriterServes)
{
    CancelSource cancel(context);
    try {
        WriterLease::reserve(cancel, settings, 700, "", "CD-R", 16);
        ADD_FAILURE() << "a 16x request was served by an 8x writer";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "No 16x CD-R writer available!");
    }
    try {
        WriterLease::reserve(cancel, settings, 700, "2 other", "", 0);
        ADD_FAILURE() << "an unknown writer was served";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "Writer \"2 other\" not available!");
    }
    EXPECT_EQ(WriterQueues::instance()->getRank(700), Queue::notQueued);
}

} // namespace

// The speeds a job reads its writer's discs at are the writer's "CD" and "DVD" items as they were
// when the writer was taken (a DVD item counts 9 times, in CD speeds).
TEST_F(WriterLeaseTest, TheReadSpeedsAreTheWritersAsTaken)
{
    CancelSource cancel(context);
    Config& config = configuration();
    const String key = config.getWriterInfo(0).key;
    config.getReadSpeeds(0); // makes the writer's number item
    config.setActiveInt(config.getItem((key + ".no").view()), 1);
    config.getReadSpeeds(0); // and now its speed items
    ConfigItem& cd = config.getItem((key + ".CD").view());
    ConfigItem& dvd = config.getItem((key + ".DVD").view());
    config.setActiveInt(cd, 12);
    config.setActiveInt(dvd, 4);
    WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "CD-R", 0);
    // Both items are cleared after the writer was taken: a lease that looked them up at each call
    // would now find 0.
    config.setActiveInt(cd, 0);
    config.setActiveInt(dvd, 0);
    // The CD item is passed on as it is, while the DVD item of 4 becomes 4 * 9 = 36.
    EXPECT_EQ(lease.readSpeed(false), 12);
    EXPECT_EQ(lease.readSpeed(true), 36) << "a DVD item counts in CD speeds";
}
