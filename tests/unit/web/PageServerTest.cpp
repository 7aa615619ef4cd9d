/*
 * Checks how pages are found, translated, expanded and sent, by writing small files into a
 * temporary site and asking the page server for them. Most tests call respond() through get() or
 * body() and look at the response; those that need a posted form, a HEAD request or an error
 * status send a whole request text through handle() with roundTrip(). The fake context supplies
 * the configuration and records saves, reloads and clears, and tests change it between requests to
 * steer the next page. Each test gets its own site, context and server, but within a test the
 * status count, launch arguments and context values carry over from one request to the next.
 */
#include "WebFixtures.h"
#include "core/Clock.h"
#include "core/Markup.h"
#include "web/HTTPRequest.h"
#include "web/PageServer.h"
#include "web/Status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Modification time given to the files whose age matters, and the start of the manual clock. A
// translation is outdated or current by being dated 100 seconds before or after it.
const time_t pageTime = 1700000000;

// Starts with one page, a general catalogue and a German one. The server is built before the
// context is filled, so it has to read the configuration while it answers.
class PageServerTest : public ::testing::Test {
protected:
    PageServerTest()
        : status(context)
        , server(context, status)
    {
        // HttpDir carries a trailing slash, which site.path() does not have; documentRoot() is
        // expected to return the form without it.
        context.values = { { "HttpDir", site.path() + "/" }, { "CSSFile", "/style/site.css" }, { "logoURL", "" },
            { "logDir", site.path() } };
        context.ints = { { "portNo", 12411 }, { "historyLength", 10 }, { "maxOpenConnections", 10 }, { "maxOpenSessions", 3 } };
        context.booleans = { { "showUsers", true }, { "askForProjectInfo", false } };
        context.editor = { { "portNo", "12411" }, { "verify", "2" }, { "spoolDir", "/var/spool/burn" }, { "password", "secret" } };
        context.editorBooleans = { { "simulation", true }, { "DVDSupport", false }, { "useUTF8", false } };
        // A backslash at the end of a line joins the next one to the value, so Greeting reads
        // "Welcome to the server". Lonely is continued by an empty line and stays "one", without
        // swallowing the entry for next.
        site.write("messages", "Hello = Hello\nGreeting = Welcome to \\\nthe server\nLonely = one\\\n\nnext = x\n");
        // Only Hello has a German text, so the other keys show the fallback to the general
        // catalogue.
        site.write("messages_de", "Hello = Hallo\n");
        site.write("index.html", "<html><head><title>t</title></head><body><p><i18n>Hello</i18n></p></body></html>", pageTime);
    }

    // Builds a request with no body. Each header must end in CRLF, since only the closing blank
    // line is added. The reader ends with this function, so the result serves for respond() but
    // not for reading on.
    HTTPRequest request(const std::string& uri, const std::string& headers = "", const std::string& method = "GET")
    {
        FedReader fed(method + " " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
        return HTTPRequest(*fed.reader);
    }
    // Goes straight to respond(), past handle(), so a missing page comes out as an exception and
    // not as a 404 response.
    HTTPResponse get(const std::string& uri, const std::string& headers = "")
    {
        HTTPRequest r = request(uri, headers);
        return server.respond("10.0.0.1", r, false, false);
    }
    std::string body(const std::string& uri, const std::string& headers = "") { return get(uri, headers).getBody().str(); }

    SiteDir site;
    FakeWebContext context;
    Status status;
    PageServer server;
};

} // namespace

TEST_F(PageServerTest, DirectoryWithoutSlashIsRedirected)
{
    site.mkdir("docs");
    site.write("docs/toc.html", "<html><body>TOC</body></html>");
    // A browser resolves relative links against the last slash, so a page served as "/docs" would
    // have its links looked up one level too high. The redirect puts that right before any page is
    // sent.
    HTTPResponse moved = get("/docs");
    EXPECT_EQ(moved.getStatus(), 301);
    EXPECT_THAT(moved.head().str(), HasSubstr("Location: /docs/\r\n"));
    EXPECT_THAT(body("/docs/"), HasSubstr("TOC")); // toc.html when there is no index.html
    EXPECT_THAT(body("/"), HasSubstr("Hello"));
}

TEST_F(PageServerTest, MissingStartPageFallsBackToStatusPage)
{
    // With index.html gone, both "/" and "/index.html" are answered from status.html. Each answer
    // counts as a status page, so the number shown goes from 1 to 2.
    std::filesystem::remove(site.file("index.html"));
    site.write("status.html", "<html><body>No @STATUSNO@</body></html>");
    EXPECT_THAT(body("/"), HasSubstr("No 1"));
    EXPECT_THAT(body("/index.html"), HasSubstr("No 2"));
    EXPECT_EQ(server.getStatusCount(), 2);
}

