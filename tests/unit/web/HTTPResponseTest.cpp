/*
 * Checks HTTP responses as the text a client receives: a body, file, redirect or error page is put
 * into a response, and its head, body and status are compared with literal strings. Files come
 * from a temporary site directory, and setFile decides from the time it is given whether the file
 * is sent or answered with 304. Sending goes through a writer that captures the output, so the
 * byte count can be checked against what was written. The last test joins a parsed request and a
 * sent response into an access log line.
 */
#include "TestTime.h"
#include "WebFixtures.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

// Its fallback differs from the types expected for .html, .css and the other suffixes that setFile
// knows itself, so the tests can tell whether this lookup was asked.
String lookupPng(const String& path)
{
    return path.endsWith(".png") ? "image/png" : "application/octet-stream";
}

} // namespace

TEST(HTTPResponse, HeadHasTheFixedLayout)
{
    HTTPResponse response;
    response.setBody("<p>hi</p>", "text/html");
    // The whole head is compared, so the order of the lines and the empty line at the end count
    // too. The length 9 is that of "<p>hi</p>".
    EXPECT_EQ(response.head().str(),
        "HTTP/1.0 200 OK\r\nServer: ZEDavuzov/2.8.1\r\nConnection: close\r\nContent-Length: 9\r\n"
        "Content-Type: text/html\r\n\r\n");

    HTTPResponse moved = HTTPResponse::redirect("/config/");
    // Location comes before the Server line. The length is taken from the body itself, so the
    // wording of the page can change without breaking this check.
    EXPECT_EQ(moved.head().str(),
        "HTTP/1.0 301 Moved Permanently\r\nLocation: /config/\r\nServer: ZEDavuzov/2.8.1\r\nConnection: close\r\n"
        "Content-Length: " + std::to_string(moved.getBody().length()) + "\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_THAT(moved.getBody().str(), HasSubstr("<title>Moved Permanently</title>"));
    EXPECT_THAT(moved.getBody().str(), HasSubstr("<h1>Error 301: Moved Permanently</h1>"));
}

// An error page looks like the site's pages and leads back to them.
TEST(HTTPResponse, ErrorPagesWearTheSiteStyle)
{
    for (int code : { 404, 501 }) {
        HTTPResponse response = code == 404 ? HTTPResponse::notFound() : HTTPResponse::notImplemented();
        std::string page = response.getBody().str();
        SCOPED_TRACE(page);
        EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
        EXPECT_THAT(page, HasSubstr("<link rel=\"stylesheet\" type=\"text/css\" href=\"/default.css\">"));
        EXPECT_THAT(page, HasSubstr("<header class=\"top\"><a class=\"brand\" href=\"/\">"));
        EXPECT_THAT(page, HasSubstr("<main><h1>Error " + std::to_string(code) + ": "));
        EXPECT_THAT(page, HasSubstr("<a href=\"/\">Start page</a></p></main></body>"));
    }
}

TEST(HTTPResponse, StatusCodesAndPhrases)
{
    struct Case {
        HTTPResponse response;
        int code;
        const char* phrase;
    } cases[] = {
        { HTTPResponse::notFound(), 404, "Not Found" },
        { HTTPResponse::notImplemented(), 501, "Not Implemented" },
        { HTTPResponse::redirect("x"), 301, "Moved Permanently" },
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.response.getStatus(), c.code);
        EXPECT_EQ(c.response.getStatusText().str(), c.phrase);
        // The page must show the same code and phrase as the status line; indexOf gives -1 when
        // the text is not found.
        EXPECT_NE(c.response.getBody().indexOf(String("Error ") + c.code + ": " + c.phrase), -1);
    }
    HTTPResponse other;
    other.setStatus(404);
    other.setStatus(418); // unknown codes keep the previous phrase
    EXPECT_EQ(other.getStatusText().str(), "Not Found");
}

