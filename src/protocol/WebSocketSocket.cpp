/*
 * Carries the protocol's byte stream over WebSocket frames on top of a borrowed inner socket.
 * Reading goes from the stream's fill to readPayload, which takes bytes of the current data frame
 * and calls nextDataFrame when that frame is used up; control frames are answered there and never
 * reach the protocol. Writing wraps each buffer in one frame under the write lock, which also
 * guards the flag that the close frame went out. The reading state has no lock and belongs to the
 * one thread that reads.
 */
#include "protocol/WebSocketSocket.h"

#include "log/Log.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>

namespace {

// The protocol's input: what the frames carry.
class WebSocketInputStream : public InputStream {
public:
    explicit WebSocketInputStream(WebSocketSocket& socket, int fd, int capacity)
        : InputStream(fd, capacity)
        , m_socket(socket)
    {
        // The descriptor's bytes are frames: never moved on or read past this stream.
        m_plainReads = false;
    }

    // Bytes still in frames count too: the protocol must not wait on the descriptor for them.
    int buffered() const override { return InputStream::buffered() + m_socket.innerBuffered(); }

protected:
    int fill() override
    {
        // An emptied buffer starts again at the front; otherwise the new bytes go behind the
        // unread ones, and a full buffer takes nothing.
        if (m_pos >= m_end)
            m_pos = m_end = 0;
        int room = static_cast<int>(m_buffer.size()) - m_end;
        if (room <= 0)
            return 0;
        int n = m_socket.readPayload(m_buffer.data() + m_end, room);
        if (n > 0) {
            m_end += n;
            received(n);
        }
        return n;
    }

private:
    WebSocketSocket& m_socket;
};

} // namespace

WebSocketSocket::WebSocketSocket(Socket& inner, long long maxFrameBytes)
    : Socket(::fcntl(inner.getFd(), F_DUPFD_CLOEXEC, 0))
    , m_inner(inner)
    , m_in(inner.getInput())
    , m_maxFrameBytes(maxFrameBytes)
{
    // m_in was bound to the inner socket's own input above; only this socket's input is replaced,
    // so frames are still read from the inner stream.
    replaceInput(std::make_unique<WebSocketInputStream>(*this, getFd(), inputCapacity));
    // The inner socket owns the connection's end: this duplicate only closes.
    leaveClosingToOwner();
}

WebSocketSocket::~WebSocketSocket()
{
    // The close frame goes out while the inner socket can still be used; then the stream goes,
    // since it refers to this object's members.
    closeWith(WebSocket::closeGoingAway);
    replaceInput(nullptr);
}

void WebSocketSocket::setSendTimeout(int milliseconds)
{
    Socket::setSendTimeout(milliseconds);
    m_inner.setSendTimeout(milliseconds);
}

int WebSocketSocket::write(const char* buffer, int length)
{
    if (length <= 0)
        return 0;
    return sendFrame(WebSocket::Opcode::Binary, buffer, length);
}

int WebSocketSocket::sendFrame(WebSocket::Opcode opcode, const char* data, int length)
{
    std::lock_guard<std::mutex> guard(m_writeLock);
    // Nothing may follow a close frame. Testing and setting the flag under the same lock lets only
    // one caller send it, even when the destructor and a client's close both ask.
    if (m_closeSent || sendTimedOut())
        return 0;
    if (opcode == WebSocket::Opcode::Close)
        m_closeSent = true;
    std::string frame = WebSocket::serverFrameHead(opcode, static_cast<std::uint64_t>(length));
    int headLength = static_cast<int>(frame.size());
    frame.append(data, static_cast<size_t>(length));
    int sent = m_inner.write(frame.data(), static_cast<int>(frame.size()));
    // The timeout happened on the inner socket, so it has to be passed on to this one.
    if (m_inner.sendTimedOut())
        endAfterSendTimeout();
    // Callers count payload only: with a 2-byte head, 4 bytes sent make 2, and 1 byte sent makes 0
    // rather than -1.
    return std::max(0, sent - headLength);
}

void WebSocketSocket::closeWith(int code)
{
    m_ended = true;
    // The code travels high byte first: 1000 is 0x03e8, sent as 0x03 0xe8.
    char payload[2] = { static_cast<char>(code >> 8), static_cast<char>(code & 0xff) };
    sendFrame(WebSocket::Opcode::Close, payload, 2);
}

