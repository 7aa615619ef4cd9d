#pragma once
// The lines of a running tool, each within a time-out, while the job's client may cancel: the
// wait polls the cancellation every second, and a cancel sends the child SIGTERM (and the cancel
// marker) and lets its last lines be read to the end.

#include "core/String.h"

class CancelSource;
class Process;

class ToolLines {
public:
    enum class Next { line, end, timeout };

    // name: the tool as the log names it ("cancelling <name>...").
    ToolLines(Process& process, CancelSource& cancel, const char* name) : m_process(process), m_cancel(cancel), m_name(name) {}

    // The next line (line()), the end of the output, or no line for timeoutSeconds.
    Next next(int timeoutSeconds);
    const String& line() const { return m_line; }
    bool cancelled() const { return m_cancelled; }

private:
    void pollCancel();

    Process& m_process;
    CancelSource& m_cancel;
    const char* m_name;
    String m_line;
    bool m_cancelled = false;
};
