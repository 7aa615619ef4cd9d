#pragma once
// What cdrdao's output lines mean: the copy progress, its error messages and whether the first
// track is a data track. Fed one line at a time by Cdrdao's reads or by a test; never throws.

#include "core/String.h"

struct MediumInfo;

// What one line means to the step that runs cdrdao.
struct CdrdaoEvent {
    enum class Kind {
        none,
        progress, // "Wrote w of t MB (Buffer f%)."
        error, // "ERROR: <text>"
    };
    Kind kind = Kind::none;
    String text; // of an error: the text after the prefix
    int writtenMB = 0;
    int totalMB = 0;
    int buffer = 100;
};

class CdrdaoOutput {
public:
    explicit CdrdaoOutput(MediumInfo* medium) : m_medium(medium) {}

    CdrdaoEvent interpret(const String& line);

    // 1 right after a "Wrote … of … MB" line, else 0.
    int progress() const { return m_progress; }
    int getMBWritten() const { return m_written; }
    int getMBTotal() const { return m_total; }
    int getBuffer() const { return m_buffer; }

private:
    MediumInfo* m_medium;
    int m_progress = 0;
    int m_buffer = 100;
    int m_written = 0;
    int m_total = 0;
};
