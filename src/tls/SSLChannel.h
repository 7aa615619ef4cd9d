#pragma once
// One established TLS connection, shared by the connection thread that reads the client's lines
// and the worker threads of a multi-writer burn that send progress lines at the same time. The
// library's connection object must not be used by two threads at once, so every call on it
// holds the channel's lock; the descriptor is non-blocking and waits for it happen outside the
// lock, so a reader waiting for the client never holds up a writer.

#include "core/SystemCall.h"
#include "tls/SSLContext.h"

#include <chrono>
#include <mutex>

class SSLChannel {
public:
    // Takes the connection after its handshake and makes its descriptor non-blocking.
    explicit SSLChannel(UniqueSSL ssl);
    // Sends the close alert (without waiting for the peer's), then frees the connection.
    ~SSLChannel();
    SSLChannel(const SSLChannel&) = delete;
    SSLChannel& operator=(const SSLChannel&) = delete;

    // Reads up to length bytes, waiting until some arrive or the deadline passes. The count; 0
    // when the peer closed the connection, negative on a failure or when the time ran out;
    // `error` gets the library's error code then.
    int read(char* buffer, int length, int& error, std::chrono::steady_clock::time_point deadline = noDeadline);
    // Writes everything unless a call fails or the deadline passes (timedOut is then set); the
    // count written.
    int write(const char* buffer, int length, std::chrono::steady_clock::time_point deadline = noDeadline, bool* timedOut = nullptr);
    int getFd() const { return m_fd; }

private:
    // Waits (outside the lock) for what the library asked for; false on a poll failure or when
    // the deadline passed.
    bool waitFor(int error, std::chrono::steady_clock::time_point deadline = noDeadline) const;

    UniqueSSL m_ssl;
    int m_fd;
    std::mutex m_lock;
};
