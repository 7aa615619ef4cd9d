#pragma once
// The far end of a socket pair, scripted by a test: what it says is waiting for the client, and
// what the client sent can be read back.

#include "client/Transport.h"
#include "core/UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

class FakeServer {
public:
    FakeServer()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        m_near = UniqueFd(fds[0]);
        m_far = UniqueFd(fds[1]);
    }

    // The client's end, once.
    std::unique_ptr<Transport> transport() { return std::make_unique<TcpTransport>(std::move(m_near)); }
    int fd() const { return m_far.get(); }

    void say(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_far.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Everything the client has sent so far.
    std::string heard()
    {
        std::string all;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::recv(m_far.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
                return all;
            all.append(chunk, static_cast<size_t>(n));
        }
    }
    // Exactly count bytes from the client, waiting up to five seconds for them.
    std::string hear(size_t count)
    {
        std::string all;
        char chunk[65536];
        while (all.size() < count) {
            struct pollfd p { m_far.get(), POLLIN, 0 };
            if (::poll(&p, 1, 5000) != 1)
                break;
            size_t want = std::min(sizeof chunk, count - all.size());
            ssize_t n = ::recv(m_far.get(), chunk, want, 0);
            if (n <= 0)
                break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }
    void shutdownSend() { ::shutdown(m_far.get(), SHUT_WR); }
    void close() { m_far.reset(); }

private:
    UniqueFd m_near;
    UniqueFd m_far;
};
