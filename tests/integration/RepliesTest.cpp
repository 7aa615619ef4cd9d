// The replies of the command protocol as a client sees them when it does not wait for each one:
// every reply comes, in order, with the session's counts written before it, and a reply held
// back while the next command is already there still reaches a client that waits for it.

#include "Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

bool isFinal(const std::string& line)
{
    return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

// The content of a file of the one session in the spool ("" when there is none).
std::string sessionFile(const Sandbox& box, const std::string& relative)
{
    for (const auto& entry : std::filesystem::directory_iterator(box.spoolDir())) {
        std::string content = Sandbox::readPath(entry.path().string() + "/" + relative);
        if (!content.empty())
            return content;
    }
    return std::string();
}

std::vector<std::string> finals(Sandbox::Client& client, int count)
{
    std::vector<std::string> replies;
    while (static_cast<int>(replies.size()) < count) {
        auto line = client.readLine(5000);
        if (!line)
            break;
        if (isFinal(*line))
            replies.push_back(*line);
    }
    return replies;
}

class RepliesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(box.start()); }

    Sandbox::Client greeted()
    {
        Sandbox::Client client = box.connect();
        client.sendLine("ORVP");
        EXPECT_EQ(finals(client, 1), std::vector<std::string> { "OK connected" });
        return client;
    }

    Sandbox box;
};

TEST_F(RepliesTest, TheGreetingComesWhole)
{
    Sandbox::Client client = box.connect();
    ASSERT_TRUE(client.sendLine("ORVP"));
    // All of it in one write: the first bytes to arrive hold the final reply too.
    struct pollfd ready = { client.fd(), POLLIN, 0 };
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    std::string first(65536, '\0');
    ssize_t n = ::recv(client.fd(), first.data(), first.size(), 0);
    ASSERT_GT(n, 0);
    first.resize(static_cast<size_t>(n));
    EXPECT_EQ(first.rfind("INFO ZEDavuzov Pro 2.8.1\n", 0), 0u) << first;
    EXPECT_NE(first.find("\nHINT "), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.size() - 13), "OK connected\n") << first;
}

TEST_F(RepliesTest, CommandsSentTogetherGetEveryReplyInOrder)
{
    Sandbox::Client client = greeted();
    std::string batch = "newSession pipe\n";
    std::vector<std::string> expected { "OK " };
    for (int i = 0; i < 200; ++i) {
        std::string content = std::to_string(i);
        batch += "putFile d/f" + std::to_string(i) + " " + std::to_string(content.size()) + " 0644 0\n" + content;
        expected.push_back("OK file stored");
        if (i % 50 == 7) {
            batch += "putFile ../out 1 0644 0\nx";
            expected.push_back("ERR file name contains /../");
        }
    }
    // The last upload's bytes come only after the replies to all the others.
    batch += "putFile last 4 0644 0\n";
    ASSERT_TRUE(client.send(batch));
    std::vector<std::string> replies = finals(client, static_cast<int>(expected.size()));
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(sessionFile(box, "track001/d/f199"), "199");
    // The replies are out: the counts of their commands are on the disk too, not yet those of
    // the upload still waiting for its bytes.
    std::string info = sessionFile(box, "ZEDavuzov.info");
    EXPECT_NE(info.find("\nfiles=200\n"), std::string::npos) << info;
    ASSERT_TRUE(client.send("last"));
    EXPECT_EQ(finals(client, 1), std::vector<std::string> { "OK file stored" });
    info = sessionFile(box, "ZEDavuzov.info");
    EXPECT_NE(info.find("\nfiles=201\n"), std::string::npos) << info;
}

// Segments with data that have come in on the client's end: the server's writes, as it sets
// TCP_NODELAY and each of its writes here is small.
unsigned dataSegmentsIn(int fd)
{
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_data_segs_in;
}

TEST_F(RepliesTest, UploadsSentTogetherAreAnsweredInFewWrites)
{
    Sandbox::Client client = greeted();
    // Many times the connection's input buffer: the replies wait while the next commands are in
    // the socket already, not only while they are in the buffer.
    constexpr int files = 100;
    std::string batch = "newSession few\n";
    std::vector<std::string> expected { "OK " };
    for (int i = 0; i < files; ++i) {
        batch += "putFile f" + std::to_string(i) + " 1024 0644 0\n" + std::string(1024, 'f');
        expected.push_back("OK file stored");
    }
    unsigned before = dataSegmentsIn(client.fd());
    ASSERT_TRUE(client.send(batch));
    EXPECT_EQ(finals(client, files + 1), expected);
    unsigned writes = dataSegmentsIn(client.fd()) - before;
    EXPECT_GE(writes, 1u);
    EXPECT_LE(writes, 3u) << "the replies of " << files << " uploads of 1 KB sent together";
    EXPECT_EQ(sessionFile(box, "track001/f99"), std::string(1024, 'f'));
}

TEST_F(RepliesTest, AReplyHeldForTheNextCommandReachesAClientThatWaitsForIt)
{
    Sandbox::Client client = greeted();
    ASSERT_TRUE(client.sendLine("newSession wait"));
    ASSERT_EQ(finals(client, 1).size(), 1u);
    // The next command's line comes with this one, its bytes only after this reply.
    ASSERT_TRUE(client.send("noop\nputFile late 4 0644 0\n"));
    EXPECT_EQ(finals(client, 1), std::vector<std::string> { "OK " }) << "the noop's reply while the upload waits for its bytes";
    ASSERT_TRUE(client.send("late"));
    EXPECT_EQ(finals(client, 1), std::vector<std::string> { "OK file stored" });
    EXPECT_EQ(sessionFile(box, "track001/late"), "late");
}

} // namespace
