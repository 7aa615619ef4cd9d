#include "burn/PreFlight.h"

#include <gtest/gtest.h>

TEST(PreFlightTest, RoomOnADiscFromItsLeadOutAndNextWritableAddress)
{
    struct Case {
        long long leadOut, nextWritable, free;
    } cases[] = {
        { 359849, 0, 348599 }, // blank: lead-in and lead-out of a first session
        { 359849, 20000, 333099 }, // appendable: the smaller overhead of a later session
        { 359849, 355000, 0 }, // full
        { 0, 0, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(PreFlight::freeSectors(c.leadOut, c.nextWritable), c.free) << c.leadOut << " " << c.nextWritable;
}

TEST(PreFlightTest, EstimatedTimeAtTheWritersSpeed)
{
    struct Case {
        long long sectors;
        int speed;
        bool dvd;
        const char* text;
    } cases[] = {
        { 359849, 1, false, "01:19:58" }, // a full 80-minute CD at 1x
        { 359849, 48, false, "00:01:40" },
        { 2295104, 4, true, "00:14:09" },
        { 12219392, 6, true, "00:15:28" }, // a full BD-R at 6x: 2195 sectors a second at 1x
        { 1, 0, false, "00:00:01" }, // speed 0 counts as 1x, a started second counts whole
    };
    for (const Case& c : cases)
        EXPECT_EQ(PreFlight::estimate(c.sectors, c.speed, c.dvd, c.sectors == 12219392).str(), c.text) << c.sectors << " " << c.speed;
    EXPECT_EQ(PreFlight::megabytes(359849).str(), "703");
    EXPECT_EQ(PreFlight::megabytes(512).str(), "1");
}

TEST(PreFlightTest, RoomOnEachDVDAndBDMedium)
{
    struct Case {
        const char* type;
        long long freeBlocks;
        long long room;
    } cases[] = {
        { "BD-R", 0, 12219392 }, // 25,025,314,816 bytes
        { "BD-R_DL", 0, 24438784 }, // 50,050,629,632 bytes
        { "BD-RE", 0, 12219392 }, // as a BD-R
        { "DVD-R_DL", 0, 4173824 }, // as a DVD+R DL
        { "DVD+R_DL", 0, 4173824 },
        { "BD-R", 1000, 1000 }, // what an appendable disc reports left
        { "BD-R_DL", 30000000, 24438784 }, // never more than the type holds
        { "CD-R", 0, 359849 },
        { "LP", 0, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(PreFlight::roomOnMedium(c.type, c.freeBlocks), c.room) << c.type << " " << c.freeBlocks;
}
