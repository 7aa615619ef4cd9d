#pragma once
// One HTTP/1.0 request as read from a connection: the request line, the headers the server
// uses, and the accepted languages. Also the token reader that splits the request into words,
// ":" and "," separators and line ends.

#include "core/MarkReader.h"
#include "core/String.h"

#include <optional>
#include <vector>

// Splits a byte stream into words (at most 1024 bytes), single ":" and "," words and line ends.
// Uses the reader's mark to leave a byte that ends a word in the stream.
class HTTPTokenReader {
public:
    enum Kind { End = 0, EndOfLine = 1, Word = 3 };

    explicit HTTPTokenReader(MarkReader& reader) : m_reader(reader) {}
    // The kind of the next token; its text is in text() for Word.
    int next();
    const String& text() const { return m_text; }

private:
    int peek();

    MarkReader& m_reader;
    String m_text;
};

// Languages of an "Accept-Language" header, best first, and the language the page server chose.
class AcceptLanguage {
public:
    static constexpr int maxEntries = 20;
    struct Entry {
        char language[3] = { 0, 0, 0 }; // two letters, lower case
        char country[3] = { ' ', ' ', 0 }; // two letters, upper case, or two blanks
        int quality = 0; // 0 to 100

        bool hasCountry() const { return country[0] != ' '; }
    };

    // Adds one word of the header value; words that are not a language are ignored.
    void add(const String& word);
    int count() const { return m_count; }
    const Entry& entry(int index) const { return m_entries[index]; }

    String chosenLanguage;
    String chosenCountry;

private:
    Entry m_entries[maxEntries];
    int m_count = 0;
};

class HTTPRequest {
public:
    HTTPRequest() = default;
    // Reads the request line and, for GET, HEAD and POST, every header up to the empty line.
    // Any other method stops after the first word. Throws Exception on malformed input
    // ("method expected", "URI expected", "protocol expected", "EOL expected", ": expected",
    // "invalid integer <…>" also for a negative Content-Length, "two Content-Length headers").
    explicit HTTPRequest(MarkReader& reader);

    // True for GET, HEAD and POST (letter case ignored).
    bool isHTTPMethod() const;

    String method;
    String uri;
    String protocol;
    String host;
    // Host with its port, as sent ("" when missing).
    String hostAndPort;
    // The headers of a WebSocket handshake, each as sent without blanks; `origin` is set only
    // when the header came.
    String upgrade;
    String connection;
    std::optional<String> origin;
    String webSocketKey;
    String webSocketVersion;
    AcceptLanguage acceptLanguage;
    int contentLength = 0;
    int ifModifiedSince = 0;

private:
    void readHeaders(HTTPTokenReader& tokens);
};

// Seconds since 1970 of an RFC 1123 date given as the words the token reader splits it into
// ("Sun", ",", "06", "Nov", "1994", "08", ":", "49", ":", "37", "GMT"); 0 when the words end
// before the seconds, the year lies before 1970, a word that should be a number is none (as in
// the other HTTP date forms) or is negative, or the time does not fit an int: an unreadable
// date is no date.
int parseHTTPDate(const std::vector<String>& words);
