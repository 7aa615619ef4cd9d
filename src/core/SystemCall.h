#pragma once
// The one errno gate: runs a system call, retries it while it is interrupted by a signal, and
// turns a failure into an Exception naming the call, its object and the system's error text.

#include "core/Exception.h"

#include <cerrno>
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
