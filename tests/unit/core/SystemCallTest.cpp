/*
 * Checks that the wrappers around read, write and poll carry on through signals, keep their
 * deadlines and report failures through errno, and that error texts are put together as expected.
 * InterruptingSignal makes blocked calls return early, and Interrupter keeps sending its signal to
 * the thread under test. The handler must be in place before the first signal and until after the
 * last, since SIGUSR1 ends the process by default. The tests therefore confine the Interrupter to
 * an inner block.
 */
#include "core/SystemCall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "core/UniqueFd.h"

namespace {

// Changed in a signal handler and read by other threads, which a plain int would not allow.
std::atomic<int> signalsSeen { 0 };

// A handler installed without SA_RESTART, so a blocked call really returns EINTR.
class InterruptingSignal {
public:
    InterruptingSignal()
    {
        struct sigaction action {};
        action.sa_handler = [](int) { ++signalsSeen; };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &m_before);
        signalsSeen = 0;
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &m_before, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction m_before {};
};

// Signals one thread every few milliseconds until stopped, for three seconds at most.
class Interrupter {
public:
    explicit Interrupter(pthread_t target, std::chrono::milliseconds every = std::chrono::milliseconds(5))
        : m_thread([this, target, every] {
            // The limit turns a hang into a failure: a call that starts its timeout again after
            // each signal gets to finish once the signals stop.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!m_stop && std::chrono::steady_clock::now() < end) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(every);
            }
        })
    {
    }
    ~Interrupter()
    {
        // Once the join returns, no further signal can be sent, so the handler may be taken down.
        m_stop = true;
        m_thread.join();
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    // Must stay declared before m_thread: the thread starts in the initializer list and reads this
    // flag at once.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

} // namespace

TEST(SystemCall, ReadSomeWaitsThroughSignalsForTheBytesAndSeesTheEnd)
{
    InterruptingSignal handler;
    Pipe pipe;
    char buffer[16] = {};
    {
        Interrupter interrupter(pthread_self());
        std::thread writer([&] {
            // Holds the bytes back until five signals have arrived, so the read has to survive
            // interruptions while the pipe is still empty.
            while (signalsSeen < 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(::write(pipe.write.get(), "abc", 3), 3);
        });
        EXPECT_EQ(readSome(pipe.read.get(), buffer, sizeof buffer), 3);
        writer.join();
    }
    EXPECT_GE(signalsSeen.load(), 5);
    EXPECT_STREQ(buffer, "abc");
    // This was the only write end, so the next read finds the end and returns 0 instead of
    // waiting.
    pipe.write.reset();
    EXPECT_EQ(readSome(pipe.read.get(), buffer, sizeof buffer), 0);
    EXPECT_EQ(readSome(-1, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(SystemCall, WriteAllDeliversEveryByteAcrossShortWritesAndSignals)
{
    InterruptingSignal handler;
    Pipe pipe;
    // Several pipe buffers' worth, read slowly: interrupted writes return short counts.
    std::string data(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. The second term shifts each block of 4096, so byte 0 is
    // 0 and byte 4096 is 1, and a lost or doubled block shows.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] {
        char block[8192];
        for (;;) {
            ssize_t n = ::read(pipe.read.get(), block, sizeof block);
            if (n <= 0)
                break;
            received.append(block, static_cast<size_t>(n));
            // Pauses about once per 64 KiB, which lets the pipe fill up and the writer block where
            // signals can reach it.
            if (received.size() % (64 * 1024) < sizeof block)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    {
        Interrupter interrupter(pthread_self(), std::chrono::milliseconds(1));
        EXPECT_EQ(writeAll(pipe.write.get(), data.data(), data.size()), data.size());
    }
    // Lets the reader see the end; without this the join below would wait forever.
    pipe.write.reset();
    reader.join();
    EXPECT_GT(signalsSeen.load(), 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not two megabyte
    // strings.
    EXPECT_TRUE(received == data) << received.size() << " bytes of " << data.size();
}

TEST(SystemCall, WriteAllReportsHowFarAFullNonBlockingPipeGot)
{
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
    // The kernel may round the size up and returns the real one, so the data is measured from
    // that: the first half fits, and the next write gets EAGAIN.
    int capacity = ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    std::string data(static_cast<size_t>(capacity) * 2, 'x');
    errno = 0;
    EXPECT_EQ(writeAll(pipe.write.get(), data.data(), data.size()), static_cast<size_t>(capacity));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(writeAll(pipe.write.get(), "", 0), 0u);
}

TEST(SystemCall, PollForKeepsItsDeadlineWhileSignalsKeepComing)
{
    InterruptingSignal handler;
    Pipe pipe;
    struct pollfd p { pipe.read.get(), POLLIN, 0 };
    auto start = std::chrono::steady_clock::now();
    int ready;
    {
        // Signals every 5 ms: a poll that started its 100 ms again after each would outlast them.
        Interrupter interrupter(pthread_self());
        ready = pollFor(&p, 1, 100);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ready, 0);
    EXPECT_GT(signalsSeen.load(), 0);
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    // Must stay below the Interrupter's three seconds, since a poll that began again after each
    // signal would return only after that.
    EXPECT_LT(waited, std::chrono::milliseconds(2500));

    // Ready at once, with any timeout; a deadline already past still looks once.
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    EXPECT_EQ(pollFor(&p, 1, -1), 1);
    EXPECT_EQ(pollFor(&p, 1, 0), 1);
    EXPECT_EQ(pollFor(&p, 1, std::chrono::steady_clock::now() - std::chrono::seconds(1)), 1);
    // Unlike pollFor, this answers false once the deadline has passed, even though a byte is
    // waiting.
    EXPECT_FALSE(pollUntil(pipe.read.get(), POLLIN, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_TRUE(pollUntil(pipe.read.get(), POLLIN, noDeadline));
}

TEST(SystemCall, FailureTextsNameTheCallItsObjectAndTheSystemsText)
{
    EXPECT_EQ(errorText("cannot read x", ENOENT), "cannot read x: No such file or directory");
    // Without an error number the text comes from errno, so it is set just before the call.
    errno = EACCES;
    EXPECT_EQ(errorText("open"), "open: Permission denied");
    EXPECT_EQ(systemError("open", "/a b", ENOENT).getMessage(), "open /a b: No such file or directory");
    // An empty object leaves out its separating space as well.
    EXPECT_EQ(systemError("pipe2", "", EMFILE).getMessage(), "pipe2: Too many open files");
}
