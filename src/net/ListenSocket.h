#pragma once
// A listening TCP socket, shared by the main port and the status port: on every local IPv6 and
// IPv4 address, or on the one address configured. Used only by the thread that accepts on it.

#include "core/String.h"
#include "core/UniqueFd.h"

#include <sys/socket.h>

// The peer of a connected socket as text: dotted for IPv4, also for an IPv4 client reaching an
// IPv6 socket (so that the per-address counts and limits see one name for one machine), the
// usual colon form for IPv6. "" when it cannot be read; port gets the peer's port (or -1).
String peerAddressOf(int fd, int* port = nullptr);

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
    // or "listen() failed". address "" (or "*") is every address, IPv6 and IPv4 alike (IPv4 alone
    // where the system has no IPv6); else one IPv4 or IPv6 address, brackets allowed ("[::1]"),
    // and anything else throws "listenAddress <text> is not an IP address".
    explicit ListenSocket(int port, const String& address = String());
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
