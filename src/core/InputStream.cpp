#include "core/InputStream.h"

#include "core/Exception.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

InputStream::InputStream(int fd, int capacity)
    : m_fd(fd)
    , m_buffer(static_cast<size_t>(capacity > 0 ? capacity : 1))
{
}

int InputStream::fill()
{
    if (m_pos >= m_end)
        m_pos = m_end = 0;
    int room = static_cast<int>(m_buffer.size()) - m_end;
    if (room <= 0)
        return 0;
    ssize_t n;
    do
        n = ::read(m_fd, m_buffer.data() + m_end, static_cast<size_t>(room));
    while (n < 0 && errno == EINTR);
    if (n > 0)
        m_end += static_cast<int>(n);
    return static_cast<int>(n);
}

int InputStream::guardedFill()
{
    try {
        return fill();
    } catch (const Exception& e) {
        if (e.getMessage().indexOf("SSL connection") >= 0)
            return -1;
        throw;
    }
}

int InputStream::read()
{
    if (m_pos >= m_end && guardedFill() < 1)
        return -1;
    if (m_pos >= m_end)
        return -1;
    return static_cast<unsigned char>(m_buffer[m_pos++]);
}

char* InputStream::readLine(char* buffer, int size)
{
    int n = 0;
    bool gotAny = false;
    while (n < size - 1) {
        int c = read();
        if (c < 0)
            break;
        gotAny = true;
        if (c == '\n')
            break;
        buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return gotAny ? buffer : nullptr;
}

int InputStream::read(char* buffer, int offset, int length)
{
    if (m_pos >= m_end) {
        int r = guardedFill();
        if (r < 1)
            return r;
    }
    int count = m_end - m_pos;
    if (count > length)
        count = length;
    memcpy(buffer + offset, m_buffer.data() + m_pos, static_cast<size_t>(count));
    m_pos += count;
    return count;
}

int InputStream::skip(int count)
{
    int skipped = 0;
    while (skipped < count) {
        if (m_pos >= m_end && guardedFill() < 1)
            break;
        int step = m_end - m_pos;
        if (step > count - skipped)
            step = count - skipped;
        m_pos += step;
        skipped += step;
    }
    return skipped;
}

int BufferInputStream::fill()
{
    if (m_pos >= m_end)
        m_pos = m_end = 0;
    m_end = static_cast<int>(m_buffer.size());
    return m_end - m_pos;
}
