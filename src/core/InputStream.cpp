/*
 * Buffers a descriptor between m_pos and m_end: the readers take bytes from m_pos and, once the
 * two meet, refill through guardedFill, which runs the hook and then the virtual fill. Large reads
 * and pipe moves may bypass the buffer, but only when it is empty, or bytes would come out of
 * order. m_consumed counts bytes as they are handed out, while received() hears of them as they
 * leave the descriptor.
 */
#include "core/InputStream.h"

#include "core/Exception.h"
#include "core/SystemCall.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
    // No room also yields 0, which readers take for the end of the stream, so they refill only
    // with everything handed out.
    if (room <= 0)
        return 0;
    if (!awaitInput())
        return 0;
    ssize_t n = readSome(m_fd, m_buffer.data() + m_end, static_cast<size_t>(room));
    if (n > 0) {
        m_end += static_cast<int>(n);
        received(n);
    }
    return static_cast<int>(n);
}

long long InputStream::pipeBytesReady()
{
    if (m_isPipe < 0) {
        struct stat st;
        m_isPipe = m_fd >= 0 && ::fstat(m_fd, &st) == 0 && S_ISFIFO(st.st_mode) ? 1 : 0;
    }
    // -1 sends the caller to the ordinary read: buffered bytes must go out first, and a stream
    // that decodes cannot have its raw bytes moved on.
    if (!m_plainReads || !m_isPipe || m_pos < m_end)
        return -1;
    for (;;) {
        if (!awaitInput())
            return 0;
        struct pollfd ready = { m_fd, POLLIN, 0 };
        if (pollFor(&ready, 1, -1) < 0)
            return -1;
        int bytes = 0;
        if (::ioctl(m_fd, FIONREAD, &bytes) != 0)
            return -1;
        // Tested before the hang-up, because a pipe whose writer has closed may still hold bytes.
        if (bytes > 0)
            return bytes;
        // Woken with nothing to read: the writer has closed its end.
        if (ready.revents & (POLLHUP | POLLERR))
            return 0;
    }
}

void InputStream::tookFromDescriptor(long long count)
{
    m_consumed += count;
    received(count);
}

int InputStream::guardedFill()
{
    if (m_beforeFill)
        m_beforeFill();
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
    m_consumed++;
    return static_cast<unsigned char>(m_buffer[m_pos++]);
}

char* InputStream::readLine(char* buffer, int size)
{
    if (size <= 0)
        return nullptr;
    bool ended = false;
    // One byte is kept for the NUL. With size 1 nothing is read, and the result is nullptr
    // although buffer holds an empty string.
    int n = readLine(buffer, size - 1, ended);
    buffer[n > 0 ? n : 0] = '\0';
    return n >= 0 ? buffer : nullptr;
}

// With abc and a line feed waiting, room 8 gives 3 and ended true. Room 3 gives 3 and ended false;
// the next call then finds the line feed at once and gives 0, an empty rest, not the end (-1).
int InputStream::readLine(char* buffer, int room, bool& ended)
{
    int n = 0;
    bool gotAny = false;
    ended = false;
    // Whole runs of the buffer at a time, up to the line feed.
    while (n < room) {
        if (m_pos >= m_end && (guardedFill() < 1 || m_pos >= m_end)) {
            ended = true;
            break;
        }
        gotAny = true;
        int step = std::min(m_end - m_pos, room - n);
        const char* from = m_buffer.data() + m_pos;
        const void* feed = std::memchr(from, '\n', static_cast<size_t>(step));
        int take = feed ? static_cast<int>(static_cast<const char*>(feed) - from) : step;
        std::memcpy(buffer + n, from, static_cast<size_t>(take));
        n += take;
        if (feed) {
            m_pos += take + 1;
            m_consumed += take + 1;
            ended = true;
            break;
        }
        m_pos += take;
        m_consumed += take;
    }
    return gotAny ? n : -1;
}

int InputStream::read(char* buffer, int offset, int length)
{
    // A caller that wants a buffer's worth or more gets it straight from the descriptor, as much
    // as it asks for in one read, sparing a copy through the buffer (and the wait and the system
    // call of a read per buffer's worth).
    if (m_pos >= m_end && m_plainReads && length >= static_cast<int>(m_buffer.size()) && m_fd >= 0) {
        // This path goes round guardedFill, so it has to run the hook itself before it may wait.
        if (m_beforeFill)
            m_beforeFill();
        if (!awaitInput())
            return 0;
        ssize_t n = readSome(m_fd, buffer + offset, static_cast<size_t>(length));
        if (n > 0) {
            m_consumed += n;
            received(n);
        }
        return static_cast<int>(n);
    }
    if (m_pos >= m_end) {
        int r = guardedFill();
        if (r < 1)
            return r;
    }
    int count = m_end - m_pos;
    if (count > length)
        count = length;
    std::memcpy(buffer + offset, m_buffer.data() + m_pos, static_cast<size_t>(count));
    m_pos += count;
    m_consumed += count;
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
    m_consumed += skipped;
    return skipped;
}

void InputStream::unread(const char* bytes, int length)
{
    if (length <= 0)
        return;
    if (m_pos < length) {
        // Move the unread bytes up to make room in front of them.
        int unreadCount = m_end - m_pos;
        // With m_pos 2, m_end 10 and 5 bytes to put back, the 8 unread ones move to 5 and m_end
        // becomes 13; the copy below then starts at 0. m_consumed stays, so bytes put back count
        // when they are handed out.
        std::vector<char> grown(std::max(m_buffer.size(), static_cast<size_t>(length + unreadCount)));
        std::copy(m_buffer.begin() + m_pos, m_buffer.begin() + m_end, grown.begin() + length);
        m_buffer.swap(grown);
        m_pos = length;
        m_end = length + unreadCount;
    }
    m_pos -= length;
    std::copy(bytes, bytes + length, m_buffer.begin() + m_pos);
}

int BufferInputStream::fill()
{
    if (m_pos >= m_end)
        m_pos = m_end = 0;
    // The whole buffer counts as new on every refill, so this reports no end; the owner must put
    // fresh bytes in beforehand.
    m_end = static_cast<int>(m_buffer.size());
    return m_end - m_pos;
}
