#pragma once
// The one way a burn step reports: its progress goes into the writer's record as one change
// (so the status pages see it whole) and, where the client is told, as the same "HINT" line
// every step has always sent; the tool's own lines go out under the tool's tag. A step builds
// no protocol text of its own.

#include "core/String.h"
#include "store/WriterProgress.h"

#include <functional>

class JobContext;
class WriterState;

class JobReporter {
public:
    JobReporter(JobContext& context, WriterState& writer) : m_context(context), m_writer(writer) {}

    // The step starts an activity: the percentage starts again at 0.
    void begin(Activity activity);
    // Changes the writer's progress as one change.
    void update(const std::function<void(WriterProgress&)>& change);
    WriterProgress progress() const;

    // "HINT percentDone <value>" with the value as %f (what the image and DVD steps send), and
    // the writer's percentage (the value cut to an int).
    void percent(double value);
    // "HINT percentDone <value>" as a whole number (what the CD, verify and read steps send),
    // and the writer's percentage.
    void percent(int value);
    // "HINT <text>".
    void hint(const String& text);
    // A line of a tool under its tag ("CDRECORD", "MKISOFS", "READCD", ...); the connection
    // shows CDRECORD and MKISOFS lines only to clients that asked for them.
    void toolLine(const char* tag, const String& line);

    // The texts of the percent lines, for a step that must send one elsewhere.
    static String percentText(double value);
    static String percentText(int value);

private:
    JobContext& m_context;
    WriterState& m_writer;
};
