/*
 * Checks how places are counted per address. enter hands out a movable owner that tests true when
 * a place was granted, and the address's count falls when that owner lets go. Both tests share one
 * instance, so they use different addresses.
 */
#include "protocol/StartingConnections.h"

#include <gtest/gtest.h>

#include <utility>

TEST(StartingConnections, EachAddressGetsItsLimitOfPlaces)
{
    StartingConnections& counts = StartingConnections::instance();
    StartingPlace first = counts.enter("10.0.0.1", 2);
    StartingPlace second = counts.enter("10.0.0.1", 2);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(counts.enter("10.0.0.1", 2)) << "over the limit";
    EXPECT_EQ(counts.count("10.0.0.1"), 2) << "a refused place counts nothing";
    StartingPlace other = counts.enter("10.0.0.2", 2);
    EXPECT_TRUE(other) << "another address has places of its own";

    // A place is given back once: by release, by the destructor, or by what it was moved into.
    first.release();
    first.release();
    EXPECT_EQ(counts.count("10.0.0.1"), 1);
    // The move hands over the place without counting it again, so the count stays at 1 and second
    // tests false.
    StartingPlace moved = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_EQ(counts.count("10.0.0.1"), 1);
    {
        StartingPlace again = counts.enter("10.0.0.1", 2);
        EXPECT_TRUE(again);
        EXPECT_EQ(counts.count("10.0.0.1"), 2);
    }
    EXPECT_EQ(counts.count("10.0.0.1"), 1);
    // Assigning an empty place gives back the held one: 1 becomes 0.
    moved = StartingPlace();
    EXPECT_EQ(counts.count("10.0.0.1"), 0);
}

TEST(StartingConnections, NoLimitBelowOne)
{
    StartingConnections& counts = StartingConnections::instance();
    StartingPlace a = counts.enter("10.0.0.3", 0);
    StartingPlace b = counts.enter("10.0.0.3", 0);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(counts.count("10.0.0.3"), 2);
}
