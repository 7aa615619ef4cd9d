#include "web/PageServer.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/FailedLogins.h"
#include "core/File.h"
#include "core/Markup.h"
#include "core/StringBuffer.h"
#include "core/SystemCall.h"
#include "core/Values.h"
#include "log/Log.h"
#include "net/PrintWriter.h"
#include "process/Process.h"
#include "web/FileCache.h"
#include "web/PageText.h"
#include "web/Status.h"
#include "web/StatusFeed.h"
#include "web/WebContext.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Version of the client whose start-page marker files are looked for.
constexpr const char* clientVersion = "2.6.8";
constexpr const char* authorName = "The ZEDavuzov developers";
constexpr const char* authorHome = "https://zedavuzov.example.org/team.html";
constexpr const char* projectHome = "https://zedavuzov.example.org/";
// Base of the documentation pages that a server without the client's documents redirects to.
constexpr const char* documentationBase = "https://zedavuzov.example.org";
// Programs of the script bridge live here, whatever the document directory is.
constexpr const char* cgiRoot = "/var/ZEDavuzov/http";

// Launch arguments in the slot are kept from a following launch query for this long.
constexpr int pendingWaitSeconds = 10;
// Age up to which expand() still inserts stored arguments: at 119 seconds they are used, at 120 no
// longer.
constexpr int pendingUseSeconds = 119;
// Bounds the replacements in one page. A catalogue value may hold a tag that leads back to itself,
// and the search would then never end.
constexpr int maxTranslations = 1000;
constexpr int maxListing = 400;

// The pages' parts, read again only when they change.
FileCache& pageFiles()
{
    static FileCache cache;
    return cache;
}

// A file of the pages with the summary of its markers, worked out once per version of the file.
PageText::Shared sharedPart(const String& path)
{
    std::shared_ptr<const FileCache::Text> text = pageFiles().share(path);
    if (!text)
        return {};
    // The top bit tells a summary that was worked out from one that was not.
    constexpr std::uint64_t known = std::uint64_t(1) << 63;
    std::uint64_t note = text->note.load(std::memory_order_relaxed);
    if (note == 0) {
        note = PageText::summarize(text->content.view()) | known;
        text->note.store(note, std::memory_order_relaxed);
    }
    return { std::shared_ptr<const String>(text, &text->content), note & ~known };
}

// Every marker in text replaced by with, in place: a page passes through a few dozen of these,
// most of which find nothing and then leave it as it is, without a copy.
void replaceIn(String& text, std::string_view marker, const String& with)
{
    int at = text.indexOf(marker);
    if (at < 0)
        return;
    String result;
    int from = 0;
    while (at >= 0) {
        result.append(text.view().substr(static_cast<size_t>(from), static_cast<size_t>(at - from)));
        result.append(with);
        // The search goes on in the old text, behind the marker, so inserted text is not looked at
        // again. This lets expand() replace the head tag by a text that begins with the same tag
        // without looping.
        from = at + static_cast<int>(marker.size());
        at = text.indexOf(marker, from);
    }
    result.append(text.view().substr(static_cast<size_t>(from)));
    text = std::move(result);
}

String replaceAll(String text, std::string_view marker, const String& with)
{
    replaceIn(text, marker, with);
    return text;
}

// text with [begin, end) replaced.
String splice(const String& text, int begin, int end, const String& with)
{
    // With begin equal to end nothing is removed and the text is inserted at that place.
    String result(text.view().substr(0, static_cast<size_t>(begin)));
    result.append(with);
    result.append(text.view().substr(static_cast<size_t>(end)));
    return result;
}

bool statPath(const String& path, struct stat& st)
{
    return ::stat(path.c_str(), &st) == 0;
}

// False for every failure of stat, so a path that may not be looked at counts as missing.
bool exists(const String& path)
{
    struct stat st;
    return statPath(path, st);
}

bool isDirectory(const String& path)
{
    struct stat st;
    return statPath(path, st) && S_ISDIR(st.st_mode);
}

time_t modificationTime(const String& path)
{
    struct stat st;
    return statPath(path, st) ? st.st_mtime : 0;
}

// "/srv/www//" becomes "/srv/www", so callers can append "/name" without doubling the slash. A
// lone "/" is kept.
String withoutTrailingSlashes(String path)
{
    while (path.length() > 1 && path.endsWith("/"))
        path = path.substring(0, path.length() - 1);
    return path;
}

String twoDigits(int value)
{
    String text;
    if (value < 10)
        text.append('0');
    return text.append(value);
}

// "_de" or "_de_DE" for one accepted language.
String languageSuffix(const AcceptLanguage::Entry& entry)
{
    String suffix("_");
    suffix.append(std::string_view(entry.language, 2));
    if (entry.hasCountry())
        suffix.append('_').append(std::string_view(entry.country, 2));
    return suffix;
}

// What lies between <body> and </body>, or all of it without them: a whole page put into
// another one would bring its own header and footer.
String bodyOf(const String& page)
{
    int start = page.indexOf("<body>");
    int end = page.lastIndexOf("</body>");
    if (start < 0 || end < start)
        return page;
    return page.substring(start + 6, end);
}

// text without the absolute paths in it: a word that is a path (in parentheses or quotes, or
// followed by a punctuation mark) is left out, the mark after it kept.
String withoutPaths(const String& text)
{
    std::string_view rest = text.view();
    String out;
    while (!rest.empty()) {
        size_t blank = rest.find(' ');
        std::string_view word = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        size_t first = word.find_first_not_of("(\"'");
        size_t last = word.find_last_not_of(")\"',.:;");
        bool path = first != std::string_view::npos && last != std::string_view::npos && last >= first && word[first] == '/';
        if (path) {
            std::string_view tail = word.substr(last + 1);
            size_t mark = tail.find_first_of(",.:;");
            if (mark != std::string_view::npos)
                out.append(tail.substr(mark, 1));
            continue;
        }
        if (!out.isEmpty())
            out.append(' ');
        out.append(word);
    }
    return out;
}

// Inserts text in front of the last "." of the file name (at its end when it has none).
String insertBeforeExtension(const String& path, const String& text)
{
    int slash = path.lastIndexOf('/');
    int dot = path.lastIndexOf('.');
    // A dot in front of the last slash belongs to a directory: "/v1.2/readme" with "_de" becomes
    // "/v1.2/readme_de", while "/v1.2/a.html" becomes "/v1.2/a_de.html".
    if (dot <= slash)
        return path + text;
    return splice(path, dot, dot, text);
}

