/*
 * Keeps the finished burns in a ring of ready-made table rows, with the same burns as plain
 * records beside them, and builds the HTML tables and the writers' text report from that ring and
 * the WebContext. Texts to be translated, and the cell colours, are left as i18n tags for a later
 * step, so nothing here depends on the language. setUp must run before instance, and readHistory
 * before new burns are recorded, because it moves everything counted so far into the "before"
 * totals. Figures of the running server are fetched through the context at each call; the ring and
 * its two indexes change under m_historyLock.
 */
#include "web/Status.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/Markup.h"
#include "log/Log.h"
#include "web/HTTPResponse.h"
#include "web/WebContext.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Null until setUp has run; instance() turns that state into an exception.
Status* processStatus = nullptr;

constexpr const char* cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* cellEnd = "</td>";
// The same colour as in cellStart, with its quotes, for cells that need further attributes such as
// align and so cannot use cell().
constexpr const char* cellColor = "\"<i18n>colorTableCellBackground</i18n>\"";

constexpr const char* cdrkitHome = "https://www.cdrkit.org/";
constexpr const char* cdrecordHome = "https://cdrtools.sourceforge.net/private/cdrecord.html";
constexpr const char* mkisofsHome = "https://cdrtools.sourceforge.net/private/cdrecord.html";
constexpr const char* cdrdaoHome = "https://cdrdao.sourceforge.net/";
constexpr const char* dvdToolsHome = "https://fy.chalmers.se/~appro/linux/DVD+RW/";
constexpr const char* mpg123Home = "https://www.mpg123.de/";
constexpr const char* ogg123Home = "https://xiph.org/vorbis/";
constexpr const char* soxHome = "https://sourceforge.net/projects/sox/";
constexpr const char* productHome = "https://zedavuzov.example.org/";
constexpr const char* openSSLHome = "https://www.openssl.org/";
constexpr const char* cryptoAuthor = "Eric Young (eay@cryptsoft.com)";


// The medium name is data and goes through markupText, while the i18n tags are meant as markup and
// must not. The switch has no default, so a compiler can warn about a new Activity that lacks a
// case; a value outside the enum falls through to the empty text.
String stateHTML(Activity activity, const String& medium)
{
    switch (activity) {
    case Activity::free: return "<i18n>free</i18n>";
    case Activity::reserved: return "<i18n>reserved</i18n>";
    case Activity::blanking: return "<i18n>blanking CD-RW</i18n>";
    case Activity::makingImage: return "<i18n>creating image</i18n>";
    case Activity::writing: return String("<i18n>writing</i18n> ") + markupText(medium);
    case Activity::fixating: return String("<i18n>fixating</i18n> ") + markupText(medium);
    case Activity::verifying: return String("<i18n>verifying</i18n> ") + markupText(medium);
    case Activity::reading: return String("<i18n>reading</i18n> ") + markupText(medium);
    }
    return String();
}

// A history date (yyyymmdd) as the page's language writes it: the pattern is a catalogue text,
// filled in when the page is sent. Anything else in that field is shown as it is.
String dateMarkup(const String& date)
{
    // The loop ends at the first character that is no digit, and a length other than 8 skips it.
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    bool digits = date.length() == 8;
    for (int i = 0; digits && i < 8; ++i)
        digits = isdigit(static_cast<unsigned char>(date.charAt(i))) != 0;
    if (!digits)
        return markupText(date);
    // Needs no markupText: at this point the text consists of eight digits.
    return String("<date value=\"") + date + "\"><i18n>yyyy-mm-dd</i18n></date>";
}

} // namespace

Status::Status(WebContext& context)
    : m_context(context)
{
    Log::instance().logCategory("Status", "Status::Status()");
}

Status& Status::instance()
{
    if (processStatus == nullptr)
        throw Exception("status not set up");
    return *processStatus;
}

void Status::setUp(WebContext& context)
{
    // Built on the first call. A later call with another context leaves the first one in use. The
    // object keeps a reference, so the context must outlive it.
    static Status status(context);
    processStatus = &status;
}

// Wraps text as it is, without escaping, because callers also pass i18n tags. Data from outside
// has to go through markupText before it comes here.
String Status::cell(const String& text) const
{
    // Built in one buffer: the tables have many cells, and every buffer counts.
    String out(cellStart);
    out.append(text).append(cellEnd);
    return out;
}

