/*
 * Keeps wake-ups in an eventfd counter: raises add up and one take resets them, so three raises
 * before a take give one wake.
 */
#include "core/WakeEvent.h"

#include "core/SystemCall.h"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>

WakeEvent::WakeEvent() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!m_fd)
        throw systemError("eventfd", "");
}

void WakeEvent::raise() noexcept
{
    uint64_t one = 1;
    // Only a counter at its maximum refuses, and it is raised then anyway.
    (void)!::write(m_fd.get(), &one, sizeof one);
}

bool WakeEvent::take() noexcept
{
    uint64_t count = 0;
    // With nothing raised, the non-blocking read fails instead of waiting.
    return readSome(m_fd.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

bool WakeEvent::waitMillis(int milliseconds) noexcept
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The descriptor stays readable until taken, so an earlier raise counts too.
    return pollUntil(m_fd.get(), POLLIN, deadline) && take();
}
