#include "core/SystemCall.h"

#include <algorithm>
#include <poll.h>
#include <unistd.h>

String errorText(std::string_view what, int error)
{
    return String(what).append(": ").append(strerror(error));
}

Exception systemError(const char* call, std::string_view object, int error)
{
    String text(call);
    if (!object.empty())
        text.append(' ').append(object);
    return Exception(errorText(text.view(), error));
}

bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    if (deadline != noDeadline && std::chrono::steady_clock::now() >= deadline)
        return false;
    struct pollfd p { fd, events, 0 };
    return pollFor(&p, 1, deadline) != 0;
}

ssize_t readSome(int fd, void* buffer, size_t size) noexcept
{
    return retryOnInterrupt([&] { return ::read(fd, buffer, size); });
}

size_t writeAll(int fd, const void* data, size_t size) noexcept
{
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = retryOnInterrupt([&] { return ::write(fd, bytes + done, size - done); });
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

int pollFor(struct pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) noexcept
{
    for (;;) {
        int timeout = -1;
        if (deadline != noDeadline) {
            // Rounded up: a wait must not end just before its deadline.
            long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
        }
        int ready = ::poll(fds, count, timeout);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return ready;
        // Interrupted, or woken by the one-hour cap: the deadline decides whether to go on.
        if (deadline != noDeadline && std::chrono::steady_clock::now() >= deadline)
            return 0;
    }
}

int pollFor(struct pollfd* fds, nfds_t count, int timeoutMs) noexcept
{
    if (timeoutMs < 0)
        return pollFor(fds, count, noDeadline);
    return pollFor(fds, count, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}
