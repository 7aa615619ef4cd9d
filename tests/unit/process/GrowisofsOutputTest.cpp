/*
 * Feeds single lines of growisofs, mkisofs and dvd+rw-format output to the parsers and checks what
 * each is taken to mean. parseGrowisofsLine fills only the fields a line has something to say
 * about, so the tests check both what is set and what has to stay empty. The byte pairs and
 * mkisofs percentages found that way are the input of growisofsPercent and mkisofsPercent, which
 * turn them into progress. No process or drive takes part; the only state between calls is the
 * baseline the caller hands to mkisofsPercent.
 */
#include "process/GrowisofsOutput.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace {

TEST(GrowisofsOutputTest, GrowisofsLinesOfARun)
{
    GrowisofsLine open = parseGrowisofsLine(":-( unable to open64(\"/dev/sr0\",O_RDONLY): No such file or directory");
    EXPECT_TRUE(open.unableToOpen);
    GrowisofsLine aborting = parseGrowisofsLine(":-( next session would cross 4GB boundary, aborting...");
    ASSERT_TRUE(aborting.failure);
    // failure keeps the whole line with its leading sign, whereas errorText below comes without
    // the sign or the "FATAL: " in front.
    EXPECT_EQ(aborting.failure->str(), ":-( next session would cross 4GB boundary, aborting...");
    // This line has no ":-(" in front, so it has to be recognised by its words.
    GrowisofsLine useZ = parseGrowisofsLine("    you most likely want to use -Z option.");
    EXPECT_TRUE(useZ.failure);
    GrowisofsLine sense = parseGrowisofsLine(":-[ WRITE@LBA=10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error");
    ASSERT_TRUE(sense.errorText);
    EXPECT_EQ(sense.errorText->str(), "WRITE@LBA=10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error");
    GrowisofsLine fatal = parseGrowisofsLine("FATAL: /dev/sr0 already carries isofs!");
    ASSERT_TRUE(fatal.errorText);
    EXPECT_EQ(fatal.errorText->str(), "/dev/sr0 already carries isofs!");
    EXPECT_TRUE(parseGrowisofsLine("/dev/sr0: reloading tray").reloadingTray);
    EXPECT_TRUE(parseGrowisofsLine("/dev/sr0: writing lead-out").fixating);
    EXPECT_TRUE(parseGrowisofsLine("/dev/sr0: closing session").fixating);

    GrowisofsLine executing = parseGrowisofsLine("Executing 'genisoimage -C 16,512 -M /dev/fd/0 -R . | builtin_dd of=/dev/sr0 obs=32k seek=32'");
    // The two numbers after -C become the pair: "16,512" gives first 16 and second 512.
    ASSERT_TRUE(executing.sessionOffsets);
    EXPECT_EQ(executing.sessionOffsets->first, 16);
    EXPECT_EQ(executing.sessionOffsets->second, 512);

    // 1048576 of 4194304 bytes is a quarter, hence 25. The percentages further along in the line
    // must not be taken for the progress.
    GrowisofsLine progress = parseGrowisofsLine("    1048576/4194304 (25.0%) @8.0x, remaining 0:03 RBU 100.0% UBU  98.2%");
    ASSERT_TRUE(progress.bytes);
    EXPECT_EQ(growisofsPercent(progress.bytes->first, progress.bytes->second), 25);
    EXPECT_FALSE(progress.kilobytes) << "a byte count is no mkisofs size";
    // A total of 0 leaves bytes empty, so the caller gets no pair that would make it divide by
    // zero.
    EXPECT_FALSE(parseGrowisofsLine("          0/0 (0.0%) @0x, remaining ??:?? RBU   0.0% UBU   0.0%").bytes);

    // One line sets two fields: the count itself and its size at 2 KB an extent, 4096 * 2 = 8192.
    // The rounded "(8 MB)" is not the source of the size.
    GrowisofsLine extents = parseGrowisofsLine("4096 extents written (8 MB)");
    ASSERT_TRUE(extents.extentsWritten);
    EXPECT_EQ(*extents.extentsWritten, 4096);
    ASSERT_TRUE(extents.kilobytes);
    EXPECT_EQ(*extents.kilobytes, 8192);
    GrowisofsLine percent = parseGrowisofsLine(" 40.00% done, estimate finish Sun Dec 20 19:59:50 2026");
    ASSERT_TRUE(percent.mkisofsPercent);
    EXPECT_DOUBLE_EQ(*percent.mkisofsPercent, 40.0);
}

