#pragma once
// The one errno gate: runs a system call, retries it while it is interrupted by a signal, and
// turns a failure into an Exception naming the call, its object and the system's error text.
// readSome, writeAll and pollFor are the plain forms the read, write and poll loops use; they
// neither allocate nor throw, so the log's last-resort path and signal handlers may call them.

#include "core/Exception.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/types.h>

// "<what>: <the system's text for the error>", the one form of a failure's message.
String errorText(std::string_view what, int error = errno);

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

// One read across interruptions: the bytes read, 0 at the end, or -1 with errno set.
ssize_t readSome(int fd, void* buffer, size_t size) noexcept;

// Writes every byte across short writes and interruptions. Returns how many were written: less
// than size only when a write failed (errno set, EAGAIN for a full non-blocking descriptor) or
// wrote nothing (errno 0).
size_t writeAll(int fd, const void* data, size_t size) noexcept;

// poll(2) across interruptions, keeping the first deadline rather than starting the time again:
// the number of ready descriptors, 0 when the deadline passed first, -1 with errno set.
int pollFor(struct pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) noexcept;
// The same with a timeout from now in milliseconds; a negative timeout waits without end.
int pollFor(struct pollfd* fds, nfds_t count, int timeoutMs) noexcept;
