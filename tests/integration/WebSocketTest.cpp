// The command protocol as a WebSocket on /protocol: the handshake and its refusals, a session in
// frames (greeting, commands, an upload in binary frames, a listing), the connection limits, broken
// and hostile frames; and the port's TLS for pages and the WebSocket, with httpsOnly.

#include "Sandbox.h"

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

constexpr const char* clientKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A WebSocket client of its own, over the plain socket or over TLS.
class WsClient {
public:
    struct Frame {
        int opcode = -1; // -1: none came (time-out or end)
        std::string payload;
    };

    explicit WsClient(int port, bool tls = false)
        : m_connection(port)
    {
        if (!tls)
            return;
        m_context = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, m_connection.fd());
        m_tlsUp = SSL_connect(m_ssl) == 1;
    }
    ~WsClient()
    {
        if (m_ssl)
            SSL_free(m_ssl);
        if (m_context)
            SSL_CTX_free(m_context);
    }
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    bool tlsUp() const { return m_tlsUp; }

    bool sendRaw(const std::string& bytes)
    {
        if (m_ssl)
            return SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
        return m_connection.send(bytes);
    }

    // Sends the handshake for path with the headers given (Host and Origin among them when
    // wanted) and returns the server's head, up to its empty line.
    std::string handshake(const std::string& path, const std::string& headers)
    {
        sendRaw("GET " + path + " HTTP/1.1\r\n" + headers + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
            + clientKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            char c;
            if (readBytes(&c, 1, 5000) != 1)
                break;
            head.push_back(c);
        }
        return head;
    }
    std::string handshake(const std::string& headers = "") { return handshake("/protocol", hostHeader() + headers); }
    std::string hostHeader() const { return "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n"; }
    void setPort(int port) { m_port = port; }

    // A client frame: masked unless told otherwise; `length` overrides the length sent.
    static std::string frame(int opcode, const std::string& payload, bool fin = true, bool masked = true,
        std::optional<unsigned long long> length = std::nullopt)
    {
        std::string out;
        out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
        unsigned long long n = length.value_or(payload.size());
        char maskBit = masked ? static_cast<char>(0x80) : 0;
        if (n < 126) {
            out.push_back(static_cast<char>(maskBit | static_cast<char>(n)));
        } else if (n <= 0xffff) {
            out.push_back(static_cast<char>(maskBit | 126));
            out.push_back(static_cast<char>(n >> 8));
            out.push_back(static_cast<char>(n & 0xff));
        } else {
            out.push_back(static_cast<char>(maskBit | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                out.push_back(static_cast<char>((n >> shift) & 0xff));
        }
        const unsigned char mask[4] = { 0x37, 0xfa, 0x21, 0x3d };
        if (masked)
            out.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < payload.size(); ++i)
            out.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
        return out;
    }
    bool send(int opcode, const std::string& payload, bool fin = true) { return sendRaw(frame(opcode, payload, fin)); }
    bool sendText(const std::string& line) { return send(1, line + "\n"); }

    // The next frame from the server (server frames are never masked).
    Frame readFrame(int timeoutMs = 10000)
    {
        Frame result;
        unsigned char head[2];
        if (readBytes(reinterpret_cast<char*>(head), 2, timeoutMs) != 2)
            return result;
        EXPECT_EQ(head[1] & 0x80, 0) << "a server frame is not masked";
        EXPECT_NE(head[0] & 0x80, 0) << "the server sends whole frames";
        unsigned long long n = head[1] & 0x7f;
        if (n >= 126) {
            unsigned char extra[8];
            int count = n == 126 ? 2 : 8;
            if (readBytes(reinterpret_cast<char*>(extra), count, timeoutMs) != count)
                return result;
            n = 0;
            for (int i = 0; i < count; ++i)
                n = (n << 8) | extra[i];
        }
        result.payload.resize(n);
        if (n > 0 && readBytes(result.payload.data(), static_cast<int>(n), timeoutMs) != static_cast<int>(n))
            return result;
        result.opcode = head[0] & 0x0f;
        return result;
    }

    // The next protocol line, from the byte stream the binary frames carry; "<none>" at the end.
    std::string readLine(int timeoutMs = 10000)
    {
        for (;;) {
            size_t end = m_stream.find('\n');
            if (end != std::string::npos) {
                std::string line = m_stream.substr(0, end);
                m_stream.erase(0, end + 1);
                return line;
            }
            Frame f = readFrame(timeoutMs);
            if (f.opcode < 0)
                return "<none>";
            if (f.opcode == 8) {
                m_closeFrame = f.payload;
                return "<closed>";
            }
            EXPECT_EQ(f.opcode, 2) << "the server's replies are binary frames";
            m_stream += f.payload;
        }
    }
    // Lines up to the final reply (OK or ERR).
    std::vector<std::string> readReply()
    {
        std::vector<std::string> lines;
        for (;;) {
            std::string line = readLine();
            lines.push_back(line);
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line[0] == '<')
                return lines;
        }
    }
    std::string ask(const std::string& command)
    {
        sendText(command);
        return readLine();
    }

    // The code of the close frame the server sent: read on until it comes; -1 when none did.
    int closeCode(int timeoutMs = 10000)
    {
        if (m_closeFrame.empty()) {
            for (;;) {
                Frame f = readFrame(timeoutMs);
                if (f.opcode < 0)
                    return -1;
                if (f.opcode == 8) {
                    m_closeFrame = f.payload;
                    break;
                }
            }
        }
        if (m_closeFrame.size() < 2)
            return 0;
        return (static_cast<unsigned char>(m_closeFrame[0]) << 8) | static_cast<unsigned char>(m_closeFrame[1]);
    }
    // True when the server ended the connection within the time.
    bool waitClosed(int timeoutMs = 5000)
    {
        char sink[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            int n = readBytes(sink, sizeof sink, 200, true);
            if (n == 0)
                return true;
        }
        return false;
    }
    Sandbox::Client& connection() { return m_connection; }

