/*
 * Checks the length, range and variety of randomText. A range of 75 characters from '0' ends at
 * 'z', since 48 + 74 = 122.
 */
#include "core/Random.h"

#include <gtest/gtest.h>

#include <set>

TEST(Random, TextStaysInItsRangeAndVaries)
{
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 50; ++i) {
        String text = randomText(8, '0', 75);
        ASSERT_EQ(text.length(), 8);
        for (char c : text.view()) {
            EXPECT_GE(c, '0');
            EXPECT_LE(c, 'z');
            characters.insert(c);
        }
        seen.insert(text.str());
    }
    EXPECT_EQ(seen.size(), 50u);
    // 400 draws from 75 characters reach far more than half of them.
    EXPECT_GT(characters.size(), 60u);
    // With a single character to choose from, the result is fixed.
    EXPECT_EQ(randomText(3, 'A', 1), "AAA");
}
