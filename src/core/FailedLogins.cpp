/*
 * Turns the failures remembered per address into a growing wait. Counting, sweeping and forgetting
 * work on one map, and both the quiet period and the sleep follow the process clock, so an
 * installed clock moves them together.
 */
#include "core/FailedLogins.h"

#include "core/Clock.h"

namespace {

// Beyond this many addresses the quiet ones are swept out before another is added.
constexpr size_t sweepAbove = 1024;

} // namespace

FailedLogins& FailedLogins::instance()
{
    static FailedLogins logins;
    return logins;
}

int FailedLogins::fail(const String& address)
{
    time_t now = Clock::instance().now();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_records.size() > sweepAbove)
        forgetQuiet(now);
    Record& record = m_records[std::string(address.view())];
    if (record.failures > 0 && now - record.last >= quietSeconds)
        record.failures = 0;
    record.last = now;
    int wait = firstWaitMillis;
    // Doubles once per earlier failure: none gives 500, three give 4000, four or more give 8000.
    // Stopping there also keeps a large count from overflowing wait.
    for (int i = 0; i < record.failures && wait < longestWaitMillis; i++)
        wait *= 2;
    ++record.failures;
    return wait < longestWaitMillis ? wait : longestWaitMillis;
}

void FailedLogins::succeed(const String& address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.erase(std::string(address.view()));
}

int FailedLogins::failAndWait(const String& address)
{
    int wait = fail(address);
    Clock::instance().sleepMillis(wait);
    return wait;
}

void FailedLogins::forgetQuiet(time_t now)
{
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (now - it->second.last >= quietSeconds)
            it = m_records.erase(it);
        else
            ++it;
    }
}
