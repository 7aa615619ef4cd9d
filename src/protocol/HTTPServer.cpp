#include "protocol/HTTPServer.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "net/PrintWriter.h"
#include "protocol/ServerPro.h"
#include "net/Socket.h"
#include "protocol/WebSocketHandshake.h"
#include "protocol/WebSocketSocket.h"
#include "tls/SSLSocket.h"
#include "web/HTTPResponse.h"
#include "web/PageServer.h"

#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// As long as a page writer waits for a peer that does not read.
constexpr int pageSendTimeoutMs = 60000;

// A TLS record of a handshake begins with this byte; no request or protocol line does.
constexpr int tlsHandshakeRecord = 0x16;

} // namespace

void HTTPServer::run()
{
    Log& log = Log::instance();
    log.logf(6, "HTTPServer::run() start %d", m_socket.getFd());
    MarkReader& reader = m_socket.getReader();
    m_firstLineSeconds = Config::instance().getActiveInt("firstLineTimeout");
    if (m_firstLineSeconds > 0)
        reader.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(m_firstLineSeconds));
    if (!m_secure && opensWithTLS()) {
        serveOverTLS();
        return;
    }
    // Over TLS every byte goes through the TLS socket, with the page writer's time limit.
    if (m_secure)
        m_socket.setSendTimeout(pageSendTimeoutMs);
    PrintWriter writer = m_secure ? PrintWriter([this](const char* bytes, int length) { return m_socket.write(bytes, length); })
                                  : PrintWriter(m_socket.getFd());
    try {
        m_request = HTTPRequest(reader);
    } catch (const Exception& e) {
        if (reader.timedOut()) {
            logFirstLineTimeout();
            return;
        }
        // A connection without a first word is the connection thread's to log; a web request
        // that cannot be read is still answered.
        if (e.getMessage().equals(std::string_view("method expected")))
            throw;
        PageServer::answerUnreadable(m_socket.getPeerAddress(), writer);
        log.logText(6, "HTTPServer::run() end");
        return;
    }
    if (reader.timedOut()) {
        // The head ended only because its time ran out: it is not served.
        logFirstLineTimeout();
        return;
    }

    if (m_request.isHTTPMethod()) {
        // A post's body is part of the request: in within the same time, and until then the
        // connection still counts as starting. One longer than any form is refused unread (or
        // streamed to a CGI program) and taken in after the answer.
        bool longBody = m_request.method.equalsIgnoreCase("POST") && m_request.contentLength > PageServer::maxFormBodyBytes;
        if (!longBody) {
            if (!readBodyAhead())
                return;
            reader.clearDeadline();
            m_place.release();
        }
        if (asksForWebSocket(m_request)) {
            serveWebSocket(writer);
            log.logText(6, "HTTPServer::run() end");
            return;
        }
        const String& peer = m_socket.getPeerAddress();
        logMessage(6, peer);
        logMessage(6, String(" <") + m_request.method + "> <" + m_request.uri + "> <" + m_request.protocol + ">");
        if (m_request.uri.indexOf("..") >= 0 || !m_request.uri.startsWith("/")) {
            HTTPResponse response = HTTPResponse::notFound();
            response.send(writer);
            logAccess(peer, m_request, response);
        } else if (redirectedToTLS(writer)) {
        } else {
            bool page = m_request.method.equalsIgnoreCase("GET") || m_request.method.equalsIgnoreCase("HEAD");
            PageServer::instance().handle(peer, m_request, reader, writer);
            if (page)
                log.logText(6, "HTTPServer::run() OK");
        }
        if (longBody)
            skipRestOfBody();
    } else if (m_request.method.equalsIgnoreCase("ORVP")) {
        // Inside TLS too: the line was sent encrypted.
        if (!finishFirstLine())
            return;
        std::string early = takeEarlyBytes();
        m_socket.getInput().unread(early.data(), static_cast<int>(early.size()));
        m_place.release();
        m_socket.sendWithoutDelay();
        runCommandProtocol(m_socket);
    } else if (m_request.method.equalsIgnoreCase("ORVPS") && !m_secure) {
        if (!finishFirstLine())
            return;
        // A client may send its TLS hello right behind the first line.
        std::string early = takeEarlyBytes();
        // The TLS socket shares this one underneath: the handshake and every reply go at once.
        m_socket.sendWithoutDelay();
        // In clear text when SSL is off; the TLS socket is closed when the protocol ends.
        std::unique_ptr<Socket> tls = switchToSSL(m_socket, early, Config::instance().getActiveInt("SSLHandshakeTimeout"));
        if (!tls)
            m_socket.getInput().unread(early.data(), static_cast<int>(early.size()));
        m_place.release();
        runCommandProtocol(tls ? *tls : m_socket);
    } else {
        reader.clearDeadline();
        m_place.release();
        HTTPResponse response = HTTPResponse::notFound();
        response.send(writer);
        logAccess(m_socket.getPeerAddress(), m_request, response);
    }
    log.logText(6, "HTTPServer::run() end");
}

// Drops everything up to the line feed, under the deadline that run has set. The deadline is
// lifted just on success; after false the caller has to return without serving the connection.
bool HTTPServer::finishFirstLine()
{
    MarkReader& reader = m_socket.getReader();
    for (;;) {
        int c = reader.read();
        if (c == '\n')
            break;
        if (c < 0) {
            if (reader.timedOut())
                logFirstLineTimeout();
            return false;
        }
    }
    reader.clearDeadline();
    return true;
}

