/*
 * Hands out single bytes from a descriptor or a source function and can step back to a marked
 * position. While a mark is usable, read() keeps the bytes from it on through each refill, so
 * reset() only has to move m_pos. A deadline, when set, ends a waiting read with -1 and sets
 * m_timedOut.
 */
#include "core/MarkReader.h"

#include "core/SystemCall.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

MarkReader::MarkReader(int fd, int capacity)
    : m_fd(fd)
    , m_buffer(static_cast<size_t>(capacity > 0 ? capacity : 1))
{
}

MarkReader::MarkReader(int fd, Source source, int capacity)
    : MarkReader(fd, capacity)
{
    m_source = std::move(source);
}

int MarkReader::read()
{
    if (m_pos >= m_end) {
        if (m_mark < 0 || m_pos - m_mark > m_markLimit) {
            m_pos = m_end = 0;
            m_mark = -1;
        } else if (m_mark > 0) {
            // With m_mark 10 and m_pos and m_end at 50, the 40 marked bytes move to the front, and
            // both become 40.
            int keep = m_end - m_mark;
            for (int i = 0; i < keep; ++i)
                m_buffer[i] = m_buffer[m_mark + i];
            m_pos -= m_mark;
            m_end = keep;
            m_mark = 0;
        }
        // A marked stretch may fill the buffer; without more room the read would get 0 bytes and
        // look like the end.
        if (m_end >= static_cast<int>(m_buffer.size()))
            m_buffer.resize(m_buffer.size() * 2);
        if (m_source) {
            auto deadline = m_deadline.value_or(noDeadline);
            int got = m_source(m_buffer.data() + m_end, static_cast<int>(m_buffer.size()) - m_end, deadline);
            if (got <= 0) {
                // The source's result does not tell an end from a time-out, so the clock decides.
                m_timedOut = m_deadline && std::chrono::steady_clock::now() >= deadline;
                return -1;
            }
            m_end += got;
            return static_cast<unsigned char>(m_buffer[m_pos++]);
        }
        if (!waitForDeadline())
            return -1;
        ssize_t n = readSome(m_fd, m_buffer.data() + m_end, m_buffer.size() - static_cast<size_t>(m_end));
        if (n <= 0)
            return -1;
        m_end += static_cast<int>(n);
    }
    return static_cast<unsigned char>(m_buffer[m_pos++]);
}

void MarkReader::mark(int limit)
{
    size_t wanted = static_cast<size_t>(limit) + 1024;
    if (m_buffer.size() < wanted)
        m_buffer.resize(wanted);
    m_mark = m_pos;
    m_markLimit = limit;
}

int MarkReader::reset()
{
    // 0 means either no usable mark or nothing read since it. The mark stays, so reset can be
    // repeated.
    if (m_mark < 0 || m_pos - m_mark > m_markLimit)
        return 0;
    int back = m_pos - m_mark;
    m_pos = m_mark;
    return back;
}

bool MarkReader::waitForDeadline()
{
    if (!m_deadline || pollUntil(m_fd, POLLIN, *m_deadline))
        return true;
    m_timedOut = true;
    return false;
}

bool MarkReader::waitReadable(int milliseconds)
{
    // Bytes already taken in no longer show in a poll of the descriptor.
    if (m_pos < m_end)
        return true;
    struct pollfd p { m_fd, POLLIN, 0 };
    return pollFor(&p, 1, milliseconds) > 0;
}

int MarkReader::takeBuffered(char* out, int length)
{
    int n = m_end - m_pos;
    if (n > length)
        n = length;
    for (int i = 0; i < n; ++i)
        out[i] = m_buffer[m_pos + i];
    m_pos += n;
    return n;
}
