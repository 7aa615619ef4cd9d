#include "burn/MediumWait.h"

#include "core/Clock.h"

#include <gtest/gtest.h>

namespace {

// A client that never sends anything: each wait lets its seconds pass on the clock.
struct Scenario {
    ManualClock clock;
    time_t deadline = clock.now() + 60;
    int checks = 0;
    int insertedAtCheck = -1; // the medium is there from this check on
    int cancelAfterWaits = -1;
    int waits = 0;

    MediumWaitEnd run()
    {
        MediumWaitSteps steps;
        steps.mediumAccepted = [this] { return insertedAtCheck >= 0 && ++checks > insertedAtCheck; };
        steps.waitCancelled = [this](int seconds) {
            clock.advance(seconds);
            return ++waits == cancelAfterWaits;
        };
        steps.deadline = [this] { return deadline; };
        if (insertedAtCheck < 0)
            steps.mediumAccepted = [this] {
                ++checks;
                return false;
            };
        return waitForUsableMedium(steps, clock);
    }
};

TEST(MediumWaitTest, ExpiresAfterTheDeadlineWithoutRealWaiting)
{
    Scenario s;
    EXPECT_EQ(s.run(), MediumWaitEnd::expired);
    // 60 seconds in waits of 5: expiry is seen after the wait that passes the deadline, and one
    // more check follows it.
    EXPECT_EQ(s.waits, 13);
    EXPECT_EQ(s.checks, 14);
    EXPECT_GT(s.clock.now(), s.deadline);
}

TEST(MediumWaitTest, AMediumInsertedDuringTheLastWaitIsStillTaken)
{
    Scenario s;
    s.insertedAtCheck = 13; // present at the check after the 13th wait, past the deadline
    EXPECT_EQ(s.run(), MediumWaitEnd::ready);
}

TEST(MediumWaitTest, CancelShowsAfterOneMoreCheck)
{
    Scenario s;
    s.cancelAfterWaits = 2;
    EXPECT_EQ(s.run(), MediumWaitEnd::cancelled);
    EXPECT_EQ(s.checks, 3);

    Scenario taken;
    taken.cancelAfterWaits = 2;
    taken.insertedAtCheck = 2;
    EXPECT_EQ(taken.run(), MediumWaitEnd::ready) << "a medium found at that check wins";
}

TEST(MediumWaitTest, ReadyAtOnceWhenTheMediumIsThere)
{
    Scenario s;
    s.insertedAtCheck = 0;
    EXPECT_EQ(s.run(), MediumWaitEnd::ready);
    EXPECT_EQ(s.waits, 0);
}

} // namespace
