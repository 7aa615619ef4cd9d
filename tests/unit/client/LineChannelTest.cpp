/*
 * Checks that a LineChannel cuts the byte stream of a transport into lines, sends with a time
 * limit and keeps its bounds on lines and pages. Most tests put a FakeServer at the other end of a
 * socket pair; since one thread plays both sides, the server's bytes have to be written before the
 * channel is asked to read them. Two small transports defined here stand in where a socket will
 * not do: one alters the bytes so that a switch can be seen, the other sends a line without end.
 * What was received but not yet handed out stays in the channel between calls, and several tests
 * turn on that.
 */
#include "client/LineChannel.h"
#include "core/Exception.h"

#include "FakeServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

using Status = LineChannel::ReadStatus;

// One line arrives in two pieces, followed by an empty line and a last line without a line feed.
// The calls depend on each other, as each starts from what the one before left in the buffer.
TEST(LineChannelTest, HandsOutLinesAsTheyComplete)
{
    FakeServer server;
    LineChannel channel(server.transport());
    String line;
    server.say("one\r\ntw");
    ASSERT_EQ(channel.readLine(line, 1000), Status::Line);
    // Only the line feed is taken off; a carriage return before it stays part of the line.
    EXPECT_EQ(line.str(), "one\r");
    EXPECT_EQ(channel.readLine(line, 30), Status::TimedOut) << "half a line is not a line";
    // Completes the "tw" that outlived the time-out, so the next line read is "two" and no byte
    // was lost.
    server.say("o\n\nlast");
    ASSERT_EQ(channel.readLine(line, 1000), Status::Line);
    EXPECT_EQ(line.str(), "two");
    ASSERT_EQ(channel.readLine(line, 1000), Status::Line);
    EXPECT_EQ(line.str(), "");
    // Closes only the server's sending direction, which the channel sees as the end of the stream.
    server.shutdownSend();
    ASSERT_EQ(channel.readLine(line, 1000), Status::Line) << "the last line without its line feed";
    EXPECT_EQ(line.str(), "last");
    // The end is reported only after the unfinished last line was handed out, by a call of its
    // own.
    EXPECT_EQ(channel.readLine(line, 1000), Status::End);
    EXPECT_TRUE(channel.hasEnded());
}

TEST(LineChannelTest, SendsWholeLinesAndGivesUpOnAPeerThatTakesNothing)
{
    FakeServer server;
    LineChannel channel(server.transport());
    channel.sendLine("noop", 1000);
    channel.send("a\nb", 1000);
    // sendLine adds a line feed, send does not: after "noop" comes one, after "a\nb" comes
    // nothing.
    EXPECT_EQ(server.heard(), "noop\na\nb");

    // Nobody reads: once the socket buffers are full the send times out.
    std::string big(16 * 1024 * 1024, 'x');
    try {
        // This thread is the only one that could read the far end, so the send cannot finish and
        // must give up by itself after 50 ms.
        channel.send(big, 50);
        FAIL() << "a peer that reads nothing took 16 MB";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "The server took no data for 50 ms");
    }
}

TEST(LineChannelTest, ReadAllAndWaitClosed)
{
    FakeServer server;
    LineChannel channel(server.transport());
    server.say("HTTP/1.0 404 Not Found\r\n\r\nbody");
    // Bytes waiting to be read do not count as a close. They also have to survive this call, since
    // readAll expects the whole page afterwards.
    EXPECT_FALSE(channel.waitClosed(30));
    server.close();
    EXPECT_EQ(channel.readAll(1000), "HTTP/1.0 404 Not Found\r\n\r\nbody");
    // A time-out of 0 is enough here because the peer has closed and everything it sent was read.
    EXPECT_TRUE(channel.waitClosed(0));
}

// The limit is inclusive: 100 bytes pass a limit of 100 and are refused at 99.
TEST(LineChannelTest, ReadAllStopsAtItsLimit)
{
    FakeServer server;
    LineChannel channel(server.transport());
    server.say(std::string(100, 'p'));
    EXPECT_THROW(channel.readAll(30, 99), Exception) << "a page without end is not read on";
    FakeServer whole;
    LineChannel wholeChannel(whole.transport());
    whole.say(std::string(100, 'p'));
    whole.close();
    EXPECT_EQ(wholeChannel.readAll(1000, 100).size(), 100u);
}

