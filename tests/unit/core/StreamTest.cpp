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
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds[1]);
    return UniqueFd(fds[0]);
}

class ThrowingStream : public InputStream {
public:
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
    ASSERT_NE(in.readLine(line, 4), nullptr);
    EXPECT_STREQ(line, "abc");
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "def");
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "x\xe4y\r");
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
    EXPECT_EQ(in.read(block, 0, 4), 3); // what the first fill left
    EXPECT_EQ(in.skip(6), 6);
    EXPECT_EQ(in.consumed(), 14);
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
    in.unread("ab", 2);
    std::string text;
    for (int c = in.read(); c >= 0; c = in.read())
        text += static_cast<char>(c);
    EXPECT_EQ(text, "ab123456tail");
}

TEST(InputStream, TlsConnectionFailuresEndTheStream)
{
    ThrowingStream closed("SSL connection closed");
    EXPECT_EQ(closed.read(), -1);
    ThrowingStream other("disk on fire");
    EXPECT_THROW(other.read(), Exception);
}

TEST(MarkReader, ResetReturnsToMarkAcrossRefills)
{
    UniqueFd fd = pipeWith("GET /index.html HTTP/1.0\r\n");
    MarkReader reader(fd.get(), 4);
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
    reader.setDeadline(begin + std::chrono::milliseconds(300));
    int got = 0;
    while (reader.read() == 'x')
        ++got;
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
