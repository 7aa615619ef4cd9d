/*
 * Pins down how text becomes a boolean, an int or a hex digit, and which class names and texts the
 * value objects report. The two text parsers are driven by tables: accepted texts are compared by
 * value, while refused ones must throw an Exception whose message is compared as well.
 */
#include "core/Exception.h"
#include "core/Values.h"

#include <gtest/gtest.h>

TEST(Values, ParseBoolean)
{
    struct Case {
        const char* text;
        bool value;
    } cases[] = { { " ON ", true }, { "\ttrue", true }, { "1", true }, { "Off", false }, { "FALSE", false }, { "0 ", false } };
    for (const auto& c : cases)
        EXPECT_EQ(parseBoolean(c.text), c.value) << c.text;
    for (const char* bad : { "yes", "", "2", "o n" }) {
        try {
            parseBoolean(bad);
            // Reached only if nothing was thrown; without it a wrongly accepted text would pass
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage(), "invalid boolean");
        }
    }
}

TEST(Values, ParseInt)
{
    // A trailing "on" or "off" wins over digits before it: "12on" gives 1 and "7off" gives 0.
    // Empty text is 0 here, although parseBoolean refuses it.
    struct Case {
        const char* text;
        int value;
    } cases[] = { { "  -42", -42 }, { "off", 0 }, { "on", 1 }, { "12on", 1 }, { "7off", 0 }, { "2147483647", 2147483647 }, { "-2147483648", -2147483647 - 1 }, { "", 0 } };
    for (const auto& c : cases)
        EXPECT_EQ(parseInt(c.text), c.value) << c.text;
    for (const char* bad : { "12x", "ox", "2147483648", "99999999999999999999999", "-2147483649", "4 2" }) {
        try {
            parseInt(bad);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage(), String("invalid integer <") + bad + ">");
        }
    }
}

TEST(Values, HexDigits)
{
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // Mostly direct neighbours of the valid ranges, such as '/' and ':' around the digits, so a
    // bound that is off by one shows.
    for (int c : std::initializer_list<int> { 'g', 'G', '/', ':', '@', '`', ' ', -1 })
        EXPECT_EQ(hexDigitValue(c), -1) << c;
}

TEST(Values, ObjectsKnowTheirClass)
{
    Integer i(5);
    Boolean b(true);
    String s("x");
    EXPECT_TRUE(i.instanceOf("Integer") && i.instanceOf("Object") && !i.instanceOf("String"));
    EXPECT_TRUE(b.instanceOf("Boolean") && !b.instanceOf("Integer"));
    EXPECT_TRUE(s.instanceOf("String") && s.instanceOf("Object") && !s.instanceOf("Boolean"));
    EXPECT_EQ(i.toString(), "5");
    EXPECT_EQ(b.toString(), "true");
    EXPECT_EQ(Exception("%s = %d", "n", 3).getMessage(), "n = 3");
}
