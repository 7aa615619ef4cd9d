#pragma once
// The socket of a command-protocol connection after the switch to TLS: reads and writes go
// through the TLS channel. Built into the protocol layer, beside the Socket it derives from.

#include "net/Socket.h"
#include "tls/SSLChannel.h"

#include <memory>

class SSLSocket : public Socket {
public:
    // Works on a duplicate of plain's descriptor (plain still closes its own). Runs the server
    // handshake with the process-wide context, created on the first call with pemPath ("" for
    // the internal credentials of internalPemPath()), reading `early` (handshake bytes already
    // taken off the descriptor) first, and makes the decrypting stream the socket's input.
    // Throws "SSL_CTX_new failed", "SSL_new failed", "SSL_set_fd failed", "SSL_accept timed out"
    // (after the deadline) or "SSL_accept failed (<result>, <error code>)".
    SSLSocket(const Socket& plain, const String& pemPath, std::string_view early = {}, SSLContext::Deadline deadline = {});
    // Sends the close alert and frees the TLS connection; then the Socket closes as usual.
    ~SSLSocket() override;

    int write(const char* buffer, int length) override;
    using Socket::write;

private:
    std::unique_ptr<SSLChannel> m_channel;
};

// The TLS switch of a connection that began with "ORVPS". With the item SSL off it writes
// "SSL: not available\n" and returns nullptr: the caller goes on in clear text on plain.
// Otherwise it announces the mode in clear text ("SSL: JRE\n" when the configuration directory
// holds "ssl.pem", whose certificate and key are then used, else "SSL: internal\n") and returns
// the socket after the handshake, which reads `early` first and must be over within
// handshakeSeconds (0: no limit); a handshake that takes longer is logged under the name of
// the limit, SSLHandshakeTimeout. Throws what the item lookup and the handshake throw.
std::unique_ptr<Socket> switchToSSL(Socket& plain, std::string_view early = {}, int handshakeSeconds = 0);

// The TLS handshake of a connection whose first bytes are a TLS hello (the pages and the
// WebSocket over TLS): the same credentials and deadline as after "ORVPS", without the
// announcement. Null with the item SSL off. Throws what the handshake throws.
std::unique_ptr<Socket> acceptTLS(Socket& plain, std::string_view early, int handshakeSeconds);

// The PEM file of the internal mode: the file named by the item SSLInternalPEMFile in the
// configuration directory.
String internalPemPath();
