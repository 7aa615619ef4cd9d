#pragma once
// Lines over a Transport: whole sends, reads of one line at a time with a time-out, and the bytes
// that came after the last line handed out. Not thread-safe: one user at a time.

#include "client/Transport.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class LineChannel {
public:
    enum class ReadStatus { Line, End, TimedOut };
    // The longest line taken, line feed included: the size of the server's own line buffer. A
    // peer that sends more without a line feed is not in step and would only fill memory.
    static constexpr size_t maxLineLength = 8192;

    explicit LineChannel(std::unique_ptr<Transport> transport);
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // Sends all bytes; throws an Exception when the connection failed or the peer took nothing for
    // timeoutMs (negative: no limit).
    void send(std::string_view bytes, int timeoutMs);
    // The line and a line feed, in one send.
    void sendLine(std::string_view line, int timeoutMs);

    // The next line without its line feed (a carriage return before it stays) into line. A last
    // line without a line feed is handed out at the end of the stream; End comes after it.
    // TimedOut when no whole line arrived within timeoutMs (negative: no limit); what did arrive
    // stays buffered. Throws an Exception when the connection failed or the line is longer than
    // maxLineLength; nothing is read beyond the receive that showed it.
    ReadStatus readLine(String& line, int timeoutMs);
    // Exactly count bytes into bytes (raw data after a line, such as an image sector). TimedOut
    // when they did not all arrive within timeoutMs; End when the stream ended first. What did
    // arrive stays buffered.
    ReadStatus readBytes(size_t count, std::string& bytes, int timeoutMs);
    // The same without a copy: bytes views the buffer until the next read.
    ReadStatus readBytes(size_t count, std::string_view& bytes, int timeoutMs);
    // Reads until the peer closes or timeoutMs passes and hands out everything buffered. Throws
    // an Exception once more than maxBytes are buffered.
    std::string readAll(int timeoutMs, size_t maxBytes = std::string::npos);
    // True when the peer closed within timeoutMs; what arrives meanwhile stays buffered.
    bool waitClosed(int timeoutMs);

    // Bytes received but not yet handed out, taken away (before a switch of the transport).
    std::string takeBuffered();
    bool hasEnded() const { return m_ended; }
    bool isOpen() const { return m_transport && m_transport->fd() >= 0; }

    // Throws an Exception when a failed switch left no transport.
    Transport& transport();
    // Replaces the transport by what wrap makes of it (an encrypted stream after the first line).
    // Refused with an Exception while received bytes are still buffered: they were meant for the
    // old stream.
    void switchTransport(const std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>& wrap);
    void shutdownSend() { transport().shutdownSend(); }
    void close()
    {
        if (m_transport)
            m_transport->close();
    }

private:
    // One receive into the buffer; false on a time-out. Sets m_ended at the end of the stream.
    bool receiveMore(int timeoutMs);

    std::unique_ptr<Transport> m_transport;
    std::string m_buffer; // received bytes; those before m_start were handed out
    size_t m_start = 0;
    bool m_ended = false;
};
