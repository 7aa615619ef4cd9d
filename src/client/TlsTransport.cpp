/*
 * Carries a byte stream over TLS on top of an already connected transport, whose descriptor the
 * library reads and writes directly. An object is handed out only after the handshake succeeded,
 * with the SHA-256 of the peer's certificate ready for the caller to compare; normaliseFingerprint
 * brings typed text to that same form. send and receive try the library, poll for what it asks,
 * and try again until the time measured from the start of the call is used up. After close both
 * throw.
 */
#include "client/TlsTransport.h"

#include "core/Exception.h"
#include "core/SystemCall.h"

#include <cctype>
#include <chrono>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Takes the oldest entry of the library's error queue and drops the rest, so that a later failure
// is not reported with an old reason.
std::string libraryError()
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return "the connection was closed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Gives poll its time-out: with 5000 ms allowed and 1200 spent it is 3800, with 6000 spent it is
// 0; a negative limit stays -1, which poll takes as no limit.
int leftOf(SteadyClock::time_point start, int timeoutMs)
{
    if (timeoutMs < 0)
        return -1;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

std::string hexPairs(const unsigned char* bytes, unsigned size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < size; i++) {
        if (i > 0)
            text.push_back(':');
        // High half first: 0xA7 becomes "A7".
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

} // namespace

std::string normaliseFingerprint(const std::string& text)
{
    std::string digits;
    std::string rest = text;
    if (rest.size() > 7 && (rest.compare(0, 7, "SHA256:") == 0 || rest.compare(0, 7, "sha256:") == 0))
        rest = rest.substr(7);
    for (char c : rest) {
        // Colons are skipped wherever they stand; only the count of digits is checked below.
        if (c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return "";
        digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    // 32 bytes make 64 digits, and 95 characters once the 31 colons are back, the same form as
    // hexPairs gives.
    if (digits.size() != 64)
        return "";
    std::string pairs;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0)
            pairs.push_back(':');
        pairs.append(digits, i, 2);
    }
    return pairs;
}

std::unique_ptr<TlsTransport> TlsTransport::handshake(std::unique_ptr<Transport> plain, int timeoutMs)
{
    std::unique_ptr<TlsTransport> tls(new TlsTransport());
    // Owned by the new object from here on, so an exception below destroys the transport too.
    tls->m_plain = std::move(plain);
    tls->m_context = SSL_CTX_new(TLS_client_method());
    if (!tls->m_context)
        throw Exception("TLS handshake with the server failed: " + libraryError());
    SSL_CTX_set_min_proto_version(tls->m_context, TLS1_2_VERSION);
    // Trust is decided from the pinned fingerprint, not from a chain of authorities.
    SSL_CTX_set_verify(tls->m_context, SSL_VERIFY_NONE, nullptr);
    tls->m_ssl = SSL_new(tls->m_context);
    if (!tls->m_ssl || SSL_set_fd(tls->m_ssl, tls->m_plain->fd()) != 1)
        throw Exception("TLS handshake with the server failed: " + libraryError());
    // Non-blocking in the library's view: every wait is a poll with the caller's time-out.
    SSL_set_mode(tls->m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Taken once, before the loop, so timeoutMs bounds the whole handshake and not each round
    // trip.
    auto start = SteadyClock::now();
    for (;;) {
        int result = SSL_connect(tls->m_ssl);
        if (result == 1)
            break;
        int error = SSL_get_error(tls->m_ssl, result);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || !tls->waitFor(error, leftOf(start, timeoutMs)))
            throw Exception("TLS handshake with the server failed: " + (error == SSL_ERROR_WANT_READ ? std::string("timed out") : libraryError()));
    }
    // This call returns a reference of our own, which X509_free gives back once the digest is
    // taken.
    X509* certificate = SSL_get1_peer_certificate(tls->m_ssl);
    if (!certificate)
        throw Exception("TLS handshake with the server failed: the server sent no certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    X509_digest(certificate, EVP_sha256(), digest, &size);
    X509_free(certificate);
    tls->m_fingerprint = hexPairs(digest, size);
    return tls;
}

TlsTransport::~TlsTransport()
{
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_context)
        SSL_CTX_free(m_context);
}

bool TlsTransport::waitFor(int error, int timeoutMs) const
{
    // The descriptor is blocking; the library reads only what poll announced.
    struct pollfd p { fd(), static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0 };
    return pollFor(&p, 1, timeoutMs) > 0;
}

size_t TlsTransport::send(const char* bytes, size_t size, int timeoutMs)
{
    if (!m_ssl || fd() < 0)
        throw Exception("send: the connection is closed");
    auto start = SteadyClock::now();
    for (;;) {
        size_t written = 0;
        // With partial writes enabled, written may be less than size; the caller sends the rest.
        if (SSL_write_ex(m_ssl, bytes, size, &written) == 1)
            return written;
        int error = SSL_get_error(m_ssl, 0);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            throw Exception("TLS send failed: " + libraryError());
        // The library may need to read before it can write, so the wait follows error and is not
        // always for POLLOUT.
        if (!waitFor(error, leftOf(start, timeoutMs)))
            return 0;
    }
}

std::optional<size_t> TlsTransport::receive(char* buffer, size_t size, int timeoutMs)
{
    if (!m_ssl || fd() < 0)
        throw Exception("recv: the connection is closed");
    auto start = SteadyClock::now();
    for (;;) {
        // Bytes already decrypted inside the library do not make the descriptor readable, so poll
        // alone could wait for data that is already here.
        if (SSL_pending(m_ssl) == 0 && !waitFor(SSL_ERROR_WANT_READ, leftOf(start, timeoutMs)))
            return std::nullopt;
        size_t got = 0;
        if (SSL_read_ex(m_ssl, buffer, size, &got) == 1)
            return got;
        int error = SSL_get_error(m_ssl, 0);
        // The peer ended its TLS stream in an orderly way.
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
            return 0;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            throw Exception("TLS receive failed: " + libraryError());
        // What arrived may be part of a record or hold no application data, so the loop goes on
        // while time is left.
        if (leftOf(start, timeoutMs) == 0)
            return std::nullopt;
    }
}

void TlsTransport::shutdownSend()
{
    if (m_ssl)
        SSL_shutdown(m_ssl);
}

void TlsTransport::close()
{
    // Freed before the descriptor it uses is closed; the null pointer keeps the destructor from
    // freeing it again.
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_plain)
        m_plain->close();
}