namespace {

// A wrapping transport that changes what it passes on, so a test can see which one is in use.
class UpperCaseTransport : public Transport {
public:
    explicit UpperCaseTransport(std::unique_ptr<Transport> inner) : m_inner(std::move(inner)) {}
    size_t send(const char* bytes, size_t size, int timeoutMs) override { return m_inner->send(bytes, size, timeoutMs); }
    // Changes the bytes in place, after the inner transport has filled the buffer. An empty
    // optional skips the loop and is passed on as it came.
    std::optional<size_t> receive(char* buffer, size_t size, int timeoutMs) override
    {
        auto received = m_inner->receive(buffer, size, timeoutMs);
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char above 127 can be.
        for (size_t i = 0; received && i < *received; i++)
            buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[i])));
        return received;
    }
    void shutdownSend() override { m_inner->shutdownSend(); }
    void close() override { m_inner->close(); }
    int fd() const override { return m_inner->fd(); }

private:
    std::unique_ptr<Transport> m_inner;
};

} // namespace

// Follows a change of stream in the middle of a connection: refused while old bytes wait, allowed
// once they were taken out, and in force for the next line.
TEST(LineChannelTest, SwitchesTransportOnlyWithNothingBuffered)
{
    FakeServer server;
    LineChannel channel(server.transport());
    // The switch hands over the present transport and gets its replacement back, so the wrapper
    // becomes the owner of the old one.
    auto wrap = [](std::unique_ptr<Transport> plain) -> std::unique_ptr<Transport> { return std::make_unique<UpperCaseTransport>(std::move(plain)); };
    String line;
    server.say("SSL: internal\nhandshake");
    ASSERT_EQ(channel.readLine(line, 1000), Status::Line);
    EXPECT_THROW(channel.switchTransport(wrap), Exception) << "bytes for the old stream are waiting";
    // The refused switch lost nothing: the bytes after the first line are still there. Taking them
    // empties the buffer, which lets the next switch go through.
    EXPECT_EQ(channel.takeBuffered(), "handshake");
    channel.switchTransport(wrap);
    server.say("ok connected\n");
    ASSERT_EQ(channel.readLine(line, 1000), Status::Line);
    // Upper case shows that the line came through the wrapper and not straight from the socket.
    EXPECT_EQ(line.str(), "OK CONNECTED");
    EXPECT_TRUE(channel.isOpen());
}

namespace {

// A peer that sends a line without end: as many bytes as asked for, up to a limit, then the end.
class EndlessTransport : public Transport {
public:
    size_t send(const char*, size_t size, int) override { return size; }
    std::optional<size_t> receive(char* buffer, size_t size, int) override
    {
        // Gives no more than what is left up to the limit; once that is used up the count is 0.
        size_t count = std::min(size, limit - given);
        std::fill(buffer, buffer + count, 'a');
        given += count;
        return count;
    }
    void shutdownSend() override {}
    void close() override {}
    int fd() const override { return 0; }

    // Keeps the test finite: a reader without a bound of its own would stop after 64 MB and fail
    // the check on given, instead of running on.
    static constexpr size_t limit = 64 * 1024 * 1024;
    size_t given = 0;
};

} // namespace

// Tests both sides of the length limit, with and without a line feed and with and without a close,
// and then that the reading stops soon after the limit.
TEST(LineChannelTest, ALineLongerThanTheServersOwnBufferEndsTheReading)
{
    // The limit counts the line feed's place, so the longest line is one byte less than
    // maxLineLength: 8191, the number in the message below.
    const size_t longest = LineChannel::maxLineLength - 1;
    struct Case {
        const char* what;
        std::string bytes;
        bool ends; // the server closes after the bytes
        // Whether readLine should hand the line out; if not, it has to throw.
        bool taken;
    } cases[] = {
        { "the longest line", std::string(longest, 'a') + "\nnext\n", false, true },
        { "the longest last line", std::string(longest, 'a'), true, true },
        { "one byte more", std::string(longest + 1, 'a') + "\n", false, false },
        { "one byte more, last", std::string(longest + 1, 'a'), true, false },
        { "no line feed yet", std::string(longest + 1, 'a'), false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server;
        LineChannel channel(server.transport());
        server.say(c.bytes);
        if (c.ends)
            server.shutdownSend();
        String line;
        if (c.taken) {
            ASSERT_EQ(channel.readLine(line, 1000), Status::Line);
            EXPECT_EQ(line.length(), static_cast<int>(longest));
            continue;
        }
        try {
            channel.readLine(line, 1000);
            FAIL() << "a line of " << line.length() << " bytes was taken";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), "The server sent a line of more than 8191 bytes");
        }
    }

    auto endless = std::make_unique<EndlessTransport>();
    // Taken before the move below. Moving the unique_ptr does not move the object, so the
    // reference still reaches the transport that the channel then owns.
    EndlessTransport& peer = *endless;
    LineChannel channel(std::move(endless));
    String line;
    EXPECT_THROW(channel.readLine(line, 1000), Exception);
    // The channel may read ahead in blocks, so the check leaves room above 8191 bytes, but it
    // stays far below the 64 MB on offer.
    EXPECT_LT(peer.given, 1024u * 1024) << "read on into memory";
}
