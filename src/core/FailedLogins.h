#pragma once
// How long a failed login waits before it is answered, per address: 0.5 s, doubling with each
// failure up to 8 s, forgotten after a success or five quiet minutes. Guessing passwords then
// costs time, and the guesses of one address never slow down another's. Thread-safe; the lock
// is only held to count, never while waiting.

#include "core/String.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string>

class FailedLogins {
public:
    static constexpr int firstWaitMillis = 500;
    static constexpr int longestWaitMillis = 8000;
    static constexpr time_t quietSeconds = 300;

    // The process-wide table (account logins and the configuration pages' password share it).
    static FailedLogins& instance();

    // Counts a failure of the address and returns how long its answer is to wait.
    int fail(const String& address);
    // A right password: the next failure of the address waits the first wait again.
    void succeed(const String& address);
    // Counts the failure and waits on the calling thread, so the wait stays with the
    // connection that failed. Returns the milliseconds waited.
    int failAndWait(const String& address);

private:
    struct Record {
        int failures = 0;
        time_t last = 0;
    };
    void forgetQuiet(time_t now);

    std::mutex m_lock;
    std::map<std::string, Record> m_records; // guarded by m_lock
};
