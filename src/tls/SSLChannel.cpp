/*
 * Moves bytes over a TLS connection that several threads may use. Each attempt locks the channel,
 * makes one library call and fetches its error code; if the library needs the descriptor to become
 * ready, the thread polls with the lock released and tries again until the deadline.
 */
#include "tls/SSLChannel.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

SSLChannel::SSLChannel(UniqueSSL ssl)
    : m_ssl(std::move(ssl))
    , m_fd(SSL_get_fd(m_ssl.get()))
{
    int flags = ::fcntl(m_fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
}

SSLChannel::~SSLChannel()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // SSL_get_error also looks at the calling thread's error queue, so leftovers there could be
    // taken for a failure of another connection. The queue is therefore emptied around the library
    // calls.
    ERR_clear_error();
    SSL_shutdown(m_ssl.get());
    ERR_clear_error();
}

bool SSLChannel::waitFor(int error, std::chrono::steady_clock::time_point deadline) const
{
    return pollUntil(m_fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), deadline);
}

int SSLChannel::read(char* buffer, int length, int& error, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int n;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ERR_clear_error();
            n = SSL_read(m_ssl.get(), buffer, length);
            // The code is fetched before the lock is dropped, because another thread's call would
            // change the connection's state.
            error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), n);
            if (n <= 0)
                ERR_clear_error();
        }
        if (n > 0)
            return n;
        // A read may have to wait for writability and a write for readability, since TLS exchanges
        // protocol records of its own.
        if (n < 0 && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && waitFor(error, deadline))
            continue;
        return n;
    }
}

int SSLChannel::write(const char* buffer, int length, std::chrono::steady_clock::time_point deadline, bool* timedOut)
{
    if (timedOut)
        *timedOut = false;
    int done = 0;
    while (done < length) {
        int n;
        int error;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ERR_clear_error();
            n = SSL_write(m_ssl.get(), buffer + done, length - done);
            error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), n);
            if (n <= 0)
                ERR_clear_error();
        }
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)) {
            if (waitFor(error, deadline))
                continue;
            // waitFor returns false for a poll failure too, so the clock decides whether the time
            // ran out.
            if (timedOut)
                *timedOut = std::chrono::steady_clock::now() >= deadline;
        }
        break;
    }
    return done;
}
