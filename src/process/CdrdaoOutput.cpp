/*
 * Sorts one cdrdao line into an error, a progress report or nothing. Progress figures are kept for
 * the getters until the next progress line, but m_progress falls back to 0 with each line.
 */
#include "process/CdrdaoOutput.h"

#include "process/MediumInfo.h"

#include <cstdio>

CdrdaoEvent CdrdaoOutput::interpret(const String& line)
{
    const char* text = line.c_str();
    m_progress = 0;
    CdrdaoEvent event;
    if (line.startsWith("ERROR: ")) {
        event.kind = CdrdaoEvent::Kind::error;
        event.text = line.substring(7);
        return event;
    }
    int track = 0, other = 0, buffer = 100;
    if (sscanf(text, "%d DATA %d", &track, &other) == 2) {
        if (track == 1 && m_medium)
            m_medium->firstTrackData = true;
        return event;
    }
    // cdrdao prints "(Buffer 98%)" without a drive buffer reading and "(Buffers 100%  98%)"
    // with one; the first number is the fifo either way.
    int n = sscanf(text, "Wrote %d of %d MB (Buffer %d", &track, &other, &buffer);
    // On "Wrote 5 of 650 MB (Buffers 100%  98%)" the first format stops at the "s" and yields 2,
    // so the second is tried and yields 3. If both stop at 2, the buffer counts as 100.
    if (n < 3)
        n = sscanf(text, "Wrote %d of %d MB (Buffers %d", &track, &other, &buffer);
    if (n >= 2) {
        m_written = track;
        m_total = other;
        m_buffer = n >= 3 ? buffer : 100;
        m_progress = 1;
        event.kind = CdrdaoEvent::Kind::progress;
        event.writtenMB = m_written;
        event.totalMB = m_total;
        event.buffer = m_buffer;
    }
    return event;
}
