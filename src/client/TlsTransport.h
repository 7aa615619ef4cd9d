#pragma once
// The command protocol over TLS, on the client side: the handshake on a connected TCP transport
// and reads and writes through the library. The server's certificate is self-signed, so no chain
// is checked here; the caller decides whether to trust it from its fingerprint (CertificatePins).

#include "client/Transport.h"

#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

class TlsTransport final : public Transport {
public:
    // Runs the handshake on plain within timeoutMs. Throws Exception "TLS handshake with the
    // server failed: <reason>".
    static std::unique_ptr<TlsTransport> handshake(std::unique_ptr<Transport> plain, int timeoutMs);
    ~TlsTransport() override;
    TlsTransport(const TlsTransport&) = delete;
    TlsTransport& operator=(const TlsTransport&) = delete;

    // SHA-256 of the server certificate (DER), as upper-case hex pairs joined by ":".
    const std::string& fingerprint() const { return m_fingerprint; }

    size_t send(const char* bytes, size_t size, int timeoutMs) override;
    std::optional<size_t> receive(char* buffer, size_t size, int timeoutMs) override;
    void shutdownSend() override;
    void close() override;
    int fd() const override { return m_plain ? m_plain->fd() : -1; }

private:
    TlsTransport() = default;
    // Waits for what the library asked for (want read / want write); false on a time-out.
    bool waitFor(int error, int timeoutMs) const;

    std::unique_ptr<Transport> m_plain;
    ssl_ctx_st* m_context = nullptr;
    ssl_st* m_ssl = nullptr;
    std::string m_fingerprint;
};

// The normalised form of a fingerprint a user typed: hex digits upper-cased, with or without
// colons, "SHA256:" in front allowed. Empty when it is not 32 bytes of hex.
std::string normaliseFingerprint(const std::string& text);
