// The line transport of a command connection over a socket pair: framing, argument decoding,
// name encoding, reply counting, the writer marks of numbered lines and the lines read while a
// job waits.

#include "TestTime.h"
#include "core/Exception.h"
#include "core/Thread.h"
#include "core/UniqueFd.h"
#include "protocol/Server.h"
#include "protocol/ServerPro.h"
#include "net/Socket.h"
#include "store/WriterState.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connection without a command table: the tests drive the transport directly.
class TestServer : public Server {
public:
    using Server::Server;
    // Does nothing, so that a line read stays in currentLine() for the test to inspect.
    void executeLine() override {}

    // Returns false once the connection has ended, and then leaves line untouched.
    bool readLine(String& line)
    {
        if (!readCommandLine())
            return false;
        line = currentLine();
        return true;
    }
    bool hasControlCharacters() const { return lineHasControlCharacters(); }
    bool lineTooLong() const { return m_lineTooLong; }
    // Handed out by reference, because the tests set the count themselves: no command is executed
    // here that would open one, and a reply without an open command is dropped.
    int& openCommands() { return m_openCommands; }
    std::atomic<bool>& offline() { return m_offline; }
    bool cancelRequested() const { return m_cancelRequested; }
    bool pendingLine() const { return m_pendingLine; }
    bool& showCdrecord() { return m_showCdrecord; }
    // Runs body as a reply built at once.
    void asOneReply(const std::function<void()>& body)
    {
        // The hold lasts as long as this object, so the lines sent by body leave when it goes out
        // of scope. Within another hold they wait for the outer one.
        HeldReply reply(*this);
        body();
    }
};

