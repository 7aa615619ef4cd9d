#pragma once
// The server side of TLS for command-protocol connections: one OpenSSL server context with its
// certificate and key, and the per-connection handshake. The process-wide context is created by
// the first TLS connection; its credentials stay in force until the process ends.
//
// Only TLS 1.2 and newer are accepted, with the library's default cipher list. There is no key
// in the program: without a "ssl.pem" file the credentials come from the internal PEM file (key
// block, then certificate block), which is generated for this host on first use.

#include "core/String.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <openssl/ssl.h>

struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using UniqueSSL = std::unique_ptr<SSL, SSLFree>;

class SSLContext {
public:
    // pemPath non-empty: certificate chain and private key from that PEM file. Empty: the
    // internal PEM text from internalPemPath (created, mode 0600, when it does not exist).
    // Throws "SSL_CTX_new failed". Credentials that do not load are not reported here: the
    // handshakes then fail.
    SSLContext(const String& pemPath, const String& internalPemPath);
    ~SSLContext();
    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

    // Runs the server handshake on fd (not owned). `early` are bytes of the client's handshake
    // that another reader already took off the descriptor; they are read first. Without the
    // handshake finished by the deadline it throws "SSL_accept timed out". Other failures throw
    // "SSL_new failed", "SSL_set_fd failed" or "SSL_accept failed (<result>, <error code>)".
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    UniqueSSL accept(int fd, std::string_view early = {}, Deadline deadline = {}) const;

    // The process-wide context; the first caller's arguments decide its credentials. Thread-safe.
    static SSLContext& instance(const String& pemPath, const String& internalPemPath);

private:
    void loadInternalCredentials(const String& internalPemPath);

    SSL_CTX* m_context = nullptr;
};

// A fresh private key and a self-signed certificate for hostName, as one PEM text: the key
// block followed by the certificate block. Throws Exception when the library fails.
String createSelfSignedPem(const String& hostName);

// The internal PEM text stored at path; when the file does not exist, new credentials for this
// host are created and stored there with mode 0600 (a failure to store them is logged and the
// new credentials are used anyway). Throws "Cannot read <path>" for a file that exists but
// cannot be read.
String readOrCreateInternalPem(const String& path);
