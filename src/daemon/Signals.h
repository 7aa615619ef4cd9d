#pragma once
// Signal handling of the server. The handlers of SIGHUP, SIGTERM, SIGPIPE (and SIGINT in the
// foreground) only write one byte to a pipe; a signal thread reads it and does the logging,
// reopening, reloading and stopping, so no handler ever takes the log lock. The first SIGTERM
// starts a stop that waits for the writes under way (up to a time, then they are cut); a
// second one ends the process at once. Either way the process ends only after the given
// clean-up has run, with status 0. SIGSEGV, SIGBUS and SIGABRT write their line with plain
// write calls and end the process with status 128 + the signal number.

#include "core/String.h"

// Work of the layers above at a signal; a null entry is skipped. All run on the signal thread.
struct SignalHooks {
    // Before the process ends.
    void (*beforeTermination)() = nullptr;
    // At SIGHUP, after the log is reopened.
    void (*reload)() = nullptr;
    // At the first SIGTERM: refuses new work and cancels what has not begun to write; returns
    // what the stop waits for ("once the burn on writer 1 has ended"), "" for nothing.
    String (*beginStop)() = nullptr;
    // While the stop waits, a few times a second: true while jobs still run.
    bool (*stopPending)() = nullptr;
    // The stop's time is up: cuts what still runs.
    void (*cutStop)() = nullptr;
    // Seconds the stop waits before it cuts (0: it does not wait).
    int (*stopTimeout)() = nullptr;
    // SIGINT stops the server as SIGTERM does (a server in the foreground, Ctrl-C).
    bool interruptStops = false;
};

namespace Signals {

// Remembers the calling thread as the main thread (compared by the SIGTERM handling).
void recordMainThread();
// Installs the handlers and starts the signal thread. Throws when the pipe or the thread cannot
// be created.
void install(const SignalHooks& hooks = {});

} // namespace Signals
