/*
 * Exercises Socket and ServerSocket over real TCP connections on the loopback address. A test
 * connects a raw client to a listening socket, hands the accepted descriptor to a Socket (or lets
 * ServerSocket accept it), then plays the peer with plain system calls and checks what each side
 * sees. Destroying the Socket is what closes the connection, so the tests on closing time that
 * step. Others install a ManualClock as the process clock, so long waits pass without real time;
 * it must be uninstalled before the local clock object ends.
 */
#include "protocol/ServerSocket.h"
#include "net/Socket.h"

#include "core/Clock.h"
#include "core/Exception.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono;

// A listening socket on a free loopback port, and clients for it.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
        // below then overwrites the address with the port really given.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // With the backlog a client's connect completes before anyone accepts, so one thread can
        // connect first and accept afterwards.
        listen(fd, 5);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    // Returns a blocking descriptor that the caller has to close, or -1 when the connection is
    // refused.
    static int connectTo(int port)
    {
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(client);
            return -1;
        }
        return client;
    }
};

// Everything the peer receives until the server side ends the stream (or a time-out).
std::string readToEnd(int fd, int timeoutMs = 5000)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        // The time-out applies to each wait and not to the whole read, so a peer that keeps
        // sending can hold this loop longer. A failed poll is reported as a time-out too. The
        // markers stay in the returned text, so a comparison with the expected text fails and
        // shows how the stream ended.
        if (poll(&p, 1, timeoutMs) <= 0)
            return text + "<timeout>";
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0)
            return text + "<error>";
        if (n == 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

TEST(SocketTest, PeerAddressOfAConnectionAndOfNone)
{
    Listener listener;
    int client = Listener::connectTo(listener.port);
    ASSERT_GE(client, 0);
    Socket accepted(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(accepted.getPeerAddress().str(), "127.0.0.1");
    close(client);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe end is a valid descriptor but no socket, so it has no peer address to ask for. With
    // the write end closed, a read from the other end finds the end of the stream instead of
    // blocking.
    close(fds[1]);
    Socket notASocket(fds[0]);
    EXPECT_EQ(notASocket.getPeerAddress().str(), "unknown");
}

TEST(SocketTest, BothReadersReadTheConnection)
{
    Listener listener;
    int client = Listener::connectTo(listener.port);
    Socket socket(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_EQ(write(client, "A", 1), 1);
    EXPECT_EQ(socket.getReader().read(), 'A');
    // The second byte is sent only after the first was read, so a reader that buffers cannot have
    // taken both in one read.
    ASSERT_EQ(write(client, "B", 1), 1);
    EXPECT_EQ(socket.getInput().read(), 'B');
    close(client);
    EXPECT_EQ(socket.getInput().read(), -1);
}

TEST(SocketTest, WriteReportsTheCountItManaged)
{
    // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the whole
    // test process. Ignored, it leaves the write to fail with an error. The setting is
    // process-wide and stays in force after this test.
    signal(SIGPIPE, SIG_IGN);
    Listener listener;
    int client = Listener::connectTo(listener.port);
    auto socket = std::make_unique<Socket>(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(socket->write(String("hello\n")), 6);
    char buffer[16];
    EXPECT_EQ(read(client, buffer, sizeof buffer), 6);
    close(client);
    // The peer is gone: sooner or later a write fails, and what it managed is reported.
    std::string big(1 << 20, 'x');
    int size = static_cast<int>(big.size());
    bool shortWrite = false;
    // The first write after the peer's close can still succeed, because the kernel may take the
    // bytes before it learns of the reset. Hence up to 20 tries of 1 MiB, stopping at the first
    // short count.
    for (int i = 0; i < 20 && !shortWrite; ++i)
        shortWrite = socket->write(big.data(), size) < size;
    EXPECT_TRUE(shortWrite);
}

TEST(SocketTest, CloseFinishesAtOnceWhenThePeerHasClosed)
{
    Listener listener;
    int client = Listener::connectTo(listener.port);
    auto socket = std::make_unique<Socket>(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    socket->write(String("bye\n"));
    // Only the client's sending side ends: the server finds the end of the stream at once, while
    // the client can still read the reply after the Socket is gone.
    shutdown(client, SHUT_WR);
    auto begin = steady_clock::now();
    socket.reset();
    EXPECT_LT(steady_clock::now() - begin, milliseconds(1000));
    EXPECT_EQ(readToEnd(client), "bye\n");
    close(client);
}

TEST(SocketTest, CloseDrainsWhatThePeerStillSendsSoTheReplyArrives)
{
    Listener listener;
    int client = Listener::connectTo(listener.port);
    auto socket = std::make_unique<Socket>(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    // The peer sent more than the server read: a plain close would reset the connection.
    std::string unread(200000, 'u');
    // The sender needs its own thread, since send blocks once the socket buffers are full and goes
    // on only when the closing side reads.
    std::thread sender([&] {
        size_t done = 0;
        while (done < unread.size()) {
            ssize_t n = send(client, unread.data() + done, unread.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The pause holds back the end of the stream, so a close that really drains has to last
        // about this long. The lower bound below is 250 ms and not 300 because the measurement
        // starts after the thread does.
        std::this_thread::sleep_for(milliseconds(300));
        shutdown(client, SHUT_WR);
    });
    socket->write(String("reply\n"));
    auto begin = steady_clock::now();
    socket.reset();
    auto took = steady_clock::now() - begin;
    sender.join();
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(5000));
    EXPECT_EQ(readToEnd(client), "reply\n");
    close(client);
}

TEST(SocketTest, CloseAtOnceEndsTheConnectionWithoutTheDrain)
{
    signal(SIGPIPE, SIG_IGN);
    Listener listener;
    int client = Listener::connectTo(listener.port);
    auto socket = std::make_unique<Socket>(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    // A peer that keeps sending would hold the drain of a normal close.
    std::atomic<bool> stop { false };
    std::thread sender([&] {
        while (!stop && send(client, "x", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(milliseconds(20));
    });
    // The order matters: the sender is still running during both the read and the timed reset, so
    // a quick end cannot come from the peer having stopped.
    socket->closeAtOnce();
    // The empty text stands for an orderly end of the stream; a reset or a wait that ran out would
    // add a marker.
    EXPECT_EQ(readToEnd(client, 2000), "") << "the peer sees the end at once";
    auto begin = steady_clock::now();
    socket.reset();
    EXPECT_LT(steady_clock::now() - begin, milliseconds(500));
    stop = true;
    sender.join();
    close(client);
}

TEST(SocketTest, CloseDrainsAPeerThatTricklesOnForThirtySecondsAtMost)
{
    signal(SIGPIPE, SIG_IGN);
    Listener listener;
    int client = Listener::connectTo(listener.port);
    auto socket = std::make_unique<Socket>(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ManualClock clock;
    Clock::install(&clock);
    // A byte every 20 ms: the drain never waits 10 seconds without data.
    std::atomic<bool> stop { false };
    std::thread sender([&] {
        // The 500 rounds of 20 ms limit the sender to roughly 10 seconds, so a drain that ignored
        // the clock would still end and fail the time check below.
        for (int i = 0; !stop && i < 500 && send(client, "x", 1, MSG_NOSIGNAL) == 1; ++i) {
            std::this_thread::sleep_for(milliseconds(20));
            // Reached after eleven bytes and eleven pauses, about 220 ms in. The clock then jumps
            // by the whole drain limit, so the drain has to give up although bytes keep arriving.
            if (i == 10)
                clock.advance(Socket::drainTotalSeconds);
        }
    });
    auto begin = steady_clock::now();
    socket.reset();
    auto took = steady_clock::now() - begin;
    stop = true;
    sender.join();
    Clock::install(nullptr);
    EXPECT_LT(took, milliseconds(2000));
    close(client);
}

TEST(ServerSocketTest, AcceptsConnectionsOnItsPort)
{
    // The temporary Listener is destroyed at the end of this statement, so the port it was given
    // is free again for the server to bind.
    int port = Listener().port;
    ServerSocket server(port);
    EXPECT_EQ(server.getPort(), port);
    int client = Listener::connectTo(port);
    ASSERT_GE(client, 0);
    std::unique_ptr<Socket> socket = server.accept();
    EXPECT_EQ(socket->getPeerAddress().str(), "127.0.0.1");
    EXPECT_EQ(socket->write(String("x")), 1);
    close(client);
}

// Running out of descriptors (many clients at once) is no failure of the port: the accept waits
// on the process clock and goes on once descriptors are free again, instead of ending the server.
TEST(ServerSocketTest, AcceptWaitsOutALackOfDescriptors)
{
    int port = Listener().port;
    ServerSocket server(port);
    int client = Listener::connectTo(port);
    ASSERT_GE(client, 0);
    rlimit saved {};
    getrlimit(RLIMIT_NOFILE, &saved);
    // The first sleep gives the descriptors back.
    struct ScarceClock : ManualClock {
        rlimit limit {};
        int sleeps = 0;
        void sleepMillis(int milliseconds) override
        {
            // Only the first sleep lifts the limit; later ones are just counted. If accept failed
            // without sleeping, the count would stay 0 and the check below would show it.
            if (sleeps++ == 0)
                setrlimit(RLIMIT_NOFILE, &limit);
            ManualClock::sleepMillis(milliseconds);
        }
    } clock;
    clock.limit = saved;
    // dup returns the lowest unused number, so every number below it is taken.
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit scarce = saved;
    // The limit is one more than the highest number allowed. If the lowest free number is 7, a
    // limit of 7 permits 0 to 6, all in use, and accept can get no new descriptor; those already
    // open keep working.
    scarce.rlim_cur = static_cast<rlim_t>(lowestFree);
    Clock::install(&clock);
    setrlimit(RLIMIT_NOFILE, &scarce);
    std::unique_ptr<Socket> socket;
    // The exception is caught here so that the limit and the clock are put back on failure as
    // well.
    try {
        socket = server.accept();
    } catch (const Exception& e) {
        ADD_FAILURE() << e.getMessage().c_str();
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    Clock::install(nullptr);
    EXPECT_GE(clock.sleeps, 1);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->write(String("x")), 1);
    close(client);
}

TEST(ServerSocketTest, PortInUseIsTriedSixHundredTimesOneSecondApart)
{
    Listener busy;
    ManualClock clock(1000);
    Clock::install(&clock);
    try {
        ServerSocket server(busy.port);
        // The clock is uninstalled first because FAIL returns from the test.
        Clock::install(nullptr);
        FAIL() << "bound a port in use";
    } catch (const Exception& e) {
        Clock::install(nullptr);
        EXPECT_EQ(e.getMessage().str(), "cannot bind socket to port " + std::to_string(busy.port));
    }
    // 600 tries have 599 pauses of one second between them, so the clock goes from 1000 to 1599.
    EXPECT_EQ(clock.now(), 1000 + 599);
}

TEST(ServerSocketTest, NumberOutsideThePortRangeIsRefusedAtOnce)
{
    ManualClock clock(1000);
    Clock::install(&clock);
    // Both numbers would turn into usable ports if cut to 16 bits: 70000 into 4464 and -1 into
    // 65535. The unchanged clock at the end shows that they are refused without the retries.
    for (int port : { 70000, -1 }) {
        try {
            ServerSocket server(port);
            ADD_FAILURE() << "bound port " << port;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), "cannot bind socket to port " + std::to_string(port));
        }
    }
    Clock::install(nullptr);
    EXPECT_EQ(clock.now(), 1000);
}

} // namespace
