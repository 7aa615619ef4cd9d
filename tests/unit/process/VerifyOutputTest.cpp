/*
 * Checks how lines of the verify tool are sorted into kinds and numbers, how progress becomes a
 * percentage, and which event each line gives. parseVerifyLine() gives a kind and a number,
 * verifyPercent() scales that number, and interpretVerifyLine() gives a variant event that
 * describe() turns into text for the table.
 */
#include "process/VerifyOutput.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <variant>

namespace {

std::string describe(const VerifyEvent& event)
{
    struct {
        std::string operator()(const VerifyMessage& e) const { return "message " + e.line.str(); }
        std::string operator()(const VerifyTotal& e) const { return "total " + std::to_string(e.megabytes); }
        std::string operator()(const VerifyProgress& e) const { return "progress " + std::to_string(e.value); }
        std::string operator()(const VerifyDifference& e) const { return "difference " + e.line.str(); }
    } visitor;
    return std::visit(visitor, event);
}

struct LineCase {
    const char* line;
    std::string meaning;
};

TEST(VerifyOutputTest, VerifyToolLines)
{
    VerifyLine total = parseVerifyLine("2 MB total");
    EXPECT_EQ(total.kind, VerifyLine::total);
    EXPECT_EQ(total.number, 2);
    VerifyLine progress = parseVerifyLine("1 MB, 1 MB compared");
    EXPECT_EQ(progress.kind, VerifyLine::progress);
    EXPECT_EQ(progress.number, 1);
    EXPECT_EQ(parseVerifyLine("error: /sub/a.txt differs").kind, VerifyLine::difference);
    EXPECT_EQ(parseVerifyLine("No medium found").kind, VerifyLine::other);
    EXPECT_EQ(parseVerifyLine(" MB total").kind, VerifyLine::other) << "the size comes after the first character";
    // Verifying fills the upper half of the scale, from 50 to 100. 1 against 1024 is complete, so
    // the second figure counts units 1024 times smaller than the first. With 1000 or 0 the result
    // is no true share and stays a little above 50.
    EXPECT_EQ(verifyPercent(1, 1000), 51);
    EXPECT_EQ(verifyPercent(450, 0), 56);
    EXPECT_EQ(verifyPercent(1, 1024), 100);
}

// Found with the fuzz target: verify progress near the range of long long overflowed when
// scaled. It now stays at the limit.
TEST(VerifyOutputTest, ProgressNearItsLimitDoesNotOverflow)
{
    // The second figure of the line is the one that counts, and here it is exactly LLONG_MAX.
    VerifyLine progress = parseVerifyLine("1 MB, 9223372036854775807 KB compared");
    EXPECT_EQ(progress.number, LLONG_MAX);
    int percent = verifyPercent(progress.number, 1024);
    // A product that wrapped to a negative number would land at or below 50, so both bounds are
    // needed.
    EXPECT_GT(percent, 50);
    EXPECT_LE(percent, 100);
}

// The verify tool's own lines (src/tools), a difference and its failures.
TEST(VerifyOutputTest, Events)
{
    // An empty line is an event too: a message without text.
    const LineCase cases[] = {
        { "28 MB total", "total 28" },
        { "12 MB, 12 MB compared", "progress 12" },
        { "error: /sub/a.txt differs", "difference error: /sub/a.txt differs" },
        { "error: no ISO 9660 volume on /dev/sr0", "difference error: no ISO 9660 volume on /dev/sr0" },
        { "No medium found", "message No medium found" },
        { " MB total", "message  MB total" },
        { "", "message " },
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(describe(interpretVerifyLine(c.line)), c.meaning) << c.line;
}

} // namespace