// The value of key in a catalogue text, or false: a view of the catalogue for a value of one
// line, else the continued lines joined in joined (every String made counts).
bool lookUp(const String& catalogue, std::string_view k, std::string_view& value, std::string& joined)
{
    std::string_view text = catalogue.view();
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = text.size();
        // A key has to start in the first column. The prefix alone is no match: only blanks may
        // stand between it and the "=", so the key "Name" does not take the value of a line "Names
        // = x".
        if (text.compare(lineStart, k.size(), k) == 0) {
            size_t p = lineStart + k.size();
            while (p < lineEnd && (text[p] == ' ' || text[p] == '\t'))
                ++p;
            if (p < lineEnd && text[p] == '=') {
                ++p;
                while (p < lineEnd && (text[p] == ' ' || text[p] == '\t'))
                    ++p;
                bool continued = false;
                joined.clear();
                for (;;) {
                    size_t end = text.find('\n', p);
                    if (end == std::string_view::npos)
                        end = text.size();
                    // The first test keeps text[end - 1] from reaching back in front of the value
                    // when the line is empty. A backslash at the very end of the catalogue, with
                    // no line feed after it, is part of the value.
                    if (end > p && end < text.size() && text[end - 1] == '\\') {
                        // Backslash and line feed are both dropped, so "ab\" followed by a line
                        // "cd" gives "abcd". Blanks at the start of the continued line are kept.
                        joined.append(text.substr(p, end - 1 - p));
                        continued = true;
                        p = end + 1;
                        if (p >= text.size() || text[p] == '\n')
                            break; // an empty line ends a continued value
                        continue;
                    }
                    if (!continued) {
                        value = text.substr(p, end - p);
                        return true;
                    }
                    joined.append(text.substr(p, end - p));
                    break;
                }
                // The view points into joined and holds until the next lookUp() with the same
                // string clears it.
                value = joined;
                return true;
            }
        }
        lineStart = lineEnd + 1;
    }
    return false;
}


// The log carries text from clients (request lines, user names): shown as text, with only the
// "<br>" that the log writes for a line feed kept as markup.
String logAsHTML(const String& log)
{
    // "&" has to be first, or the "&" of the new "&lt;" would be escaped again. The last step
    // turns the escaped line breaks back into markup.
    String text = replaceAll(log, "&", "&amp;");
    replaceIn(text, "<", "&lt;");
    replaceIn(text, ">", "&gt;");
    return replaceAll(text, "&lt;br&gt;", "<br>");
}

// What passes is a single path component, which documentRoot() appends to the root. An empty name
// is refused because it would find the root itself.
bool isPlainHostName(const String& host)
{
    return !host.isEmpty() && host.indexOf('/') < 0 && host.indexOf('\\') < 0 && host.indexOf("..") < 0;
}

} // namespace

String formField(const String& form, std::string_view name)
{
    // Same reading as the form handler: the last line of that name wins.
    String value;
    // Expects the result of decodeForm(), with one field on each line.
    std::string_view text = form.view();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        // The name ends at a blank or "=", and blanks around it are skipped. Those after the "="
        // belong to the value: "name = x" gives " x". A line without "=" leaves an earlier value
        // in place, and a name that does not occur gives an empty text.
        size_t nameEnd = line.find_first_of(" =");
        if (nameEnd != std::string_view::npos && String(line.substr(0, nameEnd)).equalsIgnoreCase(name)) {
            std::string_view rest = line.substr(nameEnd);
            while (!rest.empty() && rest.front() == ' ')
                rest.remove_prefix(1);
            if (!rest.empty() && rest.front() == '=')
                value = String(rest.substr(1));
        }
        pos = end + 1;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------

namespace {
PageServer* processPageServer = nullptr;
std::mutex configFormLock; // one configuration post at a time
}

PageServer::PageServer(WebContext& context, Status& status)
    : m_context(context)
    , m_status(status)
{
}

// Throws until setUp() has run, so a caller gets an exception instead of a null reference.
PageServer& PageServer::instance()
{
    if (processPageServer == nullptr)
        throw Exception("web pages not set up");
    return *processPageServer;
}

void PageServer::setUp(WebContext& context, Status& status)
{
    // Built in the first call and kept for the life of the process; a later call does not exchange
    // its context or status.
    static PageServer server(context, status);
    processPageServer = &server;
}

String PageServer::httpDir() const
{
    return m_context.getActiveValue("HttpDir");
}

String PageServer::documentRoot(const HTTPRequest& request) const
{
    String root = withoutTrailingSlashes(httpDir());
    // Only a plain host name may pick a subdirectory; anything that could walk the tree falls
    // back to the common root.
    if (isPlainHostName(request.host)) {
        // A directory named like the requested host serves as that host's own document tree.
        // Without one, the host gets the common root.
        String hostRoot = root + "/" + request.host;
        if (isDirectory(hostRoot))
            return hostRoot;
    }
    return root;
}

// Makes a line of each form field: "a=1&b=x+y%21" becomes "a=1" and "b=x y!". saveConfigForm() and
// formField() get the form in this shape.
String PageServer::decodeForm(std::string_view body)
{
    String out;
    for (size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '&') {
            out.append('\n');
        } else if (c == '+') {
            out.append(' ');
        } else if (c == '%' && i + 2 < body.size() && hexDigitValue(body[i + 1]) >= 0 && hexDigitValue(body[i + 2]) >= 0) {
            // Reached with two hex digits at hand: "%41" is 4 * 16 + 1 = 65, an "A". A "%" without
            // them falls through to the last branch and is copied as it is.
            int byte = hexDigitValue(body[i + 1]) * 16 + hexDigitValue(body[i + 2]);
            i += 2;
            if (byte == '\r') {
                out.append('\n');
                // i stands on the last digit of "%0D" here. A "%0A" right behind it is skipped, so
                // an encoded CR LF pair gives one line feed, not two.
                if (i + 3 < body.size() && body[i + 1] == '%' && body[i + 2] == '0' && (body[i + 3] == 'A' || body[i + 3] == 'a'))
                    i += 3;
            } else {
                // An escaped byte outside ASCII becomes "_", so a letter sent as two UTF-8 bytes
                // gives two of them. Bytes that arrive unescaped are copied unchanged.
                out.append(byte >= 128 ? '_' : static_cast<char>(byte));
            }
        } else if (c == '\r') {
            out.append('\n');
            if (i + 1 < body.size() && body[i + 1] == '\n')
                ++i;
        } else {
            out.append(static_cast<char>(c));
        }
    }
    return out;
}

