#pragma once
// One accepted connection. Two readers share its descriptor: `reader` (mark and reset, for the
// first line and HTTP) and `input` (for the command protocol). Bytes one of them has buffered
// are not visible to the other. The TLS socket derives from it and replaces `write` and `input`.
// Used only by its own connection thread (and helpers that thread starts).

#include "core/InputStream.h"
#include "core/MarkReader.h"
#include "core/String.h"
#include "core/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <memory>

class Socket {
public:
    static constexpr int readerCapacity = 4096;
    static constexpr int inputCapacity = 16384;
    // How long the close waits for the peer's remaining data after the last bytes arrived, and
    // (on the process clock) how long it drains in all: a peer that trickles on cannot keep the
    // connection's thread for ever.
    static constexpr int drainMilliseconds = 10000;
    static constexpr int drainTotalSeconds = 30;

    // Takes the accepted descriptor (-1 for none); `peerAddress` starts as "unknown".
    explicit Socket(int fd);
    // Closing procedure: shut down the sending side, drain what the peer still sends until it
    // stops for 10 seconds or ends (30 seconds in all at most), then close.
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Writes everything, repeating short and interrupted writes. On any other error it stops
    // and returns the count written so far; it never throws. With a send time-out, a write the
    // peer does not take in within that time in all ends the connection (closeAtOnce) and
    // sendTimedOut() turns true; every later write then sends nothing.
    virtual int write(const char* buffer, int length);
    int write(const String& text) { return write(text.c_str(), text.length()); }
    // The peer's dotted IPv4 address; when it cannot be read the previous text stays.
    virtual const String& getPeerAddress();
    // Ends the connection now, in both directions, and leaves out the drain when the socket is
    // closed: for a connection refused or timed out, which is owed no reply and must not hold a
    // thread while its peer goes on sending. The descriptor itself stays open until then, so
    // that its number cannot pass to another connection while a reader may still hold it.
    void closeAtOnce();

    // Sends every write at once (TCP_NODELAY), for the command protocol: a reply that waited for
    // the peer's delayed acknowledgement would cost each command tens of milliseconds. Nothing
    // for a descriptor that is no TCP socket.
    void sendWithoutDelay();
    // Milliseconds one write may take in all; 0 or less: no limit.
    virtual void setSendTimeout(int milliseconds) { m_sendTimeoutMs = milliseconds; }
    bool sendTimedOut() const { return m_sendTimedOut.load(); }

    int getFd() const { return m_fd.get(); }
    MarkReader& getReader() { return *m_reader; }
    InputStream& getInput() { return *m_input; }

protected:
    // For the TLS socket: its decrypting stream takes the place of the plain one.
    void replaceInput(std::unique_ptr<InputStream> input) { m_input = std::move(input); }
    // For the TLS socket: its reader takes the decrypted bytes.
    void replaceReader(std::unique_ptr<MarkReader> reader) { m_reader = std::move(reader); }
    // For a socket over another one's duplicate descriptor: the other does the closing
    // procedure, this one only closes its duplicate.
    void leaveClosingToOwner() { m_drain = false; }
    // The end of a write that began now, on the steady clock (time_point::max(): no limit).
    std::chrono::steady_clock::time_point sendDeadline() const;
    // A write ran past its deadline: the connection ends now.
    void endAfterSendTimeout();

private:
    UniqueFd m_fd;
    bool m_drain = true;
    int m_sendTimeoutMs = 0;
    std::atomic<bool> m_sendTimedOut { false };
    std::unique_ptr<MarkReader> m_reader;
    std::unique_ptr<InputStream> m_input;
    String m_peerAddress { "unknown" };
};