TEST_F(PageServerTest, HostChoosesDocumentRootOnlyWhenPlain)
{
    // A directory of the site named like the requested host becomes the document root for that
    // request. Without such a directory, as for "elsewhere", or without a Host header, the common
    // root is used.
    site.write("burner/index.html", "<html><body>HOST PAGE</body></html>");
    site.write("etc/index.html", "<html><body>ESCAPED</body></html>");
    struct Case {
        std::string host;
        bool own;
    } cases[] = {
        { "burner", true },
        { "burner:12411", true }, // the port is a separate word of the header
        { "elsewhere", false },
        { "", false },
    };
    for (const Case& c : cases) {
        std::string text = body("/index.html", c.host.empty() ? "" : "Host: " + c.host + "\r\n");
        EXPECT_EQ(text.find("HOST PAGE") != std::string::npos, c.own) << c.host;
    }
    // Names that could leave the root never choose one.
    for (const char* host : { "../etc", "a/b", "..", "x\\y" }) {
        // The host is set by hand here, so documentRoot() is tested on names exactly as written,
        // whatever the header parser would make of them.
        HTTPRequest r;
        r.host = host;
        EXPECT_EQ(server.documentRoot(r).str(), site.path()) << host;
    }
    // The plain name "etc" is accepted, which shows that the names above were refused for their
    // dots and slashes and not for the word.
    HTTPRequest plain;
    plain.host = "etc";
    EXPECT_EQ(server.documentRoot(plain).str(), site.file("etc"));
}

TEST_F(PageServerTest, OutdatedTranslationIsMarkedAndOriginalReachable)
{
    site.write("header", "<body>\n<div>HEADER</div>\n");
    // 100 seconds older than index.html, so the translation is still served but gets the coloured
    // box with a link to the original.
    site.write("index_de.html", "<html><body><p><i18n>Hello</i18n> DE</p></body></html>", pageTime - 100);
    std::string german = body("/index.html", "Accept-Language: de-de, de;q=0.8\r\n");
    EXPECT_THAT(german, HasSubstr("Hallo DE"));
    EXPECT_THAT(german, HasSubstr("<table bgcolor=\"#FFC0C0\""));
    EXPECT_THAT(german, HasSubstr("<a href=\"index_en.html\">original</a>"));
    // There is no index_en.html on disk: the name leads to index.html itself. Accept-Language
    // still chooses the catalogue, so Hello comes out as "Hallo" although the page is the
    // untranslated one.
    std::string original = body("/index_en.html", "Accept-Language: de\r\n");
    EXPECT_THAT(original, HasSubstr("<p>Hallo</p>")); // the untranslated page, still with German catalogue
    EXPECT_THAT(original, Not(HasSubstr("DE</p>")));

    // A current translation has no box.
    site.write("index_de.html", "<html><body><p>DE</p></body></html>", pageTime + 100);
    EXPECT_THAT(body("/index.html", "Accept-Language: de\r\n"), Not(HasSubstr("#FFC0C0")));
}

TEST_F(PageServerTest, TranslationCataloguesInOrder)
{
    // The four keys cover a plain entry, a joined one, one continued by an empty line and one that
    // no catalogue has, which is shown as the key itself.
    site.write("t.html", "<i18n>Hello</i18n>|<i18n>Greeting</i18n>|<i18n>Lonely</i18n>|<i18n>Unknown key</i18n>");
    EXPECT_EQ(body("/t.html"), "Hello|Welcome to the server|one|Unknown key");
    EXPECT_EQ(body("/t.html", "Accept-Language: de\r\n"), "Hallo|Welcome to the server|one|Unknown key");
    // Catalogues after "messages_en" are not consulted.
    site.write("messages_en", "Other = y\n");
    // The client also accepts German, and messages_en has no Hello, yet the answer is "Hello" and
    // not "Hallo": the search ends at the English catalogue and falls back to the general one.
    EXPECT_EQ(body("/t.html", "Accept-Language: en, de;q=0.5\r\n"), "Hello|Welcome to the server|one|Unknown key");
}

TEST_F(PageServerTest, TranslatedValuesWithTagsAreTranslatedInTurn)
{
    // A value that holds a tag is translated again; one with markup, or a tag that a value
    // completes, is no tag of its own.
    site.write("messages", "Outer = [<i18n>Inner</i18n>]\nInner = in\nBold = <b>b</b>\nOpen = <i1\nLoop = <i18n>Loop</i18n>\n");
    // Open yields "<i1", which joins the "8n>Inner</i18n>" that follows it on the page into a
    // complete tag, and the expected text at that place is "in". Bold shows that other markup in a
    // value passes through unchanged.
    site.write("t.html", "<i18n>Outer</i18n>|<i18n>Bold</i18n>|<i18n>Open</i18n>8n>Inner</i18n>|<i18n>Unknown</i18n>|end");
    EXPECT_EQ(body("/t.html"), "[in]|<b>b</b>|in|Unknown|end");
    // A value that names itself ends after the set number of translations.
    site.write("t.html", "<i18n>Loop</i18n>|<i18n>Inner</i18n>");
    // The limit counts for the page and not for each tag: Loop uses it up, so the tag for Inner
    // behind it is left untranslated too.
    EXPECT_EQ(body("/t.html"), "<i18n>Loop</i18n>|<i18n>Inner</i18n>");
}

