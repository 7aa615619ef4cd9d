/*
 * Decides whether an HTTP request may become a WebSocket connection. asksForWebSocket looks only
 * at the Upgrade header, which checkWebSocketHandshake does not test itself, so a caller needs
 * both. The verdict carries an HTTP status and a text with the reason, and the origin test
 * compares scheme, host and port after bringing both sides to one form.
 */
#include "protocol/WebSocketHandshake.h"

#include "protocol/WebSocketFrame.h"
#include "web/HTTPRequest.h"

#include <cctype>
#include <string>

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether a comma-separated header value names token (letter case ignored).
bool listHas(const String& value, std::string_view token)
{
    std::string text = lowered(value.view());
    std::string wanted = lowered(token);
    size_t from = 0;
    for (;;) {
        size_t comma = text.find(',', from);
        if (text.substr(from, comma == std::string::npos ? std::string::npos : comma - from) == wanted)
            return true;
        if (comma == std::string::npos)
            return false;
        from = comma + 1;
    }
}

// "host:port" in lower case with the scheme's port when none is given; "" for a malformed one.
std::string normalHostPort(std::string_view hostPort, bool secure)
{
    std::string text = lowered(hostPort);
    if (text.empty())
        return {};
    // An IPv6 address has colons of its own, so for "[::1]:8080" the host ends after the bracket,
    // not at the first colon.
    size_t hostEnd = text.front() == '[' ? text.find(']') : text.find(':');
    if (text.front() == '[') {
        if (hostEnd == std::string::npos)
            return {};
        hostEnd++;
    }
    // Without a port, hostEnd is npos or the text's end, and substr takes everything:
    // "example.com" becomes "example.com:443" when secure.
    if (hostEnd == std::string::npos || hostEnd == text.size())
        return text.substr(0, hostEnd) + (secure ? ":443" : ":80");
    // Refuses "host:" with no digits after it and "[::1]x" with something other than a port after
    // the bracket.
    if (text[hostEnd] != ':' || hostEnd + 1 == text.size())
        return {};
    for (size_t i = hostEnd + 1; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return {};
    return text;
}

} // namespace

bool asksForWebSocket(const HTTPRequest& request)
{
    return listHas(request.upgrade, "websocket");
}

bool isOwnOrigin(const String& origin, const String& hostAndPort, bool secure)
{
    std::string text = lowered(origin.view());
    std::string_view scheme = secure ? "https://" : "http://";
    // An origin of "null" or of the other scheme fails here.
    if (text.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string own = normalHostPort(hostAndPort.view(), secure);
    std::string theirs = normalHostPort(std::string_view(text).substr(scheme.size()), secure);
    // Two malformed values both normalize to "" and would compare equal, hence the test for empty.
    return !own.empty() && own == theirs;
}

// The first failed check decides the status, so a wrong path gives 404 whatever else is wrong; 101
// means accepted.
WebSocketVerdict checkWebSocketHandshake(const HTTPRequest& request, bool secure)
{
    if (!request.uri.equals(std::string_view(webSocketPath)))
        return { 404, "no WebSocket at " + request.uri };
    if (!request.method.equals(std::string_view("GET")))
        return { 400, "WebSocket handshake by " + request.method };
    if (!(request.protocol.equals(std::string_view("HTTP/1.1")) || request.protocol.startsWith("HTTP/2")))
        return { 400, "WebSocket handshake over " + request.protocol };
    if (!listHas(request.connection, "upgrade"))
        return { 400, "WebSocket handshake without \"Connection: Upgrade\"" };
    if (!WebSocket::isValidClientKey(request.webSocketKey.view()))
        return { 400, "WebSocket handshake without a valid key" };
    if (!request.webSocketVersion.equals(std::string_view("13")))
        return { 426, "WebSocket version <" + request.webSocketVersion + ">" };
    if (request.hostAndPort.isEmpty())
        return { 400, "WebSocket handshake without Host" };
    // A request without an Origin header passes, as clients other than browsers often send none;
    // one that is present must match Host.
    if (request.origin && !isOwnOrigin(*request.origin, request.hostAndPort, secure))
        return { 403, "Origin <" + *request.origin + "> is not this server" };
    return { 101, String() };
}
