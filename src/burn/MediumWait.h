#pragma once
// The wait for a usable medium after a writer was reserved: check, then wait five seconds for a
// client line, until the medium is accepted, the client cancels or the reservation's deadline
// passes. A medium inserted during the last wait is still taken: cancellation and expiry show
// only after one more check. The clock is the process clock, so a test lets the time pass.

#include <ctime>
#include <functional>

class Clock;

enum class MediumWaitEnd { ready, cancelled, expired };

struct MediumWaitSteps {
    std::function<bool()> mediumAccepted; // a disc is there and may be used
    std::function<bool(int seconds)> waitCancelled; // waits for a client line; true: cancelled
    std::function<time_t()> deadline; // the reservation's current deadline
};

MediumWaitEnd waitForUsableMedium(const MediumWaitSteps& steps, Clock& clock);
