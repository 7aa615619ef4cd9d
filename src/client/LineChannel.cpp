/*
 * Turns the byte stream of a Transport into lines and counted blocks. receiveMore appends what
 * arrives to one buffer, and the readers hand out bytes from m_start onwards, so a read that times
 * out loses nothing and the next call goes on from there. The read methods measure their limit
 * over the whole call through remaining, not for each receive. Once a receive of zero bytes has
 * set m_ended, they serve what is left in the buffer and no longer ask the transport.
 */
#include "client/LineChannel.h"

#include "core/Exception.h"

#include <chrono>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left of a wait of timeoutMs begun at start; -1 without a limit, 0 once passed.
int remaining(SteadyClock::time_point start, int timeoutMs)
{
    if (timeoutMs < 0)
        return -1;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    // With a limit of 5000 and 1200 spent this gives 3800. The cast cannot overflow, because the
    // result lies between 1 and timeoutMs.
    return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

} // namespace

LineChannel::LineChannel(std::unique_ptr<Transport> transport)
    : m_transport(std::move(transport))
{
    if (!m_transport)
        throw Exception("LineChannel: no transport");
}

Transport& LineChannel::transport()
{
    if (!m_transport)
        throw Exception("the connection is closed");
    return *m_transport;
}

void LineChannel::send(std::string_view bytes, int timeoutMs)
{
    while (!bytes.empty()) {
        // The transport may take a part of the bytes, so the rest is offered again. The limit
        // starts afresh with each part: a slow peer that keeps taking data is not timed out.
        size_t sent = transport().send(bytes.data(), bytes.size(), timeoutMs);
        if (sent == 0)
            throw Exception("The server took no data for %d ms", timeoutMs);
        bytes.remove_prefix(sent);
    }
}

void LineChannel::sendLine(std::string_view line, int timeoutMs)
{
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line).push_back('\n');
    send(bytes, timeoutMs);
}

bool LineChannel::receiveMore(int timeoutMs)
{
    // Handed-out bytes are dropped only once they are half the buffer, so a stream of short
    // lines and sectors is not moved byte by byte after every line.
    if (m_start > 0 && m_start * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    constexpr size_t chunk = 256 * 1024;
    size_t used = m_buffer.size();
    // The buffer grows by a whole chunk to receive into and is then cut back to what came. After a
    // time-out it has its old length again.
    m_buffer.resize(used + chunk);
    std::optional<size_t> received = transport().receive(m_buffer.data() + used, chunk, timeoutMs);
    m_buffer.resize(used + (received ? *received : 0));
    if (!received)
        return false;
    // An empty optional means a time-out, zero bytes mean the end of the stream. The end still
    // returns true, so callers have to look at m_ended.
    if (*received == 0)
        m_ended = true;
    return true;
}

LineChannel::ReadStatus LineChannel::readLine(String& line, int timeoutMs)
{
    auto start = SteadyClock::now();
    // No line feed lies between m_start and searched, which spares a long line in many pieces from
    // being scanned again from its start.
    size_t searched = m_start;
    for (;;) {
        size_t end = m_buffer.find('\n', searched);
        size_t length = (end == std::string::npos ? m_buffer.size() : end + 1) - m_start;
        // A found line feed counts in length, so 8192 is allowed; without one, 8192 bytes already
        // belong to a line of at least 8193.
        if (length > maxLineLength || (end == std::string::npos && length == maxLineLength))
            throw Exception("The server sent a line of more than %d bytes", static_cast<int>(maxLineLength - 1));
        if (end != std::string::npos) {
            line = String(std::string_view(m_buffer).substr(m_start, end - m_start));
            m_start = end + 1;
            return ReadStatus::Line;
        }
        searched = m_buffer.size();
        if (m_ended) {
            if (m_start >= m_buffer.size())
                return ReadStatus::End;
            line = String(std::string_view(m_buffer).substr(m_start));
            m_buffer.clear();
            m_start = 0;
            return ReadStatus::Line;
        }
        // Kept because receiveMore may move the bytes. With m_start 600 and searched 1000 of 1000
        // bytes, the unread ones move to 0 and searched becomes 1000 - (600 - 0) = 400.
        size_t offset = m_start;
        int left = remaining(start, timeoutMs);
        // The buffer was searched before this test, so a limit of 0 still returns a line that is
        // already there.
        if (left == 0 || !receiveMore(left))
            return ReadStatus::TimedOut;
        // A compaction moved the unread bytes to the front.
        searched -= offset - m_start;
    }
}

LineChannel::ReadStatus LineChannel::readBytes(size_t count, std::string_view& bytes, int timeoutMs)
{
    auto start = SteadyClock::now();
    while (m_buffer.size() - m_start < count) {
        if (m_ended)
            return ReadStatus::End;
        int left = remaining(start, timeoutMs);
        if (left == 0 || !receiveMore(left))
            return ReadStatus::TimedOut;
    }
    bytes = std::string_view(m_buffer).substr(m_start, count);
    m_start += count;
    return ReadStatus::Line;
}

LineChannel::ReadStatus LineChannel::readBytes(size_t count, std::string& bytes, int timeoutMs)
{
    std::string_view view;
    ReadStatus status = readBytes(count, view, timeoutMs);
    if (status == ReadStatus::Line)
        bytes.assign(view);
    return status;
}

std::string LineChannel::readAll(int timeoutMs, size_t maxBytes)
{
    auto start = SteadyClock::now();
    for (;;) {
        if (m_buffer.size() - m_start > maxBytes)
            throw Exception("The server sent more than %zu bytes", maxBytes);
        int left = m_ended ? 0 : remaining(start, timeoutMs);
        // A time-out and the end of the stream both hand out what arrived; hasEnded tells them
        // apart.
        if (left == 0 || !receiveMore(left))
            return takeBuffered();
    }
}

bool LineChannel::waitClosed(int timeoutMs)
{
    auto start = SteadyClock::now();
    while (!m_ended) {
        int left = remaining(start, timeoutMs);
        if (left == 0 || !receiveMore(left))
            return false;
    }
    return true;
}

std::string LineChannel::takeBuffered()
{
    std::string rest = m_buffer.substr(m_start);
    m_buffer.clear();
    m_start = 0;
    return rest;
}

void LineChannel::switchTransport(const std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>& wrap)
{
    if (m_buffer.size() > m_start)
        throw Exception("%d received bytes are still unread", static_cast<int>(m_buffer.size() - m_start));
    // The old transport has left the channel before wrap runs. If wrap throws or returns nothing,
    // transport() throws from then on.
    std::unique_ptr<Transport> wrapped = wrap(std::move(m_transport));
    if (!wrapped)
        throw Exception("LineChannel: no transport");
    m_transport = std::move(wrapped);
    m_ended = false;
}