TEST_F(PageServerTest, ConfigurationPageVariablesAndForms)
{
    site.write("config/menu", "<ul class=\"menu\"><li>MENU</li></ul>");
    // The bars keep the results apart, so that a marker which expands to nothing can be told from
    // one that is left standing.
    site.write("config/general.html",
        "<!-- menu -->|@portNo@|@nosuchkey@|@spoolDir@|@USER@.@GROUP@|<!-- SELECTverify -->|<!-- simulation -->|"
        "<!-- DVDSupport -->|<!-- useUTF8 -->|<!-- writers -->|<!-- nosuchitem -->|<input value=\"@password@\">|"
        "<!-- password -->|<!-- SELECTpassword -->");
    std::string page = body("/config/general.html");
    EXPECT_THAT(page, HasSubstr("MENU"));
    // An unknown variable stays as written, which keeps a mistyped name visible on the page.
    EXPECT_THAT(page, HasSubstr("|12411|@nosuchkey@|/var/spool/burn|burner.cdrom|"));
    // The item verify is "2", so the third option is the selected one.
    EXPECT_THAT(page,
        HasSubstr("<select name=\"verify\" size=\"1\">\n\t<option value=\"0\">Never</option>\n\t<option value=\"1\">Option (off)</option>\n"
                  "\t<option selected value=\"2\">Option (on)</option>\n\t<option value=\"3\">Always</option>\n</select>"));
    // A browser posts nothing for an unchecked box. The hidden field of the same name makes the
    // form send "off" in that case, so it has to come with each checkbox.
    EXPECT_THAT(page,
        HasSubstr("<input type=\"hidden\" name=\"simulation\" value=\"off\"><input type=\"checkbox\" name=\"simulation\" value=\"on\" "
                  "checked=\"checked\"> simulation"));
    EXPECT_THAT(page, HasSubstr("name=\"DVDSupport\" value=\"on\"> DVDSupport"));
    EXPECT_THAT(page, HasSubstr("name=\"useUTF8\" value=\"on\"> useUTF8"));
    EXPECT_THAT(page, HasSubstr("WRITER-ROWS"));
    EXPECT_THAT(page, HasSubstr("<!-- nosuchitem -->"));
    // The editor password never reaches a page.
    EXPECT_THAT(page, HasSubstr("<input value=\"\">||"));
    EXPECT_THAT(page, Not(HasSubstr("secret")));
    EXPECT_THAT(page, Not(HasSubstr("name=\"password\"")));
    // Its variable carries the note of the last save instead.
    context.passwordNote = "<font color=\"#FF0000\">Invalid password</font>";
    EXPECT_THAT(body("/config/general.html"), HasSubstr("<input value=\"<font color=\"#FF0000\">Invalid password</font>\">"));

    // useUTF8 shows what the mkisofs in use can do, not the item.
    context.utf8 = true;
    // The stored item is still false here; only the context's utf8 flag has changed, and the box
    // is checked.
    EXPECT_THAT(body("/config/general.html"), HasSubstr("name=\"useUTF8\" value=\"on\" checked=\"checked\"> useUTF8"));
    // Outside /config/ nothing of this happens.
    site.write("plain.html", "@portNo@ <!-- simulation -->");
    EXPECT_EQ(body("/plain.html"), "@portNo@ <!-- simulation -->");
}

TEST_F(PageServerTest, ItemValuesAreShownAsTextInFormFields)
{
    // Editor values come from posted forms (even ones with a wrong password): a quote must not end
    // the field, or the rest of the value is lost on the next save, nor may markup get in.
    site.write("config/general.html", "<input name=\"mkisofsArgs\" value=\"@mkisofsArgs@\">");
    struct Case {
        std::string value;
        std::string shown;
    } cases[] = {
        { "-V \"My Disc\"", "-V &quot;My Disc&quot;" },
        { "\"><script>alert(1)</script>", "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;" },
        { "a&b", "a&amp;b" },
        { "-J -r", "-J -r" },
    };
    // The new value shows up on the next request, so item values must not be kept from one page to
    // the next. The whole body is compared, which also rules out stray text around the field.
    for (const Case& c : cases) {
        context.editor["mkisofsArgs"] = c.value;
        EXPECT_EQ(body("/config/general.html"), "<input name=\"mkisofsArgs\" value=\"" + c.shown + "\">") << c.value;
    }
}

