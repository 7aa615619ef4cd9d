// Every page of share/http, expanded with a fixed context, byte for byte against the pages
// recorded in tests/support/expanded-pages. Set RECORD_EXPANDED_PAGES=1 to write them anew (only
// when a page or an expansion step is meant to change).

#include "WebFixtures.h"
#include "core/Clock.h"
#include "web/HTTPRequest.h"
#include "web/PageServer.h"
#include "web/Status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>

namespace {

// The manual clock starts here, so pages that print a date or time give the same bytes on each
// run.
const time_t pageTime = 1700000000;

std::string recordedDir()
{
    return std::string(TEST_SOURCE_DIR) + "/tests/support/expanded-pages";
}

// The pages of the site, as URIs, in a fixed order.
std::vector<std::string> sitePages(const std::string& root)
{
    std::vector<std::string> uris;
    // The iterator's order is unspecified, and the sort below makes it fixed. Cutting off root
    // leaves a URI with its leading slash, such as "/config/general.html".
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string path = entry.path().string();
        if (entry.is_regular_file() && (path.ends_with(".html") || path.ends_with(".jnlp")))
            uris.push_back(path.substr(root.size()));
    }
    std::sort(uris.begin(), uris.end());
    return uris;
}

// The parts of a page that differ from run to run: the site's directory and the string counters
// (the expansion itself makes strings).
std::string normalized(std::string page, const std::string& site)
{
    // The search resumes at the replacement itself, so site must not be empty: an empty string is
    // found at each position and the loop would never end.
    for (size_t at = page.find(site); at != std::string::npos; at = page.find(site, at))
        page.replace(at, site.size(), "SITE");
    // A counter text such as "buffers: 12 / 340" becomes "buffers: N / N". The word and its
    // optional colon are kept through $1, so a change to them still shows.
    static const std::regex counters("(buffers:?|Textpuffer) [0-9]+ / [0-9]+");
    return std::regex_replace(page, counters, "$1 N / N");
}

// Sets up a temporary copy of share/http and a context whose values are fixed. The context is
// filled after the server is built on it, so the server sees these values only because it reads
// them when a page is requested.
class PageExpansionTest : public ::testing::Test {
protected:
    PageExpansionTest()
        : status(context)
        , server(context, status)
    {
        std::filesystem::copy(std::string(TEST_SOURCE_DIR) + "/share/http", site.path(), std::filesystem::copy_options::recursive);
        context.values = { { "HttpDir", site.path() + "/" }, { "CSSFile", "/default.css" }, { "logoURL", "" }, { "logDir", site.path() } };
        context.ints = { { "portNo", 12411 }, { "historyLength", 10 }, { "maxOpenConnections", 10 }, { "maxOpenSessions", 3 } };
        context.booleans = { { "showUsers", true }, { "askForProjectInfo", true } };
        context.editor = { { "portNo", "12411" }, { "verify", "2" }, { "spoolDir", "/var/spool/burn" }, { "password", "secret" } };
        context.editorBooleans = { { "simulation", true }, { "DVDSupport", false }, { "useUTF8", false } };
        context.store = StoreFigures { 1, 4, 700, 2048, 8192 };
        context.openConnections = 2;
        // Client texts that hold markers of later steps: they are replaced as they always were.
        WriterStatusRow free;
        // This row leaves progress at its defaults, while the second fills it in, so the writers
        // fragment is expanded for an idle and for a writing device.
        free.number = 0;
        free.ident = "ATAPI CD-RW <head>";
        free.mediaList = "CD-R, CD-RW";
        WriterStatusRow busy;
        busy.number = 1;
        busy.ident = "@PRODUCT@ drive";
        busy.progress.activity = Activity::writing;
        busy.progress.percentDone = 42;
        busy.progress.mediumType = "CD-R @VERSION@";
        busy.progress.peerAddress = "127.0.0.1";
        busy.progress.clientHost = "host@PORT";
        busy.progress.userId = "anna";
        busy.progress.mbWritten = 100;
        busy.progress.mbTotal = 300;
        context.writers = { free, busy };
        status.addSessionRecord("2024-01-02", "10:11:12", "@SERVER@", 1024, "OK", "<i18n>Status</i18n>", "b@", "@LANGUAGE@", "x</body>y");
    }

