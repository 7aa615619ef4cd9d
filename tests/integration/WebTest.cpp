// The web side of the daemon over its port: the default site with live figures, files with
// their types and 304s, the error answers, and the status port.

#include "Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each call opens a connection of its own, sends the request byte for byte and returns what came
// back, head and body in one string. Nothing is added to the request, so the caller must supply
// the empty line that ends the head. Port 0 stands for the main port. A failed connection is
// recorded but does not stop the caller.
std::string fetch(const Sandbox& box, const std::string& request, int port = 0)
{
    Sandbox::Client client(port ? port : box.port());
    EXPECT_TRUE(client.isConnected());
    client.send(request);
    return client.readAll();
}

// The headers go in directly before the closing empty line, so each one passed must end with its
// own CRLF. The Host value localhost matters: tests further down look for it in the links and
// refresh addresses of the pages.
std::string get(const Sandbox& box, const std::string& uri, const std::string& headers = "")
{
    return fetch(box, "GET " + uri + " HTTP/1.0\r\nHost: localhost\r\n" + headers + "\r\n");
}

// Without a CRLF the find gives npos and the whole reply is returned, so an empty or broken answer
// shows up as it is in the failed comparison.
std::string statusLine(const std::string& reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

// One server runs for the whole suite, so its tests may only read from it: checks such as no burns
// yet, free writers and no open connections hold just as long as no test burns or keeps a session
// open. A test that needs other settings is a plain TEST with its own Sandbox, like
// WebFeedSettingTest and WebConfigErrorTest.
class WebTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        box = new Sandbox();
        // Picked here and written to the configuration before the start, so that the tests know
        // which second port to ask.
        statusPort = Sandbox::freePort();
        box->setConfig("statusPortNo", std::to_string(statusPort));
        ASSERT_TRUE(box->start()) << box->output();
        // The port listens before the start-up reload has detected the writers; the pages are
        // answered once the accept loop runs.
        for (int attempt = 0; attempt < 12 && fetch(*box, "GET /logo.svg HTTP/1.0\r\n\r\n").empty(); ++attempt) {
        }
    }
    static void TearDownTestSuite()
    {
        delete box;
        box = nullptr;
    }
    static Sandbox* box;
    static int statusPort;
};

// Static members, because the suite's set-up and tear-down run outside any single test object.
Sandbox* WebTest::box = nullptr;
int WebTest::statusPort = 0;

} // namespace

TEST_F(WebTest, StatusPageShowsWritersAndStatistics)
{
    std::string reply = get(*box, "/status.html");
    EXPECT_EQ(statusLine(reply), "HTTP/1.0 200 OK");
    EXPECT_THAT(reply, HasSubstr("Content-Type: text/html\r\n"));
    // The bracket before the words and the closing tag after them tie the match to the text of a
    // table cell, so the same words in running text do not count.
    EXPECT_THAT(reply, HasSubstr(">GB written</td>"));
    EXPECT_THAT(reply, HasSubstr(">free</td>")); // a virtual writer's row
    // These three are template marks. One left in the reply would mean that the page went out
    // without its figures, its translation or the product name filled in.
    EXPECT_THAT(reply, Not(HasSubstr("<!-- writers -->")));
    EXPECT_THAT(reply, Not(HasSubstr("<i18n>")));
    EXPECT_THAT(reply, Not(HasSubstr("@PRODUCT@")));
    // Nothing was burnt on this server yet.
    EXPECT_THAT(reply, HasSubstr(">No burns yet</td>"));

    // The regional form comes first and plain German follows with a lower weight, as a browser
    // sends it; either has to lead to the German page.
    std::string german = get(*box, "/status.html", "Accept-Language: de-de, de;q=0.8\r\n");
    EXPECT_THAT(german, HasSubstr("Status von ZEDavuzov"));
    EXPECT_THAT(german, HasSubstr(">frei</td>"));
    EXPECT_THAT(german, HasSubstr(">Noch keine Brennvorgänge</td>"));
    // The server's internal counters are for the administrator's support page only.
    EXPECT_THAT(reply, Not(HasSubstr("string buffers")));
    EXPECT_THAT(german, Not(HasSubstr("Textpuffer")));
    EXPECT_THAT(get(*box, "/config/support.html"), HasSubstr("String buffers"));
}

