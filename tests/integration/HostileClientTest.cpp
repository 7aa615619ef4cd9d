// The command port against a hostile client: uploads whose bytes are command lines, floods of
// unknown commands and overlong lines, bytes sent together with the first line, connections
// that never send their first line, one machine opening many connections, and broken WebSocket
// frames.

#include "Sandbox.h"
#include "WebSocketClient.h"

#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A reply nothing else produces: the next line after it belongs to the command after it.
const char* const marker = "getSessionInfo";
const char* const markerReply = "ERR in command getSessionInfo";

bool isFinal(const std::string& line)
{
    return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

// Sends the first line and collects the greeting up to its final reply.
std::vector<std::string> greet(Sandbox::Client& client, const std::string& firstLine = "ORVP")
{
    std::vector<std::string> lines;
    client.sendLine(firstLine);
    while (auto line = client.readLine(10000)) {
        lines.push_back(*line);
        if (isFinal(*line))
            break;
    }
    return lines;
}

std::string ask(Sandbox::Client& client, const std::string& command, const std::string& data = "")
{
    client.send(command + "\n" + data);
    auto line = client.readLine(10000);
    return line ? *line : std::string("<none>");
}

// The names of the plain files under a directory, at any depth.
void listTree(const std::string& dir, std::vector<std::string>& names)
{
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return;
    while (struct dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.push_back(name);
        listTree(dir + "/" + name, names);
    }
    ::closedir(handle);
}

std::vector<std::string> treeNames(const std::string& dir)
{
    std::vector<std::string> names;
    listTree(dir, names);
    return names;
}

int countEntries(const std::string& dir)
{
    return static_cast<int>(treeNames(dir).size());
}

// Data that is a list of command lines: run as commands, they would create "planted" and
// "planted2" in the spool and answer with lines of their own.
const std::string plantedCommands = "newSession\nmkdir planted 0755 0\nputDummy planted2 100 0644 0 x\nquit\n";

class HostileClientTest : public ::testing::Test {
protected:
    // The planted commands did not run: no planted name anywhere in the spool, none in the log.
    void expectNothingPlanted()
    {
        EXPECT_THAT(treeNames(box.spoolDir()), Not(::testing::Contains(::testing::StartsWith("planted"))));
        EXPECT_THAT(box.log(), Not(HasSubstr("planted")));
    }

    Sandbox box;
};

} // namespace

TEST_F(HostileClientTest, RefusedUploadsTakeTheirBytesOffTheStream)
{
    // MP3 decoding is off: an "MP3" track is refused before any of it is read.
    box.setConfig("MP3decoding", "off");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    const std::string size = std::to_string(plantedCommands.size());
    struct Case {
        std::string command;
        const char* reply;
    };
    const Case beforeSession[] = {
        { "putFile a.txt " + size + " 0644 0", "ERR no open session" },
        { "putFileContinue " + size, "ERR no open session" },
        { "putTrack raw " + size, "ERR no open session" },
    };
    const Case inSession[] = {
        { "putTrack mp3 " + size, "ERR no MP3 decoding" },
        { "putFile ../a.txt " + size + " 0644 0", "ERR file name contains /../" },
        { "putFileContinue " + size, "ERR no open file" },
    };
    for (const Case& c : beforeSession) {
        EXPECT_EQ(ask(client, c.command, plantedCommands), c.reply) << c.command;
        EXPECT_EQ(ask(client, marker), markerReply) << "after " << c.command;
    }
    EXPECT_EQ(ask(client, "newSession"), "OK ");
    for (const Case& c : inSession) {
        EXPECT_EQ(ask(client, c.command, plantedCommands), c.reply) << c.command;
        EXPECT_EQ(ask(client, marker), markerReply) << "after " << c.command;
    }
    expectNothingPlanted();
}

