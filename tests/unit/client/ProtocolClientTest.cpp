/*
 * Checks the client's side of the line protocol: how replies are gathered up to their final line,
 * how arguments are encoded, and how file data follows the command that announces it. Most tests
 * script the answers into a FakeServer first, then call the client and compare what the server
 * heard, which works in one thread because the socket holds the waiting bytes. Uploads too large
 * for the socket need a second thread that reads while the client sends. A second fixture uses a
 * packet socket, where each write stays a message of its own, to check that commands and data
 * leave batched together.
 */
#include "client/ProtocolClient.h"
#include "core/Exception.h"
#include "core/UniqueFd.h"

#include "FakeServer.h"
#include "TestFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Gives each test a fresh server and a client connected to it, with a time-out of 2000 ms for
// replies.
class ProtocolClientTest : public ::testing::Test {
protected:
    ProtocolClientTest() : client(server.transport(), 2000) {}

    // The exception message of what, or "" when it threw none.
    template <typename F> static std::string failure(F&& what)
    {
        try {
            what();
        } catch (const Exception& e) {
            return e.getMessage().str();
        }
        return "";
    }

    // Must stay declared before client: members are built in this order, and the client's
    // initialiser takes its transport from the server.
    FakeServer server;
    ProtocolClient client;
};

} // namespace

// The opening answer is sorted by its tags: the first INFO line is the banner, the later ones are
// the greeting, and the HINT lines become features.
TEST_F(ProtocolClientTest, OpeningKeepsBannerFeaturesAndGreeting)
{
    // Queued before open is called, because open waits for the answer and nobody else could supply
    // it meanwhile.
    server.say("INFO ZEDavuzov Pro 2.8.1\nHINT anonymousUse\nHINT defaultSpeed 0 4 8\nHINT md5=1\nHINT maxSpeed 48\n"
               "HINT DnD, writerSelection\nINFO Welcome\nINFO second line\nOK connected\n");
    Reply reply = client.open();
    EXPECT_EQ(server.heard(), "ORVP\n");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text.str(), "connected");
    EXPECT_EQ(client.banner().str(), "ZEDavuzov Pro 2.8.1");
    EXPECT_THAT(client.greeting(), ElementsAre(String("Welcome"), String("second line")));
    EXPECT_EQ(client.features().size(), 5u);

    struct Case {
        const char* name;
        bool present;
        // No value means the feature is absent or was announced by name alone; the field present
        // tells which.
        std::optional<std::string> value;
    };
    // A name ends at a blank or an equals sign, so "md5=1" is md5 with the value 1, and the comma
    // stays part of "DnD,". Names match only as a whole: "max" does not find maxSpeed.
    const Case cases[] = {
        { "anonymousUse", true, std::nullopt },
        { "defaultSpeed", true, "0 4 8" },
        { "md5", true, "1" },
        { "maxSpeed", true, "48" },
        { "DnD,", true, "writerSelection" },
        { "max", false, std::nullopt },
        { "anonymous", false, std::nullopt },
        { "mp3", false, std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.hasFeature(c.name), c.present) << c.name;
        auto value = client.featureValue(c.name);
        // Both sides become optional standard strings, so that a missing value can be compared as
        // well as one that is there.
        EXPECT_EQ(value ? std::optional<std::string>(value->str()) : std::nullopt, c.value) << c.name;
    }
}

TEST_F(ProtocolClientTest, RefusedAdmissionIsAnErrReply)
{
    server.say("INFO ZEDavuzov Pro 2.8.1\nERR 1 users (the maximum) are already connected\n");
    Reply reply = client.open();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.finalLine().str(), "ERR 1 users (the maximum) are already connected");
    // finalLine keeps the ERR in front, while requireOK throws with only the text after it.
    EXPECT_EQ(failure([&] { reply.requireOK(); }), "1 users (the maximum) are already connected");
    EXPECT_THAT(client.features(), IsEmpty());
}

