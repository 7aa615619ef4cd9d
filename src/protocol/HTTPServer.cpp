#include "protocol/HTTPServer.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "daemon/Log.h"
#include "daemon/PrintWriter.h"
#include "protocol/ServerPro.h"
#include "protocol/Socket.h"
#include "tls/SSLSocket.h"
#include "web/HTTPResponse.h"
#include "web/PageServer.h"

#include <chrono>
#include <sys/socket.h>

void HTTPServer::run()
{
    Log& log = Log::instance();
    log.logf(6, "HTTPServer::run() start %d", m_socket.getFd());
    PrintWriter writer(m_socket.getFd());
    MarkReader& reader = m_socket.getReader();
    m_firstLineSeconds = Config::instance().getActiveInt("firstLineTimeout");
    if (m_firstLineSeconds > 0)
        reader.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(m_firstLineSeconds));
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
        const String& peer = m_socket.getPeerAddress();
        logMessage(6, peer);
        logMessage(6, String(" <") + m_request.method + "> <" + m_request.uri + "> <" + m_request.protocol + ">");
        if (m_request.uri.indexOf("..") >= 0 || !m_request.uri.startsWith("/")) {
            HTTPResponse response = HTTPResponse::notFound();
            response.send(writer);
            logAccess(peer, m_request, response);
        } else {
            bool page = m_request.method.equalsIgnoreCase("GET") || m_request.method.equalsIgnoreCase("HEAD");
            PageServer::instance().handle(peer, m_request, reader, writer);
            if (page)
                log.logText(6, "HTTPServer::run() OK");
        }
        if (longBody)
            skipRestOfBody();
    } else if (m_request.method.equalsIgnoreCase("ORVP")) {
        if (!finishFirstLine())
            return;
        std::string early = takeEarlyBytes();
        m_socket.getInput().unread(early.data(), static_cast<int>(early.size()));
        m_place.release();
        m_socket.sendWithoutDelay();
        runCommandProtocol(m_socket);
    } else if (m_request.method.equalsIgnoreCase("ORVPS")) {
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
        ServerPro server(socket);
        server.runConnection();
    }
    logMessage(5, "~ServerPro()");
}