// The server works on one end of a socket pair, and the test plays the client on the other end,
// peer.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Thread::initialize();
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The Socket takes over this end; TearDown closes only the other one by hand.
        socket = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
        server = std::make_unique<TestServer>(*socket);
    }
    void TearDown() override
    {
        // The writer table is one instance for the whole process, so whatever a test reserved
        // would still be there for the next one. The owner is cleared as well, since it may point
        // to a thread that has ended.
        for (int i = 0; i < WriterTable::size; i++) {
            WriterTable::instance()[i].update([](WriterProgress& progress) { progress.activity = Activity::free; });
            WriterTable::instance()[i].owner = nullptr;
            // Called only to empty the slot; the line itself is not wanted.
            WriterTable::instance()[i].takeForwardedLine();
        }
        // The server was built on *socket, so it goes before the socket does.
        server.reset();
        if (peer >= 0)
            close(peer);
        socket.reset();
    }

    // Sends by length, so a NUL byte in the text is sent too. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void send(const std::string& bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // Everything the server sent within a short wait.
    std::string received()
    {
        std::string text;
        char buffer[4096];
        struct pollfd fds = { peer, POLLIN, 0 };
        // Ends after 100 ms without new data, or when the other end is closed. What was read is
        // used up, so the next call sees only later output.
        while (poll(&fds, 1, 100) > 0) {
            ssize_t n = read(peer, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    // The writer held by the thread for a job of the connection (by default the server's own).
    void hold(int writer, Thread* thread, int connection = 0)
    {
        // A connection of 0 stands for the server's own number; another number makes the writer
        // belong to a foreign job.
        WriterTable::instance()[writer].reserve(thread, connection ? connection : server->getConnectionNumber(), "", "", 0, 0);
    }

    std::unique_ptr<Socket> socket;
    int peer = -1;
    std::unique_ptr<TestServer> server;
};

// Runs f in a started Thread and waits for it.
class Worker : public Thread {
public:
    explicit Worker(std::function<void(Thread*)> body) : m_body(std::move(body)) {}
    void run() override
    {
        m_body(this);
        // Set last, so whoever waits goes on only after the body is done and may read the
        // variables it changed.
        m_done.set_value();
    }
    static void runAndWait(std::function<void(Thread*)> body)
    {
        auto* worker = new Worker(std::move(body));
        // The future is taken before the start, so the worker object is not touched again once its
        // thread runs.
        std::future<void> done = worker->m_done.get_future();
        ASSERT_TRUE(worker->start());
        done.wait();
    }

private:
    std::function<void(Thread*)> m_body;
    std::promise<void> m_done;
};

} // namespace

TEST(ServerTextTest, SplitsIntoAtMostSixWords)
{
    struct Case {
        const char* line;
        int count;
        const char* last;
    };
    // Leading and repeated blanks give no empty words. Words after the sixth are dropped: of "a b
    // c d e f g h" the last one kept is "f".
    const Case cases[] = {
        { "", 0, "" },
        { "noop", 1, "noop" },
        { "  putFile  a  12 ", 3, "12" },
        { "a b c d e f g h", 6, "f" },
    };
    for (const Case& c : cases) {
        String words[Server::maxWords];
        int count = Server::splitWords(c.line, words);
        EXPECT_EQ(count, c.count) << c.line;
        // With no words there is no last one, and the index would be -1.
        if (count > 0) {
            EXPECT_EQ(words[count - 1].str(), c.last) << c.line;
        }
    }
}

TEST(ServerTextTest, FindsCommandsWithoutRegardToCase)
{
    struct Case {
        const char* word;
        const char* rule; // nullptr: no command
    };
    // The whole word must match, neither a beginning of a name nor a name with more after it. The
    // rule found carries the table's own spelling, whatever case was typed.
    const Case cases[] = {
        { "putFile", "putFile" },
        { "PUTFILE", "putFile" },
        { "putfilestart", "putFileStart" },
        { "putFil", nullptr },
        { "putFileX", nullptr },
        { "blank", "blank" },
        { "setProtocol", "setProtocol" },
        { "quit", "quit" },
        { "", nullptr },
        { "put File", nullptr },
    };
    for (const Case& c : cases) {
        const CommandRule* rule = ServerPro::findCommand(c.word);
        if (!c.rule) {
            EXPECT_EQ(rule, nullptr) << c.word;
            continue;
        }
        // ASSERT, because the next line reads through the pointer.
        ASSERT_NE(rule, nullptr) << c.word;
        EXPECT_STREQ(rule->name, c.rule) << c.word;
    }
}

TEST(ServerTextTest, DecodesArgumentsByProtocolVersion)
{
    struct Case {
        const char* word;
        int version;
        bool utf8;
        std::string decoded;
    };
    // Version 4 decodes %XX and %uXXXX; versions 2 and 3 decode backslash escapes, where "\_" is a
    // blank. In a broken escape only its start becomes "_" and the rest stays, so "%zz" gives
    // "_zz" and "%u12" gives "_12". A NUL also becomes "_". The flag picks the bytes: U+00E9 is
    // one byte without utf8 and two with it, while U+20AC has no one-byte form and becomes "_".
    const Case cases[] = {
        { "DVD+R%20DL", 4, false, "DVD+R DL" },
        { "100%25", 4, false, "100%" },
        { "a%41%4a", 4, false, "aAJ" },
        { "%00x", 4, false, "_x" },
        { "%zz", 4, false, "_zz" },
        { "%u00e9", 4, false, "\xe9" },
        { "%u00e9", 4, true, "\xc3\xa9" },
        { "%u20AC", 4, true, "\xe2\x82\xac" },
        { "%u20AC", 4, false, "_" },
        { "%u0000", 4, true, "_" },
        { "%u12", 4, true, "_12" },
        { "DVD+R%20DL", 3, false, "DVD+R%20DL" },
        { "my\\_file", 3, false, "my file" },
        { "a\\\\b\\%", 2, false, "a\\b%" },
        // Words without an escape of their version stand as they are.
        { "plain/name.txt", 4, true, "plain/name.txt" },
        { "a\\_b", 4, false, "a\\_b" },
        { "trailing\\", 3, false, "trailing\\" },
        { "", 4, false, "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Server::decodeArgument(c.word, c.version, c.utf8).str(), c.decoded) << c.word << " v" << c.version;
}

TEST(ServerTextTest, EncodesNamesItSends)
{
    struct Case {
        std::string name;
        const char* encoded;
    };
    // A name is read as UTF-8 and encoded by code point: up to 0xFF as %XX, above that as %uXXXX.
    // A byte that is not valid UTF-8 is encoded as it stands, so the two bytes of U+00E9 and a
    // lone 0xE9 both give %E9. The tab case is "\t" followed by "here~".
    const Case cases[] = {
        { "plain.txt", "plain.txt" },
        { "a b%c", "a%20b%25c" },
        { "caf\xc3\xa9", "caf%E9" },
        { "\xe2\x82\xac", "%u20AC" },
        { "bad\xe9x", "bad%E9x" },
        { "tab\there~", "tab%09here~" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Server::encodeName(c.name).str(), c.encoded) << c.name;
}

TEST(ServerTextTest, ToolLogNamesStayInsideTheLogDirectory)
{
    // Fixed local time, so the stamp in each name is 20070305090703 in any time zone.
    time_t start = localTime(2007, 3, 5, 9, 7, 3);
    struct Case {
        const char* userId;
        int run;
        const char* name;
    };
    // The run number is padded to at least three digits, and 1234 keeps its four. A "/" becomes
    // %2F, so an id stays a single directory name. Dots are encoded when the whole id is "..", but
    // may stay inside a longer name, where they do not lead upwards.
    const Case cases[] = {
        { "alice", 1, "/log/alice/20070305090703.001" },
        { "bob", 1234, "/log/bob/20070305090703.1234" },
        { "anna-maria", 1, "/log/anna-maria/20070305090703.001" },
        { ":anna-maria", 1, "/log/:anna-maria/20070305090703.001" },
        { "Linux-../../etc-host", 2, "/log/Linux-..%2F..%2Fetc-host/20070305090703.002" },
        { "a_b", 2, "/log/a_b/20070305090703.002" },
        { "a/b", 2, "/log/a%2Fb/20070305090703.002" },
        { "..", 3, "/log/%2E%2E/20070305090703.003" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Server::formatToolLogName("/log", c.userId, start, c.run).str(), c.name) << c.userId;
    // An empty id would name no directory of its own below the log directory, so it is refused.
    EXPECT_THROW(Server::formatToolLogName("/log", "", start, 4), Exception);
}

TEST(ServerTextTest, UserPathComponentsAreNeverCutAndNeverShared)
{
    // 255 bytes is the usual limit of a file name on Linux. Cutting there would give ids that
    // differ only after it the same directory.
    const std::string common(255, 'u');
    EXPECT_EQ(userPathComponent(String(common + "1")).str(), common + "1");
    // Each pair would share a directory if bad characters were merely replaced or a leading sign
    // dropped. "%2F" and "/" stay apart only because the percent sign is encoded too.
    const std::pair<const char*, const char*> pairs[] = {
        { "a/b", "a_b" },
        { "a\nb", "a_b" },
        { "anna-maria", ":anna-maria" },
        { "%2F", "/" },
    };
    for (const auto& [one, other] : pairs)
        EXPECT_NE(userPathComponent(one), userPathComponent(other)) << one << " / " << other;
}

TEST_F(ServerTest, FramesLinesAtLineEndsAnd8191Bytes)
{
    // All of this is written before the server reads anything, so it must fit into the socket's
    // buffer. The line of 8191 bytes is just within the limit; the one of 9000 is over it by 809
    // bytes.
    send("noop\r\nputFile a\n" + std::string(8191, 'B') + "\n" + std::string(9000, 'A') + "\nx\ty\n");
    // The length is given because the literal would otherwise end at its NUL. Of the 9 bytes the
    // line keeps 8, without the line end.
    send(std::string("nul\0byte\n", 9));
    String line;
    ASSERT_TRUE(server->readLine(line));
    EXPECT_EQ(line.str(), "noop");
    ASSERT_TRUE(server->readLine(line));
    EXPECT_EQ(line.str(), "putFile a");
    ASSERT_TRUE(server->readLine(line));
    EXPECT_EQ(line.length(), 8191);
    EXPECT_FALSE(server->lineTooLong());
    // A longer line is one line, marked as too long; no piece of it becomes a line of its own.
    ASSERT_TRUE(server->readLine(line));
    EXPECT_EQ(line.length(), 8191);
    EXPECT_TRUE(server->lineTooLong());
    EXPECT_FALSE(server->hasControlCharacters());
    ASSERT_TRUE(server->readLine(line));
    EXPECT_EQ(line.str(), "x\ty");
    // The mark belongs to one line: it is gone with the next line that fits.
    EXPECT_FALSE(server->lineTooLong());
    EXPECT_TRUE(server->hasControlCharacters());
    ASSERT_TRUE(server->readLine(line));
    EXPECT_EQ(line.length(), 8);
    EXPECT_TRUE(server->hasControlCharacters());
    close(peer);
    // Keeps TearDown from closing the same descriptor a second time.
    peer = -1;
    EXPECT_FALSE(server->readLine(line));
}

TEST_F(ServerTest, RepliesNeedAnOpenCommandAndStopWhileOffline)
{
    // No command is open yet, so this reply goes nowhere.
    server->replyOK("dropped");
    // Each reply, good or bad, uses up one open command: two go out and "surplus" finds none left.
    server->openCommands() = 2;
    // Only the text up to the line break is sent, so one reply stays one line for the client.
    server->replyOK("first\nsecond");
    server->replyERR("failed");
    server->replyOK("surplus");
    EXPECT_EQ(received(), "OK first\nERR failed\n");
    EXPECT_EQ(server->openCommands(), 0);

    server->openCommands() = 1;
    server->offline() = true;
    server->replyOK("offline");
    server->sendInfoLine("HINT", "offline");
    EXPECT_EQ(received(), "");
    // A reply dropped while offline does not use up its command, so the one sent after coming back
    // still finds it open.
    EXPECT_EQ(server->openCommands(), 1);
    server->offline() = false;
    server->replyOKf("%d %s", 7, "done");
    EXPECT_EQ(received(), "OK 7 done\n");
}

TEST_F(ServerTest, ToolLinesOnlyWhenAskedFor)
{
    server->sendMessage("CDRECORD", "%s", "Track 01");
    server->sendMessage("MKISOFS", "%s", "50%");
    server->sendMessage("HINT", "percentDone %d", 50);
    EXPECT_EQ(received(), "HINT percentDone 50\n");
    // This switch covers the CDRECORD lines only; MKISOFS lines stay hidden, and HINT lines go out
    // without it.
    server->showCdrecord() = true;
    server->sendMessage("CDRECORD", "%s", "Track 01");
    server->sendMessage("MKISOFS", "%s", "50%");
    EXPECT_EQ(received(), "CDRECORD Track 01\n");
}

TEST_F(ServerTest, NumberedLinesCarryTheWriterByProtocolVersion)
{
    struct Case {
        int version;
        int parallelJobs;
        bool fromWorker;
        const char* expected;
    };
    // Writer index 3 is "W3" after the code in version 5, but "W4" before it in version 6, which
    // counts from 1. Version 6 adds the mark only with more than one parallel job, and version 4
    // has none. In version 5 with two jobs, the line of a worker is not sent at all.
    const Case cases[] = {
        { 4, 1, false, "101 done\n" },
        { 5, 1, false, "101 W3 done\n" },
        { 5, 2, true, "" },
        { 6, 1, true, "101 done\n" },
        { 6, 2, true, "W4 101 done\n" },
        { 6, 2, false, "W4 101 done\n" },
    };
    for (const Case& c : cases) {
        server->getOptions().protocolVersion = c.version;
        server->setParallelJobs(c.parallelJobs);
        auto body = [&](Thread* thread) {
            // sendReply() is given no writer, so the writer must be held by the very thread that
            // sends.
            hold(3, thread);
            server->sendReply(101, "done", 10);
            // Frees the writer so that the next case can reserve it again.
            WriterTable::instance()[3].update([](WriterProgress& progress) { progress.activity = Activity::free; });
        };
        if (c.fromWorker)
            Worker::runAndWait(body);
        else
            body(Thread::currentThread());
        EXPECT_EQ(received(), c.expected) << "version " << c.version << " jobs " << c.parallelJobs << " worker " << c.fromWorker;
    }
}

TEST_F(ServerTest, LinesDuringAWaitCancelAcceptOrWaitForTheLoop)
{
    server->getOptions().protocolVersion = 6;
    send("noop\n");
    // Any line that ends the wait but is not handled there, like this "noop", stays pending for
    // the command loop.
    EXPECT_TRUE(server->wasCancelled(1));
    EXPECT_TRUE(server->pendingLine());

    // This command is carried out during the wait: it neither cancels nor stays pending. Of the 40
    // characters sent the key keeps 32.
    send("setAcceptKey " + std::string(40, 'k') + "\n");
    EXPECT_FALSE(server->wasCancelled(1));
    EXPECT_FALSE(server->pendingLine());
    EXPECT_EQ(server->getOptions().acceptKey.str(), std::string(32, 'k'));

    send("listWriters\n");
    // Unlike "noop", this line leaves the job running, but it too is kept for the loop.
    EXPECT_FALSE(server->wasCancelled(1));
    EXPECT_TRUE(server->pendingLine());

    // A line that is still pending does not count as a cancel.
    EXPECT_FALSE(server->wasCancelled(0));
    send("cancel\n");
    EXPECT_TRUE(server->wasCancelled(1));
    EXPECT_TRUE(server->cancelRequested());
    EXPECT_EQ(received(), "300 cancelled\n");
}

TEST_F(ServerTest, WLinesReachTheThreadThatHoldsTheWriter)
{
    server->getOptions().protocolVersion = 6;
    server->setParallelJobs(2);
    // The job's worker holds writer 2; the line read on the connection's thread is left for it.
    hold(1, nullptr);
    send("W2 cancel\n");
    EXPECT_FALSE(server->wasCancelled(1));
    EXPECT_EQ(received(), "");
    bool cancelled = false;
    Worker::runAndWait([&](Thread* thread) {
        // From here on this worker is the holder, so its own check finds the line left for it and
        // answers with the W2 mark.
        WriterTable::instance()[1].owner = thread;
        cancelled = server->wasCancelled(1);
        WriterTable::instance()[1].update([](WriterProgress& progress) { progress.activity = Activity::free; });
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(received(), "W2 300 cancelled\n");
    // Only the exact line "cancel" asks the medium wait to stop.
    EXPECT_FALSE(server->cancelRequested());
}

TEST_F(ServerTest, WLinesNeverReachAnotherConnectionsJob)
{
    server->getOptions().protocolVersion = 6;
    // The number after the server's own makes this the job of some other connection. The writer
    // stays reserved after the worker has ended, until TearDown frees it.
    Worker::runAndWait([&](Thread* thread) { hold(1, thread, server->getConnectionNumber() + 1); });
    for (const char* line : { "W2 cancel\n", "W2 setBurnOffline\n", "W2 setAcceptEmptyCD\n" }) {
        send(line);
        EXPECT_FALSE(server->wasCancelled(1)) << line;
        // The line must not even be stored, or the foreign job would find it at its next check.
        EXPECT_FALSE(WriterTable::instance()[1].hasForwardedLine()) << line;
    }
    EXPECT_EQ(received(), "");
    // "setBurnOffline" had no effect on this connection either.
    EXPECT_FALSE(server->isOffline());
}

TEST(ServerWritesTest, AReplyBuiltAtOnceLeavesInOneWriteAndALongOneInBoundedParts)
{
    Thread::initialize();
    // A packet socket pair: each write of the server arrives as one message.
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, which a stream socket would not, so writes can be
    // counted.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd peer(fds[1]);
    auto socket = std::make_unique<Socket>(fds[0]);
    auto server = std::make_unique<TestServer>(*socket);
    auto messages = [&] {
        std::vector<std::string> all;
        // Larger than the 16 KB bound checked below, because recv() cuts off what does not fit
        // into the buffer, and an oversized write would go unnoticed.
        std::string message(65536, '\0');
        for (;;) {
            // No waiting is needed: the server writes on this same thread, so everything has been
            // sent by the time this is called.
            ssize_t n = ::recv(peer.get(), message.data(), message.size(), MSG_DONTWAIT);
            if (n <= 0)
                return all;
            all.emplace_back(message.data(), static_cast<size_t>(n));
        }
    };

    // Lines sent one by one leave one by one (a job's progress must not wait).
    server->openCommands() = 1;
    server->sendInfoLine("HINT", "1 first");
    server->sendInfoLine("HINT", "2 second");
    server->replyOK();
    EXPECT_EQ(messages(), (std::vector<std::string> { "HINT 1 first\n", "HINT 2 second\n", "OK \n" }));

    // A listing: its lines and its final line in one write, also within another hold.
    for (bool nested : { false, true }) {
        server->openCommands() = 1;
        server->asOneReply([&] {
            server->sendInfoLine("HINT", "1 first");
            // The same last two lines run either directly or within an inner hold. The end of the
            // inner hold must not send early, so both ways expect one message.
            auto rest = [&] {
                server->sendInfoLine("HINT", "2 second");
                server->replyOK();
            };
            if (nested)
                server->asOneReply(rest);
            else
                rest();
        });
        EXPECT_EQ(messages(), (std::vector<std::string> { "HINT 1 first\nHINT 2 second\nOK \n" })) << nested;
    }

    // A long one in parts of at most 16 KB, every line whole and in order.
    server->openCommands() = 1;
    std::string expected;
    server->asOneReply([&] {
        // Each line has 1008 or 1009 bytes, about 40 KB in all. At most 16 whole lines fit into
        // 16384 bytes, so at least three parts are needed.
        for (int i = 0; i < 40; i++) {
            String text = String::valueOf(i) + " " + String(std::string(1000, 'x'));
            server->sendInfoLine("HINT", text);
            expected += "HINT " + text.str() + "\n";
        }
        server->replyOK("list done");
    });
    expected += "OK list done\n";
    std::vector<std::string> parts = messages();
    EXPECT_GE(parts.size(), 3u);
    std::string all;
    for (const std::string& part : parts) {
        EXPECT_LE(part.size(), 16384u);
        EXPECT_EQ(part.back(), '\n') << "a line is never cut";
        all += part;
    }
    // Joined again, the parts must give the exact text, which shows that nothing was lost,
    // repeated or reordered at the seams.
    EXPECT_EQ(all, expected);
    server.reset();
    peer.reset();
    socket.reset();
}

TEST_F(ServerTest, ARaisedWakeUpEndsTheWaitForAClientLine)
{
    // A queue that moves raises the waiting job's wake-up: the wait for the silent client ends
    // without a line, and takes the raise; a line still comes first when there is one.
    WakeEvent wake;
    // Raised before the wait begins, so the test needs no second thread.
    wake.raise();
    EXPECT_FALSE(server->wasCancelledUnlessWoken(1, wake));
    // False, because the wait has already taken the raise; if it were left, the next wait would
    // end at once as well.
    EXPECT_FALSE(wake.take());
    EXPECT_FALSE(server->pendingLine());
    send("cancel\n");
    // Now both a line and a raise are there, and the result shows that the line was read and
    // obeyed.
    wake.raise();
    EXPECT_TRUE(server->wasCancelledUnlessWoken(1, wake));
    EXPECT_TRUE(server->cancelRequested());
    EXPECT_EQ(received(), "300 cancelled\n");
}
