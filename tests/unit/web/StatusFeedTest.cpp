/*
 * Checks the machine-readable status: a JSON document and a metrics text, both made from the same
 * context and burn history. The fixture fills a fake context with two writers, a store, a waiting
 * job and three burns, and the tests read the output back with a JSON parser or a line pattern.
 * Names with quotes, backslashes, line breaks and markup run through it to exercise the escaping.
 * Further tests cover hidden users, missing data and the setting that turns the feed off.
 */
#include "WebFixtures.h"
#include "web/Status.h"
#include "web/StatusFeed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

namespace {

class StatusFeedTest : public ::testing::Test {
protected:
    // The status and the feed are built on the context before this body fills it, so the settings
    // below reach them through the shared context. The member order matters for the same reason:
    // context first, then status, then feed.
    StatusFeedTest()
        : status(context)
        , feed(context, status)
    {
        context.values = { { "logDir", logDir.path() } };
        context.ints = { { "historyLength", 2 }, { "maxOpenConnections", 10 }, { "maxOpenSessions", 3 } };
        context.booleans = { { "showUsers", true }, { "askForProjectInfo", false }, { "machineStatus", true } };
        WriterStatusRow free;
        free.number = 1;
        free.ident = "VIRTUAL CD-RW \"A\" 1.0";
        free.mediaList = "CD-R, CD-RW";
        free.progress.tray = Tray::open;
        // 5 * 1048576 is 5242880, the byte count the metrics test expects for writer 1. Writer 2
        // gets no byte count and is expected at 0.
        free.progress.bytesWritten = 5 * 1048576LL;
        WriterStatusRow writing;
        writing.number = 2;
        writing.ident = "VIRTUAL DVD\\RW\n2.0";
        writing.mediaList = "CD-R, DVD+RW";
        writing.progress.activity = Activity::writing;
        writing.progress.percentDone = 40;
        writing.progress.fifo = 97;
        writing.progress.mbWritten = 120;
        writing.progress.mbTotal = 300;
        writing.progress.mediumType = "CD-R";
        // The closing script tag, the apostrophe and the tab below must come back unchanged once
        // the JSON is parsed.
        writing.progress.clientHost = "bert's </script> pc";
        writing.progress.peerAddress = "10.0.0.7";
        writing.progress.userId = "bert\tb";
        writing.progress.tray = Tray::closed;
        context.writers = { free, writing };
        // The last two figures are the used and the allowed KB; the free space is derived from
        // them: 10240 - 2048 = 8192.
        context.store = StoreFigures { 1, 4, 800, 2048, 10240 };
        context.openConnections = 2;
        context.waiting = { WaitingJob { 17, 1, { 1, 2 } } };
        context.bytesUploaded = 123456789;
        // Three burns, two of them OK. With historyLength 2 the oldest drops out of the listed
        // burns but still counts in the totals.
        status.addSessionRecord("20240301", "10:00:00", "anna", 2048, "OK", "", "", "", "");
        status.addSessionRecord("20240302", "11:00:00", "carl \"the\" <b>", 10, "Cannot open tray", "", "", "", "");
        status.addSessionRecord("20240303", "12:00:00", "dora", 1024, "OK", "", "", "", "");
    }

    SiteDir logDir;
    FakeWebContext context;
    Status status;
    StatusFeed feed;
};

} // namespace

