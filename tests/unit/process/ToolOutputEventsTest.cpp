/*
 * Feeds sample output lines of the disc tools to the line parsers and checks what each is taken to
 * mean. For three of the tools an interpret function turns a line into a variant event, an
 * overloaded describe() flattens that event to a short text, and a loop over a table compares the
 * text with the expected one. Lines of growisofs and of the format tool give optional fields or
 * numbers instead, which are checked directly. The tests share no state, so their order does not
 * matter.
 */
#include "process/GrowisofsOutput.h"
#include "process/MkisofsOutput.h"
#include "process/ReadcdOutput.h"
#include "process/VerifyOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

// What an event says, as one text, so that a table of lines can name what each one means.
std::string describe(const MkisofsEvent& event)
{
    // std::visit needs an overload for each alternative of the variant, so an event type that none
    // of these accepts stops the build instead of slipping through the tables.
    struct {
        std::string operator()(std::monostate) const { return "none"; }
        std::string operator()(const MkisofsTotalExtents& e) const { return "total " + std::to_string(e.extents); }
        std::string operator()(const MkisofsWritten& e) const { return "written " + std::to_string(e.kilobytes); }
        std::string operator()(const MkisofsSize& e) const { return "size " + std::to_string(e.kilobytes); }
        // std::to_string prints six decimals for a floating-point value, which is why the tables
        // below expect "33.800000" for 33.80%.
        std::string operator()(const MkisofsPercent& e) const { return "percent " + std::to_string(e.percent); }
        std::string operator()(const MkisofsError& e) const { return "error " + e.line.str(); }
    } visitor;
    return std::visit(visitor, event);
}

std::string describe(const VerifyEvent& event)
{
    // There is no monostate overload: each line of this tool gives an event, and one that is not
    // recognized comes out as a message.
    struct {
        std::string operator()(const VerifyMessage& e) const { return "message " + e.line.str(); }
        std::string operator()(const VerifyTotal& e) const { return "total " + std::to_string(e.megabytes); }
        std::string operator()(const VerifyProgress& e) const { return "progress " + std::to_string(e.value); }
        std::string operator()(const VerifyDifference& e) const { return "difference " + e.line.str(); }
    } visitor;
    return std::visit(visitor, event);
}

std::string describe(const ReadcdEvent& event)
{
    struct {
        std::string operator()(std::monostate) const { return "none"; }
        std::string operator()(const ReadcdEnd& e) const { return "end " + std::to_string(e.sector); }
        std::string operator()(const ReadcdAddress& e) const { return "addr " + std::to_string(e.sector); }
    } visitor;
    return std::visit(visitor, event);
}

struct LineCase {
    const char* line;
    std::string meaning;
};

// Lines of genisoimage 1.1.11 as a server run prints them (-gui, -v -v), and its failures.
TEST(ToolOutputEventsTest, MkisofsLines)
{
    // An extent counts as 2 KB, so 14833 extents are 29666 KB, and the "(28 MB)" of the same line
    // is not used. The figure of "14650 KB" is doubled too, to 29300. A percentage over 100 is
    // held at 100. The "genisoimage:" prefix alone makes no error, since a warning with it means
    // nothing here, and a byte that is not valid UTF-8 passes unchanged.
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

// The verify tool's own lines (src/tools), a difference and its failures.
TEST(ToolOutputEventsTest, VerifyToolLines)
{
    // The "error:" prefix decides for a difference, even where the text reports a missing volume,
    // and the prefix stays in the event. " MB total" has no number in front, so the whole line
    // becomes a message; its own leading blank gives the two blanks in the expected text.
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

// readom 1.1.11's lines on its standard error; the "\r" progress arrives cut into lines.
TEST(ToolOutputEventsTest, ReadcdLines)
{
    // An "addr:" line without a readable number is still an address event, with sector -1 rather
    // than "none". The "cnt:" part may be absent.
    const LineCase cases[] = {
        { "end:      14833", "end 14833" },
        { "addr:     2048 cnt: 64", "addr 2048" },
        { "addr:    14833", "addr 14833" },
        { "addr: ??", "addr -1" },
        { "Copy from SCSI (1,0,0) disk to file '/dev/stdout'", "none" },
        { "Read 29666.00 kB at 9888.7 kB/sec.", "none" },
        { "Time total: 3.001sec", "none" },
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(describe(interpretReadcdLine(c.line)), c.meaning) << c.line;
}

// growisofs 7.1's lines and those of dvd+rw-format with -gui.
TEST(ToolOutputEventsTest, GrowisofsAndFormatLines)
{
    GrowisofsLine bd = parseGrowisofsLine("/dev/scd2: closing session");
    EXPECT_TRUE(bd.fixating);
    EXPECT_FALSE(bd.errorText);
    GrowisofsLine space = parseGrowisofsLine(":-( /dev/sr0: 2298496 blocks are free, 2400000 to be written!");
    // ASSERT rather than EXPECT, because the next line dereferences the optional. The ":-( " mark
    // is not part of the error text.
    ASSERT_TRUE(space.errorText);
    EXPECT_EQ(space.errorText->str(), "/dev/sr0: 2298496 blocks are free, 2400000 to be written!");
    EXPECT_FALSE(space.failure) << "only an aborting line ends the run at once";
    // The closing summary holds "14848*2KB", which looks like an amount written; taking it for
    // progress would report a wrong position.
    GrowisofsLine summary = parseGrowisofsLine("builtin_dd: 14848*2KB out @ average 2.1x1352KBps");
    EXPECT_FALSE(summary.bytes);
    EXPECT_FALSE(summary.kilobytes);
    EXPECT_FALSE(parseGrowisofsLine("/dev/scd2: \"Current Write Speed\" is 12.0x4390KBps.").bytes);

    struct Case {
        const char* line;
        std::optional<double> percent;
    };
    // Only a formatting line with a number gives a value: a blanking percentage and a "formatting"
    // without digits both give nullopt. The values are compared exactly, so the parsed 12.3 must
    // be the same double as the literal.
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

} // namespace
