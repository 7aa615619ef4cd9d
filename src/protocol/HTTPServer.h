#pragma once
// The dispatcher of one connection on the main port: reads the first token and serves a web
// request (GET, HEAD, POST) or runs the command protocol ("ORVP", or "ORVPS" with the TLS switch).

#include "web/HTTPRequest.h"

class Socket;

class HTTPServer {
public:
    // The socket is borrowed from the connection thread, which closes it after run returns.
    explicit HTTPServer(Socket& socket) : m_socket(socket) {}

    // Serves the connection until it is finished. Throws what the request parser throws for a
    // connection that sends no method ("method expected").
    void run();

private:
    void runCommandProtocol(Socket& socket);

    Socket& m_socket;
    HTTPRequest m_request;
};