// A client may send any bytes as a name: one the disc cannot hold as it is never reaches the
// disc changed, neither through the check nor through the burn, and the writer stays free.
TEST_F(HostileClientTest, NamesTheDiscCannotHoldAreRefusedBeforeAnythingIsWritten)
{
    ASSERT_EQ(box.run({ "init", "cdrw" }, "", "vdrive").status, 0);
    ASSERT_EQ(box.run({ "insert", "0", "CD-R" }, "", "vdrive").status, 0);
    box.setConfig("ejectOnReservation", "false");
    box.setConfig("ejectOnDone", "false");
    box.setConfig("imageOnTheFly", "false");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    client.open().requireOK();
    client.setProtocol(4).requireOK();
    struct Case {
        std::string name;
        std::string reason;
    };
    const Case cases[] = {
        { "dir/caf\xe9.txt", "dir/caf\\xE9.txt is not UTF-8; rename it" },
        { "emoji_\xf0\x9f\x98\x80.txt", "emoji_\xf0\x9f\x98\x80.txt has a character Joliet cannot hold; rename it or burn without Joliet" },
        { std::string(104, 'n'), std::string(104, 'n') + " is longer than the 103 characters Joliet holds; shorten it or burn without Joliet" },
    };
    for (const Case& c : cases) {
        for (const char* command : { "checkBurn", "burnSession" }) {
            client.command("newSession").requireOK();
            client.command("setJoliet").requireOK();
            client.putFile(String("fine.txt"), "fine\n", 0644, 1500000000).requireOK();
            client.putFile(String(c.name), "x\n", 0644, 1500000000).requireOK();
            EXPECT_EQ(client.command(command).finalLine().str(), "ERR file name cannot go on the disc: " + c.reason) << command;
        }
    }
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, HasSubstr("blank"));
    EXPECT_EQ(client.command("listWriters").finalLine().str().rfind("OK ", 0), 0u);
}

TEST_F(HostileClientTest, AnUploadLineThatCannotBeReadWholeEndsTheConnection)
{
    // How many bytes follow such a line is not known for sure: none of them may run as a command,
    // and the connection cannot go on in step, so it ends with the refusal.
    ASSERT_TRUE(box.start()) << box.output();
    const std::string size = std::to_string(plantedCommands.size());
    struct Case {
        std::string command;
        const char* reply;
    };
    const Case cases[] = {
        { "putFile " + std::string(9000, 'a') + " " + size + " 644 T", "ERR command too long" },
        { "putFile a.txt " + size + " 0644 0 " + std::string(9000, ' '), "ERR command too long" },
        { std::string(9000, ' ') + "putFile a.txt " + size + " 0644 0", "ERR command too long" },
        { "putFile a.txt " + size + " 0644", "ERR error in command" },
        { "putFile a.txt " + size + " 0644 0 extra", "ERR error in command" },
        { "PUTTRACK raw " + size + " extra", "ERR error in command" },
        { "putFileContinue " + size + " 7", "ERR error in command" },
        { "putFileContinue 0x" + size, "ERR error in command" },
        { "putFile a.txt -" + size + " 0644 0", "ERR error in command" },
    };
    for (const Case& c : cases) {
        Sandbox::Client client = box.connect();
        ASSERT_EQ(greet(client).back(), "OK connected");
        ASSERT_EQ(ask(client, "newSession"), "OK ");
        EXPECT_EQ(ask(client, c.command, plantedCommands + marker + "\n"), c.reply) << c.command.substr(0, 40);
        EXPECT_TRUE(client.waitClosed(15000)) << c.command.substr(0, 40);
    }
    expectNothingPlanted();
    EXPECT_THAT(box.log(), Not(HasSubstr(std::string("command: <") + marker)));
}

TEST_F(HostileClientTest, UploadRefusedForAnAnonymousClientTakesItsBytes)
{
    box.setConfig("anonymousUse", "off");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    std::string attack = "setProtocol 1\nuser planted host\n";
    EXPECT_EQ(ask(client, "putFile a " + std::to_string(attack.size()) + " 0644 0", attack), "ERR Anonymous use is not permitted.");
    // A reply of its own, which the attack's "OK" lines would come before.
    EXPECT_EQ(ask(client, "login alone"), "ERR error in command");
    EXPECT_THAT(box.log(), Not(HasSubstr("planted")));
}

