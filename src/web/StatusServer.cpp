/*
 * Runs a small HTTP listener on its own thread and handles connections strictly one after another.
 * startIfConfigured creates the object and starts the thread, run accepts connections, and answer
 * reads one request and writes the feed document or a redirect. Failures of a single connection
 * are logged in run and do not end the loop.
 */
#include "web/StatusServer.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/MarkReader.h"
#include "net/ListenSocket.h"
#include "log/Log.h"
#include "net/PrintWriter.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/StatusFeed.h"
#include "web/WebContext.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

// The context and the status are borrowed and used for as long as the thread runs, so both must
// outlive it.
StatusServer::StatusServer(WebContext& context, int port, const Status* status)
    : m_context(context)
    , m_port(port)
    , m_status(status)
{
}

void StatusServer::answer(int fd)
{
    MarkReader reader(fd);
    // The port answers one connection at a time: one that never sends its request must not
    // hold it.
    int seconds = m_context.getActiveInt("firstLineTimeout");
    // The deadline is set before HTTPRequest is constructed, because that constructor does the
    // reading. A value of 0 or less sets none.
    if (seconds > 0)
        reader.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    HTTPRequest request;
    try {
        request = HTTPRequest(reader);
    } catch (const Exception&) {
        // Parse errors go on to run, which logs them; a timeout is handled below, whether or not
        // it caused an exception.
        if (!reader.timedOut())
            throw;
    }
    if (reader.timedOut()) {
        Log::instance().logf(1, "firstLineTimeout (%d s): no request on the status port, connection closed", seconds);
        return;
    }
    bool read = request.method.equalsIgnoreCase("GET") || request.method.equalsIgnoreCase("HEAD");
    if (m_status != nullptr && read && StatusFeed::isFeedPath(request.uri)) {
        HTTPResponse response = StatusFeed(m_context, *m_status).respond(request.uri);
        PrintWriter writer(fd);
        if (request.method.equalsIgnoreCase("HEAD"))
            response.sendHead(writer);
        else
            response.send(writer);
        return;
    }
    // The port is the main server's portNo, not the port this thread listens on. The cast to int
    // makes it append as a number.
    String url = String("http://") + request.host + ":"
        + static_cast<int>(static_cast<uint16_t>(m_context.getActiveInt("portNo"))) + "/status.html";
    HTTPResponse response = HTTPResponse::redirect(url);
    PrintWriter writer(fd);
    response.send(writer);
}

void StatusServer::run()
{
    Log::instance().logCategory("StatusServer", "started");
    std::unique_ptr<ListenSocket> listener;
    // A failed listen ends the thread after one log entry; there is no retry.
    try {
        listener = std::make_unique<ListenSocket>(m_port, m_context.getActiveValue("listenAddress"));
    } catch (const Exception& e) {
        Log::instance().logCategory("StatusServer", "Exception: %s", e.getMessage().c_str());
        return;
    }
    for (;;) {
        try {
            // The descriptor is owned inside the try block, so an exception from answer releases
            // it before the next accept.
            UniqueFd connection(listener->acceptConnection());
            Log::instance().logCategory("StatusServer", "Status-Request %d accepted", m_requestNo);
            answer(connection.get());
            ::shutdown(connection.get(), SHUT_WR);
            connection.reset();
            Log::instance().logCategory("StatusServer", "Status-Request %d terminated", m_requestNo);
        } catch (const Exception& e) {
            Log::instance().logCategory("StatusServer", "Exception: %s", e.getMessage().c_str());
        }
        ++m_requestNo;
    }
}

bool StatusServer::startIfConfigured(WebContext& context, const Status* status)
{
    int port = static_cast<uint16_t>(context.getStatusPortNo());
    if (port == 0)
        return false;
    auto server = std::make_unique<StatusServer>(context, port, status);
    // Ownership is given up only after a successful start; until then the unique_ptr still deletes
    // the object.
    if (!server->start())
        return false; // the object goes with the unique_ptr; the server runs without the port
    server.release(); // the started thread owns itself now
    return true;
}
