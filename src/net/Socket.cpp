#include "net/Socket.h"

#include "core/Clock.h"
#include "core/SystemCall.h"
#include "net/ListenSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Socket::Socket(int fd)
    : m_fd(fd)
    , m_reader(std::make_unique<MarkReader>(fd, readerCapacity))
    , m_input(std::make_unique<InputStream>(fd, inputCapacity))
{
}

Socket::~Socket()
{
    m_input.reset();
    m_reader.reset();
    if (!m_fd || !m_drain)
        return;
    ::shutdown(m_fd.get(), SHUT_WR);
    // Closing with unread data would reset the connection and could destroy the reply the peer
    // has not read yet; so take in what it still sends.
    char sink[4096];
    time_t end = Clock::instance().now() + drainTotalSeconds;
    while (Clock::instance().now() < end) {
        struct pollfd p { m_fd.get(), POLLIN, 0 };
        if (pollFor(&p, 1, drainMilliseconds) <= 0 || readSome(m_fd.get(), sink, sizeof sink) <= 0)
            break;
    }
}

void Socket::closeAtOnce()
{
    if (!m_fd)
        return;
    ::shutdown(m_fd.get(), SHUT_RDWR);
    m_drain = false;
}

void Socket::sendWithoutDelay()
{
    int on = 1;
    ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::chrono::steady_clock::time_point Socket::sendDeadline() const
{
    if (m_sendTimeoutMs <= 0)
        return noDeadline;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sendTimeoutMs);
}

void Socket::endAfterSendTimeout()
{
    m_sendTimedOut = true;
    closeAtOnce();
}


int Socket::write(const char* buffer, int length)
{
    if (m_sendTimedOut)
        return 0;
    auto deadline = sendDeadline();
    int done = 0;
    while (done < length) {
        // Never blocking inside the call: a peer that stops reading is waited for only until
        // the deadline. A descriptor that is no socket (a pipe) is written as it is.
        const char* from = buffer + done;
        size_t left = static_cast<size_t>(length - done);
        ssize_t n = retryOnInterrupt([&] { return ::send(m_fd.get(), from, left, MSG_DONTWAIT | MSG_NOSIGNAL); });
        if (n < 0 && errno == ENOTSOCK)
            n = retryOnInterrupt([&] { return ::write(m_fd.get(), from, left); });
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (pollUntil(m_fd.get(), POLLOUT, deadline))
                continue;
            endAfterSendTimeout();
        }
        break;
    }
    return done;
}

const String& Socket::getPeerAddress()
{
    String text = peerAddressOf(m_fd.get());
    if (!text.isEmpty())
        m_peerAddress = text;
    return m_peerAddress;
}