TEST_F(HostileClientTest, UploadSentDuringAWaitIsNotReadAsLines)
{
    box.setConfig("maxOpenSessions", "1");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client first = box.connect();
    ASSERT_EQ(greet(first).back(), "OK connected");
    EXPECT_EQ(ask(first, "newSession"), "OK ");
    Sandbox::Client second = box.connect();
    ASSERT_EQ(greet(second).back(), "OK connected");
    second.sendLine("newSession");
    ASSERT_EQ(second.readLine().value_or(""), "HINT rank 1");
    // While the session waits, an upload whose data would cancel the wait and then run commands.
    std::string data = "cancel\n" + plantedCommands;
    second.send("putFile upload.txt " + std::to_string(data.size()) + " 0644 0\n" + data);
    ::usleep(1500000);
    EXPECT_EQ(ask(first, "closeSession"), "OK ");
    std::vector<std::string> lines;
    while (auto line = second.readLine(10000)) {
        lines.push_back(*line);
        if (*line == "OK file stored" || line->rfind("ERR ", 0) == 0)
            break;
    }
    EXPECT_THAT(lines, Not(::testing::Contains(std::string("300 cancelled"))));
    ASSERT_FALSE(lines.empty()) << box.log();
    EXPECT_EQ(lines.back(), "OK file stored");
    EXPECT_EQ(ask(second, marker), markerReply);
    std::vector<std::string> names = treeNames(box.spoolDir());
    EXPECT_THAT(names, ::testing::Contains(std::string("upload.txt")));
    EXPECT_THAT(names, Not(::testing::Contains(::testing::StartsWith("planted"))));
}

TEST_F(HostileClientTest, UnknownCommandsMakeAtMostOneDumpASecondAndNoMoreThanAHundred)
{
    // Dumps of an earlier run, older than anything this run writes.
    for (int i = 0; i < 150; ++i) {
        char name[64];
        snprintf(name, sizeof name, "log/lineStr/pid0001.%03d", i);
        box.writeFile(name, "old");
        struct timeval old[2] = { { 1000000000 + i, 0 }, { 1000000000 + i, 0 } };
        ::utimes(box.path(name).c_str(), old);
    }
    box.writeFile("log/lineStr/notes.txt", "kept");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    auto begin = std::chrono::steady_clock::now();
    std::string flood;
    for (int i = 0; i < 500; ++i)
        flood += "frobnicate " + std::to_string(i) + "\n";
    client.send(flood);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(client.readLine().value_or("<none>"), "ERR unknown command") << i;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();

    std::vector<std::string> names = treeNames(box.path("log/lineStr"));
    int fresh = 0;
    for (const std::string& name : names)
        if (name.rfind("pid0001.", 0) != 0 && name != "notes.txt")
            ++fresh;
    EXPECT_GE(fresh, 1);
    EXPECT_LE(fresh, seconds + 2) << "one dump a second";
    // The newest hundred dumps stay: this run's and the newest of the old ones. Other files stay.
    EXPECT_EQ(static_cast<int>(names.size()), 101);
    EXPECT_THAT(names, ::testing::Contains(std::string("notes.txt")));
    EXPECT_THAT(names, ::testing::Contains(std::string("pid0001.149")));
    EXPECT_THAT(names, Not(::testing::Contains(std::string("pid0001.000"))));
}

TEST_F(HostileClientTest, AnOverlongLineIsOneRefusedCommand)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    // Cut into 8191-byte pieces, the line would go on with "newSession", "mkdir planted ..." and
    // "quit".
    std::string line = std::string(8191, 'x') + "newSession" + std::string(8191 - 10, ' ') + "mkdir planted 0755 0"
        + std::string(8191 - 20, ' ') + "quit";
    EXPECT_EQ(ask(client, line), "ERR command too long");
    EXPECT_EQ(ask(client, marker), markerReply);
    expectNothingPlanted();
    EXPECT_EQ(countEntries(box.path("log/lineStr")), 0) << "no dump: the line was never looked up";
}

TEST_F(HostileClientTest, BytesSentWithTheFirstLineAreCommands)
{
    box.setConfig("SSL", "off");
    ASSERT_TRUE(box.start()) << box.output();
    struct Case {
        const char* bytes;
        const char* announcement;
    };
    for (const Case& c : { Case { "ORVP\nnoop\n", nullptr }, Case { "orvp\r\nnoop\n", nullptr }, Case { "ORVP with words\nnoop\n", nullptr },
             Case { "ORVPS\nnoop\n", "SSL: not available" } }) {
        SCOPED_TRACE(c.bytes);
        Sandbox::Client client = box.connect();
        // One packet: the first line and a command.
        client.send(std::string(c.bytes) + marker + "\n");
        if (c.announcement) {
            EXPECT_EQ(client.readLine().value_or(""), c.announcement);
        }
        std::vector<std::string> lines;
        while (auto line = client.readLine()) {
            lines.push_back(*line);
            if (isFinal(*line))
                break;
        }
        ASSERT_FALSE(lines.empty()) << box.log();
        EXPECT_EQ(lines.back(), "OK connected");
        EXPECT_EQ(client.readLine().value_or("<none>"), "OK ");
        EXPECT_EQ(client.readLine().value_or("<none>"), markerReply);
    }
}

