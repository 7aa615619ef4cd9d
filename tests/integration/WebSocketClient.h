#pragma once
// A WebSocket client of the tests' own, over the plain socket or over TLS: the handshake, masked
// client frames (also broken ones), the server's frames and the protocol lines they carry.

#include "Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

// The example key of the protocol's own description; its answer is s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
[[maybe_unused]] constexpr const char* clientKey = "dGhlIHNhbXBsZSBub25jZQ==";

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

// A WebSocket on box through the greeting, logged in as user (added with password "secret")
// when one is named.
[[maybe_unused]] std::unique_ptr<WsClient> openedWebSocket(Sandbox& box, const std::string& user = "")
{
    if (!user.empty()) {
        Sandbox::Result added = box.run({ user }, "secret\nsecret\n", "VUDezizare");
        EXPECT_EQ(added.status, 0) << added.output;
    }
    auto ws = std::make_unique<WsClient>(box.port());
    ws->setPort(box.port());
    EXPECT_EQ(ws->handshake().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << box.log();
    EXPECT_EQ(ws->readReply().back(), "OK connected") << box.log();
    if (!user.empty()) {
        EXPECT_EQ(ws->ask("setProtocol 3"), "OK ");
        EXPECT_EQ(ws->ask("login " + user + " secret"), "OK LOGIN completed");
    }
    return ws;
}

} // namespace