// ---- dispatcher side --------------------------------------------------------------------------

String PageServer::clientStartPage(const String& uri) const
{
    String root = withoutTrailingSlashes(httpDir());
    String result = uri;
    if (uri == "/Plinth/4netscape.html" && !exists(root + "/Plinth/4netscape/swing.jar"))
        result = "/Plinth/4netscape/swing.html";
    // Tests uri, not result, so the information page chosen here overrides the swing page chosen
    // above.
    if (uri.endsWith("/4MJR.html") || uri.endsWith("/4pluginIE.html") || uri.endsWith("/4pluginRSA.html")
        || uri == "/Plinth/4netscape.html") {
        String marker = root + "/Plinth/4pluginRSA/version-" + clientVersion;
        bool found = exists(marker);
        // The marker file may carry a letter after the version: first "version-2.6.8" is tried,
        // then "version-2.6.8a" up to "version-2.6.8z", until one is found.
        for (char letter = 'a'; !found && letter <= 'z'; ++letter)
            found = exists(marker + String(std::string_view(&letter, 1)));
        if (!found || !exists(root + "/Plinth/4pluginRSA/Plinth.jar"))
            result = "/Plinth/4pluginRSA/info.html";
    }
    return result;
}

// Answers when there is no usable request: the access line is written with an empty request, so
// method, uri and protocol are blank in it. A failing send is ignored so that the line is written
// even when the client has gone.
void PageServer::answerUnreadable(const String& peer, PrintWriter& writer)
{
    HTTPResponse response = HTTPResponse::notFound();
    try {
        response.send(writer);
    } catch (const Exception&) {
    }
    logAccess(peer, HTTPRequest(), response);
}

void PageServer::handle(const String& peer, HTTPRequest& request, MarkReader& reader, PrintWriter& writer)
{
    try {
        // File paths are made by appending the uri to a directory, so it has to begin with "/".
        // Two dots in a row are refused anywhere, even inside a name such as "a..b.html".
        if (request.uri.indexOf("..") >= 0 || !request.uri.startsWith("/")) {
            HTTPResponse response = HTTPResponse::notFound();
            response.send(writer);
            logAccess(peer, request, response);
            return;
        }
        if (request.method.equalsIgnoreCase("GET") || request.method.equalsIgnoreCase("HEAD")) {
            // The request itself is changed, so the access line names the page that was served and
            // not the one asked for.
            if (request.uri.endsWith(".html"))
                request.uri = clientStartPage(request.uri);
            serve(peer, request, writer, false, false);
            return;
        }
        if (request.method.equalsIgnoreCase("POST")) {
            handlePost(peer, request, reader, writer);
            return;
        }
        // Caught just below, so an unknown method is logged and answered like every other failure.
        throw Exception(String("unknown method ") + request.method);
    } catch (const Exception& e) {
        // Exceptions from building a page end here too, which is how a page that cannot be opened
        // becomes a 404. The inner try keeps a second failure from skipping the access line.
        Log::instance().write(5, String("HTTPServer::run(): ") + e.getMessage());
        HTTPResponse response = HTTPResponse::notFound();
        try {
            response.send(writer);
        } catch (const Exception&) {
        }
        logAccess(peer, request, response);
    }
}

namespace {

// The body of a form post, read whole before anything is locked or applied. Throws for a body
// over the limit (before reading any of it) and for one that ends before its announced length.
String readFormBody(const HTTPRequest& request, MarkReader& reader)
{
    // No configuration page or launch form posts more.
    if (request.contentLength > PageServer::maxFormBodyBytes)
        throw Exception(String("request body too large: ") + request.contentLength + " bytes");
    String body;
    for (int i = 0; i < request.contentLength; ++i) {
        int c = reader.read();
        if (c < 0)
            throw Exception(String("request body incomplete: ") + i + " of " + request.contentLength + " bytes");
        body.append(static_cast<char>(c));
    }
    return body;
}

} // namespace

void PageServer::handlePost(const String& peer, HTTPRequest& request, MarkReader& reader, PrintWriter& writer)
{
    const String& uri = request.uri;
    if (uri.startsWith("/config/")) {
        Log::instance().write(2, String("POST ") + uri);
        // The body is read before the lock is taken: a client that sends half a body must not
        // hold up every other save.
        String form = decodeForm(readFormBody(request, reader).view());
        bool configPage = false;
        // The memory log may carry what other users did: only the editor sees it.
        bool passwordRight = m_context.checkPassword(formField(form, "password"));
        HTTPResponse response;
        {
            std::lock_guard<std::mutex> guard(configFormLock);
            try {
                m_context.saveConfigForm(form);
                if (uri.indexOf("/support.html") >= 0 && m_context.getErrorState().level <= 99)
                    m_context.clearError();
                else
                    m_context.requestReload();
                m_context.setPasswordNote("<font color=\"#008000\">OK</font>");
            } catch (const Exception& e) {
                Log::instance().write(5, String("HTTPServer::run(): ") + e.getMessage());
                if (uri.indexOf("/support.html") >= 0) {
                    request.uri = "/support.html";
                    configPage = true;
                }
            }
            response = respond(peer, request, passwordRight, configPage);
        }
        // A wrong editor password waits like a failed login, outside the lock.
        if (passwordRight) {
            FailedLogins::instance().succeed(peer);
        } else {
            int wait = FailedLogins::instance().fail(peer);
            Log::instance().logf(1, "wrong editor password from %s on %s, answering in %d ms", peer.c_str(), uri.c_str(), wait);
            Clock::instance().sleepMillis(wait);
        }
        // Sent after the lock is released: a client that does not read its answer holds up
        // nobody else either.
        sendResponse(peer, request, response, writer);
        return;
    }
    if (uri.endsWith(".jnlp")) {
        Log::instance().write(2, String("POST jnlp ") + uri);
        String args = decodeForm(readFormBody(request, reader).view());
        // Launch arguments are text from the client: they cannot add elements to the file.
        setPendingArgs(String("<argument>") + markupText(args) + "</argument>\n\t\t", peer);
        serve(peer, request, writer, false, false);
        Log::instance().write(2, "POST jnlp end");
        return;
    }
    if (uri.startsWith("/cgi-bin/")) {
        handleCGI(peer, request, reader, writer);
        return;
    }
    HTTPResponse response = HTTPResponse::notImplemented();
    response.send(writer);
    logAccess(peer, request, response);
}