TEST_F(PageServerTest, ErrorBoxAndHelp)
{
    site.write("header", "<body>HEADER\n");
    site.write("config/tools.html", "<body><!-- firstErrorHelp --></body>");
    site.write("config/general.html", "<body>GENERAL</body>");
    // The error holds its message, its help and a level. Level 100 gives the red error box and
    // level 95 further down the yellow warning. This help is text and no address, so the box links
    // to the common help page.
    context.error = { "The tool cdrecord (/usr/bin/cdrecord) does not exist", "Try\n<ul><li>run<br>[chown x y]</li></ul>", 100 };
    std::string page = body("/config/tools.html");
    EXPECT_THAT(page, HasSubstr("<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration Error</b>"));
    EXPECT_THAT(page, HasSubstr("does not exist&nbsp;&nbsp;<a href=\"/config/error/help.html\">Solve...</a>"));
    // A command in square brackets within the help becomes a table of its own with the text in a
    // pre element, without the brackets.
    EXPECT_THAT(page, HasSubstr("<table class=\"commands\" width=\"100%\"><tr><td><pre>\nchown x y\n</pre></td></tr></table>\n"));

    // Here the help is itself an address. The box would link to it, but the page asked for is that
    // very page, so the link is left out; the part after # does not count in this comparison.
    context.error = { "Reload config pending", "/config/general.html#x", 95 };
    page = body("/config/general.html");
    EXPECT_THAT(page, HasSubstr("#FFFF80"));
    EXPECT_THAT(page, HasSubstr("Server Configuration Warning"));
    EXPECT_THAT(page, Not(HasSubstr("Solve"))); // the page of the link itself
    // Still zero although the first request ran at level 100, so a request for a page under
    // /config/ does not start a reload.
    EXPECT_EQ(context.reloads, 0);
    body("/index.html");
    EXPECT_EQ(context.reloads, 0);
    context.error.level = 100;
    // Called for its effect only: at level 100 a page outside /config/ makes the context reload,
    // which it did not do at level 95.
    body("/index.html");
    EXPECT_EQ(context.reloads, 1);
}

TEST_F(PageServerTest, PageFrameAndVariables)
{
    // The text of this file takes the place of the page's head tag, and its stylesheet address is
    // then exchanged for the CSSFile setting.
    site.write("head", "<head>\n<link rel=\"stylesheet\" href=\"/default.css\">\n");
    site.write("header", "<body>\n<div>HEADER</div>\n");
    site.write("footer", "<div>FOOTER</div>\n</body>");
    // The logo address holds markers itself, so the logo has to be inserted before @SERVER@ and
    // @PORT@ are replaced; otherwise they would reach the client as written.
    context.values["logoURL"] = "http://@SERVER@:@PORT@/penguin.png";
    site.write("vars.html",
        "<html><head><title>x</title></head><body><!-- logo -->@PRODUCT@ @VERSION@ @CD@ @CONFIGDIR@/a @HTTPDIR@/b "
        "[@LANGUAGE@][@COUNTRY@] @LOCALES@ <yyyy/>-<mm/>-<dd/> <time/></body></html>");
    std::string page = body("/vars.html", "Host: burner\r\nAccept-Language: de-at, en;q=0.5\r\n");
    EXPECT_THAT(page, HasSubstr("<head>\n<link rel=\"stylesheet\" href=\"/style/site.css\">\n<title>x</title>"));
    EXPECT_THAT(page, HasSubstr("<body>\n<div>HEADER</div>\n"));
    EXPECT_THAT(page, HasSubstr("<div>FOOTER</div>\n</body></html>"));
    EXPECT_THAT(page, HasSubstr("<img align=\"right\" src=\"http://burner:12411/penguin.png\" alt=\"Logo\">"));
    // The brackets stay empty although the client names two languages, because no client catalogue
    // exists yet. @LOCALES@ lists the accepted languages regardless, with "de-at" written as
    // "de_AT".
    EXPECT_THAT(page, HasSubstr("ZEDavuzov 2.8.1 DVD /etc/test-config/a " + site.path() + "/b [][] de_AT, en "));
    EXPECT_THAT(page, Not(HasSubstr("<yyyy/>")));
    EXPECT_THAT(page, Not(HasSubstr("<time/>")));

    // A language is chosen only when the client's catalogue for it is there.
    site.write("Plinth/i18n/Messages_en.properties", "x=y\n");
    // German comes first in the header, but only the English catalogue is there, so English is
    // chosen, and without a country.
    EXPECT_THAT(body("/vars.html", "Accept-Language: de-at, en;q=0.5\r\n"), HasSubstr("[en][]"));
}

TEST_F(PageServerTest, MarkersInsertTheirTextsAsText)
{
    // Each marker's text from the request, the configuration or the disk, carrying markup.
    struct Case {
        const char* page;
        const char* headers;
        std::function<void()> set;
        const char* shown;
    };
    site.write("head", "<head>\n<link href=\"/default.css\">\n");
    site.write("header", "<body>HEADER\n");
    for (const Case& c : std::initializer_list<Case> {
             { "<body>@SERVER@</body>", "Host: \"><svg/onload=alert(1)>\r\n", [] {}, "&quot;&gt;&lt;svg/onload=alert(1)&gt;" },
             { "<html><head></head><body>x</body></html>", "", [this] { context.values["CSSFile"] = "/a\"><svg>"; },
                 "href=\"/a&quot;&gt;&lt;svg&gt;\"" },
             { "<body><!-- logo --></body>", "", [this] { context.values["logoURL"] = "/l.png\"><svg>"; }, "src=\"/l.png&quot;&gt;&lt;svg&gt;\"" },
             { "<body>@CONFIGDIR@/</body>", "", [this] { context.configDir = "/etc/<svg>"; }, "/etc/&lt;svg&gt;/" },
             { "<body>x</body>", "", [this] { context.error = { "Error in config: line 1: \"a=<svg>\": bad", "/config/x.html\"><svg>", 100 }; },
                 "&quot;a=&lt;svg&gt;&quot;: bad&nbsp;&nbsp;<a href=\"/config/x.html&quot;&gt;&lt;svg&gt;\">" },
         }) {
        SCOPED_TRACE(c.page);
        c.set();
        site.write("marker.html", c.page);
        std::string page = body("/marker.html", c.headers);
        EXPECT_THAT(page, HasSubstr(c.shown));
        // Looks at the whole page, because the same text could also get in at a second place, such
        // as the frame or the error box.
        EXPECT_THAT(page, Not(HasSubstr("<svg")));
        // An error left set would put its box on the pages of later cases. CSSFile and logoURL do
        // stay set, which does no harm as the later pages have neither a head nor a logo marker.
        context.error = {};
    }
}

