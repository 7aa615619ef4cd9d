/*
 * Checks how lines of mkisofs and genisoimage are understood, at two levels. parseMkisofsLine
 * gives the kind of a line with its raw number or percentage, and isMkisofsError picks out the
 * lines that name a failure. interpretMkisofsLine gives a single event, a variant that is empty
 * for lines without a meaning. Each line is judged on its own, with no state carried from one to
 * the next, so the cases of a table can be reordered or extended freely.
 */
#include "process/MkisofsOutput.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

namespace {

// Turns an event into a short text, so that a table can hold the expected event as a string and a
// failed comparison prints readably. std::visit needs a call operator for every alternative, so a
// new event type does not compile until it is added here. std::to_string prints six decimals,
// which is why 33.8 is expected as "percent 33.800000".
std::string describe(const MkisofsEvent& event)
{
    struct {
        std::string operator()(std::monostate) const { return "none"; }
        std::string operator()(const MkisofsTotalExtents& e) const { return "total " + std::to_string(e.extents); }
        std::string operator()(const MkisofsWritten& e) const { return "written " + std::to_string(e.kilobytes); }
        std::string operator()(const MkisofsSize& e) const { return "size " + std::to_string(e.kilobytes); }
        std::string operator()(const MkisofsPercent& e) const { return "percent " + std::to_string(e.percent); }
        std::string operator()(const MkisofsError& e) const { return "error " + e.line.str(); }
    } visitor;
    return std::visit(visitor, event);
}

struct LineCase {
    const char* line;
    // In the wording of describe: the kind of the event, then its value if it has one.
    std::string meaning;
};

TEST(MkisofsOutputTest, MkisofsLinesFromARealRun)
{
    struct Case {
        const char* line;
        MkisofsLine::Kind kind;
        long long number;
        double percent;
    };
    // The number is doubled for the written extents, 14833 to 29666, and for the KB line, 14650 to
    // 29300, but the scheduled total stays a count of extents. A field that does not belong to the
    // kind is 0. A bare "14833" has no word to tell what it counts and gives none.
    const Case cases[] = {
        { "Total extents scheduled to be written = 14833", MkisofsLine::totalExtents, 14833, 0 },
        { "14833 extents written (28 MB)", MkisofsLine::extentsWritten, 29666, 0 },
        { "12345 extents written (24 MB)", MkisofsLine::extentsWritten, 24690, 0 },
        { "  3.46% done, estimate finish Sun Dec 20 20:13:08 2026", MkisofsLine::percent, 0, 3.46 },
        { " 45.67% done, estimate finish Sun Dec 20 20:13:08 2026", MkisofsLine::percent, 0, 45.67 },
        { "14650 KB", MkisofsLine::kilobytes, 29300, 0 },
        { "Scanning ./sub", MkisofsLine::none, 0, 0 },
        { "Writing:   The File(s)                             Start Block 33", MkisofsLine::none, 0, 0 },
        { "Warning: -follow-links does not always work correctly; be careful.", MkisofsLine::none, 0, 0 },
        { "14833", MkisofsLine::none, 0, 0 },
    };
    for (const Case& c : cases) {
        MkisofsLine line = parseMkisofsLine(c.line);
        EXPECT_EQ(line.kind, c.kind) << c.line;
        EXPECT_EQ(line.number, c.number) << c.line;
        EXPECT_DOUBLE_EQ(line.percentDone, c.percent) << c.line;
    }
    char text[64];
    // The line stops before the date, so the percentage is found without it. Six decimals round
    // away the binary error of 45.67.
    snprintf(text, sizeof text, "percentDone %f", parseMkisofsLine(" 45.67% done, estimate finish").percentDone);
    EXPECT_STREQ(text, "percentDone 45.670000");
}

// An image of a few small files: its size lines start with numbers too, and are no percentage
// ("182 extents written" once read as 182 %).
TEST(MkisofsOutputTest, OnlyPercentageLinesGiveAPercentage)
{
    struct Case {
        const char* line;
        std::optional<double> percent;
    };
    // mkisofs can estimate more than 100 %, and the event caps that: 104.36 becomes 100. The size
    // lines must give no percentage at all, not 0, which would set a progress display back.
    const Case cases[] = {
        { " 45.67% done, estimate finish Sun Dec 20 20:13:08 2026", 45.67 },
        { "100.00% done, estimate finish Sun Dec 20 20:13:08 2026", 100.0 },
        { "104.36% done, estimate finish Sun Dec 20 20:13:08 2026", 100.0 },
        { "399 extents written (0 MB)", std::nullopt },
        { "Total translation table size: 0", std::nullopt },
        { "14650 KB", std::nullopt },
        { "Max brk space used 0", std::nullopt },
    };
    for (const Case& c : cases) {
        MkisofsEvent event = interpretMkisofsLine(c.line);
        // get_if gives null when the event is of another type, and the comparison below treats
        // that as no percentage.
        const MkisofsPercent* percent = std::get_if<MkisofsPercent>(&event);
        EXPECT_EQ(percent ? std::optional<double>(percent->percent) : std::nullopt, c.percent) << c.line;
    }
}

// The lines that say why mkisofs gave up.
TEST(MkisofsOutputTest, MkisofsErrorLines)
{
    struct Case {
        const char* line;
        bool error;
    };
    // Neither the program name in front nor a word such as "Aborting" decides: the ISO-9660
    // warning has the name and is no error, while "Unknown charset" lacks it and is one. In
    // "\xff.txt" the dot ends the hex escape; a hex digit right after it would be read as part of
    // the byte.
    const Case cases[] = {
        { "Incorrectly encoded string (bad\xff.txt) encountered.", true },
        { "genisoimage: Uh oh, I cant find the boot image 'ogus' !", true },
        { "genisoimage: No such file or directory. Invalid node - 'missing'.", true },
        { "Unknown charset", true },
        { "genisoimage: Warning: creating filesystem that does not conform to ISO-9660.", false },
        { "I: -input-charset not specified, using utf-8 (detected in locale settings)", false },
        { "Possibly creating an invalid Joliet extension. Aborting.", false },
        { "182 extents written (0 MB)", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isMkisofsError(c.line), c.error) << c.line;
}

// Found with the fuzz target: sector counts near the range of long long overflowed when doubled.
// They now stay at the limit.
TEST(MkisofsOutputTest, NumbersNearTheirLimitDoNotOverflow)
{
    EXPECT_EQ(parseMkisofsLine("9223372036854775807 extents written (28 MB)").number, LLONG_MAX);
    // This number is beyond long long even before it is doubled, so reading the digits has to stop
    // at the limit as well.
    EXPECT_EQ(parseMkisofsLine("99999999999999999999 KB").number, LLONG_MAX);
    // 2^62 - 1 is the largest value whose double still fits: 2^63 - 2, which is LLONG_MAX - 1. It
    // shows that the limit does not take hold too early.
    EXPECT_EQ(parseMkisofsLine("4611686018427387903 KB").number, LLONG_MAX - 1);
}

// Lines of genisoimage 1.1.11 as a server run prints them (-gui, -v -v), and its failures.
TEST(MkisofsOutputTest, EventsOfARun)
{
    // An error event carries the line unchanged, with the program name and even the byte that is
    // not valid UTF-8. Warnings, notes, statistics and the empty line all give the empty event, so
    // a caller can pass every line on without filtering first.
    const LineCase cases[] = {
        { "Total extents scheduled to be written = 14833", "total 14833" },
        { "14833 extents written (28 MB)", "written 29666" },
        { " 33.80% done, estimate finish Sun Dec 20 19:59:50 2026", "percent 33.800000" },
        { "104.36% done, estimate finish Sun Dec 20 20:13:08 2026", "percent 100.000000" },
        { "14650 KB", "size 29300" },
        { "genisoimage: No such file or directory. Invalid node - '/nonexistent'.", "error genisoimage: No such file or directory. Invalid node - '/nonexistent'." },
        { "Unknown charset", "error Unknown charset" },
        { "Incorrectly encoded string (bad\xff.txt) encountered.", "error Incorrectly encoded string (bad\xff.txt) encountered." },
        { "genisoimage: Warning: creating filesystem that does not conform to ISO-9660.", "none" },
        { "I: -input-charset not specified, using utf-8 (detected in locale settings)", "none" },
        { "Warning: -follow-links does not always work correctly; be careful.", "none" },
        { "Scanning ./sub", "none" },
        { "Total translation table size: 0", "none" },
        { "Max brk space used 0", "none" },
        { "14833", "none" },
        { "", "none" },
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(describe(interpretMkisofsLine(c.line)), c.meaning) << c.line;
}

} // namespace