// Replaces whatever the slot holds at once, unlike takeLaunchQuery(), which first lets stored
// arguments age.
void PageServer::setPendingArgs(const String& args, const String& peer)
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    m_pendingArgs = args;
    m_pendingPeer = peer;
    m_pendingTime = Clock::instance().now();
}

void PageServer::takeLaunchQuery(const String& peer, const String& query)
{
    String args;
    int from = 0;
    // Runs once more than there are "&": "x&y" gives two arguments, and an empty query gives one
    // empty argument. Escapes such as "%20" are passed on undecoded.
    for (;;) {
        int amp = query.indexOf('&', from);
        String part = amp < 0 ? query.substring(from) : query.substring(from, amp);
        args.append("<argument>").append(markupText(part)).append("</argument>\n\t\t");
        if (amp < 0)
            break;
        from = amp + 1;
    }
    Clock& clock = Clock::instance();
    std::unique_lock<std::mutex> guard(m_pendingLock);
    // Another client's arguments get their time to be picked up before they are replaced.
    while (!m_pendingArgs.isEmpty() && clock.now() - m_pendingTime <= pendingWaitSeconds) {
        // The lock is released while sleeping, so that expand() can read the slot meanwhile; the
        // condition is then tested afresh under the lock. Using the arguments does not empty the
        // slot, so the wait ends by age: arguments stored at second 100 hold it through second
        // 110.
        guard.unlock();
        clock.sleepSeconds(1);
        guard.lock();
    }
    m_pendingArgs = args;
    m_pendingPeer = peer;
    m_pendingTime = clock.now();
}

void PageServer::handleCGI(const String& peer, HTTPRequest& request, MarkReader& reader, PrintWriter& writer)
{
    Log::instance().write(2, String("POST2 ") + request.uri);
    String program = String(cgiRoot) + request.uri;
    struct stat st;
    if (!statPath(program, st) || !S_ISREG(st.st_mode)) {
        HTTPResponse response = HTTPResponse::notImplemented();
        response.send(writer);
        logAccess(peer, request, response);
        return;
    }
    Process process(program);
    process.start();
    int remaining = request.contentLength;
    if (remaining <= 0)
        process.closeStdin();
    String output;
    int rounds = 0;
    bool timedOut = false;
    for (;;) {
        struct pollfd fds[2] = { { process.stdoutReadFd(), POLLIN, 0 }, { remaining > 0 ? process.stdinWriteFd() : -1, POLLOUT, 0 } };
        int n = pollFor(fds, 2, 60000);
        if (n <= 0) {
            timedOut = n == 0;
            break;
        }
        ++rounds;
        Log::instance().logCategory("POST2", "i = %d %d", rounds, remaining);
        int in = fds[1].fd;
        if (in >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            int c = reader.read();
            if (c >= 0) {
                char byte = static_cast<char>(c);
                if (process.writeInput(&byte, 1) == 1)
                    --remaining;
                else if (errno != EAGAIN)
                    remaining = 0;
            } else {
                remaining = 0;
            }
            if (remaining <= 0)
                process.closeStdin();
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            char buffer[4096];
            ssize_t got = process.readOutput(buffer, sizeof buffer);
            Log::instance().logCategory("POST2", "n = %d", static_cast<int>(got));
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EAGAIN)
                    continue;
                break;
            }
            output.append(std::string_view(buffer, static_cast<size_t>(got)));
            Log::instance().logCategory("POST2", "*");
        }
    }
    // The program writes its own header lines.
    String reply = String("HTTP/1.0 200 OK\n") + output;
    writer.write(reply);
    HTTPResponse response;
    response.setStatus(200);
    logAccess(peer, request, response);
    Log::instance().write(2, "POST2 end");
    process.closeStdin();
    // A program that went quiet for the whole time-out would otherwise hold this thread forever.
    if (timedOut)
        process.terminate();
    else
        process.getResult();
}

// ---- serve ------------------------------------------------------------------------------------

void PageServer::serve(const String& peer, HTTPRequest& request, PrintWriter& writer, bool showLog, bool configPage)
{
    HTTPResponse response = respond(peer, request, showLog, configPage);
    sendResponse(peer, request, response, writer);
}

void PageServer::sendResponse(const String& peer, const HTTPRequest& request, HTTPResponse& response, PrintWriter& writer)
{
    // The answer to HEAD is built in full like that to GET, since its length line depends on the
    // body. The access line comes after the sending, which sets the byte count it prints.
    if (request.method.equalsIgnoreCase("HEAD"))
        response.sendHead(writer);
    else
        response.send(writer);
    logAccess(peer, request, response);
}

HTTPResponse PageServer::respond(const String& peer, HTTPRequest& request, bool showLog, bool configPage)
{
    return answer(peer, request, showLog, configPage);
}

