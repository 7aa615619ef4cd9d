#pragma once
// A listening TCP socket on every local IPv4 address, shared by the main port and the status
// port. Used only by the thread that accepts on it.

#include "core/UniqueFd.h"

#include <sys/socket.h>

class ListenSocket {
public:
    static constexpr int bindAttempts = 600;
    // The queue of connections not yet accepted is the system's longest
    // (/proc/sys/net/core/somaxconn, else SOMAXCONN): a burst of clients must not be dropped
    // and retried seconds later.
    static int backlog();

    // Creates, configures, binds and listens. A port in use is tried again once a second (on the
    // process clock) up to 600 times; the first failure is reported once (in the log, or on
    // standard output while the log is not open yet). Throws "socket() failed", "cannot bind socket to port <n>"
    // or "listen() failed".
    explicit ListenSocket(int port);
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    // Waits for the next connection and returns its descriptor (close-on-exec, owned by the
    // caller). A lack of descriptors or memory, or a connection that failed while it waited, is
    // logged and tried again 100 ms later (process clock); any other failure throws
    // "accept() failed on port <n>".
    int acceptConnection();

    int getPort() const { return m_port; }
    int getFd() const { return m_fd.get(); }

private:
    int m_port;
    UniqueFd m_fd;
};
