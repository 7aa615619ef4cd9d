#pragma once
// The dispatcher of one connection on the main port: reads the first token and serves a web
// request (GET, HEAD, POST) or runs the command protocol ("ORVP", or "ORVPS" with the TLS switch,
// or a WebSocket on /protocol). A connection that opens with a TLS hello (with SSL on) is served
// the same way over TLS, with the credentials of "ORVPS"; with httpsOnly, web requests in clear
// text are sent there.
//
// The first line (for a web request its whole head, and for a post its body) must be in within
// firstLineTimeout seconds, and a TLS handshake finished within SSLHandshakeTimeout seconds; a connection that
// takes longer is closed. Bytes the client sent right behind the first line are handed to the
// stream that reads on: the command stream, or the TLS handshake.

#include "protocol/StartingConnections.h"
#include "web/HTTPRequest.h"

#include <string>

class PrintWriter;
class Socket;

class HTTPServer {
public:
    // The socket is borrowed from the connection thread, which closes it after run returns. The
    // place is given back once the connection has started (its first line, for a post its body,
    // and for TLS its handshake, are done).
    // `secure`: the socket is the TLS one of a connection that opened with a TLS hello.
    explicit HTTPServer(Socket& socket, StartingPlace place = {}, bool secure = false)
        : m_socket(socket)
        , m_place(std::move(place))
        , m_secure(secure)
    {
    }

    // Serves the connection until it is finished. Throws what the request parser throws for a
    // connection that sends no method ("method expected").
    void run();

private:
    void runCommandProtocol(Socket& socket);
    // Whether the connection's first byte begins a TLS hello and TLS is on; false too when no
    // byte came in time (the request reader then finds the end).
    bool opensWithTLS();
    // The handshake, then this dispatcher again over TLS.
    void serveOverTLS();
    // Answers a request for a WebSocket: the command protocol over frames, or the refusal.
    void serveWebSocket(PrintWriter& writer);
    // With httpsOnly (and SSL on) a web request in clear text is answered with the redirect to
    // the same address over TLS; false when it is to be served.
    bool redirectedToTLS(PrintWriter& writer);
    // Reads the rest of the first line after the command-protocol word; false when the
    // connection ended or ran out of time first.
    bool finishFirstLine();
    // Takes what the first-line reader has buffered beyond the first line.
    std::string takeEarlyBytes();
    // Reads a post's body (no longer than a form's) into the reader, which hands it out again;
    // false when its time ran out first (the connection is then closed).
    bool readBodyAhead();
    // After the answer to a post with a longer body: ends the sending side and reads what the
    // peer still sends, until it closes or the request's time runs out (then closed at once).
    void skipRestOfBody();
    // Logs the deadline by name, gives the place back and closes; `missing` is what did not come.
    void logFirstLineTimeout(const char* missing = "no first line");

    Socket& m_socket;
    StartingPlace m_place;
    HTTPRequest m_request;
    int m_firstLineSeconds = 0;
    bool m_secure = false;
};
