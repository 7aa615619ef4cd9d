#pragma once
// The one source of time for every wait that polls (a writer, a medium, a session slot, a
// fixating drive) and for dated files. Tests install their own clock to let time pass at once.

#include "core/WakeEvent.h"

#include <atomic>
#include <ctime>
#include <mutex>

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970.
    virtual time_t now() = 0;
    virtual void sleepMillis(int milliseconds) = 0;
    void sleepSeconds(int seconds) { sleepMillis(seconds * 1000); }
    // A sleep that ends early when wake is raised; true when it was (and is taken). A clock
    // that lets time pass at once sleeps as sleepMillis does and then looks.
    virtual bool sleepMillisUnlessWoken(int milliseconds, WakeEvent& wake)
    {
        sleepMillis(milliseconds);
        return wake.take();
    }

    // The process clock; the system clock unless a test installed another (not owned).
    static Clock& instance();
    static void install(Clock* clock);
};

// A clock that only moves when sleeps are asked of it or a test moves it.
class ManualClock : public Clock {
public:
    explicit ManualClock(time_t start = 1700000000) : m_now(start) {}
    time_t now() override { return m_now.load(); }
    void sleepMillis(int milliseconds) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_slept += milliseconds;
        m_now += static_cast<time_t>(m_slept / 1000);
        m_slept %= 1000;
    }
    void advance(time_t seconds) { m_now += seconds; }

private:
    std::atomic<time_t> m_now;
    std::mutex m_lock;
    long long m_slept = 0;
};
