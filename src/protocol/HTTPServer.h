#pragma once
// The dispatcher of one connection on the main port: reads the first token and serves a web
// request (GET, HEAD, POST) or runs the command protocol ("ORVP", or "ORVPS" with the TLS switch).
//
// Bytes the client sent right behind the first line are handed to the stream that reads on: the
// command stream, or the TLS handshake.

#include "web/HTTPRequest.h"

#include <string>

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
    // Reads the rest of the first line after the command-protocol word; false when the
    // connection ended first.
    bool finishFirstLine();
    // Takes what the first-line reader has buffered beyond the first line.
    std::string takeEarlyBytes();

    Socket& m_socket;
    HTTPRequest m_request;
};
