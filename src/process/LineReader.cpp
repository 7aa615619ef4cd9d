/*
 * Reads a descriptor into m_data, cuts off one line per call and moves the rest to the front. Text
 * that a backspace ended stays in m_line, so the next piece continues it, while other line ends
 * clear it. When a line end is the last byte held, m_pending carries it over to the next read.
 */
#include "process/LineReader.h"

#include "core/Exception.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r' || c == '\b';
}

}

// Runs right after a read, with at least one new byte at start, and drops the leading bytes that
// still belong to the previous line end. Without it, "\r" in one read and "\n" in the next would
// yield an extra empty line.
int LineReader::takePending(int start)
{
    Pending pending = m_pending;
    m_pending = Pending::none;
    int skip = 0;
    if (pending == Pending::newline) {
        if (m_data[start] == '\n')
            skip = 1;
    } else if (pending == Pending::backspaces) {
        while (start + skip < m_dataLength && m_data[start + skip] == '\b') {
            if (m_lineLength > 0)
                --m_lineLength;
            ++skip;
        }
        m_line[m_lineLength] = '\0';
        // The whole read was backspaces, so the run may go on in the next one.
        if (start + skip == m_dataLength)
            m_pending = Pending::backspaces;
    }
    if (skip > 0) {
        memmove(m_data + start, m_data + start + skip, static_cast<size_t>(m_dataLength - start - skip));
        m_dataLength -= skip;
    }
    return start;
}

LineReader::LineReader(int fd)
    : m_fd(fd)
{
    m_line[0] = '\0';
}

int LineReader::findLineEnd(int from) const
{
    for (int i = from; i < m_dataLength; ++i)
        if (isLineEnd(m_data[i]))
            return i;
    return -1;
}

bool LineReader::hasBufferedLine() const
{
    return m_dataLength == bufferSize || findLineEnd(m_scan) >= 0;
}

std::optional<String> LineReader::readLine(int timeoutSeconds)
{
    String line;
    Status status = next(timeoutSeconds, line);
    if (status == Status::silence)
        throw Exception("timeout");
    if (status == Status::end)
        return std::nullopt;
    return line;
}

LineReader::Status LineReader::next(int timeoutSeconds, String& result)
{
    int end = findLineEnd(m_scan);
    // A full buffer has to stop the loop: a read of zero bytes would return 0 and pass for the end
    // of the file.
    while (end < 0 && m_dataLength < bufferSize && !m_endOfFile) {
        // The bytes held so far contain no line end, so a call after a silence need not search
        // them again.
        m_scan = m_dataLength;
        // The wait starts anew for each read, so it limits the silence between data, not the time
        // a whole line takes.
        if (timeoutSeconds > 0) {
            // A blocking wait in the kernel, not a poll loop: it returns as soon as data comes.
            pollfd p { m_fd, POLLIN, 0 };
            int ready;
            do
                ready = ::poll(&p, 1, timeoutSeconds * 1000);
            while (ready < 0 && errno == EINTR);
            if (ready == 0)
                return Status::silence;
        }
        ssize_t n;
        do
            n = ::read(m_fd, m_data + m_dataLength, static_cast<size_t>(bufferSize - m_dataLength));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // Any read error ends the stream like the end of file does.
            m_endOfFile = true;
            break;
        }
        int start = m_dataLength;
        m_dataLength += static_cast<int>(n);
        start = takePending(start);
        end = findLineEnd(start);
    }
    m_scan = 0;
    // Reached with no data only at the end of the file. An unfinished last line is returned first,
    // and the call after it reports the end.
    if (m_dataLength == 0)
        return Status::end;

    int pieceLength = end < 0 ? m_dataLength : end;
    // Backspace-assembled pieces of one line are cut at the line buffer's size.
    int room = bufferSize - m_lineLength;
    int copied = pieceLength < room ? pieceLength : room;
    memcpy(m_line + m_lineLength, m_data, static_cast<size_t>(copied));
    m_lineLength += copied;
    m_line[m_lineLength] = '\0';
    result = String(m_line, m_lineLength);

    int consumed = pieceLength;
    // Also taken for a piece without a line end, from a full buffer or the end of the file.
    if (end < 0 || m_data[end] != '\b') {
        m_lineLength = 0;
        if (end >= 0) {
            ++consumed;
            if (consumed < m_dataLength) {
                // A second newline is swallowed too, so "a\n\nb" gives "a" and "b" with no empty
                // line between them.
                if (m_data[consumed] == '\n')
                    ++consumed;
            } else if (!m_endOfFile) {
                m_pending = Pending::newline;
            }
        }
    } else {
        // Each backspace of the run takes back one character; the text so far is still a line.
        while (consumed < m_dataLength && m_data[consumed] == '\b') {
            if (m_lineLength > 0)
                --m_lineLength;
            ++consumed;
        }
        m_line[m_lineLength] = '\0';
        if (consumed == m_dataLength && !m_endOfFile)
            m_pending = Pending::backspaces;
    }
    m_dataLength -= consumed;
    memmove(m_data, m_data + consumed, static_cast<size_t>(m_dataLength));
    return Status::line;
}