String Status::remainingTime(time_t deadline) const
{
    long long left = static_cast<long long>(deadline - Clock::instance().now());
    // A deadline already passed shows as 00:00:00 instead of negative numbers.
    if (left < 0)
        left = 0;
    char text[64];
    // Example: 3725 seconds left give 3725 / 3600 = 1, 3725 / 60 % 60 = 62 % 60 = 2 and 3725 % 60
    // = 5, so "01:02:05". Hours are not wrapped at 24; 100 hours print as "100:00:00".
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", left / 3600, left / 60 % 60, left % 60);
    return text;
}

// Renders the row once, with the settings in force now, and stores it; sessionsTable later copies
// the finished HTML. Rendering takes place before the lock is taken, so that readers wait only for
// the copying into the ring.
void Status::addSessionRecord(const String& date, const String& time, const String& user, long long sizeKB,
    const String& result, const String& initiator, const String& addressee, const String& project, const String& contents)
{
    m_burnsSinceStart += 1;
    // Each burn counts in m_burnsSinceStart, but sessions and megabytes count only when the result
    // contains "OK". The size is cut to whole megabytes per burn, so one of 1500 KB adds 1.
    if (result.indexOf("OK") >= 0) {
        m_sessionsSinceStart += 1;
        m_mbSinceStart += static_cast<int>(sizeKB / 1024);
    }
    bool showUsers = m_context.getActiveBoolean("showUsers");
    bool projectInfo = m_context.getActiveBoolean("askForProjectInfo");
    int number = ++m_recordNumber;
    // Every text of a row comes from the history file or from a client, whatever it looks like.
    String row = cell(String::valueOf(number)) + cell(dateMarkup(date)) + cell(markupText(time));
    row.append("<td align=\"center\" bgcolor=").append(cellColor).append(">");
    row.append(showUsers ? markupText(user) : String("<i18n>anonymous</i18n>")).append("</td>");
    row.append("<td align=\"right\" bgcolor=").append(cellColor).append(" nowrap=\"nowrap\">");
    // Exactly 1024 KB is still shown in KB; 1025 KB becomes "1 MB", as the division drops the
    // rest.
    if (sizeKB <= 1024)
        row.append(sizeKB).append(" KB");
    else
        row.append(sizeKB / 1024).append(" MB");
    row.append("</td>");
    row.append(cell(markupText(result)));
    // These four cells match the four extra headings that sessionsTable adds under the same
    // setting.
    if (projectInfo)
        row.append(cell(markupText(initiator)))
            .append(cell(markupText(addressee)))
            .append(cell(markupText(project)))
            .append(cell(markupText(contents)));
    BurnEntry entry { number, date, time, showUsers ? user : String(), sizeKB, result };
    std::lock_guard<std::mutex> guard(m_historyLock);
    int count = m_historyCount;
    int start = m_historyStart;
    // While the ring fills, start is 0 and the row goes to slot count. Once full, count stays at
    // 200 and the sum points at the oldest row: with start 0 the slot is 200 % 200 = 0, and start
    // then moves to 1, which makes slot 1 the oldest. Row and entry must use the same slot. The
    // start index is not wrapped when stored, so whoever reads it has to apply the modulo.
    m_history[(count + start) % historySize] = row;
    m_entries[(count + start) % historySize] = entry;
    if (count < historySize)
        m_historyCount = count + 1;
    else
        m_historyStart = start + 1;
}

