/*
 * Cuts the wait for a tool's output into one-second reads, so that a cancel is noticed long before
 * the caller's own time-out. After a cancel next() still delivers lines until the output ends.
 */
#include "burn/ToolLines.h"

#include "burn/CancelSource.h"
#include "core/Exception.h"
#include "daemon/Log.h"
#include "process/Process.h"

ToolLines::Next ToolLines::next(int timeoutSeconds)
{
    for (int waited = 0;;) {
        try {
            std::optional<String> line = m_process.readLine(1);
            pollCancel();
            if (!line)
                return Next::end;
            m_line = *line;
            return Next::line;
        } catch (const Exception& e) {
            // Only the message tells silence from a real failure, which is passed on.
            if (!(e.getMessage() == "timeout"))
                throw;
        }
        pollCancel();
        // Counts silent seconds within this call, so each returned line gives the next one the
        // full time again.
        if (++waited >= timeoutSeconds)
            return Next::timeout;
    }
}

void ToolLines::pollCancel()
{
    if (m_cancelled || !m_cancel.poll(0))
        return;
    m_cancelled = true;
    logMessage(5, String("cancelling ") + m_name + "...");
    m_process.cancel();
}