TEST_F(StatusFeedTest, StatusJSONCarriesWritersJobsSpoolAndTheLatestBurns)
{
    // parse throws on malformed output, which fails the test before a field is compared. The
    // values below are compared after unescaping.
    json doc = json::parse(feed.statusJSON().str());
    ASSERT_EQ(doc["writers"].size(), 2u);
    const json& free = doc["writers"][0];
    EXPECT_EQ(free["number"], 1);
    EXPECT_EQ(free["name"], "VIRTUAL CD-RW \"A\" 1.0");
    EXPECT_EQ(free["state"], "free");
    EXPECT_EQ(free["tray"], "open");
    EXPECT_TRUE(free["holder"].is_null());
    const json& writing = doc["writers"][1];
    EXPECT_EQ(writing["name"], "VIRTUAL DVD\\RW\n2.0");
    EXPECT_EQ(writing["state"], "writing");
    EXPECT_EQ(writing["percent"], 40);
    EXPECT_EQ(writing["fifo"], 97);
    EXPECT_EQ(writing["mbWritten"], 120);
    EXPECT_EQ(writing["mbTotal"], 300);
    EXPECT_EQ(writing["medium"], "CD-R");
    EXPECT_EQ(writing["holder"]["host"], "bert's </script> pc");
    EXPECT_EQ(writing["holder"]["address"], "10.0.0.7");
    EXPECT_EQ(writing["holder"]["user"], "bert\tb");

    ASSERT_EQ(doc["waiting"].size(), 1u);
    EXPECT_EQ(doc["waiting"][0]["job"], 17);
    EXPECT_EQ(doc["waiting"][0]["rank"], 1);
    EXPECT_EQ(doc["waiting"][0]["writers"], json::array({ 1, 2 }));
    EXPECT_EQ(doc["connections"]["open"], 2);
    EXPECT_EQ(doc["connections"]["max"], 10);
    EXPECT_EQ(doc["spool"]["usedKB"], 2048);
    EXPECT_EQ(doc["spool"]["limitKB"], 10240);
    EXPECT_EQ(doc["spool"]["freeKB"], 8192);

    // historyLength 2: the newest two, newest first.
    ASSERT_EQ(doc["burns"].size(), 2u);
    // The number counts burns, not list positions: the newest of three is 3 although two are
    // listed.
    EXPECT_EQ(doc["burns"][0]["number"], 3);
    EXPECT_EQ(doc["burns"][0]["user"], "dora");
    EXPECT_EQ(doc["burns"][1]["user"], "carl \"the\" <b>");
    EXPECT_EQ(doc["burns"][1]["result"], "Cannot open tray");
    // These totals cover the three burns, beyond the two that historyLength lets through.
    EXPECT_EQ(doc["statistics"]["okSinceStart"], 2);
    EXPECT_EQ(doc["statistics"]["burnsSinceStart"], 3);
}

TEST_F(StatusFeedTest, WithoutShowUsersNoHolderOrUserIsNamed)
{
    context.booleans["showUsers"] = false;
    // A new Status is needed because the user of a burn is settled when the burn is recorded. The
    // fixture's own records were made while showUsers was on.
    Status quiet(context);
    quiet.addSessionRecord("20240303", "12:00:00", "dora", 1024, "OK", "", "", "", "");
    std::string text = StatusFeed(context, quiet).statusJSON().str();
    json doc = json::parse(text);
    EXPECT_TRUE(doc["writers"][1]["holder"].is_null());
    EXPECT_TRUE(doc["burns"][0]["user"].is_null());
    // Searching the raw text as well finds a name that slipped into a field not looked at above.
    EXPECT_THAT(text, Not(HasSubstr("bert")));
    EXPECT_THAT(text, Not(HasSubstr("dora")));
    EXPECT_THAT(text, Not(HasSubstr("10.0.0.7")));
}

TEST_F(StatusFeedTest, StatusJSONWithoutWritersOrStoreIsStillADocument)
{
    context.writers.clear();
    context.waiting.clear();
    // An absent store makes the spool null, while absent writers and jobs leave empty arrays.
    context.store.reset();
    json doc = json::parse(feed.statusJSON().str());
    EXPECT_TRUE(doc["writers"].empty());
    EXPECT_TRUE(doc["waiting"].empty());
    EXPECT_TRUE(doc["spool"].is_null());
}