// Each script is a full reply. Lines before the final one are kept in order, an empty line
// included, and are also passed to the handler.
TEST_F(ProtocolClientTest, CollectsInformationAndNumberedLinesUpToTheFinalLine)
{
    struct Case {
        const char* script;
        bool ok;
        const char* text;
        std::vector<String> lines;
    };
    const Case cases[] = {
        { "OK \n", true, "", {} },
        { "HINT files 2\nHINT tracks 5\nOK \n", true, "", { "HINT files 2", "HINT tracks 5" } },
        { "701 10 %\n711 4 KB\n300 W0 cancelled\nERR Waiting for session cancelled.\n", false, "Waiting for session cancelled.",
            { "701 10 %", "711 4 KB", "300 W0 cancelled" } },
        // Only "OK " and "ERR " with their blank end a reply.
        { "OKAY\nERR\nOK\nERRATA x\nOK list done\n", true, "list done", { "OKAY", "ERR", "OK", "ERRATA x" } },
        { "\nERR unknown command\n", false, "unknown command", { "" } },
    };
    for (const Case& c : cases) {
        server.say(c.script);
        std::vector<String> seen;
        // All five scripts answer the same command, so only the reply decides the result.
        Reply reply = client.command("list", { "." }, [&](const String& line) { seen.push_back(line); });
        EXPECT_EQ(reply.ok, c.ok) << c.script;
        EXPECT_EQ(reply.text.str(), c.text) << c.script;
        EXPECT_EQ(reply.lines, c.lines) << c.script;
        EXPECT_EQ(seen, c.lines) << "every line reaches the handler as it arrives";
    }
    EXPECT_EQ(server.heard(), "list .\nlist .\nlist .\nlist .\nlist .\n");

    // Sent without a command and fetched with readReply. "HINTS y" has to be left out, as the tag
    // must be followed by a blank.
    server.say("HINT files 2\nHINT tracks 5\nINFO x\nHINTS y\nOK \n");
    EXPECT_THAT(client.readReply().tagged("HINT"), ElementsAre(String("files 2"), String("tracks 5")));
}

// Three lines arrive in one piece. The first command takes only its own final line; the rest stays
// buffered for the second, so the information line belongs to the reply after it.
TEST_F(ProtocolClientTest, RepliesStayInOrderWhenSeveralArriveAtOnce)
{
    server.say("OK first\nHINT rank 1\nERR second\n");
    EXPECT_EQ(client.command("noop").finalLine().str(), "OK first");
    Reply second = client.command("newSession");
    EXPECT_EQ(second.finalLine().str(), "ERR second");
    EXPECT_THAT(second.lines, ElementsAre(String("HINT rank 1")));
}

// The encoding follows the protocol version, which changes only when the server answers OK to
// setProtocol.
TEST_F(ProtocolClientTest, EncodesArgumentsForTheVersionTheServerAccepted)
{
    // One answer for each of the five commands below, in order; the ERR meets the setProtocol with
    // a bad argument.
    server.say("OK \nERR invalid\nOK \nOK \nOK \n");
    client.command("newSession", { "my disc" });
    // At version 1, where the client starts, a blank in an argument goes out as a backslash and an
    // underscore. At version 4, further down, it goes out as %20.
    EXPECT_EQ(server.heard(), "newSession my\\_disc\n");
    EXPECT_FALSE(client.command("setProtocol", { "x" }).ok);
    EXPECT_EQ(client.protocolVersion(), 1) << "a refused version changes nothing";
    EXPECT_TRUE(client.setProtocol(4).ok);
    EXPECT_EQ(client.protocolVersion(), 4);
    client.command("setMedium", { "DVD+R DL" });
    EXPECT_EQ(server.heard(), "setProtocol x\nsetProtocol 4\nsetMedium DVD+R%20DL\n");
    // The command word is compared without regard to case, here as on the server.
    EXPECT_TRUE(client.command("SETPROTOCOL", { "3" }).ok);
    // The version was picked up from a command sent by its plain name in capitals, not through the
    // setProtocol method.
    EXPECT_EQ(client.protocolVersion(), 3);
    // Throws away what was sent so far, so the check after the refused command sees only what that
    // command would have added.
    server.heard();

    // A command that cannot be encoded is refused before anything is sent.
    EXPECT_EQ(failure([&] { client.command("setVolumeID", { "tab\there" }); }), "An argument cannot carry control characters at protocol version 3");
    EXPECT_EQ(server.heard(), "");
    // The refusal came before any byte left, so the two sides are still in step and the connection
    // can go on being used.
    EXPECT_TRUE(client.isOpen());
    client.sendLine("cancel");
    EXPECT_EQ(server.heard(), "cancel\n");
}