    // Parses a GET request, has the server expand the page and returns the normalized body. Each
    // header has to end in CRLF, because only the blank line that closes the head is added here.
    std::string expand(const std::string& uri, const std::string& headers)
    {
        FedReader fed("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
        HTTPRequest request(*fed.reader);
        return normalized(server.respond("10.0.0.1", request, false, false).getBody().str(), site.path());
    }

    // Members are built in this order: status needs context, and server needs both, so neither may
    // move above what it is built from.
    SiteDir site;
    FakeWebContext context;
    Status status;
    PageServer server;
};

} // namespace

TEST_F(PageExpansionTest, EveryPageOfTheSiteAsRecorded)
{
    ManualClock clock(pageTime);
    Clock::install(&clock);
    // The value is copied because setenv() may invalidate the pointer from getenv(). hadZone keeps
    // an unset variable apart from one that is set but empty.
    std::string zone = getenv("TZ") ? getenv("TZ") : "";
    bool hadZone = getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();

    struct Variant {
        const char* name;
        const char* headers;
        const char* query; // appended to the status page's URI
        std::function<void()> set;
    };
    // Settings are never undone between variants, so "error", which changes the context, has to
    // stay last. One server answers all the requests, so text that depends on earlier ones, such
    // as a status page count, also depends on this order.
    const Variant variants[] = {
        { "plain", "Host: 127.0.0.1\r\n", "", [] {} },
        { "german", "Host: burner\r\nAccept-Language: de-de, de;q=0.8, en;q=0.5\r\n", "", [] {} },
        { "refresh", "Host: burner:12411\r\n", "?interval=15", [] {} },
        { "error", "", "",
            [this] {
                context.error = { "The tool <cdrecord> is missing", "Try [chown a b]", 100 };
                context.values["logoURL"] = "http://@SERVER@:@PORT@/penguin.png";
                context.values["CSSFile"] = "/style/@CD@.css";
            } },
    };
    bool record = getenv("RECORD_EXPANDED_PAGES") != nullptr;
    if (record)
        std::filesystem::create_directories(recordedDir());
    std::vector<std::string> pages = sitePages(site.path());
    // Without this check an empty or wrongly rooted copy of the site would pass with nothing
    // compared.
    ASSERT_GE(pages.size(), 10u);
    int compared = 0;
    for (const Variant& v : variants) {
        v.set();
        for (const std::string& uri : pages) {
            std::string requested = uri == "/status.html" ? uri + v.query : uri;
            std::string page = expand(requested, v.headers);
            // The query is left out of the file name and slashes become dashes:
            // "/config/general.html" in the variant "german" is recorded as
            // "german-config-general.html".
            std::string name = uri.substr(1);
            std::replace(name.begin(), name.end(), '/', '-');
            std::string file = recordedDir() + "/" + v.name + "-" + name;
            if (record) {
                writeTextFile(file, page);
                continue;
            }
            std::optional<std::string> expected = readTextFileIfAny(file);
            ASSERT_TRUE(expected.has_value()) << file << " is not recorded";
            // A difference does not stop the loop, so one run can report several changed pages.
            EXPECT_EQ(page, *expected) << requested << " (" << v.name << ")";
            ++compared;
        }
    }
    // The zone belongs to the whole process, so later tests would inherit UTC if it were not put
    // back.
    if (hadZone)
        setenv("TZ", zone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // The clock is a local of this test and must be uninstalled before it goes out of scope.
    Clock::install(nullptr);
    // Recording compares nothing. Otherwise twelve pages, for example, have to give 48 comparisons
    // with the four variants.
    if (!record) {
        EXPECT_EQ(compared, static_cast<int>(pages.size() * std::size(variants)));
    }
}
