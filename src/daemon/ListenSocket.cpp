#include "daemon/ListenSocket.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/SystemCall.h"
#include "daemon/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Said once, when the first bind fails, so that whoever started the server knows why it waits.
// The main port is bound before the log is opened; the message then goes to standard output,
// where start-up failures are reported too.
void announceRetries(int port, int error)
{
    char text[160];
    if (error == EADDRINUSE)
        snprintf(text, sizeof text, "port %d is in use; retrying every second for 10 minutes", port);
    else
        snprintf(text, sizeof text, "cannot bind socket to port %d (%s); retrying every second for 10 minutes", port, strerror(error));
    Log& log = Log::instance();
    if (log.isOpen()) {
        log.write(1, String(text));
    } else {
        printf("%s\n", text);
        fflush(stdout);
    }
}

} // namespace

ListenSocket::ListenSocket(int port)
    : m_port(port)
    , m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (!m_fd)
        throw Exception("socket() failed");
    int on = 1;
    if (::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
        Log::instance().write(1, "SO_REUSEADDR activated");
    else
        Log::instance().logf(1, "set SO_REUSEADDR: errno = %d <%s>", errno, strerror(errno));

    // A number outside the port range would be cut down to some other port; no retry can help.
    if (m_port < 0 || m_port > 65535)
        throw Exception("cannot bind socket to port %d", m_port);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    for (int attempt = 1;; ++attempt) {
        if (::bind(m_fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0)
            break;
        if (attempt >= bindAttempts)
            throw Exception("cannot bind socket to port %d", m_port);
        if (attempt == 1)
            announceRetries(m_port, errno);
        Clock::instance().sleepSeconds(1);
    }
    int queue = backlog();
    if (::listen(m_fd.get(), queue) != 0)
        throw Exception("listen() failed");
    Log::instance().logf(2, "port %d: listen backlog %d", m_port, queue);
}

int ListenSocket::backlog()
{
    int queue = 0;
    if (FILE* file = fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (fscanf(file, "%d", &queue) != 1)
            queue = 0;
        fclose(file);
    }
    return queue > 0 ? queue : SOMAXCONN;
}

namespace {

// Errors that say nothing about the port: no descriptor or memory free at the moment (which many
// clients at once can cause), or a connection that failed while it waited to be taken.
bool isPassing(int error)
{
    switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case ECONNABORTED: case EPROTO: case EPERM: case ETIMEDOUT:
    case ENETDOWN: case ENETUNREACH: case EHOSTDOWN: case EHOSTUNREACH: case ENONET: case ENOPROTOOPT: case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

} // namespace

int ListenSocket::acceptConnection()
{
    for (;;) {
        // A signal that interrupts the wait is no failure of the port.
        int fd = retryOnInterrupt([this] { return ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC); });
        if (fd >= 0)
            return fd;
        int error = errno;
        if (!isPassing(error))
            throw Exception("accept() failed on port %d", m_port);
        Log::instance().logf(2, "accept() on port %d: %s", m_port, strerror(error));
        Clock::instance().sleepMillis(100);
    }
}
