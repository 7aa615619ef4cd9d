/*
 * Turns the bytes of a connection into a request: a tokenizer yields words, separators and line
 * ends, and the constructor reads the request line from them before handing the same tokenizer to
 * the header loop. Since ":" and "," are tokens of their own, values that contain them arrive in
 * pieces and are joined again. Broken syntax throws, whereas an unreadable date or language is
 * passed over.
 */
#include "web/HTTPRequest.h"

#include "core/Exception.h"
#include "core/Values.h"
#include "log/Log.h"

#include <cctype>
#include <climits>

namespace {

constexpr int maxWordLength = 1024;
constexpr int maxHeaderWords = 1000;

bool isLetter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// Looks at the next byte without consuming it, by marking the stream and going back. At the end of
// the stream there is nothing to put back, and the negative value is passed on.
int HTTPTokenReader::peek()
{
    m_reader.mark(1);
    int c = m_reader.read();
    if (c >= 0)
        m_reader.reset();
    return c;
}

// "Host: a:80" and its line end give the words "Host", ":", "a", ":" and "80", then EndOfLine.
// Blanks and control characters only part words and are never returned.
int HTTPTokenReader::next()
{
    m_text = String();
    for (;;) {
        int c = m_reader.read();
        if (c < 0)
            return End;
        if (c == '\r') {
            // CR LF, a lone CR and a lone LF each count as one line end; without this look ahead,
            // CR LF would give two and the second would pass for the empty line that ends the
            // headers.
            if (peek() == '\n')
                m_reader.read();
            return EndOfLine;
        }
        if (c == '\n')
            return EndOfLine;
        if (c <= 32)
            continue;
        if (c == ':' || c == ',') {
            m_text.append(static_cast<char>(c));
            return Word;
        }
        m_text.append(static_cast<char>(c));
        break;
    }
    for (;;) {
        int c = peek();
        // A word cut off by the end of the stream is reported as End, not as a word.
        if (c < 0)
            return End;
        if (c <= 32 || c == ':' || c == ',')
            return Word;
        // Bytes beyond the limit are consumed but not stored, so an overlong word is shortened and
        // does not break into two.
        m_reader.read();
        if (m_text.length() < maxWordLength)
            m_text.append(static_cast<char>(c));
    }
}

// Takes one word such as "de-AT;q=0.85", which becomes de, AT and 85, and files it by quality.
// Once the table is full, further words are dropped.
void AcceptLanguage::add(const String& word)
{
    if (m_count >= maxEntries || word.length() < 2)
        return;
    int first = word.charAt(0);
    int second = word.charAt(1);
    if (!isLetter(first) || !isLetter(second))
        return;
    Entry entry;
    entry.language[0] = static_cast<char>(tolower(first));
    entry.language[1] = static_cast<char>(tolower(second));
    int pos = 2;
    // A country needs two letters after the separator; without one, the two blanks of the default
    // stay and pos still points behind the language.
    if (word.length() > 4 && (word.charAt(2) == '-' || word.charAt(2) == '_')) {
        int c1 = word.charAt(3);
        int c2 = word.charAt(4);
        if (!isLetter(c1) || !isLetter(c2))
            return;
        entry.country[0] = static_cast<char>(toupper(c1));
        entry.country[1] = static_cast<char>(toupper(c2));
        pos = 5;
    }
    entry.quality = 100;
    if (word.length() >= pos + 3 && word.charAt(pos) == ';' && word.charAt(pos + 1) == 'q'
        && word.charAt(pos + 2) == '=') {
        pos += 3;
        while (pos < word.length() && word.charAt(pos) == '0')
            ++pos;
        // Two decimals are used: 0.8 gives 80, 0.85 gives 85, and a third digit is ignored. "q=1"
        // and "q=1.0" have no point at this place and keep the 100.
        if (pos + 1 < word.length() && word.charAt(pos) == '.' && isdigit(word.charAt(pos + 1))) {
            entry.quality = (word.charAt(pos + 1) - '0') * 10;
            if (pos + 2 < word.length() && isdigit(word.charAt(pos + 2)))
                entry.quality += word.charAt(pos + 2) - '0';
        }
    }
    int at = 0;
    // Equal qualities are passed over, so languages of the same weight keep the order of the
    // header. The entries behind the place found move back by one.
    while (at < m_count && m_entries[at].quality >= entry.quality)
        ++at;
    for (int i = m_count; i > at; --i)
        m_entries[i] = m_entries[i - 1];
    m_entries[at] = entry;
    ++m_count;
    Log::instance().logCategory("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
        entry.country[0], entry.country[1], entry.quality);
}

int parseHTTPDate(const std::vector<String>& words)
{
    size_t i = 0;
    auto word = [&](size_t index) -> const String* { return index < words.size() ? &words[index] : nullptr; };
    if (words.empty())
        return 0;
    if (words[0].length() == 3)
        i = 2; // weekday and ","
    // For "Sun", ",", "06", "Nov", "1994", "08", ":", "49", ":", "37" the day is word 2 and the
    // seconds are word 9. Offsets 4 and 6 are skipped because they hold the colons.
    const String* day = word(i);
    const String* month = word(i + 1);
    const String* year = word(i + 2);
    const String* hour = word(i + 3);
    const String* minute = word(i + 5);
    const String* second = word(i + 7);
    // The seconds come last, so if they are there, all the words before them are too.
    if (!second)
        return 0;
    static const char* const monthNames[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov" };
    int monthIndex = 11;
    for (int m = 0; m < 11; ++m)
        if (*month == monthNames[m]) {
            monthIndex = m;
            break;
        }
    // The header only spares a transfer: a date in another form, or with a part that is no
    // number, is no date, and the file is sent.
    int dayValue, yearValue, hourValue, minuteValue, secondValue;
    try {
        dayValue = parseInt(day->view());
        yearValue = parseInt(year->view());
        hourValue = parseInt(hour->view());
        minuteValue = parseInt(minute->view());
        secondValue = parseInt(second->view());
    } catch (const Exception&) {
        return 0;
    }
    if (yearValue < 1970 || dayValue < 0 || hourValue < 0 || minuteValue < 0 || secondValue < 0)
        return 0;
    static const int daysBefore[] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
    // The quotient counts the leap days of the years already over. 6 November 1994: 24 * 365 + 6 +
    // 6 + 304 - 1 = 9075 days since 1970.
    long long days = static_cast<long long>(yearValue - 1970) * 365 + (yearValue - 1969) / 4 + dayValue
        + daysBefore[monthIndex] - 1;
    // The current year's own leap day counts from March on. Division by 4 is enough as a test,
    // since times past the range of an int, which ends in 2038, are turned into 0 below.
    if (monthIndex >= 2 && yearValue % 4 == 0)
        days += 1;
    long long seconds = ((days * 24 + hourValue) * 60 + minuteValue) * 60 + secondValue;
    return seconds > INT_MAX ? 0 : static_cast<int>(seconds);
}

HTTPRequest::HTTPRequest(MarkReader& reader)
{
    HTTPTokenReader tokens(reader);
    if (tokens.next() != HTTPTokenReader::Word)
        throw Exception("method expected");
    method = tokens.text();
    // Nothing after the method is read in this case; uri and protocol stay empty, and the caller
    // can tell by isHTTPMethod.
    if (!isHTTPMethod())
        return;
    if (tokens.next() != HTTPTokenReader::Word)
        throw Exception("URI expected");
    uri = tokens.text();
    int kind;
    // A URI with colons comes in pieces: "http", ":", "//h", ":", "80/a". Each colon and the word
    // after it are appended until a word comes that is no colon, and that is the protocol.
    for (;;) {
        kind = tokens.next();
        if (kind != HTTPTokenReader::Word)
            throw Exception("protocol expected");
        if (!(tokens.text() == ":"))
            break;
        uri.append(':');
        kind = tokens.next();
        if (kind != HTTPTokenReader::Word)
            throw Exception("protocol expected");
        uri.append(tokens.text());
    }
    protocol = tokens.text();
    if (tokens.next() != HTTPTokenReader::EndOfLine)
        throw Exception("EOL expected");
    readHeaders(tokens);
}

bool HTTPRequest::isHTTPMethod() const
{
    return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") || method.equalsIgnoreCase("POST");
}

// Handles one header line per round. A repeated header replaces the earlier value, except that
// Accept-Language adds to its list and a second Content-Length is refused.
void HTTPRequest::readHeaders(HTTPTokenReader& tokens)
{
    bool lengthSeen = false;
    for (;;) {
        int kind = tokens.next();
        if (kind != HTTPTokenReader::Word)
            return; // an empty line (or the end of the stream) ends the headers
        String name = tokens.text();
        if (tokens.next() != HTTPTokenReader::Word || !(tokens.text() == ":"))
            throw Exception(": expected");
        std::vector<String> words;
        String value;
        // Two forms of the value are built: value has a blank between words, for the log and the
        // length, while words keeps the pieces for joining. "a:80" becomes "a : 80" in the first.
        for (int n = 0; n < maxHeaderWords; ++n) {
            kind = tokens.next();
            if (kind != HTTPTokenReader::Word)
                break;
            if (!value.isEmpty())
                value.append(' ');
            value.append(tokens.text());
            words.push_back(tokens.text());
        }
        // A line of more words than the limit: the rest of it is skipped.
        while (kind == HTTPTokenReader::Word)
            kind = tokens.next();
        // Values that hold ":" or "," come in several words; these are put together again.
        auto joined = [&words] {
            String text;
            for (const String& word : words)
                text.append(word);
            return text;
        };
        if (name.equalsIgnoreCase("Host")) {
            // The first word ends at the colon, so host is the name without the port: "a:80" gives
            // "a" here and "a:80" in hostAndPort.
            host = words.empty() ? String() : words[0];
            hostAndPort = joined();
        } else if (name.equalsIgnoreCase("Upgrade")) {
            upgrade = joined();
        } else if (name.equalsIgnoreCase("Connection")) {
            connection = joined();
        } else if (name.equalsIgnoreCase("Origin")) {
            origin = joined();
        } else if (name.equalsIgnoreCase("Sec-WebSocket-Key")) {
            webSocketKey = joined();
        } else if (name.equalsIgnoreCase("Sec-WebSocket-Version")) {
            webSocketVersion = joined();
        } else if (name.equalsIgnoreCase("Accept-Language")) {
            for (const String& word : words)
                if (!(word == ","))
                    acceptLanguage.add(word);
        } else if (name.equalsIgnoreCase("If-Modified-Since")) {
            ifModifiedSince = parseHTTPDate(words);
        } else if (name.equalsIgnoreCase("Content-Length")) {
            // Two lengths leave it open where the body ends; a negative one names no body.
            if (lengthSeen)
                throw Exception("two Content-Length headers");
            lengthSeen = true;
            contentLength = parseInt(value.view());
            if (contentLength < 0)
                throw Exception(String("invalid integer <") + value + ">");
        }
        Log::instance().logCategory("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
        if (kind == HTTPTokenReader::End)
            return;
    }
}