TEST(GrowisofsOutputTest, PercentagesAgainstTheSpaceAlreadyInUse)
{
    // After a " -C 16,512" line the first mkisofs value is the baseline.
    double baseline = -1.0;
    EXPECT_DOUBLE_EQ(mkisofsPercent(40.0, baseline), 0.0);
    EXPECT_DOUBLE_EQ(mkisofsPercent(70.0, baseline), 50.0);
    EXPECT_DOUBLE_EQ(mkisofsPercent(100.0, baseline), 100.0);
    // Zero counts as a known baseline, so nothing is stored or subtracted and the value comes back
    // as it is.
    double none = 0.0;
    EXPECT_DOUBLE_EQ(mkisofsPercent(33.5, none), 33.5);
    EXPECT_EQ(growisofsPercent(500, 1000), 50) << "below a kilobyte of total no division by zero";
}

// growisofs 7.1's lines and those of dvd+rw-format with -gui.
TEST(GrowisofsOutputTest, BluRayAndFormatLines)
{
    GrowisofsLine bd = parseGrowisofsLine("/dev/scd2: closing session");
    EXPECT_TRUE(bd.fixating);
    EXPECT_FALSE(bd.errorText);
    GrowisofsLine space = parseGrowisofsLine(":-( /dev/sr0: 2298496 blocks are free, 2400000 to be written!");
    ASSERT_TRUE(space.errorText);
    EXPECT_EQ(space.errorText->str(), "/dev/sr0: 2298496 blocks are free, 2400000 to be written!");
    EXPECT_FALSE(space.failure) << "only an aborting line ends the run at once";
    // "14848*2KB" and "1352KBps" look like sizes but are a summary and a speed, and must not move
    // the progress.
    GrowisofsLine summary = parseGrowisofsLine("builtin_dd: 14848*2KB out @ average 2.1x1352KBps");
    EXPECT_FALSE(summary.bytes);
    EXPECT_FALSE(summary.kilobytes);
    EXPECT_FALSE(parseGrowisofsLine("/dev/scd2: \"Current Write Speed\" is 12.0x4390KBps.").bytes);

    struct Case {
        const char* line;
        std::optional<double> percent;
    };
    // Only a number behind "formatting" counts. Blanking has a percentage too and gives none, the
    // capacity line has a number but not the word, and "formatting ." has the word but no number.
    const Case cases[] = {
        { "* formatting 12.3%", 12.3 },
        { "* formatting 100.0%", 100.0 },
        { "* blanking 40.0%", std::nullopt },
        { "* 25.0GB BD media detected.", std::nullopt },
        { "* formatting .", std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatPercent(c.line), c.percent) << c.line;
}

// Found with the fuzz target: sizes and byte counts near the range of long long overflowed when
// doubled or scaled. They now stay at the limit.
TEST(GrowisofsOutputTest, NumbersNearTheirLimitDoNotOverflow)
{
    GrowisofsLine extents = parseGrowisofsLine("9223372036854775807 extents written (1 MB)");
    ASSERT_TRUE(extents.kilobytes);
    EXPECT_EQ(*extents.kilobytes, LLONG_MAX);
    // This is 2^62, the smallest value whose double, 2^63, no longer fits; it ends at LLONG_MAX,
    // one less.
    GrowisofsLine size = parseGrowisofsLine("4611686018427387904 KB");
    ASSERT_TRUE(size.kilobytes);
    EXPECT_EQ(*size.kilobytes, LLONG_MAX);
    // The multiplication by 100 stops at the limit and the division by the total of 1000 follows,
    // hence LLONG_MAX / 1000. The next line shows the same at the negative end.
    EXPECT_EQ(growisofsPercent(LLONG_MAX, 1000), LLONG_MAX / 1000);
    EXPECT_EQ(growisofsPercent(LLONG_MIN / 10, 1000), LLONG_MIN / 1000);
}

} // namespace
