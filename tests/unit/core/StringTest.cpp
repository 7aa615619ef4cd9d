/*
 * Pins down what String and StringBuffer return, exact error texts and results at the edges
 * included. The first tests work on short literals and compare values directly. The last two read
 * counters shared by the whole process, so they measure against values taken at their start, and
 * the warning test must remove its sink again when it is done.
 */
#include "core/Exception.h"
#include "core/String.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

String messageOf(auto&& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage();
    }
    // Reached when f returns normally, so a missing exception shows up as a text that differs from
    // the expected one.
    return "no exception";
}

} // namespace

TEST(String, NullTextBecomesMarker)
{
    EXPECT_EQ(String(static_cast<const char*>(nullptr)), "<null>");
    EXPECT_EQ(String("x").append(static_cast<const char*>(nullptr)), "x<null>");
}

TEST(String, BoundsErrorsCarryExactTexts)
{
    String abc("abc");
    EXPECT_EQ(messageOf([&] { abc.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
    EXPECT_EQ(messageOf([&] { abc.substring(2, 1); }), "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
    StringBuffer buffer("ab");
    EXPECT_EQ(messageOf([&] { buffer.setCharAt(-1, 'x'); }), "StringBuffer::setCharAt: index = -1, len = 2");
    // The refused call must leave the text as it was.
    EXPECT_EQ(buffer.view(), "ab");
}

TEST(String, SearchesWithEmptyNeedle)
{
    String abc("abc");
    EXPECT_EQ(abc.indexOf("", 1), 1);
    // An empty needle is found at the starting index only while that index lies before the end. At
    // 3, the length of "abc", the answer is -1, though lastIndexOf gives 3.
    EXPECT_EQ(abc.indexOf("", 3), -1);
    EXPECT_TRUE(abc.endsWith(""));
    EXPECT_EQ(abc.lastIndexOf(""), 3);
    EXPECT_EQ(String("abcabc").indexOf("bc", 2), 4);
    EXPECT_EQ(String("abcabc").lastIndexOf("ab"), 3);
    EXPECT_EQ(String("ab").indexOf("abc"), -1);
}

TEST(String, NumbersInDecimal)
{
    EXPECT_EQ(String::valueOf(-42), "-42");
    EXPECT_EQ(String::valueOf(0), "0");
    // Too large for 32 bits, so the value must pass through as a long long.
    EXPECT_EQ(String("x").append(-5000000000LL), "x-5000000000");
    // The smallest int has no positive counterpart in 32 bits, so code that negates first and then
    // writes digits would overflow.
    EXPECT_EQ(String().append(INT32_MIN), "-2147483648");
    StringBuffer middle("ab");
    middle.insert(1, 907);
    EXPECT_EQ(middle.view(), "a907b");
}

TEST(String, AppendingLeavesSourcesAlone)
{
    String named("x");
    String result = emptyString + "a" + 1;
    EXPECT_EQ(result, "a1");
    // The + above must build a new string. Appending in place would change emptyString for every
    // other user.
    EXPECT_TRUE(emptyString.isEmpty());
    named.append("y").append(2);
    EXPECT_EQ(named, "xy2");
    String copy = named;
    copy.append('!');
    EXPECT_EQ(named, "xy2");
}

TEST(String, HighBytesSurviveAndCompareSigned)
{
    const char text[] = "a\xe4\xff";
    String s(text);
    EXPECT_EQ(s.length(), 3);
    // Characters are signed here: 0xE4 is 228, and 228 - 256 = -28.
    EXPECT_EQ(s.charAt(1), -28);
    EXPECT_EQ(s.charAt(2), -1);
    EXPECT_EQ(std::string(s.c_str()), std::string(text));
}

TEST(String, CaseFoldingAndReplace)
{
    EXPECT_TRUE(String("PortNo").equalsIgnoreCase("portno"));
    EXPECT_FALSE(String("PortNo").equalsIgnoreCase("portn"));
    EXPECT_LT(String("abc").compareToIgnoreCase("ABD"), 0);
    EXPECT_EQ(String("ab\xe4z").toUpperCase(), "AB\xe4Z");
    EXPECT_EQ(String("a b c").replace(' ', '_'), "a_b_c");
    // The length of 14 is given because the text holds a NUL, which would otherwise cut it off
    // before the z. Each control byte becomes one '_', DEL included, while the UTF-8 bytes stay.
    EXPECT_EQ(String(std::string_view("a\nb\r\tc\x01\x1f\x7f \xc3\xa9\0z", 14)).replaceControlCharacters('_'), "a_b__c___ \xc3\xa9_z");
    EXPECT_EQ(String(" \tx y\t ").trim(), "x y");
}

TEST(StringBuffer, GrowsByIncrementAndDeletesRanges)
{
    StringBuffer buffer(4, 16);
    buffer.append("abcde");
    // The fifth character does not fit into 4, so one increment is added: 4 + 16 = 20.
    EXPECT_EQ(buffer.capacity(), 20);
    buffer.deleteRange(1, 3);
    EXPECT_EQ(buffer.view(), "ade");
    // An end beyond the text is cut to its length instead of being refused.
    buffer.deleteRange(1, 99);
    EXPECT_EQ(buffer.view(), "a");
    const char bytes[] = "xyz";
    // Takes 2 bytes from offset 1, "yz", and puts them at index 0.
    buffer.insert(0, bytes, 1, 2);
    EXPECT_EQ(buffer.view(), "yza");
}

TEST(StringBuffer, WarnsEachTimeAnotherHundredAreAlive)
{
    // Static because the sink is a lambda without captures, and cleared because the vector
    // survives when the test is repeated in one process.
    static std::vector<std::string> warnings;
    warnings.clear();
    StringBuffer::setWarningSink([](const char* text) { warnings.emplace_back(text); });
    long long base = StringBuffer::liveCount();
    // Bring the number of live buffers to the next multiple of 100 that has not warned yet,
    // then one past it, and again one hundred further.
    std::vector<StringBuffer> buffers;
    // At most 201 buffers are added, so the vector never moves its elements, which could disturb
    // the live count for a moment.
    buffers.reserve(400);
    // With 137 alive at the start the target is 201. The count may then grow to 300 in silence,
    // and the next buffer, number 301, warns again.
    long long target = (base / 100 + 1) * 100 + 1;
    while (StringBuffer::liveCount() < target)
        buffers.emplace_back(1, 1);
    size_t first = warnings.size();
    ASSERT_GE(first, 1u);
    EXPECT_NE(warnings.back().find(" existing = " + std::to_string(target)), std::string::npos) << warnings.back();
    EXPECT_EQ(warnings.back().rfind("StringBuffer: no = ", 0), 0u);
    while (StringBuffer::liveCount() < target + 99)
        buffers.emplace_back(1, 1);
    EXPECT_EQ(warnings.size(), first);
    buffers.emplace_back(1, 1);
    EXPECT_EQ(warnings.size(), first + 1);
    StringBuffer::setWarningSink(nullptr);
}

TEST(StringBuffer, CountsBuffersOfEveryThreadAndOfThreadsThatEnded)
{
    // Each thread counts its own; a buffer may die on another thread than the one that made it,
    // and the counts of a thread that has ended stay in the sums.
    long long created = StringBuffer::createdCount();
    long long live = StringBuffer::liveCount();
    std::vector<StringBuffer> made;
    std::thread maker([&] {
        for (int i = 0; i < 250; ++i)
            made.emplace_back(1, 1);
    });
    maker.join();
    // Only a lower bound, as the growing vector may construct more buffers while it moves them.
    // Those are gone again by now, so the live count can be compared exactly.
    EXPECT_GE(StringBuffer::createdCount() - created, 250);
    EXPECT_EQ(StringBuffer::liveCount() - live, static_cast<long long>(made.size()));
    // The swap hands the buffers to a temporary vector, which dies at the end of the statement, on
    // this thread.
    std::thread destroyer([&] { std::vector<StringBuffer>().swap(made); });
    destroyer.join();
    EXPECT_EQ(StringBuffer::liveCount(), live);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                String(std::string_view("text")).append(i);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(StringBuffer::liveCount(), live);
    EXPECT_GE(StringBuffer::createdCount() - created, 250 + 4000);
}
