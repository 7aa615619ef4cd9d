// The server's status page read as data, from a page as the server renders it.

#include "client/StatusPage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

// One parse of a two-writer page fills every field checked below. The markup holds what the parser
// has to read past: attributes on the cells, a header row of th cells, line breaks between tr and
// td, and a closing table whose "Sessions" row of zeros must not replace the 1 and 3 of the
// "Projects" row.
TEST(StatusPageTest, ReadsWritersConnectionsAndSpool)
{
    const std::string html = R"(<table class="grid">
<tr bgcolor="#DCE6F2"><th>No</th><th>Writer</th><th>Media</th><th>State</th><th>Progress</th></tr>
<tr><td bgcolor="#F4F7FB">1</td><td bgcolor="#F4F7FB">LITE-ON LTR-52327S QS0C</td><td bgcolor="#F4F7FB">CD-R, CD-RW</td><td bgcolor="#F4F7FB">free</td><td bgcolor="#F4F7FB">&nbsp;</td></tr><tr><td bgcolor="#F4F7FB">2</td><td bgcolor="#F4F7FB">PHILIPS DVD+-RW &amp; more</td><td bgcolor="#F4F7FB">CD-R, DVD+RW</td><td bgcolor="#F4F7FB">writing CD-R</td><td bgcolor="#F4F7FB">&nbsp;42%</td></tr>
</table>
<table class="grid">
<tr bgcolor="#DCE6F2"><th></th><th>now</th><th>maximum</th></tr>
<tr>
<td bgcolor="#F4F7FB">Connections</td><td bgcolor="#F4F7FB">2</td><td bgcolor="#F4F7FB">10</td></tr><tr>
<td bgcolor="#F4F7FB">Projects</td><td bgcolor="#F4F7FB">1</td><td bgcolor="#F4F7FB">3</td></tr>
</table>
<table class="grid">
<tr><td bgcolor="#F4F7FB">4 projects</td><td bgcolor="#F4F7FB">800 MB per project</td></tr><tr><td bgcolor="#F4F7FB">12 MB</td><td bgcolor="#F4F7FB">4000 MB</td></tr>
</table>
<table><tr><td>Sessions</td><td>0</td><td>0</td></tr></table>)";
    StatusPage page = StatusPage::parse(html);
    // Fatal on purpose: with fewer writers the indexing below would read past the end of the
    // vector.
    ASSERT_EQ(page.writers.size(), 2u);
    EXPECT_EQ(page.writers[0].number, 1);
    EXPECT_EQ(page.writers[0].name, "LITE-ON LTR-52327S QS0C");
    // One cell, "CD-R, CD-RW", becomes two entries, and the blank after the comma belongs to
    // neither.
    EXPECT_THAT(page.writers[0].media, ElementsAre("CD-R", "CD-RW"));
    EXPECT_EQ(page.writers[0].state, "free");
    // The cell holds just a no-break space entity, which has to come out as nothing; the same
    // entity in front of "42%" vanishes as well.
    EXPECT_EQ(page.writers[0].progress, "");
    EXPECT_EQ(page.writers[1].name, "PHILIPS DVD+-RW & more");
    EXPECT_EQ(page.writers[1].state, "writing CD-R");
    EXPECT_EQ(page.writers[1].progress, "42%");
    EXPECT_EQ(page.connections, 2);
    EXPECT_EQ(page.maxConnections, 10);
    EXPECT_EQ(page.openSessions, 1);
    EXPECT_EQ(page.maxOpenSessions, 3);
    // The first cell counts what is spooled and the second gives the limit for one: "4 projects"
    // yields 4, "800 MB per project" yields 800.
    EXPECT_EQ(page.spoolSessions, 4);
    EXPECT_EQ(page.sessionLimitMB, 800);
    // This row has no label at all: 12 MB used stands left of the 4000 MB allowed.
    EXPECT_EQ(page.spoolUsedMB, 12);
    EXPECT_EQ(page.spoolLimitMB, 4000);
}

// Today's server names the rows as plinth does; an older one says "Projects".
TEST(StatusPageTest, ReadsTheSessionRowsUnderEitherName)
{
    struct Case {
        const char* openRow;
        const char* perRow;
    } cases[] = { { "Open sessions", "per session" }, { "Projects", "per project" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openRow);
        // The first cell of the spool row reads "6 x" under both names, so the row can be told
        // from others just by the "per session" or "per project" in its second cell.
        std::string html = std::string("<table><tr><td>") + c.openRow + "</td><td>2</td><td>5</td></tr></table>"
            + "<table><tr><td>6 x</td><td>700 MB " + c.perRow + "</td></tr><tr><td>9 MB</td><td>100 MB</td></tr></table>";
        StatusPage page = StatusPage::parse(html);
        EXPECT_EQ(page.openSessions, 2);
        EXPECT_EQ(page.maxOpenSessions, 5);
        EXPECT_EQ(page.spoolSessions, 6);
        EXPECT_EQ(page.sessionLimitMB, 700);
        EXPECT_EQ(page.spoolUsedMB, 9);
        EXPECT_EQ(page.spoolLimitMB, 100);
    }
}

TEST(StatusPageTest, APageWithoutTheTablesGivesUnknowns)
{
    // Numbers that the page does not give are -1, which keeps "unknown" apart from a real 0 such
    // as no open connections.
    StatusPage page = StatusPage::parse("<html><body>Not Found</body></html>");
    EXPECT_TRUE(page.writers.empty());
    EXPECT_EQ(page.connections, -1);
    EXPECT_EQ(page.spoolLimitMB, -1);
}
