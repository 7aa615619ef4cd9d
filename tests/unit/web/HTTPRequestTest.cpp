/*
 * Feeds request texts to the HTTP reader and compares the fields, or the exception message, that
 * come out. The tests go from single words through the request line and headers to the two headers
 * with a grammar of their own, languages and dates. Most tests are tables of texts with expected
 * values, run through parse() or failureOf(). The last one closes the circle by reading back a
 * date that the response side has written.
 */
#include "WebFixtures.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

#include <gtest/gtest.h>

namespace {

// The request takes what it needs from the reader while it is constructed. The reader ends with
// this function, so callers look only at the fields of the returned request.
HTTPRequest parse(const std::string& text)
{
    FedReader fed(text);
    return HTTPRequest(*fed.reader);
}

std::string failureOf(const std::string& text)
{
    try {
        parse(text);
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    // No expected message is empty, so a text that parses without an exception shows up as a
    // mismatch in the caller's table.
    return "";
}

} // namespace

// Blanks separate words and vanish, while a colon or comma is a word of its own. CR LF and a bare
// LF each give one end of line.
TEST(HTTPTokenReader, SplitsWordsAtColonsCommasAndBlanks)
{
    FedReader fed("a:b, c\r\nd\n");
    HTTPTokenReader tokens(*fed.reader);
    std::vector<std::string> seen;
    int kind;
    while ((kind = tokens.next()) != HTTPTokenReader::End)
        seen.push_back(kind == HTTPTokenReader::EndOfLine ? "<EOL>" : tokens.text().str());
    EXPECT_EQ(seen, (std::vector<std::string> { "a", ":", "b", ",", "c", "<EOL>", "d", "<EOL>" }));
}

// The table shows what is kept and what is normalised. "Host: localhost:12411" gives just
// "localhost", because the colon ends the word, yet the colons of a full URI stay in it. Header
// names match in any case, as "host" does, but the method "post" keeps its spelling. A length that
// is not given is 0.
TEST(HTTPRequest, ReadsRequestLineAndHeaders)
{
    struct Case {
        std::string text, method, uri, protocol, host;
        int contentLength;
    } cases[] = {
        { "GET /index.html HTTP/1.0\r\nHost: localhost:12411\r\n\r\n", "GET", "/index.html", "HTTP/1.0", "localhost", 0 },
        { "GET http://example.org:12411/status.html HTTP/1.1\r\n\r\n", "GET", "http://example.org:12411/status.html", "HTTP/1.1", "", 0 },
        { "post /config/general.html HTTP/1.0\nContent-Length: 42\nhost: burner\n\n", "post", "/config/general.html", "HTTP/1.0", "burner", 42 },
        { "HEAD / HTTP/1.0\r\nX-Other: a, b : c\r\n\r\n", "HEAD", "/", "HTTP/1.0", "", 0 },
        // Other words stop the reader at once: the rest of the line stays for the protocol.
        { "ORVP\n", "ORVP", "", "", "", 0 },
        { "PUT /x HTTP/1.0\r\n", "PUT", "", "", "", 0 },
    };
    for (const Case& c : cases) {
        HTTPRequest request = parse(c.text);
        EXPECT_EQ(request.method.str(), c.method) << c.text;
        EXPECT_EQ(request.uri.str(), c.uri) << c.text;
        EXPECT_EQ(request.protocol.str(), c.protocol) << c.text;
        EXPECT_EQ(request.host.str(), c.host) << c.text;
        EXPECT_EQ(request.contentLength, c.contentLength) << c.text;
    }
}

// Each message names what the reader wanted at the point where it stopped. A length must be digits
// to the end of its word and fit an int, so 12x, -3 and 99999999999 are refused with the word
// quoted. A second Content-Length is refused even when it has the same value and other capitals.
TEST(HTTPRequest, MalformedRequestsThrow)
{
    struct Case {
        std::string text, message;
    } cases[] = {
        { "", "method expected" },
        { "\r\n", "method expected" },
        { "GET\r\n", "URI expected" },
        { "GET /index.html\r\n\r\n", "protocol expected" },
        { "GET /a HTTP/1.0 more\r\n", "EOL expected" },
        { "GET /a HTTP/1.0\r\nHost localhost\r\n\r\n", ": expected" },
        { "GET /a HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", "invalid integer <12x>" },
        { "GET /a HTTP/1.0\r\nContent-Length: -3\r\n\r\n", "invalid integer <-3>" },
        { "GET /a HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", "invalid integer <99999999999>" },
        { "POST /a HTTP/1.0\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n", "two Content-Length headers" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.text), c.message) << c.text;
}

// The expected list is flat, three strings for each entry, with the quality in hundredths and a
// missing country as two blanks. In the second case "en" has no q and counts as 100, so it moves
// before de_at with 75 and fr with 30. Equal qualities keep the order of the header. Words such as
// "*", "x", "1a" and "en-1x" are dropped without an error.
TEST(AcceptLanguage, KeepsLanguagesByQuality)
{
    struct Case {
        std::string header;
        std::vector<std::string> expected; // language, country, quality
    } cases[] = {
        { "de-de,en;q=0.5,*", { "de", "DE", "100", "en", "  ", "50" } },
        { "fr;q=0.3, de_at;q=0.75, en", { "en", "  ", "100", "de", "AT", "75", "fr", "  ", "30" } },
        { "x, 1a, en-1x, it;q=1", { "it", "  ", "100" } },
        { "en;q=0.5, de;q=0.5", { "en", "  ", "50", "de", "  ", "50" } },
    };
    for (const Case& c : cases) {
        HTTPRequest request = parse("GET / HTTP/1.0\r\nAccept-Language: " + c.header + "\r\n\r\n");
        std::vector<std::string> got;
        for (int i = 0; i < request.acceptLanguage.count(); ++i) {
            const AcceptLanguage::Entry& e = request.acceptLanguage.entry(i);
            got.push_back(e.language);
            got.push_back(e.country);
            got.push_back(std::to_string(e.quality));
        }
        EXPECT_EQ(got, c.expected) << c.header;
    }
}

// Additions past the limit are ignored and do not fail. The same language is added each time, so
// repeats take up entries too.
TEST(AcceptLanguage, HoldsAtMostTwentyEntries)
{
    AcceptLanguage languages;
    for (int i = 0; i < 30; ++i)
        languages.add("de");
    EXPECT_EQ(languages.count(), AcceptLanguage::maxEntries);
}

// The result is seconds since 1970 in GMT, with 0 for no usable date. The two dates of 2024 check
// the leap day: noon of 29 February and the following midnight are 1709251200 - 1709208000 = 43200
// seconds apart, which is twelve hours.
TEST(HTTPRequest, IfModifiedSinceDates)
{
    struct Case {
        std::string date;
        int expected;
    } cases[] = {
        { "Thu, 01 Jan 1970 00:00:01 GMT", 1 },
        { "Sun, 06 Nov 1994 08:49:37 GMT", 784111777 },
        { "Thu, 29 Feb 2024 12:00:00 GMT", 1709208000 },
        { "Fri, 01 Mar 2024 00:00:00 GMT", 1709251200 },
        { "Sun, 31 Dec 2023 23:59:59 GMT", 1704067199 },
        { "Thu, 01 Jan 1970 00:00", 0 }, // incomplete
        { "Mon, 01 Jan 1960 00:00:00 GMT", 0 },
        // Unreadable dates are no dates.
        { "Sunday, 06-Nov-94 08:49:37 GMT", 0 },
        { "Sun Nov  6 08:49:37 1994", 0 },
        { "Sun, 06 Nov 1994 08:49:xx GMT", 0 },
        { "Sun, 06 Nov 1994 08:-49:37 GMT", 0 },
        { "Sun, 06 Nov 99999999999 08:49:37 GMT", 0 },
        { "Sun, 06 Nov 2100 08:49:37 GMT", 0 }, // beyond what an int holds
        { "garbage", 0 },
    };
    for (const Case& c : cases) {
        HTTPRequest request = parse("GET / HTTP/1.0\r\nIf-Modified-Since: " + c.date + "\r\n\r\n");
        EXPECT_EQ(request.ifModifiedSince, c.expected) << c.date;
    }
}

TEST(HTTPRequest, LastModifiedTextReadsBackAsTheSameTime)
{
    // 951782400 is the start of 29 February 2000 and 1709251199 the last second of 29 February
    // 2024, so both writer and reader must get leap days right.
    for (time_t t : { time_t(0), time_t(951782400), time_t(1709251199), time_t(1900000000) }) {
        std::string line = HTTPResponse::lastModifiedLine(t).str();
        std::string date = line.substr(std::string("Last-Modified: ").size());
        HTTPRequest request = parse("GET / HTTP/1.0\r\nIf-Modified-Since: " + date + "\r\n");
        EXPECT_EQ(request.ifModifiedSince, static_cast<int>(t)) << line;
    }
}
