#pragma once
// One run of an external program's output, the same for every tool step: the lines read with a
// time-out and handed to the step, silence reported to the step, the client's cancellation
// polled between lines and on silence (cancelling the child once, which then ends by itself),
// and the result collected. The step keeps the meaning of the lines; the child is started by
// the step and reaped here (or by the Process's destructor when an exception leaves).

#include "core/String.h"

#include <functional>

class CancelSource;
class Process;

class ToolRun {
public:
    using LineHandler = std::function<void(const String& line)>;
    // Called after timeoutSeconds without output; may throw to end the run.
    using SilenceHandler = std::function<void()>;

    // cancel may be null: the run is then not cancellable.
    explicit ToolRun(Process& process, CancelSource* cancel = nullptr) : m_process(process), m_cancel(cancel) {}

    // Reads until the end of output. timeoutSeconds 0: no limit (and no cancellation polls).
    // Without a silence handler a silence throws Exception "timeout". Returns the result.
    int run(int timeoutSeconds, const LineHandler& onLine, const SilenceHandler& onSilence = {});
    bool wasCancelled() const { return m_cancelled; }

private:
    void pollCancel();

    Process& m_process;
    CancelSource* m_cancel;
    bool m_cancelled = false;
};
