/*
 * Checks the HTML tables of the status page, the writer lines of the text protocol and the about
 * page. Burns enter either through direct records or from a history file in a temporary log
 * directory; writers, store figures and settings come from a fake context. The output still holds
 * i18n tags, because the tables carry catalogue keys rather than translated words. Many tests
 * compare whole cells, so that a value is matched in its column and not by chance elsewhere. Texts
 * from clients and from the history file must appear escaped in the tables.
 */
#include "WebFixtures.h"
#include "core/Clock.h"
#include "web/Status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// context is declared before status, which is built on it, and so also outlives it. Tests change
// settings in context afterwards and expect the next table to follow them.
class StatusTest : public ::testing::Test {
protected:
    StatusTest()
        : status(context)
    {
        context.values = { { "logDir", logDir.path() } };
        context.ints = { { "historyLength", 10 }, { "maxOpenConnections", 10 }, { "maxOpenSessions", 3 } };
        context.booleans = { { "showUsers", true }, { "askForProjectInfo", false } };
    }
    // Records one burn with its size in KB. The date has dashes, so it is shown as it stands
    // rather than wrapped for the language's date pattern.
    void burn(long long kb, const char* result = "OK", const char* user = "anna")
    {
        status.addSessionRecord("2024-03-05", "10:11:12", user, kb, result, "i", "a", "p", "c");
    }
    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        // Moves on by one character, so overlapping matches would count too; the markup searched
        // for here cannot overlap itself.
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    SiteDir logDir;
    FakeWebContext context;
    Status status;
};

// The opening of a plain table cell. Put in front of a value and followed by its closing tag, it
// makes a search match the whole cell: "2" does not match a cell holding 12.
const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

} // namespace

TEST_F(StatusTest, EmptyHistorySaysThatThereAreNoBurns)
{
    const std::string none = "<i18n>No burns yet</i18n></td></tr>";
    for (bool projectInfo : { false, true }) {
        context.booleans["askForProjectInfo"] = projectInfo;
        std::string table = status.sessionsTable().str();
        // The single cell has to span the table: 6 columns, or 10 when the four project columns
        // are shown.
        EXPECT_THAT(table, HasSubstr("<tr><td colspan=\"" + std::string(projectInfo ? "10" : "6") + "\"")) << projectInfo;
        EXPECT_THAT(table, HasSubstr(none));
    }
    burn(10);
    EXPECT_THAT(status.sessionsTable().str(), Not(HasSubstr("No burns yet")));
}

TEST_F(StatusTest, HistoryKeepsTheNewestTwoHundred)
{
    // Set above the limit of 200, so that the limit and not the setting decides. Of 201 burns the
    // first is dropped, leaving numbers 201 down to 2.
    context.ints["historyLength"] = 300;
    for (int i = 0; i < 201; ++i)
        burn(10);
    std::string table = status.sessionsTable().str();
    EXPECT_EQ(count(table, "<tr>"), 200);
    size_t newest = table.find("<tr>" + cell + "201</td>");
    size_t oldest = table.find("<tr>" + cell + "2</td>");
    ASSERT_NE(newest, std::string::npos);
    ASSERT_NE(oldest, std::string::npos);
    // The position in the text stands for the order of the rows: the newest comes first.
    EXPECT_LT(newest, oldest);
    EXPECT_EQ(table.find("<tr>" + cell + "1</td>"), std::string::npos);

    // historyLength is applied when the table is made, so a smaller value shortens the output at
    // once without a new burn.
    context.ints["historyLength"] = 3;
    EXPECT_EQ(count(status.sessionsTable().str(), "<tr>"), 3);
}

