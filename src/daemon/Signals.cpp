#include "daemon/Signals.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/SystemCall.h"
#include "core/Thread.h"
#include "core/UniqueFd.h"
#include "log/Log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A handler only writes one byte here: the signal number, with notMainThread added when the
// thread that received it is not the main thread.
constexpr unsigned char notMainThread = 0x80;

// Signal plumbing has to be reachable from the handlers, hence file-wide.
std::atomic<int> notifyFd { -1 };
std::atomic<long> mainThreadId { 0 };
// A child between fork and exec still has these handlers; it must not speak for the server.
std::atomic<pid_t> serverPid { 0 };

long currentThreadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

extern "C" void notifyHandler(int signal)
{
    int saved = errno;
    if (::getpid() != serverPid.load()) {
        // A tool being started that is cancelled before its exec: it ends as the signal says,
        // instead of writing into the server's pipe and ending the server.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        errno = saved;
        return;
    }
    auto code = static_cast<unsigned char>(signal);
    if (currentThreadId() != mainThreadId.load())
        code |= notMainThread;
    int fd = notifyFd.load();
    if (fd >= 0) {
        // A full pipe drops the byte: the thread is busy with earlier ones.
        ssize_t ignored = ::write(fd, &code, 1);
        (void)ignored;
    }
    errno = saved;
}

extern "C" void crashHandler(int signal)
{
    const char* text = "sigSegvHandler: preparing for termination";
    if (signal == SIGBUS)
        text = "sigBusHandler: preparing for termination";
    else if (signal == SIGABRT)
        text = "sigAbrtHandler: preparing for termination";
    Log::instance().writeCrashLine(text);
    // A crash must not look like a normal end to whoever supervises the server.
    ::_exit(128 + signal);
}

// Does for the signals what the handlers may not: logging, reopening the log, stopping.
class SignalThread : public Thread {
public:
    SignalThread(UniqueFd readEnd, const SignalHooks& hooks)
        : m_readEnd(std::move(readEnd))
        , m_hooks(hooks)
    {
    }

    void run() override
    {
        for (;;) {
            // While a stop waits, the jobs are looked at a few times a second.
            struct pollfd input = { m_readEnd.get(), POLLIN, 0 };
            int ready = pollFor(&input, 1, m_stopping ? 250 : -1);
            if (ready < 0)
                return;
            if (ready == 0) {
                if (m_stopping)
                    watchStop();
                continue;
            }
            unsigned char code;
            if (readSome(m_readEnd.get(), &code, 1) <= 0)
                return;
            handle(code & ~notMainThread, (code & notMainThread) == 0);
        }
    }

private:
    void handle(int signal, bool inMainThread)
    {
        Log& log = Log::instance();
        switch (signal) {
        case SIGHUP:
            log.write(1, "sigHupHandler: reopening the log file");
            log.reopen();
            if (m_hooks.reload) {
                log.write(1, "sigHupHandler: reloading the configuration");
                m_hooks.reload();
            }
            break;
        case SIGPIPE:
            log.write(5, "sigPipeHandler: broken pipe");
            break;
        case SIGINT:
        case SIGTERM:
            stop(signal == SIGINT ? "sigIntHandler" : "sigTermHandler", inMainThread);
            break;
        default:
            break;
        }
    }

    void stop(const char* handler, bool inMainThread)
    {
        Log& log = Log::instance();
        if (m_stopping) {
            log.logf(1, "%s: a second signal, the server stops at once", handler);
            terminate(handler, inMainThread);
        }
        m_stopping = true;
        m_handler = handler;
        m_inMainThread = inMainThread;
        String until = m_hooks.beginStop ? m_hooks.beginStop() : String();
        int seconds = m_hooks.stopTimeout ? m_hooks.stopTimeout() : 0;
        if (!m_hooks.stopPending || !m_hooks.stopPending())
            terminate(handler, inMainThread);
        if (until.isEmpty()) {
            // Only cancelled jobs are left, which end at once and tell their clients.
            log.logf(1, "%s: the server stops once the cancelled jobs have ended", handler);
            cut();
        } else if (seconds <= 0) {
            log.logf(1, "stopTimeout (%d s): the server stops without waiting for the writes under way", seconds);
            if (m_hooks.cutStop)
                m_hooks.cutStop();
            cut();
        } else {
            log.logf(1, "%s: the server stops %s (stopTimeout %d s); a second signal stops it at once", handler, until.c_str(), seconds);
            m_deadline = Clock::instance().now() + seconds;
        }
    }

    void watchStop()
    {
        if (!m_hooks.stopPending || !m_hooks.stopPending()) {
            if (!m_cut)
                Log::instance().logf(1, "%s: every write under way has ended", m_handler);
            terminate(m_handler, m_inMainThread);
        }
        time_t now = Clock::instance().now();
        if (!m_cut && now >= m_deadline) {
            if (m_hooks.cutStop)
                m_hooks.cutStop();
            cut();
        } else if (m_cut && now >= m_deadline) {
            Log::instance().logf(1, "%s: the cut jobs have not ended", m_handler);
            terminate(m_handler, m_inMainThread);
        }
    }

    // The cut jobs get a few seconds to end their tools and tell their clients.
    void cut()
    {
        m_cut = true;
        m_deadline = Clock::instance().now() + cutSeconds;
    }

    [[noreturn]] void terminate(const char* handler, bool inMainThread)
    {
        Log::instance().logf(1, "%s: %s", handler, inMainThread ? "preparing for termination" : "not main thread");
        // Whichever thread the signal hit, what the next start reads back is written first.
        if (m_hooks.beforeTermination)
            m_hooks.beforeTermination();
        fflush(stdout);
        // Other threads are still running: static destructors must not run under them.
        ::_exit(0);
    }

    static constexpr int cutSeconds = 10;

    UniqueFd m_readEnd;
    SignalHooks m_hooks;
    bool m_stopping = false;
    bool m_cut = false;
    bool m_inMainThread = true;
    const char* m_handler = "sigTermHandler";
    time_t m_deadline = 0;
};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZED_THREAD_SANITIZER 1
#endif
#endif

void installHandler(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
#ifdef ZED_THREAD_SANITIZER
    // The thread sanitizer runs a handler only when the thread leaves its system call; a
    // restarted accept() never does, so there the call is interrupted instead (and retried).
    action.sa_flags = 0;
#else
    action.sa_flags = SA_RESTART;
#endif
    ::sigaction(signal, &action, nullptr);
}

} // namespace

void Signals::recordMainThread()
{
    mainThreadId = currentThreadId();
}

void Signals::install(const SignalHooks& hooks)
{
    if (notifyFd.load() >= 0)
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw Exception("pipe() failed for the signal thread");
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
    auto thread = std::make_unique<SignalThread>(std::move(readEnd), hooks);
    if (!thread->start())
        throw Exception("cannot start the signal thread");
    // Started: the thread owns itself now.
    thread.release();
    notifyFd = writeEnd.release();
    serverPid = ::getpid();
    installHandler(SIGHUP, notifyHandler);
    installHandler(SIGPIPE, notifyHandler);
    installHandler(SIGTERM, notifyHandler);
    if (hooks.interruptStops)
        installHandler(SIGINT, notifyHandler);
    // A file-size limit (ulimit -f) must fail the write (EFBIG, "file to big") rather than end
    // the server.
    ::signal(SIGXFSZ, SIG_IGN);
    installHandler(SIGABRT, crashHandler);
    installHandler(SIGBUS, crashHandler);
    installHandler(SIGSEGV, crashHandler);
}