HTTPResponse PageServer::answer(const String& peer, HTTPRequest& request, bool showLog, bool configPage)
{
    String uri = request.uri;
    int interval = 0;
    if (uri.startsWith("/status.html?interval=")) {
        int start = static_cast<int>(std::string_view("/status.html?interval=").size());
        int end = start;
        while (end < uri.length() && isdigit(uri.charAt(end)))
            ++end;
        // An interval too large for a number is no interval: the page comes without a refresh,
        // as it does for one without digits.
        try {
            interval = parseInt(uri.view().substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        } catch (const Exception&) {
            interval = 0;
        }
        uri = "/status.html";
    }
    if (StatusFeed::isFeedPath(uri))
        return StatusFeed(m_context, m_status).respond(uri);
    int launch = uri.indexOf(".jnlp?");
    if (launch >= 0) {
        String query = uri.substring(launch + 6);
        uri = uri.substring(0, launch + 5);
        takeLaunchQuery(peer, query);
    }
    String root = documentRoot(request);
    String path = withoutTrailingSlashes(root + uri);
    struct stat st;
    bool found = statPath(path, st);
    if (found && S_ISDIR(st.st_mode)) {
        if (!uri.endsWith("/"))
            return HTTPResponse::redirect(uri + "/");
        if (exists(path + "/index.html"))
            uri.append("index.html");
        else if (exists(path + "/toc.html"))
            uri.append("toc.html");
        else
            uri.append("index.html");
        path = root + uri;
        found = exists(path);
    }
    if (!found) {
        if (uri == "/index.html") {
            uri = "/status.html";
            path = root + uri;
        } else if (uri.startsWith("/Plinth/doc/")) {
            return HTTPResponse::redirect(String(documentationBase) + uri);
        }
    }
    HTTPResponse response;
    bool isJnlp = path.endsWith(".jnlp");
    if (!path.endsWith(".html") && !path.endsWith(".htm") && !isJnlp) {
        if (request.ifModifiedSince >= 1)
            Log::instance().logCategory("HTTPRequest2", "ifModifiedSince = %d", request.ifModifiedSince);
        response.setFile(path, request.ifModifiedSince, [this](const String& p) { return m_context.getMimeType(p); });
        return response;
    }
    chooseLanguage(root, request);
    LoadedPage page = loadPage(path, request);
    String text = localDates(expandPage(peer, request, root, uri, PageText(page.text), showLog, configPage, interval, page.outdated));
    response.setBody(text, isJnlp ? "application/x-java-jnlp-file" : "text/html");
    return response;
}

// ---- languages ----------------------------------------------------------------------------------

String PageServer::variantPath(const String& path, const HTTPRequest& request, time_t* modified) const
{
    const AcceptLanguage& languages = request.acceptLanguage;
    for (int i = 0; i < languages.count(); ++i) {
        String variant = insertBeforeExtension(path, languageSuffix(languages.entry(i)));
        struct stat st;
        if (statPath(variant, st) && !S_ISDIR(st.st_mode)) {
            if (modified)
                *modified = st.st_mtime;
            return variant;
        }
    }
    // Only a name with "_en." has another file to fall back to; the path itself is looked at by
    // whoever reads it.
    int en = path.lastIndexOf("_en.");
    if (en > path.lastIndexOf('/') && !exists(path))
        return splice(path, en, en + 3, String());
    // The time of the path itself is never compared with anything.
    if (modified)
        *modified = 0;
    return path;
}

PageServer::LoadedPage PageServer::loadPage(const String& path, const HTTPRequest& request) const
{
    LoadedPage page;
    page.path = variantPath(path, request, &page.modified);
    page.text = sharedPart(page.path);
    if (!page.text.text)
        throw Exception(String("Cannot open ") + page.path);
    // A translation older than its page is shown with a hint to the original.
    if (!(page.path == path) && exists(path))
        page.outdated = page.modified < modificationTime(path);
    return page;
}

PageText::Shared PageServer::loadPart(const String& path, const HTTPRequest& request) const
{
    return sharedPart(variantPath(path, request, nullptr));
}

void PageServer::chooseLanguage(const String& root, HTTPRequest& request) const
{
    AcceptLanguage& languages = request.acceptLanguage;
    languages.chosenLanguage = String();
    languages.chosenCountry = String();
    for (int i = 0; i < languages.count(); ++i) {
        const AcceptLanguage::Entry& entry = languages.entry(i);
        // The choice depends on the client's message files and not on the page variants, so it can
        // differ from the language of the page. Without a match both fields stay empty.
        if (exists(root + "/Plinth/i18n/Messages" + languageSuffix(entry) + ".properties")) {
            languages.chosenLanguage = String(std::string_view(entry.language, 2));
            if (entry.hasCountry())
                languages.chosenCountry = String(std::string_view(entry.country, 2));
            return;
        }
    }
}

String PageServer::translate(const String& root, const HTTPRequest& request, String page) const
{
    if (page.indexOf("<i18n>") < 0)
        return page;
    // Ordered by preference with the general catalogue last. The first one that has the key wins,
    // and a key that none has is shown as its own text.
    std::vector<String> catalogues;
    const AcceptLanguage& languages = request.acceptLanguage;
    for (int i = 0; i < languages.count(); ++i) {
        String suffix = languageSuffix(languages.entry(i));
        String text;
        if (pageFiles().read(root + "/messages" + suffix, text))
            catalogues.push_back(text);
        // Languages ranked behind plain English are left out; a key not found up to here is looked
        // up in the general catalogue alone.
        if (suffix == "_en")
            break;
    }
    String base;
    if (pageFiles().read(root + "/messages", base))
        catalogues.push_back(base);
    // What precedes a replaced tag is final: it goes to done, and the search goes on in the
    // rest of the page. A value that could itself start a tag (it holds a "<") is put in front
    // of the rest and searched again, as the tags after it are.
    String done;
    std::string joined;
    int from = 0;
    for (int n = 0; n < maxTranslations; ++n) {
        int start = page.indexOf("<i18n>", from);
        if (start < 0)
            break;
        // 6 and 7 are the lengths of the opening and the closing tag. An opening tag that is never
        // closed ends the work, and the rest of the page is copied as it stands.
        int end = page.indexOf("</i18n>", start + 6);
        if (end < 0)
            break;
        // The key and an untranslated value are looked at in place: a page has dozens of tags.
        std::string_view key = page.view().substr(static_cast<size_t>(start) + 6, static_cast<size_t>(end - start - 6));
        std::string_view value = key;
        for (const String& catalogue : catalogues)
            if (lookUp(catalogue, key, value, joined))
                break;
        done.append(page.view().substr(static_cast<size_t>(from), static_cast<size_t>(start - from)));
        if (value.find('<') == std::string_view::npos) {
            done.append(value);
            from = end + 7;
        } else {
            // value may point into page, so the new text is complete before it is assigned. With
            // "<b>y</b>" as the value of x, "A<i18n>x</i18n>B" leaves "A" in done and "<b>y</b>B"
            // as the page, searched from 0 again.
            page = String(value) + page.view().substr(static_cast<size_t>(end) + 7);
            from = 0;
        }
    }
    // Also reached when the limit ran out; tags beyond it stay in the page untranslated.
    done.append(page.view().substr(static_cast<size_t>(from)));
    return done;
}

// ---- expansion ----------------------------------------------------------------------------------

String PageServer::expand(const String& peer, HTTPRequest& request, const String& uri, String page, bool showLog,
    bool configPage, int refreshInterval, bool outdated)
{
    return expandPage(peer, request, documentRoot(request), uri, PageText(page), showLog, configPage, refreshInterval, outdated);
}

namespace {

// The box a page gets when its translation is older than the original it links to.
String outdatedBox(const String& uri)
{
    String link = insertBeforeExtension(File(uri).getName(), "_en");
    return String("\n<table bgcolor=\"#FFC0C0\"") + " cellspacing=5 width=\"100%\">\n" + "<tr><td><b>"
        + "<i18n>Translation outdated</i18n>" + ". <i18n>Compare with the</i18n> <a href=\"" + link
        + "\"><i18n>original</i18n></a></td></tr>\n" + "</table>\n";
}

// The date tags filled from the local time t; the day's tags only where the page has a <dd/>.
String withDateTags(String text, const struct tm& t)
{
    if (text.indexOf("<dd/>") >= 0) {
        replaceIn(text, "<yyyy/>", String::valueOf(t.tm_year + 1900));
        replaceIn(text, "<mm/>", twoDigits(t.tm_mon + 1));
        replaceIn(text, "<dd/>", twoDigits(t.tm_mday));
    }
    replaceIn(text, "<time/>", twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec));
    return text;
}

// The accepted languages as "de_DE, en", the form @LOCALES@ shows.
String localesOf(const AcceptLanguage& languages)
{
    String locales;
    for (int i = 0; i < languages.count(); ++i) {
        if (i > 0)
            locales.append(", ");
        locales.append(languageSuffix(languages.entry(i)).substring(1));
    }
    return locales;
}

} // namespace

