#include "net/ListenSocket.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/SystemCall.h"
#include "log/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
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

String peerAddressOf(int fd, int* port)
{
    struct sockaddr_storage address {};
    socklen_t size = sizeof address;
    if (port)
        *port = -1;
    if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
        return String();
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const struct sockaddr_in*>(&address);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            return String();
        if (port)
            *port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
        bool mapped = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
        const void* bytes = mapped ? static_cast<const void*>(in6->sin6_addr.s6_addr + 12) : static_cast<const void*>(&in6->sin6_addr);
        if (!::inet_ntop(mapped ? AF_INET : AF_INET6, bytes, text, sizeof text))
            return String();
        if (port)
            *port = ntohs(in6->sin6_port);
    } else {
        return String();
    }
    return String(text);
}

namespace {

// The address to bind: every address (IPv6 with IPv4 mapped into it, or IPv4 alone), or one.
struct BindAddress {
    struct sockaddr_storage storage {};
    socklen_t length = 0;
    int family = AF_INET6;
    bool everyAddress = true;
};

BindAddress bindAddress(const String& given, int port)
{
    BindAddress result;
    String text = given.trim();
    if (text.startsWith("[") && text.endsWith("]"))
        text = text.substring(1, text.length() - 1);
    auto* in = reinterpret_cast<struct sockaddr_in*>(&result.storage);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&result.storage);
    if (text.isEmpty() || text == "*") {
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        result.length = sizeof *in6;
        return result;
    }
    result.everyAddress = false;
    if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        result.family = AF_INET;
        result.length = sizeof *in;
    } else if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        result.length = sizeof *in6;
    } else {
        throw Exception("listenAddress " + given + " is not an IP address");
    }
    return result;
}

void useIPv4Only(BindAddress& address, int port)
{
    address = BindAddress();
    auto* in = reinterpret_cast<struct sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    address.family = AF_INET;
    address.length = sizeof *in;
}

} // namespace

ListenSocket::ListenSocket(int port, const String& listenAddress)
    : m_port(port)
{
    // A number outside the port range would be cut down to some other port; no retry can help.
    if (m_port < 0 || m_port > 65535)
        throw Exception("cannot bind socket to port %d", m_port);
    BindAddress address = bindAddress(listenAddress, m_port);
    m_fd = UniqueFd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_fd && address.everyAddress && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        Log::instance().write(1, "no IPv6 on this system: listening on IPv4 only");
        useIPv4Only(address, m_port);
        m_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }
    if (!m_fd)
        throw Exception("socket() failed");
    if (address.family == AF_INET6) {
        // Every address means IPv4 clients too, whatever the system's default for IPv6 sockets.
        int only = address.everyAddress ? 0 : 1;
        (void)::setsockopt(m_fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    int on = 1;
    if (::setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
        Log::instance().write(1, "SO_REUSEADDR activated");
    else
        Log::instance().logf(1, "set SO_REUSEADDR: errno = %d <%s>", errno, strerror(errno));

    for (int attempt = 1;; ++attempt) {
        if (::bind(m_fd.get(), reinterpret_cast<struct sockaddr*>(&address.storage), address.length) == 0)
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
        Log::instance().write(2, errorText(String("accept() on port ") + m_port, error));
        Clock::instance().sleepMillis(100);
    }
}
