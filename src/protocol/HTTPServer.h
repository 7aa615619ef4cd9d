#pragma once
// The dispatcher of one connection on the main port: reads the first token and serves a web
// request (GET, HEAD, POST) or runs the command protocol ("ORVP", or "ORVPS" with the TLS switch).
//
// The first line (for a web request its whole head) must be in within firstLineTimeout
// seconds, and a TLS handshake finished within SSLHandshakeTimeout seconds; a connection that
// takes longer is closed. Bytes the client sent right behind the first line are handed to the
// stream that reads on: the command stream, or the TLS handshake.

#include "protocol/StartingConnections.h"
#include "web/HTTPRequest.h"

#include <string>

class Socket;

class HTTPServer {
public:
    // The socket is borrowed from the connection thread, which closes it after run returns. The
    // place is given back once the connection has started (its first line, and for TLS its
    // handshake, are done).
    explicit HTTPServer(Socket& socket, StartingPlace place = {}) : m_socket(socket), m_place(std::move(place)) {}

    // Serves the connection until it is finished. Throws what the request parser throws for a
    // connection that sends no method ("method expected").
    void run();

private:
    void runCommandProtocol(Socket& socket);
    // Reads the rest of the first line after the command-protocol word; false when the
    // connection ended or ran out of time first.
    bool finishFirstLine();
    // Takes what the first-line reader has buffered beyond the first line.
    std::string takeEarlyBytes();
    void logFirstLineTimeout();

    Socket& m_socket;
    StartingPlace m_place;
    HTTPRequest m_request;
    int m_firstLineSeconds = 0;
};
