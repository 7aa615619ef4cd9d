/*
 * Checks how the wait after a failed login grows, stays apart for each address and starts over.
 * The fixture installs a manual clock, so quiet minutes pass by advancing that clock instead of
 * sleeping. The last test leaves the fixture out and uses real time, because it measures whether
 * one thread holds up another.
 */
#include "core/Clock.h"
#include "core/FailedLogins.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class FailedLoginsTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::install(&clock); }
    // Runs before the fixture's members are destroyed, so the installed pointer never outlives the
    // manual clock.
    void TearDown() override { Clock::install(nullptr); }

    ManualClock clock;
    FailedLogins logins;
};

TEST_F(FailedLoginsTest, WaitDoublesPerFailureUpToItsCap)
{
    std::vector<int> waits;
    for (int i = 0; i < 7; i++)
        waits.push_back(logins.fail(String("192.0.2.1")));
    EXPECT_EQ(waits, (std::vector<int> { 500, 1000, 2000, 4000, 8000, 8000, 8000 }));
}

TEST_F(FailedLoginsTest, OneAddressDoesNotSlowDownAnother)
{
    for (int i = 0; i < 5; i++)
        logins.fail(String("192.0.2.1"));
    EXPECT_EQ(logins.fail(String("192.0.2.2")), 500);
    EXPECT_EQ(logins.fail(String("::1")), 500);
    EXPECT_EQ(logins.fail(String("192.0.2.1")), 8000);
}

TEST_F(FailedLoginsTest, SuccessOrQuietMinutesStartOverAtTheFirstWait)
{
    struct Case {
        const char* name;
        time_t quietFor;
        bool succeeded;
        int expected;
    };
    const Case cases[] = {
        { "right after", 0, false, 2000 },
        { "a success", 0, true, 500 },
        { "a quiet minute", 60, false, 2000 },
        { "five quiet minutes", FailedLogins::quietSeconds, false, 500 },
    };
    int n = 0;
    for (const Case& c : cases) {
        String address = String("198.51.100.") + String::valueOf(++n);
        logins.fail(address);
        logins.fail(address);
        if (c.succeeded)
            logins.succeed(address);
        clock.advance(c.quietFor);
        // The two failures above count as 500 and 1000, so a third gives 2000 if they are
        // remembered and 500 if they were dropped.
        EXPECT_EQ(logins.fail(address), c.expected) << c.name;
    }
}

TEST_F(FailedLoginsTest, WaitsOnTheCallingThreadWithTheClock)
{
    // time_t holds whole seconds, so waits of 0.5 + 1 + 2 s show up as 3.
    time_t before = clock.now();
    EXPECT_EQ(logins.failAndWait(String("192.0.2.9")), 500);
    EXPECT_EQ(logins.failAndWait(String("192.0.2.9")), 1000);
    EXPECT_EQ(logins.failAndWait(String("192.0.2.9")), 2000);
    // 3.5 s have passed on the manual clock.
    EXPECT_EQ(clock.now() - before, 3);
}

// While one address waits (here its first 0.5 s on the system clock), another is counted at
// once: the table is not locked during a wait.
TEST(FailedLoginsWaitTest, AWaitHoldsNoLock)
{
    FailedLogins logins;
    std::thread waiting([&] { logins.failAndWait(String("192.0.2.1")); });
    // Lets the other thread get into its 500 ms wait. About 450 ms are then left, so a lock held
    // during the wait would break the 300 ms limit below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(logins.fail(String("192.0.2.2")), 500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    waiting.join();
}

} // namespace
