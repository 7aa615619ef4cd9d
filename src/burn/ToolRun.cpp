/*
 * Hands a child's output line by line to the step until the output ends, then collects the result.
 * A cancellation does not leave the loop: the child is told once, and its remaining lines are
 * still read and passed on.
 */
#include "burn/ToolRun.h"

#include "burn/CancelSource.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "process/Process.h"

void ToolRun::pollCancel()
{
    if (m_cancelled || !m_cancel || !m_cancel->pollRunning())
        return;
    logMessage(5, String("cancelling ") + m_process.getProgram() + "...");
    m_process.cancel();
    m_cancelled = true;
}

int ToolRun::run(int timeoutSeconds, const LineHandler& onLine, const SilenceHandler& onSilence)
{
    for (;;) {
        std::optional<String> line;
        try {
            line = m_process.readLine(timeoutSeconds);
        } catch (const Exception& e) {
            // Only the message "timeout" means silence; other errors leave run(), as does a
            // silence nobody handles.
            if (!e.getMessage().equals(std::string_view("timeout")) || !onSilence)
                throw;
            pollCancel();
            onSilence();
            continue;
        }
        if (!line)
            break;
        if (onLine)
            onLine(*line);
        if (timeoutSeconds > 0)
            pollCancel();
    }
    return m_process.getResult();
}
