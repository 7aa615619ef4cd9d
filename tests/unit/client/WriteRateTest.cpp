// The writing speed and time left that the progress line shows.

#include "client/WriteRate.h"

#include <gtest/gtest.h>

TEST(WriteRateTest, SpeedAndTimeLeftFromTheReports)
{
    struct Sample {
        long long written, total;
        double seconds;
    };
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::string text;
    } cases[] = {
        { "nothing yet", {}, "" },
        { "one report says nothing", { { 10, 300, 5 } }, "" },
        { "under a second says nothing", { { 10, 300, 5 }, { 12, 300, 5.5 } }, "" },
        // From the first report on: the seconds before it (lead-in) do not count.
        { "steady", { { 10, 300, 20 }, { 30, 300, 30 } }, ", 2.0 MB/s, 2:15 left" },
        { "done", { { 0, 100, 0 }, { 100, 100, 10 } }, ", 10.0 MB/s" },
        { "over an hour", { { 0, 7000, 0 }, { 2, 7000, 2 } }, ", 1.0 MB/s, 1:56:38 left" },
        // The next track starts the measure afresh.
        { "next track", { { 0, 100, 0 }, { 100, 100, 1 }, { 0, 50, 2 }, { 5, 50, 7 } }, ", 1.0 MB/s, 0:45 left" },
        { "no progress", { { 10, 300, 0 }, { 10, 300, 9 } }, "" },
    };
    for (const Case& c : cases) {
        WriteRate rate;
        for (const Sample& s : c.samples)
            rate.sample(s.written, s.total, s.seconds);
        EXPECT_EQ(rate.text(), c.text) << c.name;
    }
}

TEST(WriteRateTest, ResetForgetsTheTrack)
{
    WriteRate rate;
    rate.sample(0, 100, 0);
    rate.sample(50, 100, 5);
    EXPECT_DOUBLE_EQ(rate.megabytesPerSecond(), 10.0);
    EXPECT_EQ(rate.secondsLeft(), 5);
    rate.reset();
    EXPECT_LT(rate.megabytesPerSecond(), 0);
    EXPECT_LT(rate.secondsLeft(), 0);
    EXPECT_EQ(rate.text(), "");
}