// Three ways to lose the server, each with its own message, and the same state afterwards: closed,
// with later commands failing too.
TEST_F(ProtocolClientTest, ALostConnectionThrowsAndClosesIt)
{
    struct Case {
        const char* what;
        // Plays the server's part before the command is sent; the time-out is set per case so that
        // the silent one ends after 50 ms.
        std::function<void(FakeServer&)> script;
        int timeoutMs;
        const char* message;
    };
    const Case cases[] = {
        { "closed in the middle of a reply", [](FakeServer& s) { s.say("HINT files 2\nHINT tra"); s.shutdownSend(); }, 2000,
            "The server closed the connection" },
        { "gone before the command", [](FakeServer& s) { s.close(); }, 2000, "send: Broken pipe" },
        { "nothing within the time-out", [](FakeServer& s) { s.say("HINT files 2\n"); }, 50, "No reply from the server within 50 ms" },
    };
    for (const Case& c : cases) {
        // Each case needs a pair of its own, since the connection is spent after it.
        FakeServer fake;
        ProtocolClient lost(fake.transport(), c.timeoutMs);
        c.script(fake);
        EXPECT_EQ(failure([&] { lost.command("openSession"); }), c.message) << c.what;
        EXPECT_FALSE(lost.isOpen()) << c.what << ": a late reply must not pass for the next one";
        EXPECT_NE(failure([&] { lost.command("noop"); }), "") << c.what;
    }
}

TEST_F(ProtocolClientTest, PutFileSendsTheAnnouncedBytesRightAfterTheLine)
{
    server.say("OK \nOK file stored\n");
    client.setProtocol(4);
    // The view gives its length, 6, because the data holds a line feed that must travel as data.
    // The line announces 6 bytes and they follow without a line feed of their own.
    Reply reply = client.putFile("dir/a b.txt", std::string_view("hel\nlo", 6), 0644, 1000000);
    EXPECT_EQ(reply.finalLine().str(), "OK file stored");
    EXPECT_EQ(server.heard(), "setProtocol 4\nputFile dir/a%20b.txt 6 0644 1000000\nhel\nlo");

    // The server refuses such a name before it reads the bytes, which would then be taken for
    // commands: nothing is sent.
    EXPECT_EQ(failure([&] { client.putFile("a/../b", "quit\n", 0644, 0); }), "file name contains /../");
    // Neither the line nor the data "quit\n" has left, so the server cannot take the data for a
    // command.
    EXPECT_EQ(server.heard(), "");
}

// Sends a file of 700 KB and compares it byte for byte at the far end. Size, mode and time in the
// command line have to come from the file itself.
TEST_F(ProtocolClientTest, PutFileStreamsALocalFileWithItsModeAndTime)
{
    TempDir dir("zclient");
    std::string path = dir.file("data.bin");
    // The pattern repeats every 251 bytes, a prime, so a block of 1024 or 65536 bytes that was
    // lost, doubled or moved would not line up with it.
    std::string contents;
    for (int i = 0; i < 700 * 1024; i++)
        contents.push_back(static_cast<char>((i * 7) % 251));
    writeTextFile(path, contents);
    ::chmod(path.c_str(), 0640);
    // A fixed time for access and change, so that the command line expected below can be written
    // out in full.
    struct utimbuf times { 1234567, 1234567 };
    ::utime(path.c_str(), &times);

    std::string expectedLine = "putFile big.bin " + std::to_string(contents.size()) + " 0640 1234567\n";
    // Written by the thread and read here only after the join, so it needs no lock.
    std::string received;
    // The file is larger than the socket buffers: the far end must read while the client sends.
    std::thread far([&] {
        // Waits for the exact number of bytes and then answers. The client reads its reply only
        // after the last byte, so an answer is not due earlier.
        received = server.hear(expectedLine.size() + contents.size());
        server.say("OK file stored\n");
    });
    Reply reply = client.putFile("big.bin", String(path));
    far.join();
    EXPECT_EQ(reply.finalLine().str(), "OK file stored");
    // Stops the test on a short result, as the comparisons below start at an offset that would
    // then lie outside the string.
    ASSERT_EQ(received.size(), expectedLine.size() + contents.size());
    EXPECT_EQ(received.substr(0, expectedLine.size()), expectedLine);
    // Compared as a truth value, so that a failure does not print 700 KB of binary data.
    EXPECT_TRUE(received.compare(expectedLine.size(), std::string::npos, contents) == 0) << "the bytes arrive unchanged";

    EXPECT_EQ(failure([&] { client.putFile("x", String(dir.path())); }), dir.path() + " is not a regular file");
    EXPECT_EQ(failure([&] { client.putFile("x", String(path + ".missing")); }), "open " + path + ".missing: No such file or directory");
    EXPECT_EQ(server.heard(), "") << "nothing goes out for a file that cannot be read";
}

