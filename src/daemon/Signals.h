#pragma once
// Signal handling of the server. The handlers of SIGHUP, SIGTERM and SIGPIPE only write one
// byte to a pipe; a signal thread reads it and does the logging, reopening, reloading and
// exiting, so no handler ever takes the log lock. SIGTERM ends the process only after the given clean-up has
// run. SIGSEGV, SIGBUS and SIGABRT write their line with plain write calls and end the process
// with status 128 + the signal number.

namespace Signals {

// Remembers the calling thread as the main thread (compared by the SIGTERM handling).
void recordMainThread();
// Installs the handlers and starts the signal thread; beforeTermination (may be null) runs on
// that thread at SIGTERM, before the process ends, and reload (may be null) at SIGHUP, after the
// log is reopened. Throws when the pipe or the thread cannot be created.
void install(void (*beforeTermination)() = nullptr, void (*reload)() = nullptr);

} // namespace Signals
