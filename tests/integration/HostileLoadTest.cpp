// The command port under load from hostile clients: a thousand connections opened at once and
// held, clients that send a byte a second, a line of 100 MB without a line feed, an upload that
// announces a terabyte and ends after a megabyte. Others are still served at once, the server's
// memory stays bounded and each limit it applies is named in its log.

#include "JobLines.h"
#include "ProcStatus.h"
#include "Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

// A connection from the loopback address "from" (127.x.y.z: each its own host to the server);
// not waited for when nonBlocking.
int connectFrom(const std::string& from, int port, bool nonBlocking = false)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && !(nonBlocking && errno == EINPROGRESS))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until every started connection is made; the number that failed or were not made in time.
int unconnected(const std::vector<int>& fds, int timeoutMs)
{
    std::vector<pollfd> waiting;
    for (int fd : fds)
        waiting.push_back({ fd, POLLOUT, 0 });
    int failed = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!waiting.empty() && std::chrono::steady_clock::now() < end) {
        ::poll(waiting.data(), waiting.size(), 100);
        std::vector<pollfd> still;
        for (const pollfd& p : waiting) {
            if (p.fd < 0) {
                failed++;
            } else if (p.revents != 0) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                failed += error != 0;
            } else {
                still.push_back({ p.fd, POLLOUT, 0 });
            }
        }
        waiting = still;
    }
    return failed + static_cast<int>(waiting.size());
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// What arrives on the descriptor until the text ends it, the peer closes or the time is up.
std::string receiveUntil(int fd, const std::string& end, int timeoutMs)
{
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (received.size() < end.size() || received.compare(received.size() - end.size(), end.size(), end) != 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// The time in which a new client must be greeted: a second, or five in a sanitizer build, which
// checks memory and races, not speed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif
const std::chrono::seconds greetedWithin(sanitized ? 5 : 1);

bool isFinal(const std::string& line)
{
    return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

// Greets a new client and returns how long the greeting took, or a minute when it failed.
std::chrono::milliseconds greetingTime(const Sandbox& box)
{
    auto begin = std::chrono::steady_clock::now();
    Sandbox::Client client = box.connect();
    client.sendLine("ORVP");
    while (auto line = client.readLine(10000))
        if (isFinal(*line))
            return *line == "OK connected" ? std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                                          : std::chrono::minutes(1);
    return std::chrono::minutes(1);
}

std::string ask(Sandbox::Client& client, const std::string& command)
{
    client.sendLine(command);
    auto line = client.readLine(10000);
    return line ? *line : std::string("<none>");
}

class HostileLoadTest : public ::testing::Test {
protected:
    Sandbox box;
};

} // namespace

TEST_F(HostileLoadTest, AThousandConnectionsHeldAtOnce)
{
    box.setConfig("firstLineTimeout", "2");
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_GT(greetingTime(box).count(), -1);
    long rssBefore = procStatus(box.pid(), "VmRSS");
    long threadsBefore = procStatus(box.pid(), "Threads");
    int descriptorsBefore = openDescriptors(box.pid());

    // 500 from one machine (all but its share are closed at once) and 500 from 250 machines.
    std::vector<int> held;
    for (int i = 0; i < 500; ++i)
        held.push_back(connectFrom("127.0.0.2", box.port(), true));
    for (int i = 0; i < 500; ++i)
        held.push_back(connectFrom("127.0.1." + std::to_string(1 + i / 2), box.port(), true));
    EXPECT_EQ(unconnected(held, 20000), 0) << "every connection attempt of the burst is accepted";
    EXPECT_LT(greetingTime(box), greetedWithin) << "a new client is greeted at once";
    EXPECT_TRUE(box.waitForLog("maxConnectionsPerHost (4): 127.0.0.2 has that many connections waiting for their first line")) << box.log();
    long rssHeld = procStatus(box.pid(), "VmRSS");
    EXPECT_LT(rssHeld - rssBefore, 200 * 1024) << "KB for about 500 waiting connections";

    // The held ones end with the first-line limit; the server is back where it was.
    EXPECT_TRUE(box.waitForLog("firstLineTimeout (2 s)", 10000));
    EXPECT_TRUE(waitUntil([&] { return procStatus(box.pid(), "Threads") <= threadsBefore + 2; }, 15000))
        << procStatus(box.pid(), "Threads") << " threads, " << threadsBefore << " before";
    for (int fd : held)
        if (fd >= 0)
            ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(box.pid()) <= descriptorsBefore + 2; }, 15000))
        << openDescriptors(box.pid()) << " descriptors, " << descriptorsBefore << " before";
    EXPECT_LT(greetingTime(box), greetedWithin);
}

