/*
 * Holds the process clock as an atomic pointer to a static system clock, which install() can swap
 * for another; null swaps the system clock back in.
 */
#include "core/Clock.h"

#include "core/SystemCall.h"

#include <atomic>
#include <cerrno>

namespace {

class SystemClock : public Clock {
public:
    time_t now() override { return ::time(nullptr); }
    void sleepMillis(int milliseconds) override
    {
        // 1500 ms become 1 s and 500000000 ns, as tv_nsec must stay below one second.
        struct timespec rest { milliseconds / 1000, (milliseconds % 1000) * 1000000L };
        // An interrupted sleep leaves what is left of it in rest.
        retryOnInterrupt([&] { return nanosleep(&rest, &rest); });
    }
    bool sleepMillisUnlessWoken(int milliseconds, WakeEvent& wake) override { return wake.waitMillis(milliseconds); }
};

SystemClock systemClock;
std::atomic<Clock*> current { &systemClock };

} // namespace

Clock& Clock::instance()
{
    return *current.load();
}

void Clock::install(Clock* clock)
{
    current.store(clock ? clock : &systemClock);
}
