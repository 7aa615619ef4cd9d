#pragma once
// Whether a web request may open the command protocol as a WebSocket, and with which answer.
// A pure function of the request, so that each refusal can be tested without a connection.
//
// The Origin rule: a browser names the page that opens the socket; only a page of this server
// (the scheme of this connection and the Host header's host and port) may drive it, so that a
// page of another site in the user's browser cannot. A request without Origin comes from no
// browser (every browser sends it on a WebSocket) and is let in: such a client could speak the
// protocol directly on the port anyway.

#include "core/String.h"

class HTTPRequest;

// The one path that opens the command protocol.
inline constexpr const char* webSocketPath = "/protocol";

struct WebSocketVerdict {
    // 101 to switch; else the status of the refusal (400, 403, 404, 426).
    int status = 400;
    // Why it is refused, for the log; "" when it is not.
    String reason;
};

// Whether the request asks for a WebSocket at all (an Upgrade header naming "websocket").
bool asksForWebSocket(const HTTPRequest& request);

// The verdict on a request that asks for a WebSocket; `secure` tells whether it came over TLS.
WebSocketVerdict checkWebSocketHandshake(const HTTPRequest& request, bool secure);

// Whether origin ("scheme://host[:port]") is this server as the client reached it: the scheme
// of the connection, and the same host and port as hostAndPort (letter case ignored, default
// ports filled in).
bool isOwnOrigin(const String& origin, const String& hostAndPort, bool secure);
