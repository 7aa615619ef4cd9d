/*
 * Checks buffered reading from descriptors: lines, blocks, single bytes, skipping, pushing bytes
 * back, marks and deadlines. Pipes are usually filled and closed before reading starts, so the end
 * of the stream follows the last byte, and small buffers force refills in the middle of lines and
 * blocks. One test writes from a second thread instead, to keep bytes arriving while a deadline
 * runs, and a stream whose fill() throws plays a failing connection.
 */
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/MarkReader.h"
#include "core/UniqueFd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A pipe whose write end has already delivered `data` and been closed.
UniqueFd pipeWith(const std::string& data)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Nobody reads yet, so the data has to fit into the pipe's capacity; a larger write would
    // block here forever.
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    return UniqueFd(fds[0]);
}

class ThrowingStream : public InputStream {
public:
    // The descriptor can be -1 because the overridden fill() never reads it. The message is kept
    // as a pointer, so it must outlive the stream, as a literal does.
    explicit ThrowingStream(const char* message) : InputStream(-1, 16), m_message(message) {}

protected:
    int fill() override { throw Exception("%s", m_message); }

private:
    const char* m_message;
};

} // namespace

TEST(InputStream, ReadLineAtEndOfStream)
{
    UniqueFd fd = pipeWith("ab");
    InputStream in(fd.get());
    char line[16];
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(in.readLine(line, sizeof line), nullptr);
}

TEST(InputStream, ReadLineKeepsCarriageReturnAndHighBytesAndStopsAtSize)
{
    UniqueFd fd = pipeWith("abcdef\nx\xe4y\r\n");
    InputStream in(fd.get(), 4);
    char line[16];
    // A size of 4 leaves room for three characters and the closing NUL, so "abcdef" comes as "abc"
    // and the next call goes on with "def".
    ASSERT_NE(in.readLine(line, 4), nullptr);
    EXPECT_STREQ(line, "abc");
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "def");
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "x\xe4y\r");
}

TEST(InputStream, ALineOfAnyBytesComesWithItsCountAndHowItEnded)
{
    // Through a buffer smaller than the lines, so that a line spans fills.
    UniqueFd fd = pipeWith(std::string("a\0b\n\nabcdefgh\nlast", 18));
    InputStream in(fd.get(), 3);
    struct Expected {
        int count;
        std::string text;
        bool ended;
    } expected[] = {
        { 3, std::string("a\0b", 3), true }, // a NUL is a byte like any other
        { 0, "", true }, // the empty line
        { 5, "abcde", false }, // the room filled first
        { 3, "fgh", true },
        { 4, "last", true }, // the end of the stream ends the line
        { -1, "", true }, // nothing left
    };
    for (const Expected& e : expected) {
        char line[5];
        bool ended = false;
        // Here the size counts text bytes alone: "abcde" fills all five places and leaves none for
        // a NUL. The text must therefore be taken by its count, as below.
        int n = in.readLine(line, 5, ended);
        EXPECT_EQ(n, e.count) << e.text;
        EXPECT_EQ(std::string(line, n > 0 ? n : 0), e.text);
        EXPECT_EQ(ended, e.ended) << e.text;
    }
}

TEST(InputStream, BytesAreUnsignedAndSkipCounts)
{
    UniqueFd fd = pipeWith("\xff\x01rest");
    InputStream in(fd.get());
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), 1);
    EXPECT_EQ(in.skip(10), 4);
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, ConsumedCountsEveryByteHandedOut)
{
    UniqueFd fd = pipeWith("line\n0123456789abcdef");
    InputStream in(fd.get(), 8);
    char line[16];
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_EQ(in.consumed(), 5);
    char block[4];
    // The first fill took 8 bytes, "line\n012". The line used five, so the block gets the three
    // left, and a short count does not mean the end of the stream.
    EXPECT_EQ(in.read(block, 0, 4), 3); // what the first fill left
    EXPECT_EQ(in.skip(6), 6);
    EXPECT_EQ(in.consumed(), 14);
    // 21 bytes were sent and 14 are consumed, so only 7 can be skipped.
    EXPECT_EQ(in.skip(100), 7);
    EXPECT_EQ(in.consumed(), 21);
}

TEST(InputStream, UnreadBytesComeBeforeTheStream)
{
    UniqueFd fd = pipeWith("tail");
    InputStream in(fd.get(), 4);
    // More than the buffer holds, before and after a fill.
    in.unread("0123456", 7);
    EXPECT_EQ(in.read(), '0');
    // Bytes put back later come out first: "ab" goes ahead of "123456", which is still waiting
    // from the first call, and "tail" from the pipe follows.
    in.unread("ab", 2);
    std::string text;
    for (int c = in.read(); c >= 0; c = in.read())
        text += static_cast<char>(c);
    EXPECT_EQ(text, "ab123456tail");
}

