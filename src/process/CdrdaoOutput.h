#pragma once
// What cdrdao's output lines mean: the copy progress and whether the first track is a data
// track. Fed one line at a time by Cdrdao::readLine or by a test.

#include "core/String.h"

struct MediumInfo;

class CdrdaoOutput {
public:
    explicit CdrdaoOutput(MediumInfo* medium) : m_medium(medium) {}

    void interpret(const String& line);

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