// Feeds the old burns through addSessionRecord as if they had just finished, then takes them out
// of the counters since the start. A second call would store the same rows again.
void Status::readHistory()
{
    String path = m_context.getActiveValue("logDir");
    // Strips trailing slashes before "/sessions" is added, but leaves a lone "/" as it is.
    while (path.length() > 1 && path.endsWith("/"))
        path = path.substring(0, path.length() - 1);
    // The "e" in the mode sets close-on-exec, so that programs started by the server do not
    // inherit the file.
    UniqueFile file(fopen((path + "/sessions").c_str(), "re"));
    if (file) {
        char line[4096];
        bool continued = false;
        while (fgets(line, sizeof line, file.get()) != nullptr) {
            // The rest of a line longer than the buffer is no line of its own.
            bool tail = continued;
            // A line without a newline did not fit into the buffer, so the next fgets returns its
            // remainder. The first part is still parsed; the following parts are skipped until one
            // ends with a newline.
            continued = strchr(line, '\n') == nullptr;
            if (tail)
                continue;
            std::vector<String> fields;
            char* save = nullptr;
            // Splits in place, writing terminators into line, so the newline test has to come
            // before it. Runs of blanks count as one separator.
            for (char* word = strtok_r(line, " \t\r\n", &save); word != nullptr; word = strtok_r(nullptr, " \t\r\n", &save))
                fields.emplace_back(word);
            long long bytes;
            // The size in bytes is the sixth field, so a shorter line, or one whose size does not
            // start with a number, is no burn record and is passed over.
            if (fields.size() < 6 || sscanf(fields[5].c_str(), "%lld", &bytes) != 1)
                continue;
            // Lines may end after the size. Padding to 12 makes the missing fields empty texts, so
            // that the indexes up to 11 below are valid.
            fields.resize(12);
            // Bytes become KB here: 734003200 bytes are 716800 KB, which the row shows as 700 MB.
            addSessionRecord(fields[0], fields[1], fields[2], bytes / 1024, fields[7], fields[8], fields[9], fields[10], fields[11]);
        }
    }
    // What was just counted belongs to earlier runs: it moves to the "before" totals and the
    // counters restart at 0. The record number is left alone, so after 40 burns from the file the
    // next one gets number 41. The load() calls are needed because one atomic cannot be assigned
    // to another.
    m_sessionsBefore = m_sessionsSinceStart.load();
    m_mbBefore = m_mbSinceStart.load();
    m_sessionsSinceStart = 0;
    m_mbSinceStart = 0;
    m_burnsSinceStart = 0;
}

std::vector<BurnEntry> Status::latestBurns() const
{
    // Read before the lock is taken, so that the lock covers no call into the configuration.
    int length = m_context.getActiveInt("historyLength");
    std::vector<BurnEntry> burns;
    std::lock_guard<std::mutex> guard(m_historyLock);
    int count = m_historyCount;
    int start = m_historyStart;
    // Walks from the newest slot back. With 3 burns and a length of 2, i = 2 and i = 1 pass and i
    // = 0 stops, as 3 - 1 - 0 = 2 is not below 2. A length of 0 or less gives an empty list.
    for (int i = count - 1; i >= 0 && count - 1 - i < length; --i)
        burns.push_back(m_entries[(start + i) % historySize]);
    return burns;
}

String Status::sessionsTable() const
{
    bool projectInfo = m_context.getActiveBoolean("askForProjectInfo");
    int length = m_context.getActiveInt("historyLength");
    String text = String("<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n") + "<th><i18n>No</i18n></th>"
        + "<th><i18n>Date</i18n></th>" + "<th><i18n>Time</i18n></th>" + "<th><i18n>User</i18n></th>" + "<th><i18n>Size</i18n></th>"
        + "<th><i18n>Result</i18n></th>";
    if (projectInfo)
        text.append("<th><i18n>Initiator</i18n></th>")
            .append("<th><i18n>Addressee</i18n></th>")
            .append("<th><i18n>Project</i18n></th>")
            .append("<th><i18n>Contents</i18n></th>");
    text.append("\n</tr>\n");
    // Rows are copied under the lock: a burn may store a row while the page is built.
    std::lock_guard<std::mutex> guard(m_historyLock);
    int count = m_historyCount;
    int start = m_historyStart;
    // The same walk as in latestBurns, over the rendered rows; a change to one has to be made in
    // the other.
    for (int i = count - 1; i >= 0 && count - 1 - i < length; --i)
        text.append("<tr>").append(m_history[(start + i) % historySize]).append("</tr>\n");
    // An empty table would look like a page that failed to load its rows.
    if (count == 0)
        text.append("<tr><td colspan=\"").append(projectInfo ? "10" : "6")
            .append("\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\"><i18n>No burns yet</i18n></td></tr>\n");
    return text;
}

String Status::statisticsTable() const
{
    int sessions = m_sessionsSinceStart;
    int mb = m_mbSinceStart;
    // The first figure is for this run, the second includes earlier runs. Megabytes are added
    // before the division: 600 before and 600 now give 1200 / 1024 = 1 GB, where dividing each
    // first would give 0.
    return String("<tr>") + cell("<i18n>Sessions</i18n>") + cell(String::valueOf(sessions))
        + cell(String::valueOf(sessions + m_sessionsBefore)) + "</tr>\n" + "<tr>" + cell("<i18n>GB written</i18n>")
        + cell(String::valueOf(mb / 1024)) + cell(String::valueOf((m_mbBefore + mb) / 1024)) + "</tr>\n";
}