TEST_F(PageServerTest, StatusPageRefreshAndFragments)
{
    site.write("status.html", "<html><head></head><body>@STATUSNO@<!-- writers --><!-- store --><!-- connects --></body></html>");
    context.writers.push_back(statusRow(1, "VIRTUAL WRITER", "CD-R"));
    // The Host header names no port, so the one in the refresh address comes from the portNo
    // setting.
    std::string page = body("/status.html?interval=5", "Host: burner\r\n");
    EXPECT_THAT(page,
        HasSubstr("<head>\n<meta http-equiv=\"Refresh\" content=\"5; url=http://burner:12411/status.html?interval=5\">"));
    EXPECT_THAT(page, HasSubstr("VIRTUAL WRITER"));
    EXPECT_THAT(page, HasSubstr("? sessions"));
    // There is no header file in this test, so the status number follows the body tag directly. It
    // is 1 because this is the server's first status page.
    EXPECT_THAT(page, HasSubstr("<body>1"));
    EXPECT_THAT(body("/status.html"), Not(HasSubstr("Refresh")));
}

TEST_F(PageServerTest, StatusPageRefreshIntervalIsReadAsACheckedNumber)
{
    site.write("status.html", "<html><head></head><body>STATUS</body></html>");
    struct Case {
        const char* query;
        const char* refresh; // "" for none
    };
    // Reading stops at the first character that is no digit, so "7abc" gives 7. The largest
    // accepted value is that of a signed 32-bit integer; one more is refused, not cut down to the
    // limit.
    const Case cases[] = {
        { "7abc", "7" },
        { "2147483647", "2147483647" },
        { "2147483648", "" },
        { "4294967301", "" }, // 2^32 + 5 must not wrap round to 5
        { "999999999999", "" },
        { "99999999999999999999999999", "" },
        { "", "" },
    };
    for (const Case& c : cases) {
        std::string page = body(std::string("/status.html?interval=") + c.query);
        // A refused interval only drops the refresh: the page itself is still served.
        EXPECT_THAT(page, HasSubstr("STATUS")) << c.query;
        if (*c.refresh)
            EXPECT_THAT(page, HasSubstr(std::string("content=\"") + c.refresh + "; url=")) << c.query;
        else
            EXPECT_THAT(page, Not(HasSubstr("Refresh"))) << c.query;
    }
}

TEST_F(PageServerTest, DirectoryListing)
{
    // b.txt is written before a.txt, so a listing in order of creation would fail the comparison
    // of positions below. Its five characters are the size expected in the table.
    site.write("files/b.txt", "12345", pageTime);
    site.write("files/a.txt", "1", pageTime);
    // This page answers for the directory and holds the marker for the listing, and it is left out
    // of the list it shows.
    site.write("files/toc.html", "<!-- directory -->");
    site.mkdir("files/sub");
    std::string page = body("/files/");
    EXPECT_THAT(page, HasSubstr("<h1>Directory /files/</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Date</th></tr>\n"));
    size_t a = page.find(">a.txt<"), b = page.find(">b.txt<"), sub = page.find("<a href=\"sub/\">sub/</a>");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, sub);
    EXPECT_THAT(page, HasSubstr("b.txt</a></td><td align=\"right\">5</td><td align=\"right\">"));
    EXPECT_THAT(page, Not(HasSubstr(">toc.html<")));
    EXPECT_THAT(page, Not(HasSubstr("\"./\"")));

    // Names are text, in the link and in the cell.
    site.write("files/x\"><b>&bold.txt", "");
    // The quotation mark would end the href attribute and the tag would take effect in the cell,
    // so the name is escaped in both places.
    EXPECT_THAT(body("/files/"), HasSubstr("<a href=\"x&quot;&gt;&lt;b&gt;&amp;bold.txt\">x&quot;&gt;&lt;b&gt;&amp;bold.txt</a>"));
}

TEST_F(PageServerTest, StaticFilesWithTypesAndNotModified)
{
    site.write("penguin.png", "PNG", pageTime);
    HTTPResponse first = get("/penguin.png");
    EXPECT_THAT(first.head().str(), HasSubstr("Content-Type: image/png\r\n"));
    // "Last-Modified: " is 15 characters long and an HTTP date 29, so this cuts out the date. It
    // works only while Last-Modified is the first of the extra lines.
    std::string since = first.getExtraLines().str().substr(15, 29);
    // Sending back the very time of the file counts as not modified, so equal times must give 304
    // and not just later ones.
    HTTPResponse again = get("/penguin.png", "If-Modified-Since: " + since + "\r\n");
    EXPECT_EQ(again.getStatus(), 304);
    EXPECT_THROW(get("/nothing.png"), Exception); // answered 404 by handle()
}

