/*
 * Answers whether the calling thread's part of a job is cancelled, and waits for that to happen. A
 * cancel is kept in a job-wide flag for the connection's thread or in a locked list of thread ids
 * for a worker, and isCancelled combines both with the context's own request. poll waits in one of
 * three ways, for an offline job, the connection's thread or a worker, while pollRunning looks
 * once without waiting.
 */
#include "burn/CancelSource.h"

#include "burn/JobContext.h"
#include "core/Clock.h"

#include <algorithm>

bool CancelSource::workerCancelled() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    pthread_t self = pthread_self();
    return std::any_of(m_cancelledWorkers.begin(), m_cancelledWorkers.end(), [self](pthread_t t) { return pthread_equal(t, self); });
}

void CancelSource::cancel()
{
    if (m_context.isConnectionThread()) {
        m_cancelled = true;
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // A thread cancelled twice is listed twice, which the search in workerCancelled does not mind.
    m_cancelledWorkers.push_back(pthread_self());
}

bool CancelSource::isCancelled() const
{
    return m_cancelled.load() || m_context.cancelRequested() || workerCancelled();
}

bool CancelSource::poll(int seconds, WakeEvent* wake)
{
    if (isCancelled())
        return true;
    Clock& clock = Clock::instance();
    if (m_context.isOffline()) {
        // An offline job runs without its client: the command stream is not read.
        if (wake)
            clock.sleepMillisUnlessWoken(seconds * 1000, *wake);
        else
            clock.sleepSeconds(seconds);
        return isCancelled();
    }
    bool ended = wake ? m_context.wasCancelledUnlessWoken(seconds, *wake) : m_context.wasCancelled(seconds);
    if (ended || m_context.cancelRequested()) {
        cancel();
        return true;
    }
    // With seconds at 2 the loop below makes up to 20 rounds of 100 ms; with 0 it makes none.
    if (!m_context.isConnectionThread()) {
        // A worker's wasCancelled only looks at the line forwarded to its writer and returns at
        // once: wait here, looking again every tenth of a second.
        for (int slept = 0; slept < seconds * 10 && !m_cancelled.load(); slept++) {
            if (wake) {
                if (clock.sleepMillisUnlessWoken(100, *wake))
                    break;
            } else {
                clock.sleepMillis(100);
            }
            if (m_context.wasCancelled(0)) {
                cancel();
                return true;
            }
        }
    }
    return isCancelled();
}

int CancelSource::getConnectionNumber() const
{
    return m_context.getConnectionNumber();
}

bool CancelSource::isOffline() const
{
    return m_context.isOffline() && !isCancelled();
}

void CancelSource::sendHint(const String& text)
{
    m_context.sendHint(text);
}

void CancelSource::reportWriters()
{
    m_context.reportWriters();
}

bool CancelSource::pollRunning()
{
    if (isCancelled())
        return true;
    if (m_context.isOffline())
        return false;
    // wasCancelled is also true after a "noop" line, so the kind of line is checked before the
    // tool is stopped.
    if (m_context.wasCancelled(0) && !m_context.lastLineWasNoop()) {
        cancel();
        return true;
    }
    return isCancelled();
}