TEST_F(StatusTest, RowCellsSizesAndUsers)
{
    // These two sizes sit on both sides of the change of unit: 1024 is still shown in KB, while
    // 1025 is shown in MB and cut to 1.
    burn(1024);
    burn(1025);
    // Changed between burns on purpose. The earlier rows keep "anna" and just the later one is
    // anonymous, so the name is settled when the burn is recorded, not when the table is made.
    context.booleans["showUsers"] = false;
    burn(4096, "ERR no medium");
    std::string table = status.sessionsTable().str();
    EXPECT_THAT(table, HasSubstr(" nowrap=\"nowrap\">1024 KB</td>"));
    EXPECT_THAT(table, HasSubstr(" nowrap=\"nowrap\">1 MB</td>"));
    EXPECT_THAT(table, HasSubstr("<td align=\"center\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">anna</td>"));
    EXPECT_THAT(table, HasSubstr(">" "<i18n>anonymous</i18n></td>"));
    EXPECT_THAT(table, HasSubstr("<tr>" + cell + "1</td>" + cell + "2024-03-05</td>" + cell + "10:11:12</td>"));
    EXPECT_THAT(table, Not(HasSubstr("Initiator")));
    // The failed burn of 4096 KB has a row in the table but adds neither to the count nor to the
    // MB.
    EXPECT_EQ(status.getSessionsSinceStart(), 2);
    EXPECT_EQ(status.getMBSinceStart(), 2); // 1024 KB and 1025 KB are one MB each

    context.booleans["askForProjectInfo"] = true;
    burn(1);
    table = status.sessionsTable().str();
    EXPECT_THAT(table, HasSubstr("<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"));
    EXPECT_THAT(table, HasSubstr(cell + "i</td>" + cell + "a</td>" + cell + "p</td>" + cell + "c</td></tr>"));
}

// The history writes yyyymmdd; the page writes the date as its language does, so the row
// carries the date and the pattern's catalogue key. Other texts in that field stay as they are.
TEST_F(StatusTest, HistoryDatesCarryTheLanguagePattern)
{
    // Just eight digits count as a date to be wrapped. Seven digits, or a letter among the eight
    // characters, leave the text unwrapped. A literal date tag is escaped, so it cannot be taken
    // for the one the table writes itself.
    struct Case {
        const char* date;
        const char* cellText;
    } cases[] = {
        { "20270101", "<date value=\"20270101\"><i18n>yyyy-mm-dd</i18n></date>" },
        { "2027-01-01", "2027-01-01" },
        { "2027010", "2027010" },
        { "2027010x", "2027010x" },
        { "<date>", "&lt;date&gt;" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        status.addSessionRecord(c.date, "10:11:12", "anna", 1, "OK", "", "", "", "");
        // The records pile up in one status, so the search takes in the neighbouring time cell to
        // tie the text to the date column.
        EXPECT_THAT(status.sessionsTable().str(), HasSubstr(cell + c.cellText + "</td>" + cell + "10:11:12</td>"));
    }
}

TEST_F(StatusTest, ClientTextsAreShownAsText)
{
    // User ids, project texts and the client host come from the client's own commands.
    context.booleans["askForProjectInfo"] = true;
    // The project text with i18n tags matters as much as the script: unescaped, it would look like
    // a catalogue key to be translated.
    status.addSessionRecord("2024-03-05", "10:11:12", "<script>x</script>", 1, "OK", "a&b", "\"q\"", "<i18n>p</i18n>", "c");
    std::string table = status.sessionsTable().str();
    EXPECT_THAT(table, HasSubstr(">&lt;script&gt;x&lt;/script&gt;</td>"));
    EXPECT_THAT(table, HasSubstr(cell + "a&amp;b</td>" + cell + "&quot;q&quot;</td>" + cell + "&lt;i18n&gt;p&lt;/i18n&gt;</td>"));
    EXPECT_THAT(table, Not(HasSubstr("<script>")));

    context.writers = { statusRow(1, "SIM DVD", "DVD-R", Activity::reserved, 0, "", "10.0.0.9", "<b>pc</b>") };
    EXPECT_THAT(status.writerStatusTable().str(), HasSubstr("<i18n>by</i18n> &lt;b&gt;pc&lt;/b&gt;@10.0.0.9</td>"));
    std::vector<std::string> lines;
    // The same writer goes through the protocol report, which is plain text, so the escaping
    // belongs to the table and not to the stored host name.
    status.reportWriters([&](int, const String& text) { lines.push_back(text.str()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("by <b>pc</b>@10.0.0.9")) << "the protocol line carries the text as sent";
}

TEST_F(StatusTest, HistoryFileGivesTheEarlierFigures)
{
    // The sixth field is the size in bytes and the eighth the result. Bert's line has no valid
    // size and is dropped whole. Carl's failed burn is listed but not counted, and his line shows
    // that tabs part the fields as well as blanks.
    logDir.write("sessions",
        "2024-03-01 10:00:00 anna 120 300 2097152000 data OK i a p c\n"
        "2024-03-01 11:00:00 bert 120 300 notanumber data OK\n"
        "2024-03-02\t12:00:00\tcarl 10 20 1048576000 audio ERR\n"
        "2024-03-03 13:00:00 dora 1 2 1073741824 data OK\n");
    // Read before the new burn, which then counts as one since the start.
    status.readHistory();
    // 2 * 1024 * 1024 KB is 2 GB, the figure since the start. The file adds 2000 MB from anna and
    // 1024 MB from dora, so the total is 5072 MB, cut to 4 GB. The sessions are 1 since the start
    // and 3 in total.
    burn(2 * 1024 * 1024);
    std::string stats = status.statisticsTable().str();
    EXPECT_EQ(stats,
        "<tr>" + cell + "<i18n>Sessions</i18n></td>" + cell + "1</td>" + cell + "3</td></tr>\n" + "<tr>" + cell
            + "<i18n>GB written</i18n></td>" + cell + "2</td>" + cell + "4</td></tr>\n");
    std::string table = status.sessionsTable().str();
    EXPECT_THAT(table, HasSubstr("carl"));
    EXPECT_THAT(table, Not(HasSubstr("bert")));
}

TEST_F(StatusTest, TextsOfTheHistoryFileAreShownAsText)
{
    // Lines as a forged or shifted history leaves them: markup in every field the page shows.
    context.booleans["askForProjectInfo"] = true;
    // Markup stands in the date, the time, the result and the four project fields. The user is an
    // ordinary name, since that column changes with showUsers.
    logDir.write("sessions",
        "<b>d</b> <i>t</i> anna 00:00:01 00:00:02 2048 S <svg/onload=alert(1)> \"x\" a&b <p> <script>\n"
        "20240101 00:00:00 x 1 2 3 S OK\n");
    for (bool showUsers : { true, false }) {
        SCOPED_TRACE(showUsers);
        context.booleans["showUsers"] = showUsers;
        // Each setting gets a new Status, so the file is read once into it and with that setting
        // in force.
        Status fresh(context);
        fresh.readHistory();
        std::string table = fresh.sessionsTable().str();
        EXPECT_THAT(table, HasSubstr(cell + "&lt;b&gt;d&lt;/b&gt;</td>" + cell + "&lt;i&gt;t&lt;/i&gt;</td>"));
        EXPECT_THAT(table, HasSubstr(cell + "&lt;svg/onload=alert(1)&gt;</td>" + cell + "&quot;x&quot;</td>" + cell + "a&amp;b</td>" + cell
                              + "&lt;p&gt;</td>" + cell + "&lt;script&gt;</td>"));
        // Two tags are searched without their closing bracket, so that they are found with
        // attributes too. Tags the table itself uses could not be in this list.
        for (const char* tag : { "<svg", "<b>", "<i>", "<p>", "<script" })
            EXPECT_THAT(table, Not(HasSubstr(tag)));
    }
}

TEST_F(StatusTest, TheRestOfAnOverlongHistoryLineIsNoLine)
{
    // A user id that pushes a record of its own past the 4096 bytes of a line.
    std::string forged = "20240101 00:00:00 eve 1 2 1073741824 S OK";
    // The date and time with their blanks take 18 bytes and the user id 4096 - 18 - 1 = 4077,
    // which makes 4095. The forged record therefore starts where a reader with a 4096-byte buffer,
    // one byte kept for the terminator, would begin its next read. The rest up to the line break
    // has to be skipped.
    logDir.write("sessions", "20240101 00:00:00 " + std::string(4096 - 18 - 1, 'u') + forged + " 00:00:01 00:00:02 2048 S OK\n"
            + "20240102 00:00:00 anna 00:00:01 00:00:02 2048 S OK\n");
    status.readHistory();
    // Neither the overlong line nor its rest counts, and reading goes on properly with the next
    // line.
    EXPECT_EQ(status.getSessionsBefore(), 1) << "only anna's burn";
    EXPECT_THAT(status.sessionsTable().str(), Not(HasSubstr("eve")));
}

TEST_F(StatusTest, WritersNamesAndMediaAreShownAsText)
{
    // The second writer is busy, because the name of the loaded medium appears in the state cell
    // there, apart from the list of media the writer can take.
    context.writers = { statusRow(1, "<b>SIM</b>", "<i>CD-R</i>"), statusRow(2, "SIM", "CD-R", Activity::writing, 10, "<u>CD-R</u>") };
    std::string rows = status.writerStatusTable().str();
    EXPECT_THAT(rows, HasSubstr(cell + "&lt;b&gt;SIM&lt;/b&gt;</td>" + cell + "&lt;i&gt;CD-R&lt;/i&gt;</td>"));
    EXPECT_THAT(rows, HasSubstr("<i18n>writing</i18n> &lt;u&gt;CD-R&lt;/u&gt;</td>"));
    for (const char* tag : { "<b>", "<i>", "<u>" })
        EXPECT_THAT(rows, Not(HasSubstr(tag)));
}

TEST_F(StatusTest, WritersStoreAndConnections)
{
    // A fixed time makes the remaining time of a reservation exact. The clock is installed for the
    // whole process but lives in this test, so it has to be taken out again at the end.
    ManualClock clock(1000000);
    Clock::install(&clock);
    // The value after the host is when the reservation ends. 3723 seconds ahead are 1 hour, 2
    // minutes and 3 seconds, shown as 01:02:03; 5 seconds in the past are shown as 00:00:00 and
    // not as a negative time. The last value of writer 6 is its fifo level; writer 3 leaves it out
    // and shows 100%.
    context.writers = {
        statusRow(1, "SIM CDRW 1.0", "CD-R, CD-RW"),
        statusRow(2, "SIM DVD 2.0", "DVD-R", Activity::reserved, 0, "", "10.0.0.9", "laptop", 1000000 + 3723),
        statusRow(3, "SIM DVD 3.0", "DVD+RW", Activity::writing, 42, "DVD+RW"),
        statusRow(4, "SIM OLD", "-", Activity::reserved, 0, "", "10.0.0.8", "pc", 1000000 - 5),
        statusRow(5, "SIM ODD", "-", Activity::makingImage, 7),
        statusRow(6, "SIM CD 6.0", "CD-R", Activity::writing, 10, "CD-R", "10.0.0.7", "desk", 0, 93),
    };
    std::string rows = status.writerStatusTable().str();
    EXPECT_THAT(rows, HasSubstr("<tr>" + cell + "1</td>" + cell + "SIM CDRW 1.0</td>" + cell + "CD-R, CD-RW</td>" + cell
                          + "<i18n>free</i18n></td>" + cell + "&nbsp;</td></tr>"));
    EXPECT_THAT(rows, HasSubstr("<i18n>reserved</i18n> <i18n>by</i18n> laptop@10.0.0.9</td>" + cell + "01:02:03</td>"));
    EXPECT_THAT(rows, HasSubstr("<i18n>writing</i18n> DVD+RW</td>" + cell + "&nbsp;42% (<i18n>fifo</i18n> 100%)</td>"));
    EXPECT_THAT(rows, HasSubstr("pc@10.0.0.8</td>" + cell + "00:00:00</td>"));
    EXPECT_THAT(rows, HasSubstr("<i18n>creating image</i18n></td>" + cell + "&nbsp;7%</td>"));
    EXPECT_THAT(rows, HasSubstr("<i18n>writing</i18n> CD-R <i18n>by</i18n> desk@10.0.0.7</td>" + cell + "&nbsp;10% (<i18n>fifo</i18n> 93%)</td>"));

    // A free writer whose tray was last seen open says so; one seen closed or not seen does not.
    for (Tray tray : { Tray::unknown, Tray::closed, Tray::open }) {
        // Changes the row in the context and makes the table again, so the comparison holds in
        // both directions: the words appear for open and are missing for the other two.
        context.writers[0].progress.tray = tray;
        EXPECT_EQ(status.writerStatusTable().str().find("<i18n>free</i18n></td>" + cell + "&nbsp;<i18n>tray open</i18n></td>") != std::string::npos, tray == Tray::open)
            << static_cast<int>(tray);
    }
    context.writers[0].progress.tray = Tray::unknown;

    std::vector<std::string> lines;
    // The protocol lines are shorter than the table: writer 6 has a client and a fifo level, but
    // its line gives just the state and the percentage.
    status.reportWriters([&](int code, const String& text) { lines.push_back(std::to_string(code) + " " + text.str()); });
    EXPECT_EQ(lines,
        (std::vector<std::string> { "199 1 SIM CDRW 1.0 free", "199 2 SIM DVD 2.0 reserved by laptop@10.0.0.9 01:02:03",
            "199 3 SIM DVD 3.0 writing 42%", "199 4 SIM OLD reserved by pc@10.0.0.8 00:00:00", "199 5 SIM ODD creating image 7%",
            "199 6 SIM CD 6.0 writing 10%" }));

    // For writers the setting works at once, unlike for recorded burns. The reservation keeps its
    // remaining time and loses the "by" part.
    context.booleans["showUsers"] = false;
    EXPECT_THAT(status.writerStatusTable().str(), Not(HasSubstr("<i18n>by</i18n>")));
    lines.clear();
    status.reportWriters([&](int, const String& text) { lines.push_back(text.str()); });
    EXPECT_EQ(lines[1], "2 SIM DVD 2.0 reserved 01:02:03");

    // Without a store its figures are "?".
    EXPECT_EQ(status.storeTable().str(),
        "<tr>" + cell + "? <i18n>sessions</i18n></td>" + cell + "? <i18n>MB</i18n> <i18n>per session</i18n></td></tr><tr>" + cell
            + "? <i18n>MB</i18n></td>" + cell + "? <i18n>MB</i18n></td></tr>\n");
    // The open sessions come from the store and are unknown without one, while the limit of 3
    // comes from the settings and is still shown.
    context.openConnections = 2;
    EXPECT_THAT(status.connectsTable().str(), HasSubstr(cell + "<i18n>Open sessions</i18n></td>" + cell + "?</td>" + cell + "3</td>"));
    // The last two figures are in KB and shown in MB: 5 * 1024 * 1024 KB is 5120 MB. The used
    // space may exceed the 4000 MB limit and is shown as it is. The leading 1 is the number of
    // open sessions in the connections table.
    context.store = StoreFigures { 1, 7, 800, 5 * 1024 * 1024, 4000 * 1024 };
    EXPECT_THAT(status.storeTable().str(), HasSubstr(cell + "7 <i18n>sessions</i18n></td>" + cell + "800 <i18n>MB</i18n>"));
    EXPECT_THAT(status.storeTable().str(), HasSubstr(cell + "5120 <i18n>MB</i18n></td>" + cell + "4000 <i18n>MB</i18n></td>"));
    EXPECT_EQ(status.connectsTable().str(),
        "<tr>\n" + cell + "<i18n>Connections</i18n></td>" + cell + "2</td>" + cell + "10</td></tr><tr>\n" + cell
            + "<i18n>Open sessions</i18n></td>" + cell + "1</td>" + cell + "3</td></tr>\n");
    // Must come before the local clock is destroyed, or later tests would ask a clock that no
    // longer exists.
    Clock::install(nullptr);
}

TEST_F(StatusTest, AboutPageListsTheToolsInUse)
{
    // Three places of the tool list are filled. Tools without a version text must not be on the
    // page, as the checks for cdrdao and mpg123 show.
    context.tools[1] = "wodim 1.1.11";
    context.tools[3] = "genisoimage 1.1.11";
    context.tools[6] = "SoX v14.4.2";
    std::string page = status.aboutPage().str();
    EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n", 0), 0u);
    EXPECT_THAT(page, HasSubstr("ZEDavuzov - <i18n>About</i18n></title>\n"));
    EXPECT_THAT(page, HasSubstr("<h2 align=\"center\">ZEDavuzov Pro 2.8.1</h2>\n"));
    EXPECT_THAT(page, HasSubstr("www.cdrkit.org/\">wodim 1.1.11</a></td>"));
    EXPECT_THAT(page, HasSubstr("www.cdrkit.org/\">genisoimage 1.1.11</a></td>"));
    EXPECT_THAT(page, HasSubstr(">sox</a> SoX v14.4.2</td>"));
    EXPECT_THAT(page, Not(HasSubstr(">cdrdao</a>")));
    EXPECT_THAT(page, Not(HasSubstr(">mpg123</a>")));
    // The page has its own order: the tool at index 6 stands between those at 1 and 3.
    EXPECT_LT(page.find(">wodim"), page.find(">sox<"));
    EXPECT_LT(page.find(">sox<"), page.find(">genisoimage"));

    // The same place with another version text gets another link, so the link follows from the
    // text and not from the index alone.
    context.tools[1] = "cdrecord-dummy 2.01";
    EXPECT_THAT(status.aboutPage().str(), HasSubstr("zedavuzov.example.org/\">cdrecord-dummy 2.01</a>"));
}