std::string HTTPServer::takeEarlyBytes()
{
    MarkReader& reader = m_socket.getReader();
    std::string early(static_cast<size_t>(reader.buffered()), '\0');
    int taken = reader.takeBuffered(early.data(), static_cast<int>(early.size()));
    // takeBuffered tells how many bytes it really gave; the string is cut to that, so no filler
    // zero bytes reach the next stream.
    early.resize(static_cast<size_t>(taken));
    return early;
}

bool HTTPServer::readBodyAhead()
{
    int length = m_request.contentLength;
    if (!m_request.method.equalsIgnoreCase("POST") || length <= 0)
        return true;
    MarkReader& reader = m_socket.getReader();
    reader.mark(length);
    for (int i = 0; i < length; ++i) {
        if (reader.read() >= 0)
            continue;
        if (reader.timedOut()) {
            logFirstLineTimeout("no whole request body");
            return false;
        }
        break; // a body cut short by the peer is the page server's to refuse
    }
    reader.reset();
    return true;
}

void HTTPServer::skipRestOfBody()
{
    // The answer is out: the peer learns that nothing more is read, and what it still sends is
    // taken in, lest the close reset the connection and lose the answer.
    ::shutdown(m_socket.getFd(), SHUT_WR);
    MarkReader& reader = m_socket.getReader();
    while (reader.read() >= 0) {
    }
    if (reader.timedOut())
        logFirstLineTimeout("no whole request body");
    m_place.release();
}

void HTTPServer::logFirstLineTimeout(const char* missing)
{
    Log::instance().logf(1, "firstLineTimeout (%d s): %s from %s, connection closed", m_firstLineSeconds, missing,
        m_socket.getPeerAddress().c_str());
    // The place is free before the peer learns of the close, so that it may connect again at once.
    m_place.release();
    m_socket.closeAtOnce();
}

void HTTPServer::runCommandProtocol(Socket& socket)
{
    {
        // The inner block destroys the server before the log line below is written, and while its
        // socket still exists.
        ServerPro server(socket);
        server.runConnection();
    }
    logMessage(5, "~ServerPro()");
}

bool HTTPServer::opensWithTLS()
{
    MarkReader& reader = m_socket.getReader();
    reader.mark(1);
    int first = reader.read();
    if (first < 0)
        return false;
    reader.reset();
    return first == tlsHandshakeRecord && Config::instance().getActiveBoolean("SSL");
}

void HTTPServer::serveOverTLS()
{
    std::string early = takeEarlyBytes();
    m_socket.getReader().clearDeadline();
    m_socket.sendWithoutDelay();
    // The handshake still counts as starting; a failed one is the connection thread's to log.
    std::unique_ptr<Socket> tls = acceptTLS(m_socket, early, Config::instance().getActiveInt("SSLHandshakeTimeout"));
    HTTPServer(*tls, std::move(m_place), true).run();
}

bool HTTPServer::redirectedToTLS(PrintWriter& writer)
{
    Config& config = Config::instance();
    if (m_secure || !config.getActiveBoolean("httpsOnly") || !config.getActiveBoolean("SSL"))
        return false;
    String address = m_request.hostAndPort;
    if (address.isEmpty()) {
        char host[256] = "localhost";
        gethostname(host, sizeof host - 1);
        address = String(host) + ":" + String::valueOf(config.getActiveInt("portNo"));
    }
    HTTPResponse response = HTTPResponse::redirect("https://" + address + m_request.uri);
    response.send(writer);
    logAccess(m_socket.getPeerAddress(), m_request, response);
    return true;
}

void HTTPServer::serveWebSocket(PrintWriter& writer)
{
    Log& log = Log::instance();
    const String& peer = m_socket.getPeerAddress();
    WebSocketVerdict verdict = checkWebSocketHandshake(m_request, m_secure);
    if (verdict.status == 101 && !m_secure && Config::instance().getActiveBoolean("httpsOnly")
        && Config::instance().getActiveBoolean("SSL"))
        verdict = { 403, "WebSocket in clear text with httpsOnly" };
    m_socket.getReader().clearDeadline();
    if (verdict.status != 101) {
        m_place.release();
        log.logf(verdict.status == 403 ? 1 : 3, "WebSocket from %s refused: %s", peer.c_str(), verdict.reason.c_str());
        HTTPResponse response;
        response.setStatus(verdict.status);
        response.setBody(response.errorPage(), "text/html");
        if (verdict.status == 426)
            response.addHeaderLine("Sec-WebSocket-Version: 13");
        response.send(writer);
        logAccess(peer, m_request, response);
        return;
    }
    // Nothing of the stream may be lost: what came behind the head belongs to the frames.
    std::string early = takeEarlyBytes();
    m_socket.getInput().unread(early.data(), static_cast<int>(early.size()));
    m_socket.sendWithoutDelay();
    writer.write(String("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n")
        + "Sec-WebSocket-Accept: " + WebSocket::acceptKey(m_request.webSocketKey.view()) + "\r\n\r\n");
    HTTPResponse response;
    response.setStatus(101);
    logAccess(peer, m_request, response);
    m_place.release();
    log.logf(3, "WebSocket from %s: command protocol", peer.c_str());
    WebSocketSocket socket(m_socket, Config::instance().getActiveInt("maxWebSocketFrameBytes"));
    runCommandProtocol(socket);
}