TEST_F(HostileLoadTest, ClientsSendingAByteASecondHoldOnlyTheirShare)
{
    box.setConfig("maxConnectionsPerHost", "3");
    ASSERT_TRUE(box.start()) << box.output();
    // Three greeted clients of one machine trickle a command a byte a second.
    std::vector<int> slow;
    for (int i = 0; i < 3; ++i) {
        int fd = connectFrom("127.0.0.3", box.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "ORVP\n", 5), 5);
        slow.push_back(fd);
    }
    // Counted by their peer lines, which name the port: two equal lines in a row are logged as
    // one with a repeat count.
    ASSERT_TRUE(waitUntil([&] { return occurrences(box.log(), "peerName <127.0.0.3>") == 3; }, 5000)) << box.log();
    // A fourth of that machine is refused; other machines are served meanwhile.
    int refused = connectFrom("127.0.0.3", box.port());
    ASSERT_GE(refused, 0);
    ASSERT_EQ(::write(refused, "ORVP\n", 5), 5);
    const std::string command = "noop\n";
    for (size_t at = 0; at < command.size(); ++at) {
        if (at > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int fd : slow)
            ASSERT_EQ(::write(fd, command.data() + at, 1), 1);
        EXPECT_LT(greetingTime(box), greetedWithin) << "others are served while they trickle";
    }
    EXPECT_TRUE(box.waitForLog("maxConnectionsPerHost (3): 127.0.0.3 has that many connections open, connection refused")) << box.log();
    // The trickled command is answered in the end.
    for (int fd : slow) {
        std::string received = receiveUntil(fd, "\nOK \n", 5000);
        EXPECT_THAT(received, ::testing::EndsWith("OK connected\nOK \n"));
        ::close(fd);
    }
    ::close(refused);
}

TEST_F(HostileLoadTest, AHundredMegabyteLineWithoutALineFeed)
{
    ASSERT_TRUE(box.start()) << box.output();
    long rssBefore = procStatus(box.pid(), "VmRSS");
    const std::string block(1 << 20, 'x');
    // As a first line and as a command line.
    Sandbox::Client first = box.connect();
    Sandbox::Client greeted = box.connect();
    greeted.sendLine("ORVP");
    while (auto line = greeted.readLine(10000))
        if (isFinal(*line))
            break;
    // As a first line it is cut short and answered as an unknown request (the sending may fail
    // once the server has closed).
    for (int i = 0; i < 100 && first.send(block); ++i) {
    }
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(greeted.send(block)) << i;
    EXPECT_LT(greetingTime(box), greetedWithin);
    greeted.send("\n");
    auto reply = greeted.readLine(30000);
    EXPECT_EQ(reply.value_or("<none>"), "ERR command too long");
    EXPECT_EQ(ask(greeted, "noop"), "OK ") << "the connection goes on with the next line";
    EXPECT_THAT(box.log(), HasSubstr("command too long: a line of more than 8191 bytes is dropped"));
    first.send("\n");
    EXPECT_THAT(first.readAll(15000), ::testing::StartsWith("HTTP/1.0 404"));
    std::string log = box.log();
    size_t access = log.find("\"xxxx");
    ASSERT_NE(access, std::string::npos) << "the request is in the access log";
    EXPECT_LT(log.find('\n', access) - access, 2000u) << "with its line cut short";
    EXPECT_LT(procStatus(box.pid(), "VmRSS") - rssBefore, 20 * 1024) << "the line is not kept";
}

TEST_F(HostileLoadTest, AnUploadThatAnnouncesATerabyteAndEndsAfterAMegabyte)
{
    struct Case {
        const char* limit; // maxMBytesPerSession
        std::string logged;
    } cases[] = {
        { "1000", "maxMBytesPerSession (1000): 1099511627776 more bytes refused" },
        { "2000000", "Session: incomplete upload of huge.bin discarded" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        box.setConfig("maxMBytesPerSession", c.limit);
        box.setConfig("imageOnTheFly", "true");
        box.setConfig("reservedMBytes", "0");
        ASSERT_TRUE(box.start()) << box.output();
        long rssBefore = procStatus(box.pid(), "VmRSS");
        {
            Sandbox::Client client = box.connect();
            client.sendLine("ORVP");
            while (auto line = client.readLine(10000))
                if (isFinal(*line))
                    break;
            ASSERT_EQ(ask(client, "newSession"), "OK ");
            ASSERT_TRUE(client.sendLine("putFile huge.bin 1099511627776 0644 0"));
            const std::string block(64 * 1024, 'y');
            for (int i = 0; i < 16; ++i)
                ASSERT_TRUE(client.send(block));
            EXPECT_LT(greetingTime(box), greetedWithin);
        }
        EXPECT_TRUE(box.waitForLog(c.logged, 10000)) << box.log();
        EXPECT_TRUE(box.waitForLog("Server::~Server terminated", 10000));
        EXPECT_LT(procStatus(box.pid(), "VmRSS") - rssBefore, 20 * 1024);
        EXPECT_LT(greetingTime(box), greetedWithin);
        box.stop();
        std::remove(box.logFile().c_str());
    }
}