TEST_F(HostileClientTest, ConnectionsWithoutAFirstLineAreClosed)
{
    box.setConfig("firstLineTimeout", "1");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client silent = box.connect();
    Sandbox::Client partial = box.connect();
    partial.send("ORV");
    Sandbox::Client web = box.connect();
    web.send("GET /index.html HTTP/1.0\r\nHost: x\r\n");
    Sandbox::Client trickle = box.connect();
    auto begin = std::chrono::steady_clock::now();
    // A byte every 200 ms: no single wait runs out, the whole first line must still be in time.
    bool closed = false;
    for (int i = 0; i < 25 && !closed; ++i) {
        trickle.send("G");
        closed = trickle.waitClosed(200);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    for (Sandbox::Client* client : { &silent, &partial, &web })
        EXPECT_TRUE(client->waitClosed(3000));
    EXPECT_TRUE(box.waitForLog("firstLineTimeout (1 s)")) << box.log();
    // Connections that send their first line in time are served.
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    ::usleep(1500000);
    EXPECT_EQ(ask(client, "noop"), "OK ") << "the limit ends with the first line";
}

TEST_F(HostileClientTest, OneHostGetsAtMostItsShareOfConnections)
{
    box.setConfig("maxConnectionsPerHost", "2");
    ASSERT_TRUE(box.start()) << box.output();
    // Connections still waiting for their first line: a third is closed at once.
    {
        Sandbox::Client idle1 = box.connect();
        Sandbox::Client idle2 = box.connect();
        ASSERT_TRUE(box.waitForLog("Connection 2 accepted"));
        Sandbox::Client third = box.connect();
        auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(third.waitClosed(2000));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
        EXPECT_TRUE(box.waitForLog("maxConnectionsPerHost (2)")) << box.log();
        // Once they have sent their first line they no longer count as waiting.
        ASSERT_EQ(greet(idle1).back(), "OK connected");
        ASSERT_EQ(greet(idle2).back(), "OK connected");
        // Two protocol connections: a third protocol connection is refused.
        Sandbox::Client extra = box.connect();
        std::vector<std::string> lines = greet(extra);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ERR 2 connections from 127.0.0.1 (the maximum per host) are already open");
        EXPECT_TRUE(extra.waitClosed());
        // Web pages are still served to the same host.
        Sandbox::Client web = box.connect();
        web.send("GET /index.html HTTP/1.0\r\n\r\n");
        EXPECT_THAT(web.readAll(), ::testing::StartsWith("HTTP/1.0 200"));
        EXPECT_EQ(ask(idle1, "noop"), "OK ");
        EXPECT_EQ(ask(idle1, "quit"), "OK ");
        EXPECT_TRUE(idle1.waitClosed());
    }
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated"));
    // A place that became free is taken again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        Sandbox::Client again = box.connect();
        std::vector<std::string> lines = greet(again);
        if (!lines.empty() && lines.back() == "OK connected")
            return;
        ::usleep(100000);
    }
    ADD_FAILURE() << "no connection admitted after the others closed";
}

