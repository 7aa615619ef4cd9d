#pragma once
// One HTTP/1.0 response: status line, a fixed order of header lines, a text body and an optional
// file body. Every response closes the connection.

#include "core/File.h"
#include "core/String.h"

#include <functional>

class PrintWriter;
class HTTPRequest;

// The version text sent in the "Server:" line and shown as @VERSION@.
inline constexpr const char* productName = "ZEDavuzov";
inline constexpr const char* productVersion = "2.8.1";

class HTTPResponse {
public:
    // Type of a path whose suffix is not one of the built-in ones; "application/octet-stream"
    // when the extension is not listed.
    using MimeTypeLookup = std::function<String(const String& path)>;

    HTTPResponse();
    HTTPResponse(HTTPResponse&&) = default;
    HTTPResponse& operator=(HTTPResponse&&) = default;

    // Sets the code; the reason phrase changes only for the codes the server uses.
    void setStatus(int code);
    void setLocation(const String& url);
    void setBody(const String& text, const String& contentType);
    // One more header line ("Name: value", without the line end), after the fixed ones.
    void addHeaderLine(const String& line);
    // Answers a file: 304 when it was not modified after ifModifiedSince, else the file with its
    // length, type and "Last-Modified" line. Throws "Cannot open " + path.
    void setFile(const String& path, int ifModifiedSince, const MimeTypeLookup& mimeType);
    // Head and body, then flush. Sets bytesSent.
    void send(PrintWriter& writer);
    // The head alone (for HEAD requests).
    void sendHead(PrintWriter& writer);
    String head() const;

    int getStatus() const { return m_status; }
    const String& getStatusText() const { return m_statusText; }
    const String& getBody() const { return m_body; }
    const String& getExtraLines() const { return m_extraLines; }
    int getBytesSent() const { return m_bytesSent; }
    bool hasFile() const { return m_bodyFile != nullptr; }

    static HTTPResponse redirect(const String& url);
    static HTTPResponse notFound();
    static HTTPResponse notImplemented();
    // The body of the standard error responses for this response's code and phrase.
    String errorPage() const;
    // "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n" for a time in seconds since 1970.
    static String lastModifiedLine(time_t modified);

private:
    int m_status = 200;
    String m_statusText;
    String m_locationLine;
    String m_contentLengthLine;
    String m_contentTypeLine;
    String m_body;
    UniqueFile m_bodyFile;
    int m_bytesSent = 0;
    String m_extraLines;
};

// Writes the access line of one answered request at level 1.
void logAccess(const String& peer, const HTTPRequest& request, const HTTPResponse& response);
// The access line itself, with the local time `now`.
String accessLine(const String& peer, const HTTPRequest& request, const HTTPResponse& response, time_t now);
