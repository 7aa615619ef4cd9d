#pragma once
// The listening socket of a port, on every local IPv4 address. Used only by the thread that
// accepts; lives until the process ends.

#include "core/UniqueFd.h"
#include "protocol/Socket.h"

#include <memory>

class ServerSocket {
public:
    static constexpr int bindAttempts = 600;
    static constexpr int backlog = 5;

    // Creates, configures, binds and listens. A port in use is tried again once a second (on the
    // process clock) up to 600 times. Throws "socket() failed", "cannot bind socket to port <n>"
    // or "listen() failed".
    explicit ServerSocket(int port);
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;
    // Waits for the next connection. A lack of descriptors or memory, or a connection that failed
    // while it waited, is logged and tried again 100 ms later (process clock); any other failure
    // throws "accept() failed on port <n>".
    std::unique_ptr<Socket> accept();

    int getPort() const { return m_port; }
    int getFd() const { return m_fd.get(); }

private:
    int m_port;
    UniqueFd m_fd;
};