// Sends a piece from an open descriptor under a command line the caller words, and reports the
// progress through a callback.
TEST_F(ProtocolClientTest, CommandWithFileSendsAPieceOfAnOpenFileAndCountsItsBytes)
{
    TempDir dir("zclient");
    std::string path = dir.file("track.wav");
    std::string contents(600 * 1024, 'w');
    contents += "tail";
    writeTextFile(path, contents);
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);

    // The first 512 KB only, as one piece of a longer upload; the rest stays for the next.
    std::string expectedLine = "putTrack wav 524288\n";
    std::string received;
    std::thread far([&] {
        // 524288 is 512 * 1024, the same figure as announced in the line. The file has 614404
        // bytes, so 90116 remain after this piece.
        received = server.hear(expectedLine.size() + 524288);
        server.say("OK file stored\n");
    });
    std::vector<long long> counts;
    // The callback gets the running total of bytes sent, not the size of each block, which is why
    // the counts must not go down and have to end at 524288.
    Reply reply = client.commandWithFile("putTrack", { "wav", "524288" }, file.get(), 524288, String(path), [&](long long sent) { counts.push_back(sent); });
    far.join();
    EXPECT_EQ(reply.finalLine().str(), "OK file stored");
    EXPECT_EQ(received, expectedLine + contents.substr(0, 524288));
    // Stops here if nothing was reported, because back() on an empty vector is undefined.
    ASSERT_FALSE(counts.empty());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.back(), 524288);

    // A file that ends before the announced length closes the connection: the server would
    // read the next command as data.
    EXPECT_EQ(failure([&] { client.commandWithFile("putFileContinue", { "200000" }, file.get(), 200000, String(path)); }), path + " became shorter while it was sent");
    // The descriptor's position moved on with the first piece, leaving 90116 bytes where 200000
    // were announced. The missing bytes cannot be made up, so the connection has to go.
    EXPECT_FALSE(client.isOpen());
}

// Each send of the client arrives as one message on a packet socket pair, so the writes of an
// upload can be counted.
class ProtocolClientWritesTest : public ::testing::Test {
protected:
    ProtocolClientWritesTest()
    {
        int fds[2];
        // SOCK_SEQPACKET keeps the bounds of each send, which a stream socket would merge; only so
        // can writes be counted.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        // Room for a few batches of the send buffer as whole messages.
        int room = 1 << 20;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        // From here on each end has one owner: this member for the far one, the client's transport
        // for the near one.
        far = UniqueFd(fds[1]);
        client = std::make_unique<ProtocolClient>(std::make_unique<TcpTransport>(UniqueFd(fds[0])), 2000);
    }

    // The messages the client sent so far, one per write.
    std::vector<std::string> writes()
    {
        std::vector<std::string> all;
        // Larger than any write these tests expect. On a packet socket the part of a message that
        // does not fit the buffer is lost, and the comparison would fail.
        std::string message(256 * 1024, '\0');
        for (;;) {
            ssize_t n = ::recv(far.get(), message.data(), message.size(), MSG_DONTWAIT);
            if (n <= 0)
                return all;
            all.emplace_back(message.data(), static_cast<size_t>(n));
        }
    }
    // The answers go in before the client asks for them, as one thread plays both sides.
    void say(const std::string& text) { ASSERT_EQ(::send(far.get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size())); }

    UniqueFd far;
    std::unique_ptr<ProtocolClient> client;
};

