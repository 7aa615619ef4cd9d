/*
 * Checks PrintWriter on real pipes: what arrives at the reading end, who owns the descriptor, and
 * what happens when duplicating or writing fails.
 */
#include "net/PrintWriter.h"

#include "core/Exception.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

TEST(PrintWriterTest, WritesEveryFormThroughItsOwnDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        PrintWriter writer(fds[1]);
        // Closing the original at once shows that the writer works on a duplicate.
        close(fds[1]);
        // Offset 2 and length 6 select "hello,".
        writer.write("xxhello,yy", 2, 6);
        writer.write(" text");
        writer.write(String(" string"));
        writer.write(StringBuffer(" buffer"));
    }
    char buffer[128];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "hello, text string buffer");
    // The writer closed its duplicate: the pipe has no writer left.
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 0);
    close(fds[0]);
}

TEST(PrintWriterTest, BadDescriptorIsReported)
{
    try {
        PrintWriter writer(-1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // 9 is EBADF, the errno of the failed dup.
        EXPECT_EQ(e.getMessage().str(), "PrintWriter::PrintWriter: dup 9 Bad file descriptor");
    }
}

TEST(PrintWriterTest, FailingWriteDropsTheRest)
{
    // Otherwise SIGPIPE would end the test process before write could return EPIPE.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    PrintWriter writer(fds[1]);
    close(fds[1]);
    EXPECT_NO_THROW(writer.write("nobody reads this"));
}

} // namespace
