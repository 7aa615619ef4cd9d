/*
 * Runs TcpTransport against a real listener on the loopback interface, in one thread and without a
 * fake socket layer. The helper opens the listener and hands back its port; the first test then
 * connects, exchanges bytes, sees the peer close and closes its own end. The second test uses the
 * same helper to get a port on which nobody listens any more, and checks the text of the
 * exceptions.
 */
#include "client/Transport.h"
#include "core/Exception.h"
#include "core/UniqueFd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// A loopback listener on a port of the system's choice.
UniqueFd listenOnLoopback(int& port)
{
    // The port in the address stays 0, which lets the system pick a free one, so parallel runs do
    // not collide. The checks are EXPECT because a fatal ASSERT cannot be used in a function that
    // returns a value.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    // Only after bind does the socket have its real port; it is read back here in network byte
    // order.
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace

TEST(TransportTest, ConnectsToALoopbackListenerWithABlockingDescriptor)
{
    int port = 0;
    UniqueFd listener = listenOnLoopback(port);
    // The listener is IPv4 only, so where "localhost" also resolves to ::1, connect has to get
    // past a refused address.
    for (const char* host : { "127.0.0.1", "localhost" }) {
        auto transport = TcpTransport::connect(host, port, 2000);
        ASSERT_GE(transport->fd(), 0) << host;
        // The descriptor may be handed to code that expects blocking reads (a TLS handshake).
        EXPECT_EQ(::fcntl(transport->fd(), F_GETFL) & O_NONBLOCK, 0) << host;
        // Small commands go out at once instead of waiting for the server's acknowledgement.
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(::getsockopt(transport->fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0) << host;
        EXPECT_NE(noDelay, 0) << host;
        // Accepting after connect works in a single thread because the kernel completes the
        // handshake from the listen queue.
        UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted) << host;

        char buffer[16];
        // No value means that the 20 ms ran out; a value of 0, as further down, means that the
        // peer has closed. Callers must keep the two apart.
        EXPECT_EQ(transport->receive(buffer, sizeof buffer, 20), std::nullopt) << "nothing was sent";
        EXPECT_EQ(transport->send("ping", 4, 1000), 4u);
        EXPECT_EQ(::recv(accepted.get(), buffer, sizeof buffer, 0), 4);
        accepted.reset();
        EXPECT_EQ(transport->receive(buffer, sizeof buffer, 1000), std::optional<size_t>(0)) << "end of stream";
        transport->close();
        EXPECT_EQ(transport->fd(), -1);
        EXPECT_THROW(transport->send("x", 1, 10), Exception);
    }
}

TEST(TransportTest, FailuresToConnectNameTheServerAndTheReason)
{
    // The listener is closed at the end of its block, so the port is a valid number with nothing
    // behind it and the connection is refused.
    int port = 0;
    { UniqueFd gone = listenOnLoopback(port); }
    struct Case {
        int port;
        const char* message;
    };
    // 0 and 70000 lie on either side of the range 1 to 65535 and are turned down by number, with
    // the same message frame as a refused connection.
    for (const Case& c : { Case { port, "Connection refused" }, Case { 0, "invalid port" }, Case { 70000, "invalid port" } }) {
        try {
            TcpTransport::connect("127.0.0.1", c.port, 2000);
            FAIL() << "connected to port " << c.port;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), "Cannot connect to 127.0.0.1:" + std::to_string(c.port) + ": " + c.message);
        }
    }
}
