#pragma once
// The socket of a command-protocol connection that came as a WebSocket: the protocol's byte
// stream travels in frames, and nothing else changes. The payload of every data frame the
// client sends, text or binary, fragmented or not, is the next part of the stream; whatever the
// server writes leaves as one binary frame (a frame may end inside a line: the client reads a
// stream). Pings are answered, pongs ignored; a close, a broken frame or one over the size cap
// ends the stream, after the server's close frame.
//
// Used by its connection's thread; writes may come from the job threads of a burn as well, so
// each frame goes out whole under the socket's own lock.

#include "net/Socket.h"
#include "protocol/WebSocketFrame.h"

#include <mutex>

class WebSocketSocket : public Socket {
public:
    // Works over inner (the plain or the TLS socket, borrowed; its input holds what came after
    // the handshake) on a duplicate of its descriptor, so that the protocol can wait for it.
    // A data frame may carry at most maxFrameBytes (0 or less: no cap).
    WebSocketSocket(Socket& inner, long long maxFrameBytes);
    // Sends the close frame unless one went out; the inner socket then closes the connection.
    ~WebSocketSocket() override;

    int write(const char* buffer, int length) override;
    using Socket::write;
    const String& getPeerAddress() override { return m_inner.getPeerAddress(); }
    void setSendTimeout(int milliseconds) override;

    // For the input stream: the next payload bytes, waiting for them; 0 at the end of the stream.
    int readPayload(char* buffer, int length);
    // Whether the inner stream holds bytes not yet taken through frames.
    int innerBuffered() const { return m_in.buffered(); }

private:
    // Reads the next frame's head, answering control frames on the way; false at the end.
    bool nextDataFrame();
    // Reads exactly length bytes from the inner stream; false when it ended first.
    bool readExactly(char* buffer, int length);
    // Sends one frame; the count of payload bytes sent.
    int sendFrame(WebSocket::Opcode opcode, const char* data, int length);
    // Sends the close frame (once) and ends the stream.
    void closeWith(int code);
    // The stream has ended (the client's close, a broken frame, the connection's end).
    void endInput();

    Socket& m_inner;
    InputStream& m_in;
    long long m_maxFrameBytes;
    std::mutex m_writeLock; // one frame at a time on the wire
    bool m_closeSent = false; // guarded by m_writeLock
    bool m_ended = false;
    bool m_fragmented = false; // a data message without its last frame yet
    WebSocket::FrameHead m_frame;
    std::uint64_t m_remaining = 0; // payload bytes of the current data frame still to read
    std::uint64_t m_offset = 0; // payload bytes of the current data frame read
};
