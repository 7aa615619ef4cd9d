#include "web/StatusServer.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/MarkReader.h"
#include "daemon/Log.h"
#include "daemon/PrintWriter.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/WebContext.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int bindAttempts = 600;

UniqueFd listenOn(int port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw Exception("socket() failed");
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
        Log::instance().write(1, "SO_REUSEADDR activated");
    else
        Log::instance().logf(1, "set SO_REUSEADDR: errno = %d <%s>", errno, strerror(errno));
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 1;; ++attempt) {
        if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0)
            break;
        if (attempt >= bindAttempts)
            throw Exception("cannot bind socket to port %d", port);
        Clock::instance().sleepSeconds(1);
    }
    if (::listen(fd.get(), 5) != 0)
        throw Exception("listen() failed");
    return fd;
}

} // namespace

StatusServer::StatusServer(WebContext& context, int port)
    : m_context(context)
    , m_port(port)
{
}

void StatusServer::answer(int fd)
{
    MarkReader reader(fd);
    HTTPRequest request(reader);
    String url = String("http://") + request.host + ":"
        + static_cast<int>(static_cast<uint16_t>(m_context.getActiveInt("portNo"))) + "/status.html";
    HTTPResponse response = HTTPResponse::redirect(url);
    PrintWriter writer(fd);
    response.send(writer);
}

void StatusServer::run()
{
    Log::instance().logCategory("StatusServer", "started");
    UniqueFd listener;
    try {
        listener = listenOn(m_port);
    } catch (const Exception& e) {
        Log::instance().logCategory("StatusServer", "Exception: %s", e.getMessage().c_str());
        return;
    }
    for (;;) {
        try {
            int accepted = retryOnInterruptAccept(listener.get());
            if (accepted < 0)
                throw Exception("accept() failed on port %d", m_port);
            UniqueFd connection(accepted);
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

int StatusServer::retryOnInterruptAccept(int listener)
{
    int fd;
    do
        fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool StatusServer::startIfConfigured(WebContext& context)
{
    int port = static_cast<uint16_t>(context.getStatusPortNo());
    if (port == 0)
        return false;
    auto server = std::make_unique<StatusServer>(context, port);
    if (!server->start())
        return false; // the object goes with the unique_ptr; the server runs without the port
    server.release(); // the started thread owns itself now
    return true;
}