TEST(InputStream, TlsConnectionFailuresEndTheStream)
{
    // The text of the exception decides: this one reads as the end of the stream, while the other
    // one below reaches the caller.
    ThrowingStream closed("SSL connection closed");
    EXPECT_EQ(closed.read(), -1);
    ThrowingStream other("disk on fire");
    EXPECT_THROW(other.read(), Exception);
}

TEST(MarkReader, ResetReturnsToMarkAcrossRefills)
{
    UniqueFd fd = pipeWith("GET /index.html HTTP/1.0\r\n");
    MarkReader reader(fd.get(), 4);
    // The limit of 100 is far above the buffer size of 4, so the ten bytes read below must be kept
    // across refills. reset() then returns how many it went back.
    reader.mark(100);
    std::string first;
    for (int i = 0; i < 10; ++i)
        first += static_cast<char>(reader.read());
    EXPECT_EQ(first, "GET /index");
    EXPECT_EQ(reader.reset(), 10);
    EXPECT_EQ(reader.read(), 'G');
    EXPECT_TRUE(reader.waitReadable(0));
}

TEST(MarkReader, MarkIsDroppedBeyondItsLimit)
{
    UniqueFd fd = pipeWith(std::string(3000, 'x'));
    MarkReader reader(fd.get(), 16);
    reader.mark(2);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(reader.read(), 'x');
    // With the limit far exceeded there is no mark to return to, which shows as a distance of 0.
    EXPECT_EQ(reader.reset(), 0);
}

TEST(MarkReader, DeadlineEndsAReadThatTricklesOn)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    // One byte every 50 ms would keep a per-read time-out from ever running out.
    std::thread trickle([&] {
        for (int i = 0; i < 40; ++i) {
            if (write(writeEnd.get(), "x", 1) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    MarkReader reader(readEnd.get(), 4);
    auto begin = std::chrono::steady_clock::now();
    // At one byte every 50 ms, about six arrive in 300 ms. The bounds of 2 and 20 below leave room
    // for a slow machine.
    reader.setDeadline(begin + std::chrono::milliseconds(300));
    int got = 0;
    while (reader.read() == 'x')
        ++got;
    // Taken before the join, because the writer goes on for about two seconds and would otherwise
    // be counted in.
    auto took = std::chrono::steady_clock::now() - begin;
    trickle.join();
    EXPECT_TRUE(reader.timedOut());
    EXPECT_GE(got, 2);
    EXPECT_LT(got, 20);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    // Without a deadline the bytes left in the pipe are read again.
    reader.clearDeadline();
    EXPECT_EQ(reader.read(), 'x');
}

TEST(InputStream, LinesAndBlocksSpanTheBufferAndTheHookRunsBeforeEachRead)
{
    // A buffer of 8 bytes: every line and block below crosses at least one refill.
    UniqueFd fd = pipeWith("first line\nsecond\n0123456789abcdefXYZ");
    InputStream input(fd.get(), 8);
    int fills = 0;
    input.setBeforeFill([&] { ++fills; });
    char line[64];
    ASSERT_NE(input.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "first line");
    ASSERT_NE(input.readLine(line, 5), nullptr);
    EXPECT_STREQ(line, "seco") << "size - 1 bytes, the rest stays";
    ASSERT_NE(input.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "nd");
    char block[16];
    int got = 0;
    while (got < 16) {
        // Asks only for what is missing. The first call returns the 6 bytes still buffered after
        // the lines, and the remaining 10 come straight from the descriptor.
        int n = input.read(block, got, 16 - got);
        // Stops the test on 0 or -1, where the loop would never reach 16.
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(block, 16), "0123456789abcdef");
    EXPECT_EQ(input.consumed(), 11 + 7 + 16);
    EXPECT_EQ(input.buffered(), 0) << "a block read straight from the descriptor takes no more than it asks for";
    EXPECT_EQ(input.read(), 'X');
    int before = fills;
    EXPECT_EQ(input.buffered(), 2);
    EXPECT_EQ(input.read(), 'Y');
    EXPECT_EQ(fills, before) << "no read of the descriptor while bytes are buffered";
    EXPECT_EQ(input.skip(10), 1);
    EXPECT_EQ(input.read(), -1);
    EXPECT_GT(fills, before);
    // Three fills of 8 bytes served the lines, one direct read finished the block, one brought
    // "XYZ", and two found the end of the stream.
    EXPECT_EQ(fills, 7) << "one call before each read of the descriptor, the ones at the end of stream included";
}
