/*
 * Checks the life of Thread objects: running, identifying themselves, deleting themselves, stack
 * size, and reuse of the system thread underneath. Each probe is created with new and started, and
 * its run() records what it sees in variables owned by the test. These have to outlive the probe,
 * because the object is gone soon after its run. The tests therefore wait on such a variable or
 * poll with a time limit, and do not use the object pointer after start().
 */
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <string>
#include <mutex>
#include <unistd.h>

namespace {

// The lock guards the plain fields: the probe writes them under it before it notifies.
struct Observed {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool sawItself = false;
    int number = 0;
};

class Probe : public Thread {
public:
    Probe(Observed& observed, std::atomic<int>& destroyed) : m_observed(observed), m_destroyed(destroyed) {}
    // Counting here is how the test learns of the deletion, as it has no other way to look at the
    // object.
    ~Probe() override { ++m_destroyed; }
    void run() override
    {
        std::lock_guard<std::mutex> guard(m_observed.lock);
        m_observed.sawItself = currentThread() == this;
        m_observed.number = getNumber();
        m_observed.finished = true;
        m_observed.done.notify_all();
    }

private:
    Observed& m_observed;
    std::atomic<int>& m_destroyed;
};

} // namespace

TEST(Thread, StartedThreadSeesItselfAndDeletesItself)
{
    Thread::initialize();
    Thread* main = Thread::currentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->getNumber(), getpid());

    Observed observed;
    std::atomic<int> destroyed { 0 };
    int before = Thread::liveThreads();
    ASSERT_TRUE((new Probe(observed, destroyed))->start());
    {
        std::unique_lock<std::mutex> guard(observed.lock);
        // The condition also covers a probe that finished before the wait began, whose
        // notification would otherwise be missed.
        ASSERT_TRUE(observed.done.wait_for(guard, std::chrono::seconds(5), [&] { return observed.finished; }));
    }
    // finished is set inside run(), and the deletion comes only after that, so it is polled for up
    // to about half a second.
    for (int i = 0; i < 500 && destroyed.load() == 0; ++i)
        usleep(1000);
    EXPECT_TRUE(observed.sawItself);
    EXPECT_NE(observed.number, main->getNumber());
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(Thread::liveThreads(), before);
    EXPECT_EQ(Thread::currentThread(), main);
}

namespace {

class StackProbe : public Thread {
public:
    StackProbe(std::atomic<size_t>& size, std::atomic<bool>& done) : m_size(size), m_done(done) {}
    void run() override
    {
        pthread_attr_t attributes;
        // Stays 0 if the attributes cannot be read, which then fails the lower bound in the test.
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
        }
        m_size = size;
        // Set after the size, so whoever sees done also sees the final size.
        m_done = true;
    }

private:
    std::atomic<size_t>& m_size;
    std::atomic<bool>& m_done;
};

} // namespace

TEST(Thread, AStackSizeGivenBeforeStartIsTheThreadsStack)
{
    struct Case {
        size_t asked;
        size_t least, most;
    } cases[] = {
        { 256 * 1024, 256 * 1024, 256 * 1024 + 64 * 1024 },
        { 0, 1024 * 1024, SIZE_MAX }, // the system's default, megabytes
    };
    for (const Case& c : cases) {
        std::atomic<size_t> size { 0 };
        std::atomic<bool> done { false };
        auto* probe = new StackProbe(size, done);
        // Has to precede start(), since a running thread's stack is already laid out.
        probe->setStackSize(c.asked);
        ASSERT_TRUE(probe->start());
        for (int i = 0; i < 500 && !done; ++i)
            usleep(2000);
        ASSERT_TRUE(done);
        EXPECT_GE(size.load(), c.least) << c.asked;
        EXPECT_LE(size.load(), c.most) << c.asked;
    }
}

namespace {

// Records its system thread and signal mask, then blocks SIGUSR2 as a run may do and leaves it so.
class MaskProbe : public Thread {
public:
    MaskProbe(std::atomic<int>& tid, std::atomic<bool>& blockedAtStart, std::atomic<bool>& done)
        : m_tid(tid), m_blockedAtStart(blockedAtStart), m_done(done)
    {
    }
    void run() override
    {
        sigset_t mask;
        // With no new set given, the call only reads the current mask.
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        m_blockedAtStart = sigismember(&mask, SIGUSR2) == 1;
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        m_tid = static_cast<int>(::gettid());
        // Written last: once the test sees it, the thread id and the mask result are in place.
        m_done = currentThread() == this;
    }

private:
    std::atomic<int>& m_tid;
    std::atomic<bool>& m_blockedAtStart;
    std::atomic<bool>& m_done;
};

bool waitFor(const std::function<bool()>& condition, int milliseconds)
{
    // Polls every 5 ms, so 2000 ms means 400 rounds; the condition is evaluated once more after
    // the last sleep.
    for (int i = 0; i < milliseconds / 5 && !condition(); ++i)
        usleep(5000);
    return condition();
}

} // namespace

TEST(Thread, AnEndedThreadRunsTheNextObjectWithAFreshMaskAndEndsWhenIdle)
{
    Thread::initialize();
    // An odd stack size: no other test's idle thread can take these objects.
    constexpr size_t stack = 320 * 1024;
    std::atomic<int> firstTid { 0 }, secondTid { 0 };
    // The blocked flags start as true, so the checks for false pass only if run() really wrote
    // them.
    std::atomic<bool> firstBlocked { true }, secondBlocked { true }, firstDone { false }, secondDone { false };
    auto* first = new MaskProbe(firstTid, firstBlocked, firstDone);
    first->setStackSize(stack);
    // This count already includes the first object, constructed but not started, so its end shows
    // as before - 1.
    int before = Thread::liveThreads();
    ASSERT_TRUE(first->start());
    // A finished run is not enough: the second object can take over the thread only after the
    // first is gone and the thread is idle.
    ASSERT_TRUE(waitFor([&] { return firstDone.load() && Thread::liveThreads() == before - 1 && Thread::idleSystemThreads() > 0; }, 2000));

    auto* second = new MaskProbe(secondTid, secondBlocked, secondDone);
    second->setStackSize(stack);
    ASSERT_TRUE(second->start());
    ASSERT_TRUE(waitFor([&] { return secondDone.load(); }, 2000));
    EXPECT_EQ(secondTid.load(), firstTid.load()) << "the idle thread ran the next object";
    EXPECT_FALSE(firstBlocked.load());
    EXPECT_FALSE(secondBlocked.load()) << "the first object's mask did not stay";

    // Unused, the thread ends after a moment.
    auto alive = [&] { return ::access(("/proc/self/task/" + std::to_string(firstTid.load())).c_str(), F_OK) == 0; };
    // A thread of this process has a directory under /proc/self/task for as long as it exists, so
    // its disappearance shows the end of the system thread.
    EXPECT_TRUE(waitFor([&] { return !alive(); }, 5000));
}
