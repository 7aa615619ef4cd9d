#pragma once
// One run of an external program's output, the same for every tool step: the lines read and
// handed to the step, silence reported to the step, the client's cancellation asked for between
// lines and on silence (cancelling the child once, which then ends by itself). A second program
// may be watched beside the first (mkisofs's messages while it feeds cdrecord on the fly). How
// the run ended is its result, not an exception; the step keeps the meaning of the lines. The
// child is started by the step; a run that reached the end of the output, was cancelled or
// stopped reaps it; after silence it is still running, for the step or the Process's destructor.

#include "core/String.h"

#include <functional>

class Process;

struct ToolOutcome {
    enum class End {
        finished, // the output ended
        cancelled, // the cancellation check said so; the child was cancelled and has ended
        silence, // no output for the time-out and the step (or the lack of one) gave up
        stopped, // the step called stop()
    };
    End end = End::finished;
    int result = -1; // Process::getResult(); -1 after silence (the child was not reaped)
};

class ToolRun {
public:
    using LineHandler = std::function<void(const String& line)>;
    // Called after timeoutSeconds without output: true waits on, false ends the run.
    using SilenceHandler = std::function<bool()>;
    // True when the client cancelled; asked only by a run with a time-out.
    using CancelCheck = std::function<bool()>;

    explicit ToolRun(Process& process, CancelCheck cancelled = {})
        : m_process(process)
        , m_cancelled(std::move(cancelled))
    {
    }

    // Reads second's output too, handing its lines to onLine. Its end does not end the run; a
    // cancel terminates it together with the first program.
    void watchAlso(Process& second, LineHandler onLine);
    // While false the second output is not read (its silence then does not hide the first's).
    void setSecondWatched(bool watched) { m_secondWatched = watched; }
    // True once the second output has ended.
    bool secondEnded() const { return m_secondEnded; }
    // Ends the run after the line being handled; the child is then reaped.
    void stop() { m_stopRequested = true; }

    // Reads until the end of the first output. timeoutSeconds 0: no limit and no cancellation
    // checks. Without a silence handler the first silence ends the run.
    ToolOutcome run(int timeoutSeconds, const LineHandler& onLine, const SilenceHandler& onSilence = {});

private:
    enum class Wait { first, second, silence };

    Wait waitForOutput(int timeoutSeconds);
    void checkCancel();

    Process& m_process;
    CancelCheck m_cancelled;
    Process* m_second = nullptr;
    LineHandler m_secondLine;
    bool m_secondWatched = true;
    bool m_secondEnded = false;
    bool m_stopRequested = false;
    bool m_cancelDone = false;
};
