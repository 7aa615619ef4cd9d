/*
 * Builds a response piece by piece and writes it out. The setters store complete header lines with
 * their line ends, or leave them empty, so the head is a plain concatenation. A body is either
 * text in memory or an open file that is copied while sending. Extra header lines belong after
 * setFile, which sets them anew when it knows the file's time. The access log takes its byte count
 * from the response, so it has to be written after sending.
 */
#include "web/HTTPResponse.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "net/PrintWriter.h"
#include "web/HTTPRequest.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace {

String twoDigits(int value)
{
    String text;
    if (value < 10)
        text.append('0');
    text.append(value);
    return text;
}

} // namespace

HTTPResponse::HTTPResponse()
    : m_statusText("OK")
{
}

// A code without a case here keeps the text set before it, so a newly used code needs its own
// line.
void HTTPResponse::setStatus(int code)
{
    m_status = code;
    switch (code) {
    case 200: m_statusText = "OK"; break;
    case 101: m_statusText = "Switching Protocols"; break;
    case 301: m_statusText = "Moved Permanently"; break;
    case 304: m_statusText = "Not Modified"; break;
    case 400: m_statusText = "Bad Request"; break;
    case 403: m_statusText = "Forbidden"; break;
    case 404: m_statusText = "Not Found"; break;
    case 426: m_statusText = "Upgrade Required"; break;
    case 501: m_statusText = "Not Implemented"; break;
    default: break;
    }
}

void HTTPResponse::setLocation(const String& url)
{
    m_locationLine = String("Location: ") + url + "\r\n";
}

void HTTPResponse::setBody(const String& text, const String& contentType)
{
    m_body = text;
    m_contentLengthLine = String("Content-Length: ") + text.length() + "\r\n";
    m_contentTypeLine = String("Content-Type: ") + contentType + "\r\n";
}

void HTTPResponse::addHeaderLine(const String& line)
{
    // The line is passed without its line end, which is added here.
    m_extraLines.append(line).append("\r\n");
}

String HTTPResponse::lastModifiedLine(time_t modified)
{
    // HTTP wants English names whatever the locale, and the time in GMT, hence the fixed tables
    // and gmtime_r.
    static const char* const weekdays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    struct tm t;
    gmtime_r(&modified, &t);
    return String("Last-Modified: ") + weekdays[t.tm_wday] + ", " + twoDigits(t.tm_mday) + " " + months[t.tm_mon] + " "
        + (t.tm_year + 1900) + " " + twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec)
        + " GMT\r\n";
}

void HTTPResponse::setFile(const String& path, int ifModifiedSince, const MimeTypeLookup& mimeType)
{
    struct stat st;
    bool known = ::stat(path.c_str(), &st) == 0;
    // Both are whole seconds, and equal counts as unchanged: for a file modified at 1000, a header
    // of 1000 gives 304 and one of 999 sends the file. A missing header is 0 and so older than any
    // file from after 1970.
    if (known && ifModifiedSince >= st.st_mtime) {
        setStatus(304);
        m_contentLengthLine = String();
        m_contentTypeLine = String();
        m_body = String();
        return;
    }
    FILE* file = fopen(path.c_str(), "rbe");
    if (file == nullptr)
        throw Exception(String("Cannot open ") + path);
    // The response owns the handle from here on, so it is closed even if something below throws.
    m_bodyFile.reset(file);
    m_contentLengthLine = String("Content-Length: ") + (known ? static_cast<long long>(st.st_size) : 0LL) + "\r\n";
    // The fixed suffixes win over the look-up function, which is asked only for other names with a
    // dot. If none was passed, those are sent as plain bytes; a path without a dot is text.
    String type;
    if (path.endsWith(".html"))
        type = "text/html";
    else if (path.endsWith(".css"))
        type = "text/css";
    else if (path.endsWith(".jar"))
        type = "application/x-jar";
    else if (path.endsWith(".jnlp"))
        type = "application/x-java-jnlp-file";
    else if (path.endsWith(".properties"))
        type = "text/plain";
    else if (path.indexOf('.') >= 0 && mimeType)
        type = mimeType(path);
    else if (path.indexOf('.') >= 0)
        type = "application/octet-stream";
    else
        type = "text/plain";
    m_contentTypeLine = String("Content-Type: ") + type + "\r\n";
    if (known)
        m_extraLines = lastModifiedLine(st.st_mtime);
}

