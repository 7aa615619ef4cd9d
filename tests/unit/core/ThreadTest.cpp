#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace {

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
        ASSERT_TRUE(observed.done.wait_for(guard, std::chrono::seconds(5), [&] { return observed.finished; }));
    }
    for (int i = 0; i < 500 && destroyed.load() == 0; ++i)
        usleep(1000);
    EXPECT_TRUE(observed.sawItself);
    EXPECT_NE(observed.number, main->getNumber());
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(Thread::liveThreads(), before);
    EXPECT_EQ(Thread::currentThread(), main);
}
