// The configuration pages against the running daemon: a saved form rewrites the configuration
// file at once and takes effect with the reload after the last command connection.

#include "Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ConfigPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A plain password file from an older installation; the server stores it hashed.
        box.writeFile("config/password", "secret\n");
        ASSERT_TRUE(box.start()) << box.output();
        ASSERT_TRUE(box.waitForLog("waiting for request...", 60000)) << box.log();
    }

    std::string post(const std::string& uri, const std::string& body)
    {
        Sandbox::Client client = box.connect();
        client.send("POST " + uri + " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.readAll();
    }

    std::string get(const std::string& uri)
    {
        Sandbox::Client client = box.connect();
        client.send("GET " + uri + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
        return client.readAll();
    }

    // Greets with "ORVP"; the lines up to the final reply.
    static std::vector<std::string> greet(Sandbox::Client& client)
    {
        std::vector<std::string> lines;
        client.sendLine("ORVP");
        while (auto line = client.readLine()) {
            lines.push_back(*line);
            if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0)
                break;
        }
        return lines;
    }

    int reloads()
    {
        std::string log = box.log();
        int count = 0;
        for (size_t at = log.find("Config::reload() started"); at != std::string::npos; at = log.find("Config::reload() started", at + 1))
            ++count;
        return count;
    }

    bool waitForReloads(int count)
    {
        for (int i = 0; i < 100; ++i) {
            if (reloads() >= count)
                return true;
            ::usleep(50000);
        }
        return false;
    }

    Sandbox box;
};

} // namespace

TEST_F(ConfigPagesTest, SavedSettingsAreWrittenAtOnceAndActiveAfterTheLastConnection)
{
    EXPECT_EQ(std::string::npos, box.readFile("config/password").find("secret")) << "stored hashed";
    Sandbox::Client holder = box.connect();
    ASSERT_THAT(greet(holder), Contains("HINT anonymousUse")) << box.log();
    int before = reloads();

    std::string reply = post("/config/general.html", "password=secret&maxOpenConnections=7&anonymousUse=off&waitForCD=12");
    EXPECT_THAT(reply, HasSubstr("HTTP/1.0 200"));
    std::string config = box.readFile("config/config");
    EXPECT_THAT(config, HasSubstr("\nmaxOpenConnections=7\n"));
    EXPECT_THAT(config, HasSubstr("\nanonymousUse=off\n"));
    EXPECT_THAT(config, HasSubstr("\nwaitForCD=12\n"));
    EXPECT_THAT(config, HasSubstr("portNo=" + std::to_string(box.port()) + "\n")) << "other lines stay";
    EXPECT_THAT(config, Not(HasSubstr("password")));

    // Still the old values while a client is connected.
    {
        Sandbox::Client second = box.connect();
        EXPECT_THAT(greet(second), Contains("HINT anonymousUse"));
        second.sendLine("quit");
        EXPECT_EQ("OK ", second.readLine().value_or(""));
        EXPECT_TRUE(second.waitClosed());
    }
    ::usleep(200000);
    EXPECT_EQ(before, reloads()) << "no reload while a connection is open";

    holder.sendLine("quit");
    EXPECT_EQ("OK ", holder.readLine().value_or(""));
    ASSERT_TRUE(waitForReloads(before + 1)) << box.log();
    Sandbox::Client after = box.connect();
    std::vector<std::string> greeting = greet(after);
    EXPECT_THAT(greeting, Contains("OK connected"));
    EXPECT_THAT(greeting, Not(Contains("HINT anonymousUse")));
    after.sendLine("quit");
    EXPECT_EQ("ERR Anonymous use is not permitted.", after.readLine().value_or(""));
    after.close();

    // With no connection open the reload follows the save (at the latest when the server has
    // seen the last client go); two item fields do not rewrite the file.
    int now = reloads();
    post("/config/general.html", "password=secret&waitForCD=20");
    EXPECT_TRUE(waitForReloads(now + 1)) << box.log();
    EXPECT_EQ(config.size(), box.readFile("config/config").size());
}

TEST_F(ConfigPagesTest, ConnectionsPerHostIsASettingOfTheGeneralPage)
{
    Sandbox::Client client = box.connect();
    client.send("GET /config/general.html HTTP/1.0\r\n\r\n");
    EXPECT_THAT(client.readAll(), HasSubstr("name=\"maxConnectionsPerHost\" value=\"4\""));
    EXPECT_THAT(post("/config/general.html", "password=secret&maxConnectionsPerHost=6&maxOpenConnections=10&waitForCD=10"),
        HasSubstr("HTTP/1.0 200"));
    EXPECT_THAT(box.readFile("config/config"), HasSubstr("\nmaxConnectionsPerHost=6\n"));
    Sandbox::Client again = box.connect();
    again.send("GET /config/general.html HTTP/1.0\r\n\r\n");
    EXPECT_THAT(again.readAll(), HasSubstr("name=\"maxConnectionsPerHost\" value=\"6\""));
}

TEST_F(ConfigPagesTest, RefusedFormsChangeNothing)
{
    const std::string config = box.readFile("config/config");
    const std::string password = box.readFile("config/password");
    struct Case {
        const char* name;
        const char* uri;
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        { "wrong password", "/config/general.html", "password=wrong&maxOpenConnections=7&anonymousUse=off", "HTTPServer::run(): Invalid password" },
        { "new passwords differ", "/config/support.html", "newPassword=a1&newPassword2=b2&password=secret", "HTTPServer::run(): Do not match" },
    };
    int before = reloads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(post(c.uri, c.body), HasSubstr("HTTP/1.0 "));
        EXPECT_TRUE(box.waitForLog(c.message)) << box.log();
        EXPECT_EQ(config, box.readFile("config/config"));
        EXPECT_EQ(password, box.readFile("config/password"));
    }
    EXPECT_EQ(before, reloads());
}