// Up to the translation the steps replace markers in the pieces of the page; the translation and
// what follows work on the joined text.
String PageServer::expandPage(const String& peer, HTTPRequest& request, const String& root, const String& uri, PageText page,
    bool showLog, bool configPage, int refreshInterval, bool outdated)
{
    expandStatusParts(uri, page);
    if (uri.startsWith("/config/") || configPage)
        page = PageText(expandConfigPage(root, request, uri, page.text(), showLog));
    if (page.contains("<!-- directory -->")) {
        String dir = File(root + uri).getParent();
        page.replace("<!-- directory -->", directoryListing(dir, uri));
    }
    expandFrame(root, request, uri, refreshInterval, outdated, page);
    expandVariables(request, page);
    String text = translate(root, request, page.text());
    if (text.indexOf("<dd/>") >= 0 || text.indexOf("<time/>") >= 0) {
        time_t now = Clock::instance().now();
        struct tm t;
        localtime_r(&now, &t);
        text = withDateTags(std::move(text), t);
    }
    // Pages declared UTF-8 get the one Latin-1 letter the catalogues use converted.
    if (text.indexOf("utf-8") >= 0 && text.indexOf('\xF6') >= 0)
        replaceIn(text, "\xF6", "\xC3\xB6");
    if (uri.endsWith(".jnlp"))
        insertPendingArgs(peer, text);
    return text;
}

// The about page, the start and status pages' tables and the configuration summary.
void PageServer::expandStatusParts(const String& uri, PageText& page)
{
    if (uri == "/about.html")
        page = PageText(m_status.aboutPage());
    if (uri == "/index.html" || uri == "/status.html") {
        if (m_context.getErrorState().level >= 100)
            m_context.requestReload();
        if (uri == "/status.html") {
            page.replace("@STATUSNO@", String::valueOf(++m_statusCount));
            if (page.contains("<!-- connects -->"))
                page.replace("<!-- connects -->", m_status.connectsTable());
            if (page.contains("<!-- sessions -->"))
                page.replace("<!-- sessions -->", m_status.sessionsTable());
            if (page.contains("<!-- statistics -->"))
                page.replace("<!-- statistics -->", m_status.statisticsTable());
            if (page.contains("<!-- store -->"))
                page.replace("<!-- store -->", m_status.storeTable());
            if (page.contains("<!-- writers -->"))
                page.replace("<!-- writers -->", m_status.writerStatusTable());
        }
    }
    if (uri == "/config.html" && page.contains("<!-- config -->"))
        page.replace("<!-- config -->", bodyOf(m_context.configSummaryPage()));
}

// The shared head (with the refresh), the style sheet, the header with the error and translation
// boxes and the footer.
void PageServer::expandFrame(const String& root, const HTTPRequest& request, const String& uri, int refreshInterval,
    bool outdated, PageText& page) const
{
    if (page.contains("<head>")) {
        PageText::Shared head = loadPart(root + "/head", request);
        if (!head.isEmpty())
            page.replace("<head>", head);
        if (refreshInterval >= 1) {
            String n = String::valueOf(refreshInterval);
            page.replace("<head>",
                String("<head>\n") + "<meta http-equiv=\"Refresh\"" + " content=\"" + n + "; url=http://@SERVER@:@PORT@"
                    + "/status.html?interval=" + n + "\">");
        }
    }
    if (page.contains("href=\"/default.css\""))
        page.replace("href=\"/default.css\"", String("href=\"") + markupText(m_context.getActiveValue("CSSFile")) + "\"");
    if (page.contains("<body>")) {
        PageText::Shared header = loadPart(root + "/header", request);
        if (!header.isEmpty()) {
            String text = *header.text;
            if (!m_context.getErrorState().text.isEmpty())
                text.append(errorBox(uri));
            if (outdated)
                text.append(outdatedBox(uri)).append("<br>\n");
            page.replace("<body>", text);
        }
    } else if (outdated) {
        String joined = page.text();
        int tag = joined.indexOf("<body");
        if (tag >= 0) {
            int close = joined.indexOf('>', tag);
            if (close >= 0)
                page = PageText(splice(joined, close + 1, close + 1, outdatedBox(uri)));
        }
    }
    if (page.contains("</body>")) {
        PageText::Shared footer = loadPart(root + "/footer", request);
        if (!footer.isEmpty())
            page.replace("</body>", footer);
    }
}

