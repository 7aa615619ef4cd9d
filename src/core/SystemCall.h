#pragma once
// The one errno gate: runs a system call, retries it while it is interrupted by a signal, and
// turns a failure into an Exception naming the call, its object and the system's error text.

#include "core/Exception.h"

#include <cerrno>
#include <chrono>
#include <cstring>

// Message of a failed call: "<call> <object>: <strerror>" (object may be empty).
Exception systemError(const char* call, std::string_view object, int error = errno);

template <typename F> auto retryOnInterrupt(F&& f)
{
    decltype(f()) result;
    do
        result = f();
    while (result < 0 && errno == EINTR);
    return result;
}

// Runs f until it is not interrupted; throws systemError when it returns a negative value.
template <typename F> auto checkedCall(const char* call, std::string_view object, F&& f)
{
    auto result = retryOnInterrupt(f);
    if (result < 0)
        throw systemError(call, object);
    return result;
}

// The steady clock's "no deadline".
constexpr std::chrono::steady_clock::time_point noDeadline = std::chrono::steady_clock::time_point::max();

// Waits until the descriptor is ready for the events or the deadline (steady clock) passes,
// across interruptions. True when it is ready, or when poll itself failed (the call that
// follows then reports the failure); false only when the deadline passed first.
bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline);
