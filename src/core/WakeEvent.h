#pragma once
// A signal that one thread raises and another waits for, beside the descriptors it polls: a
// wait that would otherwise look again only after its poll interval (a queue's next job) ends
// at once. Raising it from any thread is safe; one thread waits.

#include "core/UniqueFd.h"

class WakeEvent {
public:
    // Throws the systemError of eventfd.
    WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void raise() noexcept;
    // True when it was raised since the last take; clears it.
    bool take() noexcept;
    // Readable while raised, for a poll beside other descriptors.
    int fd() const { return m_fd.get(); }
    // Waits up to milliseconds for a raise (taken if it came); true when it came.
    bool waitMillis(int milliseconds) noexcept;

private:
    UniqueFd m_fd;
};
