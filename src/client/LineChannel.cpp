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
    char chunk[16384];
    std::optional<size_t> received = transport().receive(chunk, sizeof chunk, timeoutMs);
    if (!received)
        return false;
    if (*received == 0)
        m_ended = true;
    m_buffer.append(chunk, *received);
    return true;
}

LineChannel::ReadStatus LineChannel::readLine(String& line, int timeoutMs)
{
    auto start = SteadyClock::now();
    size_t searched = 0;
    for (;;) {
        size_t end = m_buffer.find('\n', searched);
        if (end != std::string::npos) {
            line = String(std::string_view(m_buffer).substr(0, end));
            m_buffer.erase(0, end + 1);
            return ReadStatus::Line;
        }
        searched = m_buffer.size();
        if (m_ended) {
            if (m_buffer.empty())
                return ReadStatus::End;
            line = String(std::string_view(m_buffer));
            m_buffer.clear();
            return ReadStatus::Line;
        }
        int left = remaining(start, timeoutMs);
        if (left == 0 || !receiveMore(left))
            return ReadStatus::TimedOut;
    }
}

LineChannel::ReadStatus LineChannel::readBytes(std::string& bytes, size_t count, int timeoutMs)
{
    auto start = SteadyClock::now();
    while (m_buffer.size() < count) {
        if (m_ended)
            return ReadStatus::End;
        int left = remaining(start, timeoutMs);
        if (left == 0 || !receiveMore(left))
            return ReadStatus::TimedOut;
    }
    bytes.append(m_buffer, 0, count);
    m_buffer.erase(0, count);
    return ReadStatus::Line;
}

std::string LineChannel::readAll(int timeoutMs)
{
    waitClosed(timeoutMs);
    return takeBuffered();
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
    return std::exchange(m_buffer, std::string());
}

void LineChannel::switchTransport(const std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>& wrap)
{
    if (!m_buffer.empty())
        throw Exception("%d received bytes are still unread", static_cast<int>(m_buffer.size()));
    std::unique_ptr<Transport> wrapped = wrap(std::move(m_transport));
    if (!wrapped)
        throw Exception("LineChannel: no transport");
    m_transport = std::move(wrapped);
    m_ended = false;
}
