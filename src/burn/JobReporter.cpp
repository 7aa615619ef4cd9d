/*
 * Passes a burn step's progress on to two places, the writer's progress record and the client's
 * message lines, and keeps no state of its own. The percent methods do both, record first, while
 * hint and toolLine reach the client only.
 */
#include "burn/JobReporter.h"

#include "burn/JobContext.h"
#include "store/WriterState.h"

#include <cstdio>

String JobReporter::percentText(double value)
{
    char text[64];
    snprintf(text, sizeof text, "percentDone %f", value);
    return text;
}

String JobReporter::percentText(int value)
{
    return String("percentDone ") + String::valueOf(value);
}

void JobReporter::begin(Activity activity)
{
    m_writer.update([activity](WriterProgress& progress) {
        progress.percentDone = 0;
        progress.activity = activity;
    });
}

void JobReporter::update(const std::function<void(WriterProgress&)>& change)
{
    m_writer.update(change);
}

WriterProgress JobReporter::progress() const
{
    return m_writer.progress();
}

void JobReporter::percent(double value)
{
    // The record holds whole percents, so 42.9 is stored as 42 while the client's line still reads
    // "percentDone 42.900000".
    m_writer.update([value](WriterProgress& progress) { progress.percentDone = static_cast<int>(value); });
    m_context.sendMessage("HINT", percentText(value));
}

void JobReporter::percent(int value)
{
    m_writer.update([value](WriterProgress& progress) { progress.percentDone = value; });
    m_context.sendMessage("HINT", percentText(value));
}

void JobReporter::hint(const String& text)
{
    m_context.sendMessage("HINT", text);
}

void JobReporter::toolLine(const char* tag, const String& line)
{
    m_context.sendMessage(tag, line);
}
