#include "burn/WriterLease.h"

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

// The process-wide configuration of this test program: one writer for CD-R at 8x.
Config& configuration()
{
    static TempDir dir("leasetest");
    static Config& config = [] () -> Config& {
        ::setenv("CONFIGDIR", dir.path().c_str(), 1);
        writeTextFile(dir.file("config"), "simulation = true\nwaitForCD = 2\n");
        Config& created = Config::create(String(dir.file("config")));
        WriterInfo writer = created.getWriterInfo(0);
        writer.speedCDR = 8;
        writer.ident = "SIM CDRW";
        created.setWriter(0, writer);
        created.setWriterCount(1);
        return created;
    }();
    return config;
}

class WriterLeaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings = BurnSettings::read(configuration());
        Clock::install(&clock);
        WriterQueues::replaceInstance(std::make_shared<WriterQueues>(1));
        context.jobClient.peerAddress = "10.0.0.5";
        context.jobClient.clientHost = "desk";
    }
    void TearDown() override
    {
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
        EXPECT_EQ(held.deadline, clock.now() + 2 * 60);
        record().state = WriterState::writing;
        MediumInfo medium;
        medium.state = 1;
        record().setMediumInfo(medium);
        WriterLease moved(std::move(lease));
        EXPECT_EQ(moved.index(), 0);
    }
    EXPECT_EQ(record().state.load(), WriterState::free);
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
    EXPECT_EQ(&lease.settings(), &settings);
}

TEST_F(WriterLeaseTest, AnExceptionWhileHoldingStillFreesTheWriter)
{
    CancelSource cancel(context);
    try {
        WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "", 0);
        record().state = WriterState::fixating;
        throw Exception("write error");
    } catch (const Exception&) {
    }
    EXPECT_EQ(record().state.load(), WriterState::free);
    EXPECT_EQ(WriterQueues::instance()->getRank(700), Queue::notQueued);
}

TEST_F(WriterLeaseTest, ASecondJobWaitsWithItsRankAndGetsTheWriterWhenFreed)
{
    CancelSource first(context);
    auto lease = std::make_unique<WriterLease>(WriterLease::reserve(first, settings, 700, "", "CD-R", 4));
    // The second job runs on a thread of its own, like a worker: it polls on the clock.
    std::atomic<bool> got { false };
    std::thread second([&] {
        CancelSource cancel(context);
        WriterLease mine = WriterLease::reserve(cancel, settings, 800, "", "CD-R", 4);
        got = true;
    });
    while (context.lines().empty())
        std::this_thread::yield();
    EXPECT_FALSE(got.load());
    lease.reset();
    second.join();
    EXPECT_TRUE(got.load());
    EXPECT_THAT(context.lines(), Contains("HINT rank 1"));
    EXPECT_EQ(record().state.load(), WriterState::free);
}

TEST_F(WriterLeaseTest, ACancelledWaitLeavesTheQueues)
{
    CancelSource first(context);
    WriterLease lease = WriterLease::reserve(first, settings, 700, "", "CD-R", 0);
    FakeJobContext other;
    other.poll = [](int) { return true; };
    CancelSource cancel(other);
    EXPECT_THROW(
        {
            try {
                WriterLease::reserve(cancel, settings, 800, "", "CD-R", 0);
            } catch (const Exception& e) {
                EXPECT_EQ(e.getMessage().str(), "waiting for writer cancelled");
                throw;
            }
        },
        Exception);
    EXPECT_EQ(WriterQueues::instance()->getRank(800), Queue::notQueued);
    EXPECT_EQ(WriterQueues::instance()->getRank(700), 0) << "the holder stays";
}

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