namespace {

std::string webGet(const Sandbox& box, const std::string& uri)
{
    Sandbox::Client client = box.connect();
    client.send("GET " + uri + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    return client.readAll();
}

int countOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every line up to the final reply.
std::vector<std::string> exchange(Sandbox::Client& client, const std::string& command, const std::string& data = "")
{
    client.send(command + "\n" + data);
    std::vector<std::string> lines;
    while (auto line = client.readLine(10000)) {
        lines.push_back(*line);
        if (isFinal(*line))
            break;
    }
    return lines;
}

// An account made with the account tool, logged in on a new connection.
Sandbox::Client loggedIn(Sandbox& box, const std::string& user)
{
    Sandbox::Result added = box.run({ user }, "secret\nsecret\n", "VUDezizare");
    EXPECT_EQ(added.status, 0) << user << ": " << added.output;
    Sandbox::Client client = box.connect();
    greet(client);
    EXPECT_EQ(ask(client, "setProtocol 3"), "OK ");
    EXPECT_EQ(ask(client, "login " + user + " secret"), "OK LOGIN completed") << user;
    return client;
}

// An anonymous connection that names itself with the "system" and "user" words.
Sandbox::Client anonymous(Sandbox& box, const std::string& system, const std::string& user)
{
    Sandbox::Client client = box.connect();
    greet(client);
    EXPECT_EQ(ask(client, "system " + system), "OK ");
    EXPECT_EQ(ask(client, "user " + user), "OK ");
    return client;
}

} // namespace

TEST_F(HostileClientTest, AnAnonymousIdStaysOneHistoryFieldAndIsShownAsText)
{
    // A writer without a medium: the burn is reserved, waits and is cancelled, which records it.
    ASSERT_EQ(box.run({ "init", "cdrw" }, "", "vdrive").status, 0);
    box.setConfig("ejectOnReservation", "false");
    ASSERT_TRUE(box.start()) << box.output();
    {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.setProtocol(4).requireOK();
        // Read back at blanks, the line feed would start a record whose result is the markup.
        client.command("system", { String("evil one") }).requireOK();
        client.command("user", { String("x\n20240101 00:00:00 u 1 2 3 S <svg/onload=alert(1)>"), String("h") }).requireOK();
        client.command("newSession", { String("s") }).requireOK();
        client.putFile(String("a.txt"), "a\n", 0644, 1500000000).requireOK();
        client.sendLine("burnSession");
        std::string line;
        for (String received; line != "HINT writer reserved" && line.rfind("ERR", 0) != 0;) {
            ASSERT_EQ(client.channel().readLine(received, 10000), LineChannel::ReadStatus::Line) << box.log();
            line = received.str();
        }
        ASSERT_EQ(line, "HINT writer reserved");
        client.sendLine("cancel");
        EXPECT_EQ(client.readReply().finalLine().str(), "ERR reservation cancelled");
        client.command("quit");
    }
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated"));

    // One line for the burn and one for the connection, each with its own number of fields.
    for (const auto& [file, fields] : { std::pair { "log/sessions", 8 }, std::pair { "log/connects", 5 } }) {
        std::string text = box.readFile(file);
        SCOPED_TRACE(file + std::string(": ") + text);
        ASSERT_EQ(countOf(text, "\n"), 1);
        std::istringstream words(text);
        int count = 0;
        for (std::string word; words >> word;)
            ++count;
        EXPECT_EQ(count, fields);
        EXPECT_THAT(text, HasSubstr("evil_one-x_20240101_00:00:00_u_1_2_3_S_<svg/onload=alert(1)>"));
    }
    EXPECT_THAT(box.readFile("log/sessions"), ::testing::EndsWith(" S reservation_cancelled\n"));

    // After a restart the pages read the history back: markup is text, with and without users.
    for (bool showUsers : { true, false }) {
        SCOPED_TRACE(showUsers ? "showUsers" : "no users");
        ASSERT_EQ(box.stop(), 0);
        box.setConfig("showUsers", showUsers ? "true" : "false");
        ASSERT_TRUE(box.start()) << box.output();
        std::string page = webGet(box, "/status.html");
        ASSERT_THAT(page, HasSubstr("reservation_cancelled"));
        EXPECT_THAT(page, Not(HasSubstr("<svg")));
        EXPECT_EQ(countOf(page, "reservation_cancelled"), 1) << "one burn, no forged one";
        EXPECT_EQ(countOf(page, "&lt;svg/onload=alert(1)&gt;"), showUsers ? 1 : 0);
        std::string json = webGet(box, "/status.json");
        EXPECT_THAT(json, HasSubstr("\"result\": \"reservation_cancelled\""));
        EXPECT_THAT(json, Not(HasSubstr("<svg")));
        EXPECT_EQ(countOf(json, "\\u003csvg/onload=alert(1)\\u003e"), showUsers ? 1 : 0) << json;
        EXPECT_EQ(countOf(json, "\"sizeKB\""), 1);
    }
}


namespace {

std::string postHead(const std::string& uri, long long length)
{
    return "POST " + uri + " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + std::to_string(length) + "\r\n\r\n";
}

} // namespace

TEST_F(HostileClientTest, ASlowRequestBodyIsClosedWithinTheFirstLineTime)
{
    box.setConfig("firstLineTimeout", "1");
    ASSERT_TRUE(box.start()) << box.output();
    // A body within a form's size gets no answer; one past it is refused at once, but what
    // follows is still taken in only within the time.
    for (long long length : { 1000LL, 100000LL }) {
        SCOPED_TRACE(length);
        bool refused = length > 64 * 1024;
        Sandbox::Client slow = box.connect();
        ASSERT_TRUE(slow.send(postHead("/config/general.html", length) + "password=x"));
        auto begin = std::chrono::steady_clock::now();
        if (refused) {
            EXPECT_THAT(slow.readAll(2000), ::testing::StartsWith("HTTP/1.0 404"));
        }
        // A byte every 100 ms until the server has closed (a send then fails).
        bool closed = false;
        for (int i = 0; i < 40 && !closed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            closed = !slow.send("a");
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
        if (!refused) {
            EXPECT_EQ(slow.readAll(500), "") << "an incomplete request is not answered";
        }
    }
    EXPECT_TRUE(box.waitForLog("firstLineTimeout (1 s): no whole request body from 127.0.0.1, connection closed")) << box.log();
    // A body sent in time is answered.
    Sandbox::Client client = box.connect();
    client.send(postHead("/config/general.html", 10) + "password=x");
    EXPECT_THAT(client.readAll(), ::testing::StartsWith("HTTP/1.0 200"));
}

TEST_F(HostileClientTest, SlowRequestBodiesCountAgainstTheConnectionsPerHost)
{
    box.setConfig("maxConnectionsPerHost", "2");
    box.setConfig("firstLineTimeout", "3");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client first = box.connect();
    Sandbox::Client second = box.connect();
    // One body within a form's size, one past it.
    ASSERT_TRUE(first.send(postHead("/config/general.html", 1000) + "password="));
    ASSERT_TRUE(second.send(postHead("/config/general.html", 100000) + "password="));
    ASSERT_TRUE(box.waitForLog("Connection 2 accepted"));
    // Their heads are in; their bodies are not, so a third connection of the host is refused.
    Sandbox::Client third = box.connect();
    EXPECT_TRUE(third.waitClosed(2000));
    EXPECT_TRUE(box.waitForLog("maxConnectionsPerHost (2)")) << box.log();
    EXPECT_FALSE(first.waitClosed(100)) << "still within its time";
    // Once they are closed for their time, the host connects again.
    EXPECT_TRUE(first.waitClosed(5000));
    EXPECT_TRUE(box.waitForLog("firstLineTimeout (3 s): no whole request body")) << box.log();
    ASSERT_TRUE(box.waitForLog("Connection 3 accepted"));
    Sandbox::Client again = box.connect();
    again.send(postHead("/config/general.html", 10) + "password=x");
    EXPECT_THAT(again.readAll(), ::testing::StartsWith("HTTP/1.0 200"));
}

TEST_F(HostileClientTest, AnAnonymousClientCannotNameItselfIntoAnAccount)
{
    ASSERT_TRUE(box.start()) << box.output();
    for (const char* account : { "anna-maria", "unknown" }) {
        Sandbox::Client owner = loggedIn(box, account);
        EXPECT_EQ(ask(owner, "newSession private"), "OK ");
        EXPECT_EQ(ask(owner, "putFile secret.txt 6 0644 0", "secret"), "OK file stored");
        EXPECT_EQ(ask(owner, "closeSession"), "OK ");
        EXPECT_EQ(ask(owner, "saveProject plan"), "OK ");
        EXPECT_EQ(ask(owner, "add secret.txt"), "OK ");
        EXPECT_EQ(ask(owner, "quit"), "OK ");
    }
    // "anna" "-" "maria" from the system and the host words (a client user "unknown" is left
    // out of the id), and a client that never says who it is ("unknown").
    struct Case {
        const char* system;
        const char* user;
    };
    const Case cases[] = { { "anna", "noID maria" }, { "anna", "unknown maria" } };
    std::vector<Sandbox::Client> clients;
    for (const Case& c : cases)
        clients.push_back(anonymous(box, c.system, c.user));
    clients.push_back(box.connect());
    greet(clients.back());
    for (Sandbox::Client& client : clients) {
        EXPECT_EQ(exchange(client, "listSessions"), std::vector<std::string> { "OK " });
        EXPECT_EQ(exchange(client, "getSessionInfo private"), (std::vector<std::string> { "HINT files 0", "HINT tracks 0", "OK " }));
        EXPECT_THAT(exchange(client, "listProjects"), Not(::testing::Contains(HasSubstr("plan"))));
        EXPECT_EQ(ask(client, "loadProject plan"), "ERR Not logged in.");
    }
    // The accounts file reads a ":" as "_": that must not log in an account either.
    Sandbox::Client under = loggedIn(box, "_anna");
    EXPECT_EQ(ask(under, "login :anna secret"), "ERR Unknown user.");
}

TEST_F(HostileClientTest, AccountsThatOnceSharedASessionDirectoryDoNot)
{
    ASSERT_TRUE(box.start()) << box.output();
    const std::string common(64, 'u');
    const std::pair<std::string, std::string> pairs[] = { { "a-b", "a_b" }, { common + "1", common + "2" } };
    for (const auto& [first, second] : pairs) {
        Sandbox::Client one = loggedIn(box, first);
        EXPECT_EQ(ask(one, "newSession disc"), "OK ");
        EXPECT_EQ(ask(one, "putFile secret.txt 6 0644 0", "secret"), "OK file stored");
        EXPECT_EQ(ask(one, "closeSession"), "OK ");
        Sandbox::Client other = loggedIn(box, second);
        EXPECT_EQ(exchange(other, "listSessions"), std::vector<std::string> { "OK " }) << second;
        EXPECT_EQ(exchange(other, "getSessionInfo disc"), (std::vector<std::string> { "HINT files 0", "HINT tracks 0", "OK " }));
        EXPECT_EQ(exchange(other, "openSession disc"), (std::vector<std::string> { "HINT files 0", "HINT tracks 0", "OK " }))
            << second << " opened " << first << "'s session";
        EXPECT_EQ(ask(other, "closeSession"), "OK ");
        EXPECT_EQ(exchange(one, "listSessions"), (std::vector<std::string> { "HINT disc", "OK " })) << first;
    }
}

TEST_F(HostileClientTest, RepliesNameNoDirectoryOfTheServer)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client stranger = box.connect();
    std::vector<std::string> lines = greet(stranger);
    EXPECT_THAT(lines, ::testing::Contains("INFO This is the contents of greeting in the configuration directory."));
    Sandbox::Client alice = loggedIn(box, "alice");
    box.writeFile("projects/alice/taken", "a file, not a directory");
    struct Case {
        Sandbox::Client& client;
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        { stranger, "listProjects", "ERR Cannot open the directory :unknown" },
        { alice, "loadProject missing", "ERR Cannot open missing" },
        { alice, "saveProject taken/p", "ERR Cannot open taken/p" },
    };
    for (const Case& c : cases) {
        lines.push_back(ask(c.client, c.command));
        EXPECT_EQ(lines.back(), c.reply) << c.command;
    }
    ASSERT_EQ(::unlink(box.path("config/accounts").c_str()), 0);
    lines.push_back(ask(stranger, "setProtocol 3"));
    lines.push_back(ask(stranger, "login alice secret"));
    EXPECT_EQ(lines.back(), "ERR Cannot open accounts.");
    EXPECT_THAT(lines, ::testing::Each(Not(HasSubstr(box.root()))));
}

TEST_F(HostileClientTest, BrokenAndHostileWebSocketFramesEndTheConnectionWithACloseFrame)
{
    box.setConfig("maxWebSocketFrameBytes", "1000");
    ASSERT_TRUE(box.start()) << box.output();
    struct Case {
        const char* name;
        std::string bytes;
        int code;
    };
    const Case cases[] = {
        { "unmasked frame", WsClient::frame(1, "quit\n", true, false), 1002 },
        { "reserved bit", std::string(1, static_cast<char>(0xc1)) + WsClient::frame(1, "quit\n").substr(1), 1002 },
        { "unknown opcode", WsClient::frame(3, "quit\n"), 1002 },
        { "continuation without a message", WsClient::frame(0, "quit\n"), 1002 },
        { "new message inside a fragmented one", WsClient::frame(1, "no", false) + WsClient::frame(2, "op\n"), 1002 },
        { "long ping", WsClient::frame(9, std::string(126, 'p')), 1002 },
        { "fragmented close", WsClient::frame(8, "", false), 1002 },
        { "length of 2^63", WsClient::frame(2, "", true, true, 1ULL << 63), 1002 },
        { "frame over the cap", WsClient::frame(2, "", true, true, 5000), 1009 },
        { "frame of 2^63 - 1 bytes", WsClient::frame(2, "", true, true, (1ULL << 63) - 1), 1009 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ws = openedWebSocket(box);
        ASSERT_TRUE(ws->sendRaw(c.bytes));
        EXPECT_EQ(ws->closeCode(), c.code) << box.log();
        EXPECT_TRUE(ws->waitClosed()) << "the server ends the connection";
    }
    EXPECT_TRUE(box.waitForLog("maxWebSocketFrameBytes (1000): 127.0.0.1 sent a frame of 5000 bytes, connection closed")) << box.log();
    EXPECT_THAT(box.log(), HasSubstr("unmasked frame, connection closed"));
    // A frame up to the cap is taken, and the server goes on serving.
    auto ws = openedWebSocket(box);
    ws->send(2, "noop" + std::string(995, ' ') + "\n");
    EXPECT_THAT(ws->readLine(), ::testing::StartsWith("OK"));
}

TEST_F(HostileClientTest, AWebSocketClosedDuringAnUploadEndsItsSessionAsAnyClient)
{
    ASSERT_TRUE(box.start()) << box.output();
    {
        auto ws = openedWebSocket(box, "leaver");
        EXPECT_EQ(ws->ask("newSession cut"), "OK ");
        ws->send(2, "putFile part.bin 400000 0644 0\n" + std::string(100000, 'x'));
        ws->send(8, std::string("\x03\xe9", 2));
        EXPECT_EQ(ws->closeCode(), 1001);
        EXPECT_TRUE(ws->waitClosed()) << box.log();
    }
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated", 10000)) << box.log();
    EXPECT_THAT(box.log(), HasSubstr("Session: incomplete upload of part.bin discarded"));
    EXPECT_THAT(treeNames(box.spoolDir()), Not(::testing::Contains("part.bin"))) << "the cut upload is not kept";
}

namespace {

// Milliseconds from sending a command to its reply, and the reply.
std::pair<long, std::string> timedAsk(Sandbox::Client& client, const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    std::string reply = ask(client, command);
    return { static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()),
        reply };
}

} // namespace

// Guessing passwords costs time: each failed login of an address waits longer before its
// answer (0.5 s, 1 s, ...), a right one starts over, and another address is not slowed down.
// The editor password of the configuration pages counts the same way. Each is logged.
TEST(HostileLoginTest, FailedLoginsWaitLongerPerAddressAndAreLogged)
{
    Sandbox box;
    box.writeFile("config/password", "editor\n");
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_EQ(box.run({ "alice" }, "secret\nsecret\n", "VUDezizare").status, 0);
    Sandbox::Client guesser = box.connect();
    ASSERT_EQ(greet(guesser).back(), "OK connected");
    ASSERT_EQ(ask(guesser, "setProtocol 3"), "OK ");

    struct Step {
        Sandbox::Client* client;
        const char* command;
        const char* reply;
        long atLeastMs;
        long belowMs;
    };
    Sandbox::Client other = box.connectTo("::1");
    ASSERT_EQ(greet(other).back(), "OK connected");
    ASSERT_EQ(ask(other, "setProtocol 3"), "OK ");
    const Step steps[] = {
        { &guesser, "login alice guess1", "ERR Invalid password.", 450, 950 },
        { &guesser, "login alice guess2", "ERR Invalid password.", 950, 1900 },
        { &other, "login alice guess3", "ERR Invalid password.", 450, 950 },
        { &guesser, "login alice secret", "OK LOGIN completed", 0, 400 },
        { &guesser, "login alice guess4", "ERR Invalid password.", 450, 950 },
    };
    for (const Step& step : steps) {
        auto [ms, reply] = timedAsk(*step.client, step.command);
        EXPECT_EQ(reply, step.reply) << step.command;
        EXPECT_GE(ms, step.atLeastMs) << step.command;
        EXPECT_LT(ms, step.belowMs) << step.command;
    }
    EXPECT_TRUE(box.waitForLog("failed login of alice from 127.0.0.1, answering in 1000 ms: Invalid password.")) << box.log();
    EXPECT_TRUE(box.waitForLog("failed login of alice from ::1, answering in 500 ms: Invalid password.")) << box.log();

    // The editor password: the address already waits 1 s after its last failure.
    Sandbox::Client page = box.connect();
    std::string body = "password=wrong&waitForCD=20";
    auto start = std::chrono::steady_clock::now();
    page.send("POST /config/general.html HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string answer = page.readAll(10000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_NE(answer.find("Invalid password"), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(box.waitForLog("wrong editor password from 127.0.0.1 on /config/general.html, answering in 1000 ms")) << box.log();
}