// Unset lines are empty strings and vanish from the result. The line end at the very end makes the
// empty line that parts head from body.
String HTTPResponse::head() const
{
    return String("HTTP/1.0 ") + m_status + " " + m_statusText + "\r\n" + m_locationLine + "Server: " + productName + "/"
        + productVersion + "\r\n" + "Connection: close\r\n" + m_contentLengthLine + m_contentTypeLine + m_extraLines + "\r\n";
}

// Sends no body and counts none, though the head still states the body's length and type.
void HTTPResponse::sendHead(PrintWriter& writer)
{
    writer.write(head());
    m_bytesSent = 0;
}

void HTTPResponse::send(PrintWriter& writer)
{
    // Head and body in one write: one segment for a small page, not two.
    String whole = head();
    whole.append(m_body);
    writer.write(whole);
    // Only body bytes are counted, not the head.
    m_bytesSent = m_body.length();
    if (m_bodyFile) {
        char block[65536];
        size_t n;
        // The file is read to its end in blocks, so its size does not matter for memory. A second
        // send would find nothing left to read.
        while ((n = fread(block, 1, sizeof block, m_bodyFile.get())) > 0) {
            writer.write(block, 0, static_cast<int>(n));
            m_bytesSent += static_cast<int>(n);
        }
    }
}

// The page shows the status and its text, so setStatus has to come first, as it does in the three
// functions below.
String HTTPResponse::errorPage() const
{
    // Dressed as the site's pages are, with the way back: a visitor who mistyped an address
    // should not think they left the server.
    return String("<html>\n") + "<head><meta charset=\"utf-8\"><title>" + m_statusText + "</title>"
        + "<link rel=\"stylesheet\" type=\"text/css\" href=\"/default.css\"></head>\n" + "<body><header class=\"top\">"
        + "<a class=\"brand\" href=\"/\"><img src=\"/logo.svg\" alt=\"\" width=\"40\" height=\"40\"><span>" + productName + "</span></a>"
        + "</header>\n<main><h1>Error " + m_status + ": " + m_statusText + "</h1>\n<p><a href=\"/\">Start page</a></p></main></body>\n"
        + "</html>\n";
}

// The body is a page for clients that do not follow the Location line by themselves.
HTTPResponse HTTPResponse::redirect(const String& url)
{
    HTTPResponse response;
    response.setStatus(301);
    response.setLocation(url);
    response.setBody(response.errorPage(), "text/html");
    return response;
}

HTTPResponse HTTPResponse::notFound()
{
    HTTPResponse response;
    response.setStatus(404);
    response.setBody(response.errorPage(), "text/html");
    return response;
}

HTTPResponse HTTPResponse::notImplemented()
{
    HTTPResponse response;
    response.setStatus(501);
    response.setBody(response.errorPage(), "text/html");
    return response;
}

// The time is local here, unlike in Last-Modified. tm counts years from 1900 and months from 0,
// hence the additions. As the time is passed in, the line depends only on the arguments and the
// time zone.
String accessLine(const String& peer, const HTTPRequest& request, const HTTPResponse& response, time_t now)
{
    struct tm t;
    localtime_r(&now, &t);
    return peer + " - - [" + (t.tm_year + 1900) + "-" + twoDigits(t.tm_mon + 1) + "-" + twoDigits(t.tm_mday) + " "
        + twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec) + "] \"" + request.method + " "
        + request.uri + " " + request.protocol + "\" " + response.getStatus() + " " + response.getBytesSent();
}

void logAccess(const String& peer, const HTTPRequest& request, const HTTPResponse& response)
{
    Log::instance().write(1, accessLine(peer, request, response, Clock::instance().now()));
}