TEST(StatusFeedEscapeTest, JSONStringsAreEscapedAndStayValidUTF8)
{
    struct Case {
        std::string text;
        std::string quoted;
    } cases[] = {
        { "plain", "\"plain\"" },
        { "a\"b\\c", "\"a\\\"b\\\\c\"" },
        { "line\nfeed\ttab\r", "\"line\\nfeed\\ttab\\r\"" },
        { std::string("nul\0x", 5), "\"nul\\u0000x\"" },
        { "</script>&", "\"\\u003c/script\\u003e\\u0026\"" },
        { "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"" },
        { "bad \xFF byte", "\"bad \\ufffd byte\"" },
        { "cut \xE2\x82", "\"cut \\ufffd\\ufffd\"" },
        { "overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\"" },
        { "surrogate \xED\xA0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\"" },
    };
    for (const Case& c : cases) {
        std::string quoted = StatusFeed::jsonQuoted(String(std::string_view(c.text))).str();
        EXPECT_EQ(quoted, c.quoted) << c.quoted;
        EXPECT_NO_THROW(json::parse(quoted)) << quoted;
    }
}

TEST(StatusFeedEscapeTest, MetricLabelsAreEscaped)
{
    // The result has no quotes around it, unlike the JSON one, and a bad byte becomes the three
    // UTF-8 bytes of U+FFFD rather than an escape.
    EXPECT_EQ(StatusFeed::metricLabel("a\"b\\c\nd").str(), "a\\\"b\\\\c\\nd");
    EXPECT_EQ(StatusFeed::metricLabel("bad \xFF").str(), "bad \xEF\xBF\xBD");
}

TEST_F(StatusFeedTest, MetricsAreInTheTextFormat)
{
    std::string text = feed.metricsText().str();
    EXPECT_THAT(text, HasSubstr("# TYPE zedavuzov_burns_total counter\n"));
    EXPECT_THAT(text, HasSubstr("zedavuzov_burns_total{result=\"ok\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("zedavuzov_burns_total{result=\"failed\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zedavuzov_uploaded_bytes_total 123456789\n"));
    EXPECT_THAT(text, HasSubstr("zedavuzov_written_bytes_total{writer=\"1\",name=\"VIRTUAL CD-RW \\\"A\\\" 1.0\"} 5242880\n"));
    EXPECT_THAT(text, HasSubstr("zedavuzov_written_bytes_total{writer=\"2\",name=\"VIRTUAL DVD\\\\RW\\n2.0\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("zedavuzov_connections_open 2\n"));
    EXPECT_THAT(text, HasSubstr("zedavuzov_jobs_waiting 1\n"));
    // The spool figures are kept in KB and reported in bytes: 8192 * 1024 = 8388608.
    EXPECT_THAT(text, HasSubstr("zedavuzov_spool_free_bytes 8388608\n"));
    // Every line is a comment or a sample: name, optional labels, a number.
    std::regex sample(R"(^[a-z_]+(\{([a-z]+="([^"\\\n]|\\["\\n])*",?)+\})? -?[0-9]+$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // rfind from position 0 is a test for a prefix. A line break left raw in a label would
        // split its sample into two lines, and neither would match the pattern.
        if (line.rfind("# ", 0) != 0) {
            EXPECT_TRUE(std::regex_match(line, sample)) << line;
        }
    }
}

TEST_F(StatusFeedTest, TheSettingTurnsBothOff)
{
    for (const char* uri : { "/status.json", "/metrics", "/status.json?x=1" }) {
        // The same feed answers 200 and then 404, so the setting is read for each request and
        // needs no new feed. The third address shows that a query does not change which document
        // is meant.
        context.booleans["machineStatus"] = true;
        HTTPResponse on = feed.respond(uri);
        EXPECT_EQ(on.getStatus(), 200) << uri;
        EXPECT_THAT(on.getExtraLines().str(), HasSubstr("Cache-Control: no-store")) << uri;
        context.booleans["machineStatus"] = false;
        EXPECT_EQ(feed.respond(uri).getStatus(), 404) << uri;
    }
    // The path must match in full up to the "?"; a longer name that merely starts like a feed path
    // is refused.
    EXPECT_TRUE(StatusFeed::isFeedPath("/metrics?foo"));
    EXPECT_FALSE(StatusFeed::isFeedPath("/metrics.html"));
    EXPECT_FALSE(StatusFeed::isFeedPath("/status.jsonx"));
}