TEST_F(WebTest, SitePagesAndFiles)
{
    // The text is searched in the whole reply, not only in the body. That is how the /config row
    // can check its Location header, and how the picture's row finds the letters PNG in the file's
    // signature.
    struct Case {
        std::string uri, status, type, text;
    } cases[] = {
        { "/", "HTTP/1.0 200 OK", "text/html", "Connect a client" },
        { "/about.html", "HTTP/1.0 200 OK", "text/html", "ZEDavuzov Pro 2.8.1" },
        { "/connect.html", "HTTP/1.0 200 OK", "text/html", "localhost" },
        { "/config/general.html", "HTTP/1.0 200 OK", "text/html", "value=\"" + std::to_string(box->port()) + "\"" },
        { "/config/error/sox.html", "HTTP/1.0 200 OK", "text/html", "apt-get install sox" },
        { "/default.css", "HTTP/1.0 200 OK", "text/css", "--accent" },
        { "/penguin.png", "HTTP/1.0 200 OK", "image/png", "PNG" },
        { "/config", "HTTP/1.0 301 Moved Permanently", "text/html", "Location: /config/\r\n" },
        { "/no-such-page.html", "HTTP/1.0 404 Not Found", "text/html", "Error 404" },
        { "/../config/config", "HTTP/1.0 404 Not Found", "text/html", "Error 404" },
    };
    // The uri is sent as written, without any tidying on this side, so the row with the two dots
    // really reaches the server in that form and must end as an ordinary 404.
    for (const Case& c : cases) {
        std::string reply = get(*box, c.uri);
        EXPECT_EQ(statusLine(reply), c.status) << c.uri;
        EXPECT_THAT(reply, HasSubstr("Content-Type: " + c.type + "\r\n")) << c.uri;
        EXPECT_THAT(reply, HasSubstr(c.text)) << c.uri;
    }
    // The page exists for a GET and the body has the three bytes announced, so the 501 can only be
    // about the method.
    EXPECT_EQ(statusLine(fetch(*box, "POST /status.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b")), "HTTP/1.0 501 Not Implemented");
}

// Every page of the site the connect page links to exists, and it says where plinth comes from.
TEST_F(WebTest, ConnectPageLinksOnlyToPagesThatExist)
{
    std::string page = get(*box, "/connect.html");
    ASSERT_EQ(statusLine(page), "HTTP/1.0 200 OK");
    EXPECT_THAT(page, HasSubstr("plinth"));
    EXPECT_THAT(page, HasSubstr("make install"));
    EXPECT_THAT(page, HasSubstr("<a href=\"/burn.html\">Burn a disc in the browser</a>"));
    int links = 0;
    // The 6 is the length of href and its equals sign and quote; the target runs from there to the
    // next quote.
    for (size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 1)) {
        size_t start = at + 6;
        std::string target = page.substr(start, page.find('"', start) - start);
        // The page may write its own links in full, with the host name from the request. Cutting
        // off scheme, host and port turns such a link to /burn.html into the bare path, which
        // get() can ask for.
        std::string local = "http://localhost:" + std::to_string(box->port());
        if (target.rfind(local, 0) == 0)
            target = target.substr(local.size());
        // What does not start with a slash by now leads to another site or a place within the page
        // and is not fetched. The test for empty has to come first, since a link to the bare
        // server address leaves nothing behind.
        if (target.empty() || target[0] != '/')
            continue;
        links++;
        EXPECT_EQ(statusLine(get(*box, target)), "HTTP/1.0 200 OK") << target;
    }
    // Without this the test would also pass on a page in which the loop found no local link at
    // all.
    EXPECT_GT(links, 0);
}

TEST_F(WebTest, StatusPageWithAnIntervalTooLargeForANumber)
{
    // 2^32 + 5: a refresh every 5 seconds if the number wrapped round.
    for (const char* interval : { "999999999999", "4294967301" }) {
        // In 32 bits 4294967301 would become 5, and 999999999999 would become 3567587327, or
        // -727379969 when signed. The page must still come, but without any refresh.
        std::string reply = get(*box, std::string("/status.html?interval=") + interval);
        EXPECT_EQ(statusLine(reply), "HTTP/1.0 200 OK") << interval;
        EXPECT_THAT(reply, HasSubstr(">GB written</td>")) << interval;
        EXPECT_THAT(reply, Not(HasSubstr("http-equiv=\"Refresh\""))) << interval;
    }
    // The counterpart: an interval in range does produce the refresh, so the missing tag above is
    // due to the size of the number.
    EXPECT_THAT(get(*box, "/status.html?interval=30"), HasSubstr("content=\"30; url=http://localhost:" + std::to_string(box->port())));
}