void WebSocketSocket::endInput()
{
    m_ended = true;
    // Nothing more is read: every wait of the protocol on the descriptor sees the end at once.
    ::shutdown(getFd(), SHUT_RD);
}

bool WebSocketSocket::readExactly(char* buffer, int length)
{
    int done = 0;
    while (done < length) {
        int n = m_in.read(buffer, done, length - done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool WebSocketSocket::nextDataFrame()
{
    Log& log = Log::instance();
    for (;;) {
        unsigned char head[14];
        size_t have = 0;
        size_t headLength = 0;
        // Two bytes tell how long the head is; it is read in as few steps as that allows.
        size_t wanted = 2;
        while ((headLength = WebSocket::parseFrameHead(head, have, m_frame)) == 0) {
            if (!readExactly(reinterpret_cast<char*>(head) + have, static_cast<int>(wanted - have))) {
                endInput();
                return false;
            }
            have = wanted;
            int lengthCode = head[1] & 0x7f;
            // Second byte 0xfe: the mask bit is set and the length code is 126, so the head has 2
            // + 2 + 4 = 8 bytes and 6 are still to be read. The largest head is 2 + 8 + 4 = 14,
            // the size of the array.
            wanted = 2 + (lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0);
        }
        WebSocket::FrameFault fault = WebSocket::checkClientFrame(m_frame, m_fragmented, m_maxFrameBytes);
        if (fault.code == WebSocket::closeTooBig) {
            log.logf(1, "maxWebSocketFrameBytes (%lld): %s sent a frame of %llu bytes, connection closed", m_maxFrameBytes,
                getPeerAddress().c_str(), static_cast<unsigned long long>(m_frame.length));
        } else if (fault.code != 0) {
            log.logf(2, "WebSocket from %s: %s, connection closed", getPeerAddress().c_str(), fault.reason);
        }
        if (fault.code != 0) {
            // The close frame is sent before the input ends, so the client learns the code.
            closeWith(fault.code);
            endInput();
            return false;
        }
        if (!m_frame.isControl()) {
            // Set by data frames only, so a ping between two fragments leaves the message open.
            m_fragmented = !m_frame.fin;
            m_remaining = m_frame.length;
            m_offset = 0;
            if (m_remaining > 0)
                return true;
            // An empty data frame is passed over: returning it would give the reader 0 bytes,
            // which means the end of the stream.
            continue;
        }
        char payload[WebSocket::maxControlPayload];
        // The array holds maxControlPayload bytes, so the check above must have refused any longer
        // control frame.
        int length = static_cast<int>(m_frame.length);
        if (!readExactly(payload, length)) {
            endInput();
            return false;
        }
        WebSocket::unmask(payload, static_cast<size_t>(length), m_frame.mask, 0);
        switch (static_cast<WebSocket::Opcode>(m_frame.opcode)) {
        case WebSocket::Opcode::Ping:
            sendFrame(WebSocket::Opcode::Pong, payload, length);
            break;
        case WebSocket::Opcode::Close: {
            // The client's code is given back; a close without one is answered as normal.
            int code = length >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                                   : WebSocket::closeNormal;
            log.logf(3, "WebSocket from %s: closed by the client (%d)", getPeerAddress().c_str(), code);
            closeWith(code);
            endInput();
            return false;
        }
        default:
            break; // a pong answers nothing the server asked
        }
    }
}

int WebSocketSocket::readPayload(char* buffer, int length)
{
    if (m_ended || length <= 0)
        return 0;
    if (m_remaining == 0 && !nextDataFrame())
        return 0;
    // The minimum is taken in 64 bits before the cast, so a frame longer than an int can hold is
    // still read in pieces of the buffer's size.
    int wanted = static_cast<int>(std::min<std::uint64_t>(m_remaining, static_cast<std::uint64_t>(length)));
    int n = m_in.read(buffer, 0, wanted);
    if (n <= 0) {
        endInput();
        return 0;
    }
    // The mask runs on across partial reads: after 6 bytes of a frame, the next piece starts at
    // offset 6, which is mask byte 2.
    WebSocket::unmask(buffer, static_cast<size_t>(n), m_frame.mask, m_offset);
    m_offset += static_cast<std::uint64_t>(n);
    m_remaining -= static_cast<std::uint64_t>(n);
    return n;
}
