/*
 * Reads the output of one child process, or of two polled side by side, and passes each line to
 * its handler. run() is the loop: while a second output is live and watched, waitForOutput chooses
 * which one to read next; otherwise the loop blocks in the first process's nextLine. The flags
 * m_secondEnded and m_cancelDone carry the state from one pass to the next.
 */
#include "process/ToolRun.h"

#include "core/SystemCall.h"
#include "log/Log.h"
#include "process/Process.h"

#include <poll.h>

void ToolRun::watchAlso(Process& second, LineHandler onLine)
{
    m_second = &second;
    m_secondLine = std::move(onLine);
    // A second process without a descriptor counts as ended at once, so run() reads the first
    // output alone.
    m_secondEnded = second.lineDescriptor() < 0;
}

void ToolRun::checkCancel()
{
    // An empty check means no cancellation; calling an empty std::function would throw.
    if (m_cancelDone || !m_cancelled || !m_cancelled())
        return;
    logMessage(5, String("cancelling ") + m_process.getProgram() + "...");
    m_process.cancel();
    if (m_second) {
        m_second->terminate();
        // Takes the second output out of the loop, so its remaining lines are not read after a
        // cancel.
        m_secondEnded = true;
    }
    m_cancelDone = true;
}

ToolRun::Wait ToolRun::waitForOutput(int timeoutSeconds)
{
    // Lines already buffered do not make a descriptor readable: poll could sleep through the
    // time-out with a line at hand.
    if (m_process.hasBufferedLine())
        return Wait::first;
    if (m_second->hasBufferedLine())
        return Wait::second;
    pollfd fds[2] = { { m_process.lineDescriptor(), POLLIN, 0 }, { m_second->lineDescriptor(), POLLIN, 0 } };
    // poll takes milliseconds: 30 seconds become 30000, and 0 becomes -1, a wait without limit.
    int ready = retryOnInterrupt([&] { return ::poll(fds, 2, timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1); });
    if (ready == 0)
        return Wait::silence;
    // A failed poll falls to the first output, whose read then reports the end.
    return ready > 0 && fds[1].revents ? Wait::second : Wait::first;
}

ToolOutcome ToolRun::run(int timeoutSeconds, const LineHandler& onLine, const SilenceHandler& onSilence)
{
    for (;;) {
        String line;
        LineReader::Status status;
        if (!m_second || m_secondEnded || !m_secondWatched) {
            status = m_process.nextLine(timeoutSeconds, line);
        } else {
            Wait wait = waitForOutput(timeoutSeconds);
            if (wait == Wait::second) {
                // A part of a line waits for its end a second at most, as the first output would.
                LineReader::Status secondStatus = m_second->nextLine(1, line);
                if (secondStatus == LineReader::Status::end)
                    m_secondEnded = true;
                else if (secondStatus == LineReader::Status::line && m_secondLine)
                    m_secondLine(line);
                // A busy second output can bring the loop here many times in a row, so the
                // cancellation is asked here too.
                if (timeoutSeconds > 0)
                    checkCancel();
                continue;
            }
            if (wait == Wait::silence) {
                status = LineReader::Status::silence;
            } else {
                status = m_process.nextLine(1, line);
                if (status == LineReader::Status::silence)
                    continue; // a part of a line came, which is not silence
            }
        }
        if (status == LineReader::Status::silence) {
            if (timeoutSeconds > 0)
                checkCancel();
            if (!onSilence || !onSilence())
                return { ToolOutcome::End::silence, -1 };
            // The next pass starts a new, full time-out.
            continue;
        }
        if (status == LineReader::Status::end)
            break;
        if (onLine)
            onLine(line);
        if (m_stopRequested)
            return { ToolOutcome::End::stopped, m_process.getResult() };
        if (timeoutSeconds > 0)
            checkCancel();
    }
    return { m_cancelDone ? ToolOutcome::End::cancelled : ToolOutcome::End::finished, m_process.getResult() };
}
