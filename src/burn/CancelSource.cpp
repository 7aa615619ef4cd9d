#include "burn/CancelSource.h"

#include "burn/JobContext.h"
#include "core/Clock.h"

bool CancelSource::poll(int seconds)
{
    if (m_cancelled.load())
        return true;
    if (m_context.wasCancelled(seconds) || m_context.cancelRequested()) {
        m_cancelled = true;
        return true;
    }
    if (!m_context.isConnectionThread()) {
        // A worker's wasCancelled returns at once; wait here, watching the shared flag.
        for (int slept = 0; slept < seconds * 10 && !m_cancelled.load(); slept++)
            Clock::instance().sleepMillis(100);
    }
    return m_cancelled.load();
}

bool CancelSource::isCancelled() const
{
    return m_cancelled.load() || m_context.cancelRequested();
}