String Status::connectsTable() const
{
    std::optional<StoreFigures> store = m_context.getStoreFigures();
    return String("<tr>\n") + cell("<i18n>Connections</i18n>") + cell(String::valueOf(m_context.getOpenConnections()))
        + cell(String::valueOf(m_context.getActiveInt("maxOpenConnections"))) + "</tr><tr>\n" + cell("<i18n>Open sessions</i18n>")
        + cell(store ? String::valueOf(store->openSessions) : String("?"))
        + cell(String::valueOf(m_context.getActiveInt("maxOpenSessions"))) + "</tr>\n";
}

String Status::storeTable() const
{
    std::optional<StoreFigures> store = m_context.getStoreFigures();
    // The argument is evaluated before the lambda runs, so the callers must test store themselves
    // before dereferencing it; the 0 they pass otherwise is not shown.
    auto figure = [&](long long value) { return store ? String::valueOf(value) : String("?"); };
    return String("<tr>") + cell(figure(store ? store->sessionsTotal : 0) + " <i18n>sessions</i18n>")
        + cell(figure(store ? store->maxMBytesPerSession : 0) + " <i18n>MB</i18n> <i18n>per session</i18n>") + "</tr><tr>"
        + cell(figure(store ? store->sizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>")
        + cell(figure(store ? store->maxSizeInKBytes / 1024 : 0) + " <i18n>MB</i18n>") + "</tr>\n";
}

// Gives a row of five cells per writer: number, ident, media list, state, and progress or
// remaining time.
String Status::writerStatusTable() const
{
    bool showUsers = m_context.getActiveBoolean("showUsers");
    String text;
    int count = m_context.getWriterCount();
    for (int i = 0; i < count; ++i) {
        WriterStatusRow row = m_context.getWriter(i);
        const WriterProgress& w = row.progress;
        // Leaves the state cell open. Each branch below fills it, closes it and opens the last
        // cell, which the common line after the branches closes; a new branch has to keep to that.
        text.append("<tr>").append(cell(String::valueOf(row.number))).append(cell(markupText(row.ident))).append(cell(markupText(row.mediaList))).append(cellStart);
        if (w.activity == Activity::free) {
            text.append("<i18n>free</i18n>").append("</td>").append(cellStart).append("&nbsp;");
            // What the last medium check or tray command saw: someone can take the disc out.
            if (w.tray == Tray::open)
                text.append("<i18n>tray open</i18n>");
        } else if (w.activity == Activity::reserved) {
            text.append("<i18n>reserved</i18n>");
            if (showUsers)
                text.append(" <i18n>by</i18n> ").append(markupText(w.clientHost)).append("@").append(markupText(w.peerAddress));
            text.append("</td>").append(cellStart).append(remainingTime(w.deadline));
        } else {
            text.append(stateHTML(w.activity, w.mediumType));
            // A busy writer may have no client host on record; without this test the row would
            // read "by @" and an address or nothing.
            if (showUsers && !w.clientHost.isEmpty())
                text.append(" <i18n>by</i18n> ").append(markupText(w.clientHost)).append("@").append(markupText(w.peerAddress));
            text.append("</td>").append(cellStart).append("&nbsp;").append(w.percentDone).append("%");
            if (w.activity == Activity::writing)
                text.append(" (<i18n>fifo</i18n> ").append(w.fifo).append("%)");
        }
        text.append("</td>").append("</tr>");
    }
    return text;
}

void Status::reportWriters(const std::function<void(int code, const String& text)>& send) const
{
    bool showUsers = m_context.getActiveBoolean("showUsers");
    int count = m_context.getWriterCount();
    for (int i = 0; i < count; ++i) {
        WriterStatusRow row = m_context.getWriter(i);
        const WriterProgress& w = row.progress;
        // Plain text for the command protocol, so it has neither i18n tags nor markupText, unlike
        // the table for the page.
        String text = activityText(w.activity);
        if (w.activity == Activity::reserved) {
            if (showUsers)
                text.append(" by ").append(w.clientHost).append("@").append(w.peerAddress);
            text.append(" ").append(remainingTime(w.deadline));
        } else if (w.isBusy()) {
            text.append(" ").append(w.percentDone).append("%");
        }
        // The number sent is the position counted from 1, not row.number, which the HTML table
        // shows.
        send(199, String::valueOf(i + 1) + " " + row.ident + " " + text);
    }
}

// Builds a complete page, not a fragment like the other methods. The row for the writing program
// and the one for the image maker are always present; the other tools get a row only when their
// description is not empty.
String Status::aboutPage() const
{
    auto toolRow = [](const char* home, const String& linkText, const String& description) {
        // Starts with a String because two plain C strings cannot be joined with +. An extra
        // description goes into the same cell, after the link.
        String row = String("<tr>") + cellStart + "<a href=\"" + home + "\">" + linkText + "</a>";
        if (!description.isEmpty())
            row.append(" ").append(description);
        return row + cellEnd + "</tr>\n";
    };
    // The indexes 0 to 6 are the agreed order of the tool texts, so a change in that order has to
    // be made here as well.
    String cdrdao = m_context.getToolDescription(0);
    String cdrecord = m_context.getToolDescription(1);
    String growisofs = m_context.getToolDescription(2);
    String mkisofs = m_context.getToolDescription(3);
    String mpg123 = m_context.getToolDescription(4);
    String ogg123 = m_context.getToolDescription(5);
    String sox = m_context.getToolDescription(6);

    String tools;
    if (!cdrdao.isEmpty())
        tools.append(toolRow(cdrdaoHome, "cdrdao", cdrdao));
    // Tested from left to right: a text with "odim" in it wins over one with "dummy", and anything
    // else, an empty text too, links to the cdrecord page.
    const char* writerHome = cdrecord.indexOf("odim") >= 0 ? cdrkitHome : cdrecord.indexOf("dummy") >= 0 ? productHome : cdrecordHome;
    tools.append(toolRow(writerHome, cdrecord, String()));
    if (!growisofs.isEmpty())
        tools.append(toolRow(dvdToolsHome, "dvd+rw-tools", growisofs));
    if (!mpg123.isEmpty())
        tools.append(toolRow(mpg123Home, "mpg123", mpg123));
    if (!ogg123.isEmpty())
        tools.append(toolRow(ogg123Home, "ogg123", ogg123));
    if (!sox.isEmpty())
        tools.append(toolRow(soxHome, "sox", sox));
    tools.append(toolRow(mkisofs.indexOf("genisoimage") >= 0 ? cdrkitHome : mkisofsHome, mkisofs, String()));

    const String header = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">";
    String page = String("<!DOCTYPE HTML PUBLIC") + " \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
        + "        \"http://www.w3.org/TR/html4/loose.dtd\">\n" + "<html>\n<head>\n<title>" + productName
        + " - <i18n>About</i18n></title>\n" + "</head>\n"
        + "<body>\n" + "<table width=\"100%\" class=\"about\">\n";
    page.append("<tr><td>").append("<h2 align=\"center\">").append(productName).append(" Pro").append(" ").append(productVersion).append("</h2>\n").append("</td></tr>\n");
    page.append("<tr><td>This product includes software developed by the OpenSSL Project\n")
        .append("for use in the OpenSSL Toolkit (<a href=\"")
        .append(openSSLHome)
        .append("\">")
        .append(openSSLHome)
        .append("</a>).</td></tr>\n");
    page.append("<tr><td>This product includes cryptographic software written by\n").append(cryptoAuthor).append("</td></tr>\n");
    page.append("<tr><td>\n<table width=\"100%\"><tr><td valign=\"top\" width=\"50%\">\n");
    page.append("<table width=\"100%\">\n").append(header).append("<th><i18n>Translation</i18n></th></tr>\n");
    page.append("<tr>").append(cellStart).append("<i18n>Translator(s)</i18n>").append(cellEnd).append("</tr>\n</table>\n");
    page.append("</td><td valign=\"top\" width=\"50%\">\n");
    page.append("<table width=\"100%\">\n").append(header).append("<th><i18n>The local</i18n> ").append(productName).append(" <i18n>uses</i18n>\n</th></tr>\n");
    // The rows were collected beforehand in tools, so they can go in here, between the heading and
    // the end of the inner table.
    page.append(tools).append("</table>\n");
    page.append("</td></tr></table>\n</td></tr>\n");
    page.append("</table>\n</body>\n</html>\n");
    return page;
}
