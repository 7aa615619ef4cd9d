// The command protocol as a WebSocket on /protocol: the handshake and its refusals, a session in
// frames (greeting, commands, an upload in binary frames, a listing), the connection limits, broken
// and hostile frames; and the port's TLS for pages and the WebSocket, with httpsOnly.

#include "Sandbox.h"
#include "WebSocketClient.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::string bytesOfSize(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return data;
}

// The path of the first file of that name under dir, at any depth; "" when there is none.
std::string findFile(const std::string& dir, const std::string& name)
{
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return "";
    std::string found;
    while (struct dirent* entry = ::readdir(handle)) {
        std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..")
            continue;
        std::string path = dir + "/" + entryName;
        if (entryName == name) {
            found = path;
            break;
        }
        found = findFile(path, name);
        if (!found.empty())
            break;
    }
    ::closedir(handle);
    return found;
}

// What openssl s_client receives for the request, sent after the handshake on the port.
std::string sClient(int port, const std::string& request)
{
    char inputPath[] = "/tmp/ws-sclient-XXXXXX";
    int fd = ::mkstemp(inputPath);
    if (fd < 0)
        return "";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return "";
    ::close(fd);
    // -ign_eof keeps it reading the answer after its input has ended.
    std::string command = "timeout 10 openssl s_client -quiet -ign_eof -connect 127.0.0.1:" + std::to_string(port) + " < "
        + inputPath + " 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    ::unlink(inputPath);
    return output;
}

class WebSocketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void start()
    {
        ASSERT_TRUE(box.start()) << box.output();
        ASSERT_TRUE(box.waitForLog("waiting for request...", 60000)) << box.log();
    }
    std::unique_ptr<WsClient> client(bool tls = false)
    {
        auto ws = std::make_unique<WsClient>(box.port(), tls);
        ws->setPort(box.port());
        return ws;
    }
    // A WebSocket through the greeting, logged in as user when one is named.
    std::unique_ptr<WsClient> opened(const std::string& user = "", bool tls = false)
    {
        auto ws = client(tls);
        EXPECT_THAT(ws->handshake(), StartsWith("HTTP/1.1 101 Switching Protocols\r\n")) << box.log();
        EXPECT_EQ(ws->readReply().back(), "OK connected") << box.log();
        if (!user.empty()) {
            EXPECT_EQ(ws->ask("setProtocol 3"), "OK ");
            EXPECT_EQ(ws->ask("login " + user + " secret"), "OK LOGIN completed");
        }
        return ws;
    }
    // Waits until the log holds text at least count times.
    bool waitForLogCount(const std::string& text, int count)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string log = box.log();
            int found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++found;
            if (found >= count)
                return true;
            ::usleep(50000);
        }
        return false;
    }
    void addUser(const std::string& user)
    {
        Sandbox::Result added = box.run({ user }, "secret\nsecret\n", "VUDezizare");
        ASSERT_EQ(added.status, 0) << added.output;
    }

    Sandbox box;
};

} // namespace