// The @...@ variables and the logo; what they insert comes from the configuration, the disk or
// the request, and is shown as text.
void PageServer::expandVariables(const HTTPRequest& request, PageText& page) const
{
    page.replace("@AUTHOR@", authorName);
    page.replace("@AUTHORHOME@", authorHome);
    page.replace("@CD@", "DVD");
    if (page.contains("@CONFIGDIR@/"))
        page.replace("@CONFIGDIR@/", markupText(withoutTrailingSlashes(m_context.getConfigDir())) + "/");
    if (page.contains("@HTTPDIR@/"))
        page.replace("@HTTPDIR@/", markupText(withoutTrailingSlashes(httpDir())) + "/");
    if (page.contains("<!-- logo -->")) {
        String logo = m_context.getActiveValue("logoURL");
        if (!logo.isEmpty())
            page.replace("<!-- logo -->", String("<img align=\"right\" src=") + "\"" + markupText(logo) + "\" alt=\"Logo\">");
    }
    const AcceptLanguage& languages = request.acceptLanguage;
    page.replace("@LANGUAGE@", markupText(languages.chosenLanguage));
    page.replace("@COUNTRY@", markupText(languages.chosenCountry));
    if (page.contains("@LOCALES@"))
        page.replace("@LOCALES@", markupText(localesOf(languages)));
    if (!request.host.isEmpty())
        page.replace("@SERVER@", markupText(request.host));
    if (page.contains("@PORT@"))
        page.replace("@PORT@", String::valueOf(static_cast<int>(static_cast<uint16_t>(m_context.getActiveInt("portNo")))));
    page.replace("@PRODUCT@", productName);
    page.replace("@PROJECTHOME@", projectHome);
    page.replace("@StringBufferExisting@", String::valueOf(StringBuffer::liveCount()));
    page.replace("@StringBufferNo@", String::valueOf(StringBuffer::createdCount()));
    page.replace("@VERSION@", productVersion);
}

// A launch file gets the pending arguments of this client, while they are fresh.
void PageServer::insertPendingArgs(const String& peer, String& text)
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    if (m_pendingPeer == peer && !m_pendingArgs.isEmpty() && Clock::instance().now() - m_pendingTime <= pendingUseSeconds) {
        int at = text.indexOf("<argument>");
        if (at >= 0) {
            text = splice(text, at, at, m_pendingArgs);
            Log::instance().write(1, String("Insert args: ") + m_pendingArgs);
        }
    }
}

String PageServer::localDates(String page)
{
    static constexpr std::string_view open = "<date value=\"";
    static constexpr std::string_view close = "</date>";
    int from = 0;
    for (;;) {
        int start = page.indexOf(open, from);
        if (start < 0)
            break;
        int valueStart = start + static_cast<int>(open.size());
        int patternStart = page.indexOf("\">", valueStart);
        int end = patternStart < 0 ? -1 : page.indexOf(close, patternStart);
        if (end < 0)
            break;
        String value = page.substring(valueStart, patternStart);
        String shown = page.substring(patternStart + 2, end);
        bool digits = value.length() == 8;
        for (int i = 0; digits && i < 8; ++i)
            digits = isdigit(static_cast<unsigned char>(value.charAt(i))) != 0;
        // A date the pattern cannot take is shown as it came.
        if (digits) {
            replaceIn(shown, "yyyy", value.substring(0, 4));
            replaceIn(shown, "mm", value.substring(4, 6));
            replaceIn(shown, "dd", value.substring(6, 8));
        } else {
            shown = value;
        }
        page = splice(page, start, end + static_cast<int>(close.size()), shown);
        from = start + shown.length();
    }
    return page;
}

String PageServer::errorBox(const String& uri) const
{
    ConfigErrorState error = m_context.getErrorState();
    bool isError = error.level >= 100;
    String color = isError ? "\"#FF8080\"" : "\"#FFFF80\"";
    String title = isError ? "Error" : "Warning";
    String link = error.page.startsWith("/") || error.page.startsWith("http://") ? error.page : String("/config/error/help.html");
    String linkPage = link.indexOf('#') >= 0 ? link.substring(0, link.indexOf('#')) : link;
    String help;
    if (!uri.startsWith("/config/error") && !(uri == linkPage))
        help = String("&nbsp;&nbsp;<a href=\"") + markupText(link) + "\"><i18n>Solve</i18n>...</a>";
    // Where the files of the server lie is for its administrators, not for every visitor.
    bool configurationSide = uri.startsWith("/config");
    String text = configurationSide ? error.text : withoutPaths(error.text);
    return String("<table bgcolor=") + color + " cellspacing=5 width=\"100%\">\n" + "<tr><td><b>Server Configuration " + title
        + "</b></td></tr>\n" + "<tr><td>" + markupText(text) + help + "</td></tr>\n" + "</table>\n<br>\n";
}

String PageServer::expandConfigPage(const String& root, const HTTPRequest& request, const String& uri, String page, bool showLog)
{
    (void)uri;
    if (page.indexOf("<!-- firstErrorHelp -->") >= 0) {
        String help = m_context.getErrorState().page;
        replaceIn(help, "[", "\n<table class=\"commands\" width=\"100%\"><tr><td><pre>\n");
        replaceIn(help, "]", "\n</pre></td></tr></table>\n");
        // A heading over nothing reads like a page that failed to load.
        replaceIn(page, "<!-- firstErrorHelp -->", help.isEmpty() ? String("<p><i18n>No problem reported.</i18n></p>") : help);
    }
    if (page.indexOf("<!-- menu -->") >= 0) {
        PageText::Shared menu = loadPart(root + "/config/menu", request);
        if (!menu.isEmpty())
            replaceIn(page, "<!-- menu -->", *menu.text);
    }
    if (showLog && page.indexOf("<!-- log -->") >= 0)
        replaceIn(page, "<!-- log -->", logAsHTML(m_context.takeMemoryLog()));
    if (page.indexOf("<!-- writeBox -->") >= 0) {
        PageText::Shared box = loadPart(root + "/config/writeBox", request);
        if (!box.isEmpty())
            replaceIn(page, "<!-- writeBox -->", *box.text);
    }
    if (page.indexOf("<!-- writers -->") >= 0)
        replaceIn(page, "<!-- writers -->", m_context.writersTable());
    if (page.indexOf("@GROUP@") >= 0)
        replaceIn(page, "@GROUP@", markupText(m_context.getGroupName()));
    if (page.indexOf("@USER@") >= 0)
        replaceIn(page, "@USER@", markupText(m_context.getUserName()));
    page = expandItemVariables(page);
    return expandFormMarkers(page);
}

namespace {

// Letter case is ignored, so both passes below treat "Password" like "password".
bool isPasswordKey(const String& key)
{
    return key.equalsIgnoreCase("password");
}

} // namespace