namespace {

// Runs handle() on a whole request text and returns what went out.
std::string roundTrip(PageServer& server, const std::string& text, const std::string& peer = "10.0.0.1")
{
    // The request takes its head from this reader, and handle() gets the same reader to go on with
    // the posted form behind it. A second reader would start again at the request line.
    FedReader fed(text);
    HTTPRequest request(*fed.reader);
    CapturedWriter out;
    server.handle(String(peer), request, *fed.reader, *out.writer);
    return out.take();
}

} // namespace

TEST_F(PageServerTest, HeadGivesTheHeadOfGet)
{
    std::string full = roundTrip(server, "GET /index.html HTTP/1.0\r\n\r\n");
    std::string head = roundTrip(server, "HEAD /index.html HTTP/1.0\r\n\r\n");
    // The added 4 takes in the blank line, two CRLF pairs, so the HEAD answer must end exactly
    // where the body of the GET answer begins.
    EXPECT_EQ(head, full.substr(0, full.find("\r\n\r\n") + 4));
    EXPECT_THAT(full, HasSubstr("<p>Hello</p>"));
}

TEST_F(PageServerTest, FailuresAndOtherMethods)
{
    // Only the start of the answer is compared, up to the length of statusLine, so the error page
    // may change freely. A POST to an ordinary page gives 501, while PUT gives 404 even for a page
    // that exists.
    struct Case {
        std::string text;
        std::string statusLine;
    } cases[] = {
        { "GET /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" },
        { "GET /../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" },
        { "GET index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" },
        { "POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b", "HTTP/1.0 501 Not Implemented\r\n" },
        { "POST /cgi-bin/no-such-program HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n" },
        { "PUT /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(roundTrip(server, c.text).substr(0, c.statusLine.size()), c.statusLine) << c.text;
}

TEST_F(PageServerTest, ConfigurationPostShowsTheLogOnlyToTheEditor)
{
    site.write("config/general.html", "<body>[<!-- log -->]</body>");
    // Content-Length is taken from the form itself, so the server reads the whole form and does
    // not wait for more.
    auto post = [&](const std::string& form) {
        return roundTrip(server,
            "POST /config/general.html HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    };
    // The log mixes its own line breaks with text from clients. The br tags have to survive while
    // the script tags and the ampersand are escaped, so escaping the log as a whole would fail
    // here.
    context.memoryLog = "LOG-LINES \"GET /<script>x</script> HTTP/1.0\" 404<br>next & last";
    std::string right = post("password=secret&portNo=12412&logoURL=http%3A%2F%2Fx%2Fa+b");
    // Client text in the log is shown as text.
    EXPECT_THAT(right, HasSubstr("[LOG-LINES \"GET /&lt;script&gt;x&lt;/script&gt; HTTP/1.0\" 404<br>next &amp; last]"));
    ASSERT_EQ(context.savedForms.size(), 1u);
    // The form is saved in decoded shape, one field to a line: %3A and %2F become ":" and "/", and
    // "+" becomes a space.
    EXPECT_EQ(context.savedForms[0], "password=secret\nportNo=12412\nlogoURL=http://x/a b");
    EXPECT_EQ(context.passwordNote, "<font color=\"#008000\">OK</font>");
    EXPECT_EQ(context.reloads, 1);

    // From here on the fake context refuses each save. The note is cleared as well, so that the
    // "OK" of the first post cannot be taken for a result of the second.
    context.saveError = "Invalid password";
    context.passwordNote.clear();
    std::string wrong = post("password=guess&portNo=1");
    // After a failed save the page is still sent, with its log marker left unexpanded.
    EXPECT_THAT(wrong, HasSubstr("[<!-- log -->]"));
    EXPECT_THAT(wrong, Not(HasSubstr("LOG-LINES")));
    EXPECT_EQ(context.passwordNote, "");
    // The count stays at that of the first post: a failed save must not reload the configuration.
    EXPECT_EQ(context.reloads, 1);

    // A plain GET of the page never shows the log either.
    EXPECT_THAT(body("/config/general.html"), Not(HasSubstr("LOG-LINES")));
}

TEST_F(PageServerTest, SupportPostClearsAWarning)
{
    site.write("support.html", "<body>SUPPORT</body>");
    site.write("config/support.html", "<body>CONFIG SUPPORT</body>");
    // At level 50 this is a mere warning. A successful post from the support page clears it and
    // leaves the configuration as loaded.
    context.error = { "Something small", "", 50 };
    std::string form = "password=secret";
    std::string reply = roundTrip(server,
        "POST /config/support.html HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_THAT(reply, HasSubstr("CONFIG SUPPORT"));
    EXPECT_EQ(context.clears, 1);
    EXPECT_EQ(context.reloads, 0);
    // A failed save answers with the support page outside /config/.
    context.saveError = "Cannot write /x";
    reply = roundTrip(server,
        "POST /config/support.html HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    // The brackets around the word matter: "CONFIG SUPPORT" also contains it, but with a space in
    // front.
    EXPECT_THAT(reply, HasSubstr(">SUPPORT<"));
}

TEST(PageServerForms, Decoding)
{
    // An ampersand in the form separates fields and becomes a line break, while an encoded one,
    // %26, is just a character of the value. Bytes outside ASCII turn into one underscore each, CR
    // and CRLF become LF, and an incomplete or invalid escape stays as it is.
    struct Case {
        std::string body, decoded;
    } cases[] = {
        { "a=1&b=two+words", "a=1\nb=two words" },
        { "x=%41%62%3d%26", "x=Ab=&" },
        { "t=%E4%F6", "t=__" },
        { "t=line1%0D%0Aline2%0Dline3", "t=line1\nline2\nline3" },
        { "raw\r\nnext\rlast", "raw\nnext\nlast" },
        { "bad=%zz%4", "bad=%zz%4" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(PageServer::decodeForm(c.body).str(), c.decoded) << c.body;
    // The space before the equals sign is not part of the name, but the one after it belongs to
    // the value. A field that is missing gives an empty string.
    EXPECT_EQ(formField("portNo=1\nPassword=abc\npassword = last", "password").str(), " last");
    EXPECT_EQ(formField("portNo=1", "password").str(), "");
}

TEST_F(PageServerTest, LaunchFileArguments)
{
    ManualClock clock(pageTime);
    Clock::install(&clock);
    // New arguments go in front of the existing one and take on its indentation, so "-last" stays
    // the final argument.
    site.write("Plinth/start.jnlp", "<jnlp>\n\t\t<argument>-last</argument>\n</jnlp>\n");
    // Each part of the query between ampersands becomes one argument, in the order given.
    std::string first = body("/Plinth/start.jnlp?server=burner&user=anna");
    EXPECT_THAT(first, HasSubstr("<argument>server=burner</argument>\n\t\t<argument>user=anna</argument>\n\t\t<argument>-last</argument>"));
    EXPECT_THAT(get("/Plinth/start.jnlp").head().str(), HasSubstr("Content-Type: application/x-java-jnlp-file\r\n"));

    // A second client within ten seconds waits for the first arguments to age.
    time_t before = clock.now();
    // get() speaks for one fixed client, so the second client's request is built here and passed
    // to respond() with another peer.
    HTTPRequest other = request("/Plinth/start.jnlp?other=1");
    std::string second = server.respond("10.0.0.2", other, false, false).getBody().str();
    // The wait runs on the installed clock: it moves the manual time forward, and the test itself
    // does not sleep for ten seconds.
    EXPECT_GT(clock.now() - before, 10);
    EXPECT_THAT(second, HasSubstr("<argument>other=1</argument>"));
    // The first client's plain request no longer gets them; arguments expire after 119 seconds.
    EXPECT_THAT(body("/Plinth/start.jnlp"), Not(HasSubstr("other=1")));
    // The request comes from the client that left the arguments, so only their age can keep them
    // out: 200 seconds exceed the 119 they last.
    HTTPRequest again = request("/Plinth/start.jnlp");
    clock.advance(200);
    EXPECT_THAT(server.respond("10.0.0.2", again, false, false).getBody().str(), Not(HasSubstr("other=1")));

    // Arguments are text: a link that carries markup cannot add elements to the launch file.
    clock.advance(200);
    // A space would end the address in the request line, so an underscore stands between the tag
    // and its attribute. The ampersand still splits the query, so "a<b" arrives as an argument of
    // its own.
    std::string crafted = body("/Plinth/start.jnlp?x</argument><jar_href=\"http://elsewhere/x.jar\"/><argument>&a<b");
    EXPECT_THAT(crafted, HasSubstr("<argument>x&lt;/argument&gt;&lt;jar_href=&quot;http://elsewhere/x.jar&quot;/&gt;&lt;argument&gt;</argument>\n\t\t"
                                   "<argument>a&lt;b</argument>"));
    EXPECT_THAT(crafted, Not(HasSubstr("<jar")));
    // The same for posted arguments.
    clock.advance(200);
    std::string form = "server=a%3C%2Fargument%3E%3Cx%3E";
    std::string posted = roundTrip(server,
        "POST /Plinth/start.jnlp HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form, "10.0.0.3");
    EXPECT_THAT(posted, HasSubstr("<argument>server=a&lt;/argument&gt;&lt;x&gt;</argument>\n\t\t<argument>-last</argument>"));
    // The clock is a local of this test, and the pointer to it must not outlive it.
    Clock::install(nullptr);
}

TEST_F(PageServerTest, ConfigurationErrorShowsThePathsOnTheConfigurationSideOnly)
{
    site.write("header", "<body>HEADER\n");
    site.write("config/general.html", "<body>GENERAL</body>");
    site.write("config.html", "<body><!-- config --></body>");
    // A path goes together with the quotes or brackets around it and the space before it, but the
    // punctuation after it stays: "Cannot open /etc/burn/secret.conf: Permission denied" becomes
    // "Cannot open: Permission denied".
    struct Case {
        const char* error;
        const char* anonymous; // what a visitor of the public pages reads
    } cases[] = {
        { "The tool cdrecord (/usr/bin/cdrecord) does not exist", "The tool cdrecord does not exist" },
        { "projectsDir /var/ZEDavuzov/projects does not exist", "projectsDir does not exist" },
        { "Cannot open /etc/burn/secret.conf: Permission denied", "Cannot open: Permission denied" },
        { "logDir \"/srv/log\", spoolDir /srv/spool.", "logDir, spoolDir." },
        { "Reload config pending", "Reload config pending" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        context.error = { c.error, "/config/general.html#x", 100 };
        std::string visitor = body("/index.html");
        EXPECT_THAT(visitor, HasSubstr(std::string("<tr><td>") + c.anonymous + "&nbsp;&nbsp;<a href=\"/config/general.html#x\">"));
        EXPECT_THAT(visitor, Not(HasSubstr("/usr/bin")));
        EXPECT_THAT(visitor, Not(HasSubstr("/srv/")));
        EXPECT_THAT(visitor, Not(HasSubstr("/var/ZEDavuzov")));
        // The configuration side includes /config.html, which lies outside the /config/ directory.
        // The full message appears there escaped, so the expected text goes through markupText()
        // too.
        for (const char* uri : { "/config/general.html", "/config.html" })
            EXPECT_THAT(body(uri), HasSubstr(std::string("<tr><td>") + markupText(c.error).str())) << uri;
    }
}

TEST_F(PageServerTest, DatesAreWrittenAsThePageLanguageWritesThem)
{
    // The date pattern is itself a catalogue key. German gives it another order, while English has
    // no entry, so the key stands as its own pattern.
    site.write("messages_de", "Hello = Hallo\nyyyy-mm-dd = dd.mm.yyyy\n");
    // The second value has only seven digits and is shown as it is. The third is made of today's
    // date tags, so these and the translation have to be filled in before the date element is
    // read.
    site.write("d.html",
        "<html><body>[<date value=\"20270105\"><i18n>yyyy-mm-dd</i18n></date>]"
        "[<date value=\"2027015\"><i18n>yyyy-mm-dd</i18n></date>][<date value=\"<yyyy/><mm/><dd/>\"><i18n>yyyy-mm-dd</i18n></date>]"
        "</body></html>");
    struct Case {
        const char* language;
        const char* first;
        std::string today;
    } cases[] = { { "en", "[2027-01-05]", "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2}\\]$" }, { "de", "[05.01.2027]", "^\\[[0-9]{2}\\.[0-9]{2}\\.[0-9]{4}\\]$" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        std::string page = body("/d.html", std::string("Accept-Language: ") + c.language + "\r\n");
        EXPECT_THAT(page, HasSubstr(std::string("<body>") + c.first + "[2027015]["));
        EXPECT_THAT(page, Not(HasSubstr("<date")));
        // The last bracket on the page opens the third date. No clock is installed here, so only
        // the shape of today's date can be checked, not its digits.
        size_t today = page.rfind('[');
        EXPECT_THAT(page.substr(today, page.find(']', today) + 1 - today), ::testing::MatchesRegex(c.today));
    }
}

TEST_F(PageServerTest, SummaryPageSitsOnceInTheFrame)
{
    site.write("header", "<body>HEADER\n");
    site.write("footer", "FOOTER\n</body>");
    site.write("config.html", "<html><head><title>c</title></head><body><!-- config --></body></html>");
    // The summary is a complete document with a head and body of its own. Only what stands between
    // its body tags may go into the page, or the frame would be added twice.
    context.summaryPage = "<html>\n<head><title>Configuration of ZEDavuzov</title></head><body>\n\n<h1># Configuration</h1>\n</body>\n</html>\n";
    std::string page = body("/config.html");
    // Equal first and last positions mean at most one occurrence, and they would be equal with
    // none as well. The check for HEADER and FOOTER around the heading proves that both are there.
    EXPECT_EQ(page.find("HEADER"), page.rfind("HEADER")) << page;
    EXPECT_EQ(page.find("FOOTER"), page.rfind("FOOTER")) << page;
    EXPECT_THAT(page, HasSubstr("HEADER\n\n\n<h1># Configuration</h1>\nFOOTER"));
    EXPECT_THAT(page, Not(HasSubstr("Configuration of ZEDavuzov</title>")));
}

TEST_F(PageServerTest, SupportPageSaysWhenThereIsNoProblem)
{
    site.write("config/support.html", "<body><h2>First problem</h2><div><!-- firstErrorHelp --></div></body>");
    // No error is set in a new context, so the marker gives a sentence and not an empty box.
    EXPECT_THAT(body("/config/support.html"), HasSubstr("<div><p>No problem reported.</p></div>"));
    context.error = { "Reload config pending", "Save the pages again.", 95 };
    std::string page = body("/config/support.html");
    // The help of a reported problem takes the place of that sentence, without any wrapping of its
    // own.
    EXPECT_THAT(page, HasSubstr("<div>Save the pages again.</div>"));
    EXPECT_THAT(page, Not(HasSubstr("No problem")));
}