private:
    // Up to length bytes (exactly length unless `some`); 0 at the end, -1 on a time-out.
    int readBytes(char* out, int length, int timeoutMs, bool some = false)
    {
        int done = 0;
        while (done < length) {
            if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
                struct pollfd p { m_connection.fd(), POLLIN, 0 };
                if (::poll(&p, 1, timeoutMs) != 1)
                    return done > 0 ? done : -1;
            }
            int n = m_ssl ? SSL_read(m_ssl, out + done, length - done)
                          : static_cast<int>(::recv(m_connection.fd(), out + done, static_cast<size_t>(length - done), 0));
            if (n <= 0)
                return done;
            done += n;
            if (some)
                return done;
        }
        return done;
    }

    Sandbox::Client m_connection;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    bool m_tlsUp = false;
    int m_port = 0;
    std::string m_stream;
    std::string m_closeFrame;
};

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

TEST_F(WebSocketTest, BrokenAndHostileFramesEndTheConnectionWithACloseFrame)
{
    box.setConfig("maxWebSocketFrameBytes", "1000");
    start();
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
        auto ws = opened();
        ASSERT_TRUE(ws->sendRaw(c.bytes));
        EXPECT_EQ(ws->closeCode(), c.code) << box.log();
        EXPECT_TRUE(ws->waitClosed()) << "the server ends the connection";
    }
    EXPECT_TRUE(box.waitForLog("maxWebSocketFrameBytes (1000): 127.0.0.1 sent a frame of 5000 bytes, connection closed")) << box.log();
    EXPECT_THAT(box.log(), HasSubstr("unmasked frame, connection closed"));
    // A frame up to the cap is taken, and the server goes on serving.
    auto ws = opened();
    ws->send(2, "noop" + std::string(995, ' ') + "\n");
    EXPECT_THAT(ws->readLine(), StartsWith("OK"));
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

TEST_F(WebSocketTest, AWebSocketClosedDuringAnUploadEndsItsSessionAsAnyClient)
{
    addUser("leaver");
    start();
    {
        auto ws = opened("leaver");
        EXPECT_EQ(ws->ask("newSession cut"), "OK ");
        ws->send(2, "putFile part.bin 400000 0644 0\n" + bytesOfSize(100000));
        ws->send(8, std::string("\x03\xe9", 2));
        EXPECT_EQ(ws->closeCode(), 1001);
        EXPECT_TRUE(ws->waitClosed()) << box.log();
    }
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated", 10000)) << box.log();
    EXPECT_THAT(box.log(), HasSubstr("Session: incomplete upload of part.bin discarded"));
    EXPECT_EQ(findFile(box.spoolDir(), "part.bin"), "") << "the cut upload is not kept";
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