String PageServer::expandItemVariables(String page) const
{
    int from = 0;
    for (;;) {
        int first = page.indexOf('@', from);
        if (first < 0)
            break;
        int second = page.indexOf('@', first + 1);
        if (second < 0)
            break;
        // Leaves room for a key of at most 22 characters. Text with single "@" signs, such as a
        // mail address, is passed over this way.
        if (second - first >= 24) {
            from = second; // too far apart for a key: the second "@" may open one
            continue;
        }
        String key = page.substring(first + 1, second);
        try {
            // The editor password is never written into a page: its variable shows the editor's
            // note beside it instead (the outcome of the last save).
            // Editor values (posted by anybody) land in form fields: shown as text.
            String value = isPasswordKey(key) ? m_context.getPasswordNote() : markupText(m_context.getEditorValueText(key.view()));
            page = splice(page, first, second + 1, value);
            // Continues behind the inserted value, so an "@" in a value somebody typed in does not
            // start another variable.
            from = first + value.length();
        } catch (const Exception& e) {
            Log::instance().logCategory("HTTPServer::serve", "replace error: %s", e.getMessage().c_str());
            // A key for which the lookup throws stays in the page with both its "@", and a later
            // step of expand() may still replace it.
            from = second + 1;
        }
    }
    return page;
}

String PageServer::expandFormMarkers(String page) const
{
    // The index is the stored value, 0 to 3.
    static const char* const labels[] = { "<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
        "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>" };
    int from = 0;
    for (;;) {
        int start = page.indexOf("<!-- ", from);
        if (start < 0)
            break;
        int end = page.indexOf("-->", start + 5);
        if (end < 0)
            break;
        // A name with its trailing blanks has at most 40 characters. A longer comment is taken as
        // ordinary text, and the search goes on just behind its opening.
        if (end - start >= 46) {
            from = start + 4;
            continue;
        }
        String name = page.substring(start + 5, end);
        int trimmed = name.length();
        // Only trailing blanks are cut: the text between the opening, which includes one blank,
        // and the closing "useUTF8 " becomes "useUTF8".
        while (trimmed > 0 && name.charAt(trimmed - 1) == ' ')
            --trimmed;
        name = name.substring(0, trimmed);
        try {
            String widget;
            if (name.startsWith("SELECT")) {
                String key = name.substring(6);
                // For the password the widget stays empty, so the marker disappears from the page
                // without showing a value.
                if (!isPasswordKey(key)) {
                    String value = m_context.getEditorValueText(key.view());
                    widget = String("<select name=\"") + key + "\"" + " size=\"1\">\n";
                    // The stored value is compared as text with "0" to "3"; any other value leaves
                    // all four options unselected.
                    for (int i = 0; i < 4; ++i)
                        widget.append("\t<option ")
                            .append(value == String::valueOf(i) ? "selected " : "")
                            .append("value=\"")
                            .append(i)
                            .append("\">")
                            .append(labels[i])
                            .append("</option>\n");
                    widget.append("</select>");
                }
            } else if (!isPasswordKey(name)) {
                bool on;
                if (name == "useUTF8") {
                    on = m_context.mkisofsUTF8();
                    Log::instance().write(5, String("mkisofsWithUTF8=") + (on ? 1 : 0));
                } else {
                    on = m_context.getEditorBoolean(name.view());
                }
                // A browser sends nothing for an unchecked box, so the hidden field of the same
                // name in front of it posts "off". A checked box posts "off" and then "on", and
                // the last value of a name wins, as in formField().
                widget = String("<input type=\"hidden\"") + " name=\"" + name + "\"" + " value=\"off\">" + "<input type=\"checkbox\""
                    + " name=\"" + name + "\"" + " value=\"on\"" + (on ? " checked=\"checked\"" : "") + ">" + " " + name;
            }
            page = splice(page, start, end + 3, widget);
            from = start + widget.length();
        } catch (const Exception& e) {
            Log::instance().logCategory("HTTPServer::serve", "replace error: %s", e.getMessage().c_str());
            // The marker is left as it is when the value cannot be read; being a comment, it does
            // not show in the browser.
            from = end + 3;
        }
    }
    return page;
}

String PageServer::directoryListing(const String& dir, const String& uri) const
{
    struct Entry {
        String name;
        bool directory;
        long long size;
        time_t modified;
    };
    std::vector<Entry> entries;
    // A directory that cannot be opened gives a table without rows and no error.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            String name(e->d_name);
            // ".." is not left out, so the listing has a link to the parent directory.
            if (name == "." || name == "toc.html")
                continue;
            // The limit counts entries as the system delivers them, before the sorting, so in a
            // larger directory the rows shown are not the first 400 by name.
            if (static_cast<int>(entries.size()) >= maxListing)
                break;
            struct stat st;
            bool ok = statPath(dir + "/" + name, st);
            // An entry whose stat fails, such as a link to a missing file, is still listed, with
            // size 0 and the start of 1970 as its date.
            entries.push_back({ name, ok && S_ISDIR(st.st_mode), ok ? static_cast<long long>(st.st_size) : 0LL, ok ? st.st_mtime : 0 });
        }
        closedir(d);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // The heading shows the directory part of the uri: "/a/b/index.html" gives "/a/b/". It comes
    // from the client and is therefore written as text.
    String text = String("<h1>Directory ") + markupText(uri.substring(0, uri.lastIndexOf('/') + 1)) + "</h1>\n" + "<table>\n"
        + "<tr><th><i18n>Name</i18n></th>" + "<th><i18n>Size</i18n></th>" + "<th><i18n>Date</i18n></th></tr>\n";
    for (const Entry& e : entries) {
        // The slash marks a directory and also makes the link lead straight to it, without the
        // redirect in answer().
        String shown = markupText(e.directory ? e.name + "/" : e.name);
        struct tm t;
        localtime_r(&e.modified, &t);
        // Gives a date such as "20240131 08:05:09", in local time.
        String date = String::valueOf(t.tm_year + 1900) + twoDigits(t.tm_mon + 1) + twoDigits(t.tm_mday) + " " + twoDigits(t.tm_hour)
            + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec);
        text.append("<tr><td><a href=\"")
            .append(shown)
            .append("\">")
            .append(shown)
            .append("</a></td><td align=\"right\">")
            .append(e.size)
            .append("</td><td align=\"right\">")
            .append(date)
            .append("</td></tr>\n");
    }
    text.append("</table>\n");
    return text;
}
