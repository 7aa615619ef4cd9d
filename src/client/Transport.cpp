#include "client/Transport.h"

#include "core/SystemCall.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

// The end of a wait of timeoutMs (negative: no limit).
class Deadline {
public:
    explicit Deadline(int timeoutMs)
    {
        // The end is fixed once, so waits repeated after a signal or a false wake-up share one
        // limit.
        if (timeoutMs >= 0)
            m_at = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    }
    // Milliseconds left for poll: -1 without a limit, 0 once passed.
    int left() const
    {
        if (!m_at)
            return -1;
        // The cast cuts off fractions: with less than a millisecond left the result is 0, and poll
        // only looks without waiting.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_at - SteadyClock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }

private:
    std::optional<SteadyClock::time_point> m_at;
};

// Waits until fd is ready for events or the deadline passed; a signal does not cut the wait
// short. False on a time-out.
bool waitFor(int fd, short events, const Deadline& deadline)
{
    struct pollfd p { fd, events, 0 };
    int ready = pollFor(&p, 1, deadline.left());
    if (ready < 0)
        throw systemError("poll", "");
    return ready > 0;
}

// Connects one resolved address; an empty text on success, else the reason.
String connectAddress(const struct addrinfo& address, int timeoutMs, UniqueFd& result)
{
    UniqueFd socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
    if (!socket)
        return strerror(errno);
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return strerror(errno);
        if (!waitFor(socket.get(), POLLOUT, Deadline(timeoutMs)))
            return "timed out";
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error != 0)
            return strerror(error);
    }
    // Lines and replies go out at once: without this a command behind an upload, or a small
    // upload behind its command line, waits for the peer's delayed acknowledgement.
    int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return strerror(errno);
    // Blocking again: the waits are done with poll, and the descriptor may be handed on.
    int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return strerror(errno);
    result = std::move(socket);
    return String();
}

} // namespace

std::unique_ptr<TcpTransport> TcpTransport::connect(const String& host, int port, int timeoutMs)
{
    String where = host + ":" + String::valueOf(port);
    if (port <= 0 || port > 65535)
        throw Exception("Cannot connect to " + where + ": invalid port");
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), String::valueOf(port).c_str(), &hints, &found);
    if (status != 0)
        throw Exception("Cannot connect to " + where + ": " + gai_strerror(status));
    // Frees the address list on the way out, by return or by exception.
    std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    String reason = "no address";
    for (const struct addrinfo* address = found; address; address = address->ai_next) {
        UniqueFd socket;
        // Each address gets the full timeoutMs, so three silent addresses take three times as
        // long. The final message carries the reason of the last one tried.
        reason = connectAddress(*address, timeoutMs, socket);
        if (reason.isEmpty())
            return std::make_unique<TcpTransport>(std::move(socket));
    }
    throw Exception("Cannot connect to " + where + ": " + reason);
}

size_t TcpTransport::send(const char* bytes, size_t size, int timeoutMs)
{
    if (!m_socket)
        throw Exception("send: the connection is closed");
    Deadline deadline(timeoutMs);
    while (waitFor(m_socket.get(), POLLOUT, deadline)) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where the default
        // signal would end the process. MSG_DONTWAIT is needed as the descriptor blocks: more
        // bytes than the socket buffer can take would hold the call past its deadline.
        ssize_t sent = retryOnInterrupt([&] { return ::send(m_socket.get(), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent > 0)
            return static_cast<size_t>(sent);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw systemError("send", "");
    }
    return 0;
}

std::optional<size_t> TcpTransport::receive(char* buffer, size_t size, int timeoutMs)
{
    if (!m_socket)
        throw Exception("recv: the connection is closed");
    Deadline deadline(timeoutMs);
    while (waitFor(m_socket.get(), POLLIN, deadline)) {
        ssize_t received = retryOnInterrupt([&] { return ::recv(m_socket.get(), buffer, size, MSG_DONTWAIT); });
        // 0 means the peer has ended its stream and must stay distinct from nullopt, the time-out.
        if (received >= 0)
            return static_cast<size_t>(received);
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            throw systemError("recv", "");
    }
    return std::nullopt;
}

void TcpTransport::shutdownSend()
{
    if (m_socket)
        ::shutdown(m_socket.get(), SHUT_WR);
}