TEST_F(WebTest, FilesAreAnsweredNotModifiedWithTheirOwnDate)
{
    std::string first = get(*box, "/logo.svg");
    size_t at = first.find("Last-Modified: ");
    // Must stop the test here: the sums below would wrap round if the header were missing.
    ASSERT_NE(at, std::string::npos);
    // The header name with its colon and space is 15 characters long. A line of 44 characters from
    // at to its CRLF thus leaves the 29 of a date like Sun, 06 Nov 1994 08:49:37 GMT. It is sent
    // back unchanged, so the equal date is the case tested: not newer means 304.
    std::string date = first.substr(at + 15, first.find("\r\n", at) - at - 15);
    std::string again = get(*box, "/logo.svg", "If-Modified-Since: " + date + "\r\n");
    EXPECT_EQ(statusLine(again), "HTTP/1.0 304 Not Modified");
    EXPECT_THAT(again, Not(HasSubstr("Content-Length")));
}

TEST_F(WebTest, UnreadableIfModifiedSinceIsIgnored)
{
    // Two older HTTP notations, a word that is no date, and a year beyond 32 bits. Each is tried
    // on a file and on a page built per request, and must give the full answer instead of a 304 or
    // an error.
    for (const char* date : { "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "yesterday", "Sun, 06 Nov 99999999999 08:49:37 GMT" }) {
        for (const char* uri : { "/logo.svg", "/status.html" }) {
            std::string reply = get(*box, uri, std::string("If-Modified-Since: ") + date + "\r\n");
            EXPECT_EQ(statusLine(reply), "HTTP/1.0 200 OK") << uri << " " << date;
            EXPECT_THAT(reply, HasSubstr("Content-Length: ")) << uri << " " << date;
        }
    }
}

TEST_F(WebTest, StatusPortRedirectsToTheMainStatusPage)
{
    // The path asked for does not matter. The target takes its name from the Host header but its
    // port from the main server, not from the port the request came in on.
    std::string reply = fetch(*box, "GET /index.html HTTP/1.0\r\nHost: burner.example\r\n\r\n", statusPort);
    EXPECT_EQ(statusLine(reply), "HTTP/1.0 301 Moved Permanently");
    EXPECT_THAT(reply, HasSubstr("Location: http://burner.example:" + std::to_string(box->port()) + "/status.html\r\n"));
    std::string noHost = fetch(*box, "GET / HTTP/1.0\r\n\r\n", statusPort);
    EXPECT_THAT(noHost, HasSubstr("Location: http://:" + std::to_string(box->port()) + "/status.html\r\n"));
}

namespace {

// The body of an HTTP reply.
std::string body(const std::string& reply)
{
    // The first empty line ends the head, and the 4 skips its two CRLFs: with a head of 15
    // characters the body starts at 19. A reply without that line counts as having no body.
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

} // namespace

TEST_F(WebTest, StatusJSONAndMetricsOnBothPorts)
{
    for (int port : { box->port(), statusPort }) {
        SCOPED_TRACE("port " + std::to_string(port));
        std::string reply = fetch(*box, "GET /status.json HTTP/1.0\r\nHost: localhost\r\n\r\n", port);
        // Fatal on purpose, since the parser below throws on a body that is not JSON.
        ASSERT_EQ(statusLine(reply), "HTTP/1.0 200 OK");
        EXPECT_THAT(reply, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
        nlohmann::json doc = nlohmann::json::parse(body(reply));
        // The exact size also keeps the loop from passing on an empty list.
        ASSERT_EQ(doc["writers"].size(), 2u);
        for (const auto& writer : doc["writers"]) {
            EXPECT_EQ(writer["state"], "free");
            EXPECT_THAT(writer["media"].get<std::string>(), HasSubstr("CD-R"));
        }
        // The request itself travels over an open connection, so the zero also shows that web
        // requests are not counted here. A key missing at this level reads as null and fails the
        // comparison.
        EXPECT_EQ(doc["connections"]["open"], 0);
        EXPECT_TRUE(doc["spool"]["limitKB"].is_number());
        EXPECT_TRUE(doc["burns"].is_array());

        std::string metrics = fetch(*box, "GET /metrics HTTP/1.0\r\n\r\n", port);
        ASSERT_EQ(statusLine(metrics), "HTTP/1.0 200 OK");
        EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
        // The line break in front ties the name to the start of a line, so a comment line naming
        // the metric does not match; the comma at the end requires further labels after the
        // writer.
        EXPECT_THAT(metrics, HasSubstr("\nzedavuzov_written_bytes_total{writer=\"1\","));
        EXPECT_THAT(metrics, HasSubstr("\nzedavuzov_written_bytes_total{writer=\"2\","));
        EXPECT_THAT(metrics, HasSubstr("\nzedavuzov_connections_open 0\n"));

        // HEAD has to give the status of the GET with nothing after the empty line.
        std::string head = fetch(*box, "HEAD /metrics HTTP/1.0\r\n\r\n", port);
        EXPECT_EQ(statusLine(head), "HTTP/1.0 200 OK");
        EXPECT_EQ(body(head), "");
    }
    // They are read-only: a post is not for them.
    EXPECT_EQ(statusLine(fetch(*box, "POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n")), "HTTP/1.0 501 Not Implemented");
    // Anything else on the status port is still the redirect.
    EXPECT_THAT(fetch(*box, "GET /status.jsonx HTTP/1.0\r\nHost: h\r\n\r\n", statusPort), HasSubstr("301"));
}

TEST(WebFeedSettingTest, MachineStatusOffAnswers404OnBothPorts)
{
    // A server of its own, because the switch has to be off before the start and the shared one
    // runs with the feeds on.
    Sandbox box;
    int statusPort = Sandbox::freePort();
    box.setConfig("statusPortNo", std::to_string(statusPort));
    box.setConfig("machineStatus", "off");
    ASSERT_TRUE(box.start()) << box.output();
    // On the status port this also shows that the two addresses do not fall back to the redirect
    // which other paths get there.
    for (int port : { box.port(), statusPort })
        for (const char* uri : { "/status.json", "/metrics" })
            EXPECT_EQ(statusLine(fetch(box, std::string("GET ") + uri + " HTTP/1.0\r\n\r\n", port)), "HTTP/1.0 404 Not Found")
                << port << uri;
    // The page itself is still there.
    EXPECT_EQ(statusLine(get(box, "/status.html")), "HTTP/1.0 200 OK");
}

TEST_F(WebTest, LiveStatusPageInEnglishAndGerman)
{
    // The data-t attributes carry the translated words within the page itself, so they are checked
    // per language like the visible headings.
    struct Case {
        const char* language;
        std::vector<std::string> texts;
    } cases[] = {
        { "en", { "data-t-free=\"free\"", "data-t-tray-open=\"tray open\"", "<h2>Waiting jobs</h2>", "<h2>Writers</h2>" } },
        { "de", { "data-t-free=\"frei\"", "data-t-tray-open=\"Schublade offen\"", "data-t-buffer=\"Laufwerkspuffer\"",
                    "<h2>Wartende Aufträge</h2>", "<h2>Brenner</h2>" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        std::string page = get(*box, "/status.html", std::string("Accept-Language: ") + c.language + "\r\n");
        ASSERT_EQ(statusLine(page), "HTTP/1.0 200 OK");
        for (const std::string& text : c.texts)
            EXPECT_THAT(page, HasSubstr(text));
        // The live part stays hidden until the script has its first figures; the tables of the
        // page without a script are all there.
        EXPECT_THAT(page, HasSubstr("<div id=\"live\" hidden data-source=\"/status.json\""));
        EXPECT_THAT(page, HasSubstr("<script src=\"/status.js\"></script>"));
        for (const char* table : { "writers-table", "connects-table", "store-table", "statistics-table", "sessions-table" })
            EXPECT_THAT(page, HasSubstr(std::string("id=\"") + table + "\"")) << table;
        EXPECT_THAT(page, Not(HasSubstr("<i18n>")));
        EXPECT_THAT(page, Not(HasSubstr("Translation outdated")));
        EXPECT_THAT(page, Not(HasSubstr("Übersetzung veraltet")));
    }
    std::string script = get(*box, "/status.js");
    EXPECT_EQ(statusLine(script), "HTTP/1.0 200 OK");
    EXPECT_THAT(script, HasSubstr("Content-Type: text/javascript"));
    // Nothing is fetched from elsewhere: the one address the script reads is the server's own.
    EXPECT_THAT(script, Not(HasSubstr("http")));
    // Assigning innerHTML would have the browser parse values as markup, so a name in the figures
    // could change the page.
    EXPECT_THAT(script, Not(HasSubstr("innerHTML")));
}

namespace {

// Counts matches that do not overlap, going on behind each one: aa occurs once in aaa. The text
// looked for must not be empty, or the position would never advance.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

// Every page sits once in the site's frame, the summary and the error pages too.
TEST_F(WebTest, PagesSitOnceInTheSiteFrameAndErrorPagesToo)
{
    std::string summary = get(*box, "/config.html");
    ASSERT_EQ(statusLine(summary), "HTTP/1.0 200 OK");
    // Counted rather than merely searched for, because a page wrapped in the frame twice would
    // still contain each of these parts.
    EXPECT_EQ(count(summary, "<header class=\"top\">"), 1u) << summary;
    EXPECT_EQ(count(summary, "<footer>"), 1u);
    EXPECT_EQ(count(summary, "<body>"), 1u);
    EXPECT_THAT(summary, HasSubstr("<h1># Configuration of ZEDavuzov</h1>"));

    std::string missing = get(*box, "/no-such-page.html");
    ASSERT_EQ(statusLine(missing), "HTTP/1.0 404 Not Found");
    // The leading slash matters on an error page, which can appear under any path: below /config/
    // a relative name would point to /config/default.css.
    EXPECT_THAT(missing, HasSubstr("<link rel=\"stylesheet\" type=\"text/css\" href=\"/default.css\">"));
    EXPECT_THAT(missing, HasSubstr("<header class=\"top\">"));
    EXPECT_THAT(missing, HasSubstr("<a href=\"/\">Start page</a>"));

    std::string support = get(*box, "/config/support.html");
    EXPECT_THAT(support, HasSubstr("<h2>First problem</h2>\n<div class=\"help\"><p>No problem reported.</p></div>"));
    EXPECT_THAT(support, HasSubstr("<h2>Editor password</h2>\n<form method=\"post\" action=\"/config/support.html\">"));
}

// The status page calls sessions what plinth calls them, and writes dates as its language does.
TEST_F(WebTest, StatusPageNamesSessionsAndWritesDatesInItsLanguage)
{
    // The footer is a regular expression, since the date changes: 2024-05-01 fits the English one,
    // 01.05.2024 the German one. The doubled backslash reaches the expression as a single one and
    // makes the dot literal.
    struct Case {
        const char* language;
        std::vector<std::string> texts;
        const char* footer;
    } cases[] = {
        { "en", { "Open sessions</td>", " sessions</td>", " MB per session</td>", "data-t-date=\"yyyy-mm-dd\"" }, "page built [0-9]{4}-[0-9]{2}-[0-9]{2} " },
        { "de", { "Offene Sitzungen</td>", " Sitzungen</td>", " MB je Sitzung</td>", "data-t-date=\"dd.mm.yyyy\"" }, "Seite erstellt [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        std::string page = get(*box, "/status.html", std::string("Accept-Language: ") + c.language + "\r\n");
        ASSERT_EQ(statusLine(page), "HTTP/1.0 200 OK");
        for (const std::string& text : c.texts)
            EXPECT_THAT(page, HasSubstr(text));
        EXPECT_THAT(page, Not(HasSubstr("Projects")));
        EXPECT_THAT(page, Not(HasSubstr("Projekte")));
        EXPECT_THAT(page, Not(HasSubstr("<date")));
        // Bracket sets and repeat counts need a GoogleTest built with full regular expressions;
        // its own simple matcher knows neither.
        EXPECT_THAT(page, ::testing::ContainsRegex(c.footer));
    }
}

// A visitor of the public pages learns that the configuration is wrong, not where the server's
// files lie; the configuration pages name the path for the administrator.
TEST(WebConfigErrorTest, PathsOfAConfigurationErrorOnTheConfigurationSideOnly)
{
    Sandbox box;
    // Only the name is made up here and no directory is created, which is the configuration error
    // wanted.
    std::string missing = box.path("no-such-projects");
    box.setConfig("projectsDir", missing);
    ASSERT_TRUE(box.start()) << box.output();
    std::string status;
    // The page may be answered before the error is known, so it is asked for again up to 50 times
    // with 100 ms between, about 5 seconds plus the requests.
    for (int attempt = 0; attempt < 50; ++attempt) {
        status = get(box, "/status.html");
        if (status.find("Server Configuration") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Has to be fatal: the checks below that a path is absent would prove nothing on pages without
    // the error.
    ASSERT_THAT(status, HasSubstr("Server Configuration Error")) << box.log();
    EXPECT_THAT(status, HasSubstr("projectsDir does not exist"));
    for (const char* uri : { "/status.html", "/", "/connect.html", "/about.html" }) {
        std::string page = get(box, uri);
        EXPECT_THAT(page, Not(HasSubstr(missing))) << uri;
        EXPECT_THAT(page, Not(HasSubstr(box.path("")))) << uri;
    }
    // The same message as on the public page, but with the path between the setting's name and the
    // rest.
    for (const char* uri : { "/config/", "/config/directories.html", "/config.html" })
        EXPECT_THAT(get(box, uri), HasSubstr("projectsDir " + missing + " does not exist")) << uri;
}
