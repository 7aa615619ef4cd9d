#include "core/Clock.h"

#include <atomic>
#include <cerrno>

namespace {

class SystemClock : public Clock {
public:
    time_t now() override { return ::time(nullptr); }
    void sleepMillis(int milliseconds) override
    {
        struct timespec rest { milliseconds / 1000, (milliseconds % 1000) * 1000000L };
        while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
        }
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