TEST(HTTPResponse, FileTypesBySuffix)
{
    SiteDir dir;
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        { "page.html", "text/html" },
        { "style.css", "text/css" },
        { "client.jar", "application/x-jar" },
        { "start.jnlp", "application/x-java-jnlp-file" },
        { "Messages.properties", "text/plain" },
        { "README", "text/plain" },
        { "logo.png", "image/png" },
        { "data.xyz", "application/octet-stream" },
    };
    // Only logo.png and data.xyz get their type from lookupPng. It would answer
    // application/octet-stream for the others, README without a suffix included.
    for (const Case& c : cases) {
        dir.write(std::string("d/") + c.name, "12345");
        HTTPResponse response;
        // A time of 0 is older than the file just written, so the answer is a full 200 with type
        // and length.
        response.setFile(String(dir.file(std::string("d/") + c.name)), 0, lookupPng);
        EXPECT_NE(response.head().indexOf(String("Content-Type: ") + c.type + "\r\n"), -1) << c.name;
        EXPECT_NE(response.head().indexOf("Content-Length: 5\r\n"), -1) << c.name;
    }
}

TEST(HTTPResponse, NotModifiedSinceTheGivenTime)
{
    SiteDir dir;
    const time_t modified = 1700000000;
    dir.write("logo.png", "PNGDATA", modified);
    String path(dir.file("logo.png"));

    HTTPResponse fresh;
    fresh.setFile(path, 0, lookupPng);
    EXPECT_EQ(fresh.getStatus(), 200);
    EXPECT_EQ(fresh.getExtraLines().str(), "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n");

    // What the server sent, given back, answers 304 without length and type.
    for (int since : { static_cast<int>(modified), static_cast<int>(modified) + 100 }) {
        HTTPResponse again;
        again.setFile(path, since, lookupPng);
        EXPECT_EQ(again.getStatus(), 304);
        EXPECT_EQ(again.head().indexOf("Content-Length"), -1);
        EXPECT_EQ(again.head().indexOf("Content-Type"), -1);
        // Without a file attached, send() has no content to add after the head of a 304.
        EXPECT_FALSE(again.hasFile());
    }
    HTTPResponse older;
    older.setFile(path, static_cast<int>(modified) - 1, lookupPng);
    EXPECT_EQ(older.getStatus(), 200);

    HTTPResponse missing;
    try {
        missing.setFile(String(dir.file("none.png")), 0, lookupPng);
        // Reached only if setFile did not throw; without it the test would pass in that case.
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "Cannot open " + dir.file("none.png"));
    }
}

TEST(HTTPResponse, SendWritesHeadBodyAndFile)
{
    SiteDir dir;
    std::string content(10000, 'x');
    dir.write("big.txt", content);
    HTTPResponse response;
    response.setFile(String(dir.file("big.txt")), 0, lookupPng);
    CapturedWriter out;
    response.send(*out.writer);
    std::string sent = out.take();
    // 17 characters are the 15 of the status line and its line break.
    EXPECT_EQ(sent.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(sent.substr(sent.size() - content.size()), content);
    // Counts the content alone: the captured text is longer by the head.
    EXPECT_EQ(response.getBytesSent(), 10000);

    HTTPResponse head;
    head.setBody("body", "text/plain");
    CapturedWriter headOut;
    head.sendHead(*headOut.writer);
    EXPECT_EQ(headOut.take(), head.head().str());
}

TEST(HTTPResponse, AccessLine)
{
    FedReader fed("GET /status.html HTTP/1.0\r\n\r\n");
    HTTPRequest request(*fed.reader);
    HTTPResponse response;
    response.setBody("12345", "text/html");
    CapturedWriter out;
    // Sent before the line is made, as a server would log it; the 5 at the end is the size of the
    // body without the head.
    response.send(*out.writer);
    // Built from local date and time, with months counted from 1, so the expected text does not
    // depend on the time zone of the machine.
    time_t when = localTime(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(accessLine("10.0.0.7", request, response, when).str(),
        "10.0.0.7 - - [2024-03-05 07:08:09] \"GET /status.html HTTP/1.0\" 200 5");
}
