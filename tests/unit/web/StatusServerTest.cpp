/*
 * Checks the small server that answers requests with a redirect to the status page on the main
 * port. Most tests hand one end of a socket pair straight to the answering method, so no port is
 * opened. The last one starts the server for real on a free port and connects to it over loopback.
 */
#include "WebFixtures.h"
#include "web/StatusServer.h"
#include "core/Exception.h"

#include <chrono>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using ::testing::HasSubstr;

namespace {

// Runs both ends in one thread: the request is written before the server is asked, and the reply
// is read after it has finished. This works while request and reply fit the socket buffers. The
// served end must be closed before reading, since the loop ends at end of file and would otherwise
// wait on a socket still open here.
std::string askStatusServer(StatusServer& server, const std::string& request)
{
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[0]);
    UniqueFd served(fds[1]);
    EXPECT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
    server.answer(served.get());
    served.reset();
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(client.get(), buffer, sizeof buffer)) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    return reply;
}

} // namespace

TEST(StatusServer, RedirectsEveryPathToTheMainStatusPage)
{
    FakeWebContext context;
    context.ints = { { "portNo", 12411 }, { "firstLineTimeout", 30 } };
    StatusServer server(context, 0);
    struct Case {
        std::string request, location;
    } cases[] = {
        { "GET /index.html HTTP/1.0\r\nHost: burner:8080\r\n\r\n", "Location: http://burner:12411/status.html\r\n" },
        { "GET / HTTP/1.0\r\n\r\n", "Location: http://:12411/status.html\r\n" },
    };
    for (const Case& c : cases) {
        std::string reply = askStatusServer(server, c.request);
        EXPECT_EQ(reply.rfind("HTTP/1.0 301 Moved Permanently\r\n", 0), 0u) << reply;
        EXPECT_THAT(reply, HasSubstr(c.location));
        EXPECT_THAT(reply, HasSubstr("<h1>Error 301: Moved Permanently</h1>"));
    }
    context.ints["portNo"] = 70000; // shown as the 16-bit port it stands for
    // 70000 - 65536 = 4464. The server built above sees the new value, so portNo is read for each
    // answer.
    EXPECT_THAT(askStatusServer(server, "GET / HTTP/1.0\r\nHost: h\r\n\r\n"), HasSubstr("http://h:4464/status.html"));
}

TEST(StatusServer, AClientWithoutARequestHoldsThePortOnlyForTheFirstLineTimeout)
{
    FakeWebContext context;
    context.ints = { { "portNo", 12411 }, { "firstLineTimeout", 1 } };
    StatusServer server(context, 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd client(fds[0]);
    UniqueFd served(fds[1]);
    // Three bytes without a line end, and the client stays open: neither a full line nor end of
    // file can end the server's wait, just the timeout of one second.
    ASSERT_EQ(::write(client.get(), "GET", 3), 3);
    // A thread of its own lets the test give up after 5 seconds instead of hanging with the
    // server.
    auto answered = std::async(std::launch::async, [&] { server.answer(served.get()); });
    bool inTime = answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the port is held by a client that never finishes its request";
    client.reset(); // ends a wait that did not end by itself
    try {
        // get passes on what the answer threw. Ending by an Exception is accepted here, as the
        // test is about the time taken.
        answered.get();
    } catch (const Exception&) {
    }
}

TEST(StatusServer, StartsOnlyWithAPort)
{
    FakeWebContext context;
    context.statusPort = 0;
    EXPECT_FALSE(StatusServer::startIfConfigured(context));
}

TEST(StatusServer, ServesConnectionsOnItsPort)
{
    // A free port: bound once by the test, then handed to the server.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    // bind was given port 0, so the system chose one; getsockname writes it into address, which
    // the connect calls below use again.
    getsockname(probe.get(), reinterpret_cast<struct sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    // Closed before the start, as the server has to bind the same port.
    probe.reset();

    static FakeWebContext context; // outlives the detached thread
    context.ints = { { "portNo", 12411 }, { "firstLineTimeout", 30 } };
    context.values = { { "listenAddress", "" } };
    context.statusPort = port;
    ASSERT_TRUE(StatusServer::startIfConfigured(context));

    std::string reply;
    // The server's thread may not be listening yet. A refused connect waits 20 ms and tries again,
    // about 2 seconds in all; poll without descriptors serves as the sleep.
    for (int attempt = 0; attempt < 100 && reply.empty(); ++attempt) {
        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(client.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
            poll(nullptr, 0, 20);
            continue;
        }
        std::string request = "GET /anything HTTP/1.0\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(::write(client.get(), request.data(), request.size()), static_cast<ssize_t>(request.size()));
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(client.get(), buffer, sizeof buffer)) > 0)
            reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_THAT(reply, HasSubstr("Location: http://localhost:12411/status.html\r\n"));
}