TEST_F(WebSocketTest, TheHandshakeAnswersWithTheAcceptKey)
{
    start();
    for (const char* origin : { "", "Origin: http://127.0.0.1:%d\r\n", "Origin: HTTP://127.0.0.1:%d\r\n" }) {
        SCOPED_TRACE(origin);
        char header[128];
        std::snprintf(header, sizeof header, origin, box.port());
        auto ws = client();
        std::string head = ws->handshake(header);
        EXPECT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n")) << box.log();
        EXPECT_THAT(head, HasSubstr("\r\nUpgrade: websocket\r\n"));
        EXPECT_THAT(head, HasSubstr("\r\nConnection: Upgrade\r\n"));
        // The example key and its answer from the protocol's own description.
        EXPECT_THAT(head, HasSubstr("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
        std::vector<std::string> greeting = ws->readReply();
        EXPECT_EQ(greeting.front(), "INFO ZEDavuzov Pro 2.8.1");
        EXPECT_EQ(greeting.back(), "OK connected");
    }
}

TEST_F(WebSocketTest, RefusedHandshakesGetAnHTTPAnswerAndNoProtocol)
{
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(box.port()) + "\r\n";
    struct Case {
        const char* name;
        std::string path;
        std::string headers;
        const char* status;
    };
    const Case cases[] = {
        { "another site's page", "/protocol", host + "Origin: http://evil.example:" + std::to_string(box.port()) + "\r\n", "403" },
        { "another port", "/protocol", host + "Origin: http://127.0.0.1:1\r\n", "403" },
        { "https page for a plain socket", "/protocol", host + "Origin: https://127.0.0.1:" + std::to_string(box.port()) + "\r\n", "403" },
        { "a sandboxed page", "/protocol", host + "Origin: null\r\n", "403" },
        { "another target", "/status.html", host, "404" },
        { "no Host", "/protocol", "", "400" },
        { "other version", "/protocol", host + "Sec-WebSocket-Version: 8\r\n", "426" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ws = client();
        std::string head;
        if (c.status == std::string("426")) {
            ws->sendRaw("GET /protocol HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                + clientKey + "\r\nSec-WebSocket-Version: 8\r\n\r\n");
            head = ws->connection().readAll();
            EXPECT_THAT(head, HasSubstr("\r\nSec-WebSocket-Version: 13\r\n"));
        } else {
            head = ws->handshake(c.path, c.headers);
            head += ws->connection().readAll();
        }
        EXPECT_THAT(head, StartsWith(std::string("HTTP/1.0 ") + c.status + " ")) << head;
        EXPECT_THAT(head, Not(HasSubstr("ZEDavuzov Pro"))) << "no greeting";
    }
    EXPECT_THAT(box.log(), HasSubstr("refused: Origin <http://evil.example:"));
    // A handshake without a key is no handshake either.
    Sandbox::Client raw = box.connect();
    raw.send("GET /protocol HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_THAT(raw.readAll(), StartsWith("HTTP/1.0 400 Bad Request"));
}

TEST_F(WebSocketTest, AProtocolSessionInFramesUploadsAndLists)
{
    addUser("wsuser");
    start();
    auto ws = opened("wsuser");
    EXPECT_EQ(ws->ask("noSuchCommand"), "ERR unknown command");
    // Two commands in one text frame, then one cut over a fragmented message with a ping
    // between its frames.
    ws->send(1, "newSession web\nsetProtocol 3\n");
    EXPECT_EQ(ws->readLine(), "OK ");
    EXPECT_EQ(ws->readLine(), "OK ");
    ws->send(1, "getSession", false);
    ws->send(9, "are you there");
    ws->send(0, "Info web\n");
    WsClient::Frame pong = ws->readFrame();
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "are you there");
    EXPECT_EQ(ws->readReply(), (std::vector<std::string> { "HINT files 0", "HINT tracks 0", "OK " }));

    // An upload whose bytes come in binary frames of several sizes, the line in the first.
    const std::string data = bytesOfSize(300000);
    std::string stream = "putFile tree.bin " + std::to_string(data.size()) + " 0644 0\n" + data;
    for (size_t at = 0, step = 100; at < stream.size(); at += step, step = step * 3 + 7)
        ASSERT_TRUE(ws->send(2, stream.substr(at, step)));
    EXPECT_EQ(ws->readLine(), "OK file stored") << box.log();
    std::string stored = findFile(box.spoolDir(), "tree.bin");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(Sandbox::readPath(stored), data);
    ws->sendText("closeSession");
    EXPECT_EQ(ws->readReply().back(), "OK ");
    EXPECT_EQ(ws->ask("listSessions"), "HINT web");
    EXPECT_EQ(ws->readLine(), "OK ");
    // A close is answered with the same code, and the connection ends.
    ws->send(8, std::string("\x03\xe8", 2));
    EXPECT_EQ(ws->closeCode(), 1000);
    EXPECT_TRUE(ws->waitClosed());
    EXPECT_TRUE(box.waitForLog("Server::~Server terminated")) << box.log();
}

TEST_F(WebSocketTest, AWebSocketCountsAgainstTheConnectionLimitsOfEveryClient)
{
    box.setConfig("maxConnectionsPerHost", "1");
    start();
    {
        // A plain protocol client holds the host's one place: the WebSocket is refused...
        Sandbox::Client plain = box.connect();
        plain.sendLine("ORVP");
        std::optional<std::string> line;
        while ((line = plain.readLine()) && line->rfind("OK ", 0) != 0) {
        }
        ASSERT_EQ(line.value_or("<none>"), "OK connected");
        auto ws = client();
        EXPECT_THAT(ws->handshake(), StartsWith("HTTP/1.1 101"));
        EXPECT_EQ(ws->readReply().back(), "ERR 1 connections from 127.0.0.1 (the maximum per host) are already open");
        EXPECT_TRUE(ws->waitClosed());
    }
    ASSERT_TRUE(waitForLogCount("Server::~Server terminated", 2)) << box.log();
    // ... and the other way round.
    auto ws = client();
    ws->handshake();
    ASSERT_EQ(ws->readReply().back(), "OK connected") << box.log();
    Sandbox::Client plain = box.connect();
    plain.sendLine("ORVP");
    std::optional<std::string> line;
    while ((line = plain.readLine()) && line->rfind("OK ", 0) != 0 && line->rfind("ERR ", 0) != 0) {
    }
    EXPECT_EQ(line.value_or("<none>"), "ERR 1 connections from 127.0.0.1 (the maximum per host) are already open");
    EXPECT_TRUE(box.waitForLog("maxConnectionsPerHost (1)"));
}

TEST_F(WebSocketTest, ThePortServesPagesAndTheWebSocketOverTLS)
{
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(box.port()) + "\r\n";
    std::string page = sClient(box.port(), "GET /status.html HTTP/1.0\r\n" + host + "\r\n");
    EXPECT_THAT(page, StartsWith("HTTP/1.0 200 OK\r\n")) << box.log();
    EXPECT_THAT(page, HasSubstr("</html>"));
    std::string upgrade = sClient(box.port(), "GET /protocol HTTP/1.1\r\n" + host + "Origin: https://127.0.0.1:" + std::to_string(box.port())
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + clientKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n"
            + WsClient::frame(8, std::string("\x03\xe8", 2)));
    EXPECT_THAT(upgrade, StartsWith("HTTP/1.1 101 Switching Protocols\r\n")) << box.log();
    EXPECT_THAT(upgrade, HasSubstr("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    EXPECT_THAT(upgrade, HasSubstr("INFO ZEDavuzov Pro 2.8.1")) << "the greeting follows in a frame";

    // A session over TLS, from a page of this server as it is reached over TLS.
    auto ws = client(true);
    ASSERT_TRUE(ws->tlsUp()) << box.log();
    EXPECT_THAT(ws->handshake("Origin: https://127.0.0.1:" + std::to_string(box.port()) + "\r\n"), StartsWith("HTTP/1.1 101")) << box.log();
    EXPECT_EQ(ws->readReply().back(), "OK connected");
    EXPECT_EQ(ws->ask("noSuchCommand"), "ERR unknown command");
    EXPECT_EQ(ws->ask("quit"), "OK ");
    auto plainOrigin = client(true);
    ASSERT_TRUE(plainOrigin->tlsUp());
    EXPECT_THAT(plainOrigin->handshake("Origin: http://127.0.0.1:" + std::to_string(box.port()) + "\r\n"), StartsWith("HTTP/1.0 403"));
    // The command protocol's own switch is not nested inside TLS.
    EXPECT_THAT(sClient(box.port(), "ORVPS\n"), StartsWith("HTTP/1.0 404"));
}

TEST_F(WebSocketTest, HttpsOnlySendsPlainWebRequestsToTLS)
{
    box.setConfig("httpsOnly", "true");
    start();
    const std::string port = std::to_string(box.port());
    Sandbox::Client plain = box.connect();
    plain.send("GET /status.html HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    std::string answer = plain.readAll();
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 301 Moved Permanently\r\n"));
    EXPECT_THAT(answer, HasSubstr("Location: https://127.0.0.1:" + port + "/status.html\r\n"));
    EXPECT_THAT(sClient(box.port(), "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"), StartsWith("HTTP/1.0 200 OK"));
    // Nor is a WebSocket opened in clear text; the command protocol itself is not a page.
    auto ws = client();
    EXPECT_THAT(ws->handshake(), StartsWith("HTTP/1.0 403"));
    Sandbox::Client protocol = box.connect();
    protocol.sendLine("ORVP");
    EXPECT_EQ(protocol.readLine().value_or("<none>"), "INFO ZEDavuzov Pro 2.8.1");
}

TEST_F(WebSocketTest, WithSSLOffATLSHelloIsNoRequest)
{
    box.setConfig("SSL", "off");
    start();
    EXPECT_EQ(sClient(box.port(), "GET /status.html HTTP/1.0\r\n\r\n").find("HTTP/1.0 200"), std::string::npos);
    // Plain pages are served as ever.
    Sandbox::Client plain = box.connect();
    plain.send("GET /status.html HTTP/1.0\r\n\r\n");
    EXPECT_THAT(plain.readAll(), StartsWith("HTTP/1.0 200 OK"));
}