TEST_F(ConfigPagesTest, RefusedPostPlantsNothingForTheNextSave)
{
    const std::string exportDir = box.exportDir();
    // A forged post: wrong password, then no password at all, then a value the item refuses.
    for (const char* body : { "password=wrong&exportDir=%2F&anonymousUse=off&maxOpenConnections=77",
             "exportDir=%2F&anonymousUse=off&maxOpenConnections=77",
             "password=secret&exportDir=%2F&anonymousUse=off&maxOpenConnections=77&waitForCD=soon" }) {
        SCOPED_TRACE(body);
        std::string reply = post("/config/directories.html", body);
        // The answer page shows what the file holds, not what the post sent.
        EXPECT_THAT(reply, HasSubstr("name=\"exportDir\" value=\"" + exportDir + "\""));
        EXPECT_THAT(reply, Not(HasSubstr("value=\"/\"")));
    }
    EXPECT_THAT(get("/config/general.html"), HasSubstr("name=\"maxOpenConnections\" value=\"10\""));

    // The administrator then saves another page: the refused values must not come with it.
    post("/config/general.html", "password=secret&waitForCD=12&logLevel=5");
    std::string config = box.readFile("config/config");
    EXPECT_THAT(config, HasSubstr("\nwaitForCD=12\n"));
    EXPECT_THAT(config, Not(HasSubstr("exportDir=/\n")));
    EXPECT_THAT(config, Not(HasSubstr("anonymousUse=off")));
    EXPECT_THAT(config, Not(HasSubstr("maxOpenConnections=77")));
}

TEST_F(ConfigPagesTest, PostBodiesAreReadWholeBeforeTheLockAndWithinBounds)
{
    const std::string save = "password=secret&waitForCD=13&logLevel=5";
    auto head = [](const std::string& lengths) {
        return "POST /config/general.html HTTP/1.0\r\nHost: localhost\r\n" + lengths + "\r\n";
    };
    auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
    const std::string config = box.readFile("config/config");

    // An idle client with half a body does not hold up a save.
    Sandbox::Client idle = box.connect();
    ASSERT_TRUE(idle.send(head(length(save.size())) + save.substr(0, 10)));
    // (The page server sees the post only once its body is in.)
    ASSERT_TRUE(box.waitForLog("Connection 1 accepted")) << box.log();
    EXPECT_THAT(post("/config/general.html", "password=secret&waitForCD=14&logLevel=5"), HasSubstr("HTTP/1.0 200 OK"));
    EXPECT_THAT(box.readFile("config/config"), HasSubstr("\nwaitForCD=14\n"));
    idle.close();
    box.writeFile("config/config", config);

    struct Case {
        const char* name;
        std::string request;
        bool closeAfterSending;
    };
    const Case refused[] = {
        // Refused before any of the body is read (none is sent, so the answer is not lost).
        { "announced body over 64 KB", head(length(64 * 1024 + 1)), false },
        { "announced body of 2 GB", head(length(2147483647)), false },
        { "two lengths", head(length(10) + length(save.size())) + save, false },
        { "negative length", head("Content-Length: -1\r\n") + save, false },
        // The body ends before its length: nothing of it is applied.
        { "body cut short", head(length(save.size() + 20)) + save, true },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Sandbox::Client client = box.connect();
        ASSERT_TRUE(client.send(c.request));
        if (c.closeAfterSending)
            client.shutdownSend();
        std::string reply = client.readAll(3000);
        EXPECT_THAT(reply, HasSubstr("HTTP/1.0 404 Not Found"));
        EXPECT_EQ(config, box.readFile("config/config"));
    }

    // A body of exactly 64 KB is still a form.
    std::string big = save + "&padding=" + std::string(64 * 1024 - save.size() - 9, 'x');
    ASSERT_EQ(big.size(), 64u * 1024);
    EXPECT_THAT(post("/config/general.html", big), HasSubstr("HTTP/1.0 200 OK"));
    EXPECT_THAT(box.readFile("config/config"), HasSubstr("\nwaitForCD=13\n"));
}

// A value that would lock everyone out, or that the next start could not take, is refused by the
// page with its reason; nothing of the form is stored and clients still get in.
TEST_F(ConfigPagesTest, ValuesOutsideTheirRangeAreRefusedWithTheReasonOnThePage)
{
    const std::string config = box.readFile("config/config");
    struct Case {
        const char* value;
        const char* reason;
    };
    const Case cases[] = {
        { "maxOpenConnections=-5", "maxOpenConnections: -5 is not between 1 and 10000" },
        { "portNo=70000", "portNo: 70000 is not between 1 and 65535" },
        { "portNo=abc", "portNo: abc is not a number between 1 and 65535" },
        { "waitForCD=-1", "waitForCD: -1 is not between 0 and 1440" },
        { "logLevel=99", "logLevel: 99 is not between 1 and 10" },
    };
    int before = reloads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string reply = post("/config/general.html", std::string("password=secret&anonymousUse=off&historyLength=5&") + c.value);
        EXPECT_THAT(reply, HasSubstr("HTTP/1.0 200"));
        EXPECT_THAT(reply, HasSubstr(std::string("<font color=\"#FF0000\">") + c.reason + "</font>"));
        EXPECT_THAT(reply, HasSubstr("name=\"historyLength\" value=\"10\""));
        EXPECT_EQ(config, box.readFile("config/config"));
    }
    ::usleep(200000);
    EXPECT_EQ(before, reloads()) << "nothing to reload";
    Sandbox::Client client = box.connect();
    EXPECT_THAT(greet(client), Contains("OK connected"));
}
