/*
 * Sends a whole buffer either to a private duplicate of a descriptor or through a sink. The other
 * forms of write end in the three-argument one, which hands everything to the sink in one call or
 * loops over poll and write until nothing is left. A failed write is logged and ends the loop
 * without an exception, while a time-out throws.
 */
#include "net/PrintWriter.h"

#include "core/Exception.h"
#include "core/SystemCall.h"
#include "log/Log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

PrintWriter::PrintWriter(int fd)
    : m_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0))
{
    if (!m_fd)
        throw Exception("PrintWriter::PrintWriter: dup %d %s", errno, strerror(errno));
}

void PrintWriter::write(const char* text)
{
    write(text, 0, static_cast<int>(strlen(text)));
}

void PrintWriter::write(const char* bytes, int offset, int length)
{
    if (m_sink) {
        if (length > 0)
            m_sink(bytes + offset, length);
        return;
    }
    while (length > 0) {
        struct pollfd p { m_fd.get(), POLLOUT, 0 };
        int r = pollFor(&p, 1, 60000);
        if (r < 0) {
            // A failed wait is only logged: the write below is tried all the same and settles the
            // outcome.
            Log::instance().logCategory("PrintWriter::write", "select: errno = %d <%s>", errno, strerror(errno));
        } else if (r == 0) {
            throw Exception("timeout");
        }
        ssize_t n = retryOnInterrupt([&] { return ::write(m_fd.get(), bytes + offset, static_cast<size_t>(length)); });
        if (n < 0) {
            Log::instance().logCategory("PrintWriter::write", "write: errno = %d <%s>", errno, strerror(errno));
            return;
        }
        if (n == 0)
            return;
        offset += static_cast<int>(n);
        length -= static_cast<int>(n);
    }
}
