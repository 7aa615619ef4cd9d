#pragma once
// A byte stream to the server. The protocol code reads and writes only through this interface,
// so an encrypted stream can take the place of the plain TCP one after the first line.

#include "core/String.h"
#include "core/UniqueFd.h"

#include <cstddef>
#include <memory>
#include <optional>

class Transport {
public:
    virtual ~Transport() = default;

    // Sends some of the bytes: the count sent (at least 1), or 0 when the peer took nothing within
    // timeoutMs (negative: no limit). Throws an Exception when the connection failed.
    virtual size_t send(const char* bytes, size_t size, int timeoutMs) = 0;
    // Receives up to size bytes: the count, 0 at the end of the stream, nullopt when nothing came
    // within timeoutMs (negative: no limit). Throws an Exception when the connection failed.
    virtual std::optional<size_t> receive(char* buffer, size_t size, int timeoutMs) = 0;
    // Ends the sending direction; the peer sees the end of its input.
    virtual void shutdownSend() = 0;
    virtual void close() = 0;
    // The descriptor underneath, -1 once closed.
    virtual int fd() const = 0;
};

// Plain TCP. The descriptor stays in blocking mode (each call waits with poll first), so it can
// be handed to code that expects an ordinary socket.
class TcpTransport final : public Transport {
public:
    explicit TcpTransport(UniqueFd socket) : m_socket(std::move(socket)) {}

    // Resolves host (a name or an address, IPv4 or IPv6) and connects to the first address that
    // answers within timeoutMs. Throws Exception "Cannot connect to <host>:<port>: <reason>".
    static std::unique_ptr<TcpTransport> connect(const String& host, int port, int timeoutMs);

    size_t send(const char* bytes, size_t size, int timeoutMs) override;
    std::optional<size_t> receive(char* buffer, size_t size, int timeoutMs) override;
    void shutdownSend() override;
    void close() override { m_socket.reset(); }
    int fd() const override { return m_socket.get(); }

private:
    UniqueFd m_socket;
};
