#pragma once
// The listening socket of the main port: hands each accepted connection over as a Socket.
// Used only by the thread that accepts; lives until the process ends.

#include "net/ListenSocket.h"
#include "net/Socket.h"

#include <memory>

class ServerSocket {
public:
    // Creates, configures, binds and listens (see ListenSocket for the retries and messages).
    explicit ServerSocket(int port, const String& address = String()) : m_listener(port, address) {}
    // Waits for the next connection (see ListenSocket::acceptConnection).
    std::unique_ptr<Socket> accept() { return std::make_unique<Socket>(m_listener.acceptConnection()); }

    int getPort() const { return m_listener.getPort(); }
    int getFd() const { return m_listener.getFd(); }

private:
    ListenSocket m_listener;
};