// Counts writes in four situations: single uploads, one above the batch size, a pipelined run that
// fits in the buffer, and a run that does not. Each check empties the socket, so the next starts
// from nothing.
TEST_F(ProtocolClientWritesTest, AnUploadLeavesWithItsLineInOneWriteAndPipelinedOnesTogether)
{
    TempDir dir("zclient");
    std::string small = dir.file("small.txt");
    writeTextFile(small, std::string(1024, 's'));
    std::string large = dir.file("large.bin");
    writeTextFile(large, std::string(70 * 1024, 'l'));
    ::chmod(small.c_str(), 0640);
    struct utimbuf times { 1234567, 1234567 };
    ::utime(small.c_str(), &times);
    // Size, mode and time as they were given to the file above; only the name s is chosen by the
    // caller.
    std::string smallLine = "putFile s 1024 0640 1234567\n";

    // One upload and its reply: the line and the data in one write, from memory or from a file.
    say("OK file stored\nOK file stored\n");
    // Two answers are waiting, and each call takes one. As each upload waits for its reply, the
    // two leave as separate writes.
    client->putFile("m", std::string_view("memory"), 0644, 7).requireOK();
    client->putFile("s", String(small)).requireOK();
    EXPECT_THAT(writes(), ElementsAre("putFile m 6 0644 7\nmemory", smallLine + std::string(1024, 's')));

    // A file above the batch size still has its line in front of its first block.
    UniqueFd file(::open(large.c_str(), O_RDONLY | O_CLOEXEC));
    say("OK file stored\n");
    client->commandWithFile("putFile", { "l", "71680", "0644", "0" }, file.get(), 70 * 1024, String(large)).requireOK();
    // 71680 is 70 * 1024. Line and data arrive as a single message, so the line was not sent ahead
    // by itself.
    EXPECT_THAT(writes(), ElementsAre("putFile l 71680 0644 0\n" + std::string(70 * 1024, 'l')));

    // Pipelined: small commands and files wait for one another and leave together at the first
    // read of a reply; the replies are then read one by one.
    for (int i = 0; i < 3; i++) {
        // Closed at the end of each pass, while nothing has been sent yet. The client therefore
        // has to take the bytes into its buffer during the call and cannot read them later.
        UniqueFd again(::open(small.c_str(), O_RDONLY | O_CLOEXEC));
        client->sendCommand("mkdir", { "d" + std::to_string(i), "0755", "0" });
        client->sendCommandWithFile("putFile", { "d" + std::to_string(i) + "/s", "1024", "0600", "1" }, again.get(), 1024, String(small));
    }
    EXPECT_THAT(writes(), IsEmpty()) << "nothing leaves before a reply is read";
    // Six answers for three pairs of commands. The ERR in the middle belongs to the second file
    // alone and does not keep the later replies from being read.
    say("OK directory created\nOK file stored\nOK directory created\nERR no room\nOK directory created\nOK file stored\n");
    std::vector<std::string> replies;
    // The first of these reads sends the whole batch; the other five only take waiting answers.
    for (int i = 0; i < 6; i++)
        replies.push_back(client->readReply().finalLine().str());
    EXPECT_THAT(replies, ElementsAre("OK directory created", "OK file stored", "OK directory created", "ERR no room", "OK directory created", "OK file stored"));
    std::string expected;
    for (int i = 0; i < 3; i++)
        expected += "mkdir d" + std::to_string(i) + " 0755 0\nputFile d" + std::to_string(i) + "/s 1024 0600 1\n" + std::string(1024, 's');
    // One element: all three pairs, commands and data in the order they were given, left in a
    // single write.
    EXPECT_THAT(writes(), ElementsAre(expected));

    // The send buffer is bounded: a run of commands past it goes out in batches of at most its size.
    for (int i = 0; i < 70; i++) {
        UniqueFd again(::open(small.c_str(), O_RDONLY | O_CLOEXEC));
        client->sendCommandWithFile("putFile", { "f" + std::to_string(i), "1024", "0600", "1" }, again.get(), 1024, String(small));
    }
    // No reply is read in this part, so the rest in the buffer leaves only by this call.
    client->flush();
    std::vector<std::string> batches = writes();
    // The 70 uploads come to 73350 bytes, lines included, which is more than one batch holds.
    ASSERT_GT(batches.size(), 1u);
    std::string all;
    for (const std::string& batch : batches) {
        // The allowance of 1100 bytes covers one more upload at the end of a batch: 1024 bytes of
        // data and a line of at most 24.
        EXPECT_LE(batch.size(), ProtocolClient::sendBatchBytes + 1100);
        all += batch;
    }
    expected.clear();
    for (int i = 0; i < 70; i++)
        expected += "putFile f" + std::to_string(i) + " 1024 0600 1\n" + std::string(1024, 's');
    // Where the batches are cut is left open; put together they must give the same stream as
    // separate sends. A truth value again, to keep a failure short.
    EXPECT_TRUE(all == expected) << "every byte once, in order";
}
