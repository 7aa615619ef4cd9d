#pragma once
// Answers the HTTP requests of the main port from the document directory: routing of GET, HEAD
// and POST, the choice of page and language variant, the template expansion, the launch-file
// arguments and the CGI bridge. One process-wide object (the pending launch arguments and the
// status counter live here); tests build their own around a fake WebContext.

#include "core/MarkReader.h"
#include "core/String.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PageText.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

class PrintWriter;

// Value of a field of a decoded form (one "name=value" per line, name without regard to case);
// the last one wins, "" when there is none.
String formField(const String& form, std::string_view name);
class Status;
class WebContext;

class PageServer {
public:
    PageServer(WebContext& context, Status& status);
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // The process-wide page server; throws Exception "web pages not set up" before setUp.
    static PageServer& instance();
    // Called once at start-up with the process-wide context and status objects.
    static void setUp(WebContext& context, Status& status);

    // The HTTP branch of the connection dispatcher for a request that has been read: GET, HEAD
    // and POST (whose body is still unread in `reader`) are answered, anything else gets 404.
    // Writes the access line. Never throws; a failure is answered with 404.
    void handle(const String& peer, HTTPRequest& request, MarkReader& reader, PrintWriter& writer);
    // Answer for a request that could not be read.
    static void answerUnreadable(const String& peer, PrintWriter& writer);

    // Answers one GET or HEAD (or a POST whose body has been consumed) and writes the access line.
    // Throws on failure (the caller answers 404).
    void serve(const String& peer, HTTPRequest& request, PrintWriter& writer, bool showLog, bool configPage);
    // The response serve sends, built without sending it.
    HTTPResponse respond(const String& peer, HTTPRequest& request, bool showLog, bool configPage);

    // The page text after every expansion step, for a page already loaded from `path`.
    String expand(const String& peer, HTTPRequest& request, const String& uri, String page, bool showLog, bool configPage,
        int refreshInterval, bool outdated);

    // Document root of a request: httpDir, or its subdirectory named by a plain Host name.
    String documentRoot(const HTTPRequest& request) const;

    // "&" to line feed, "+" to blank, %XX to a byte (a byte of 128 or more to "_"), CR and CR LF
    // to line feed.
    static String decodeForm(std::string_view body);

    // The largest body a form post may have; a larger one is refused unread.
    static constexpr int maxFormBodyBytes = 64 * 1024;

    int getStatusCount() const { return m_statusCount; }

private:
    struct LoadedPage {
        PageText::Shared text;
        String path;
        time_t modified = 0;
        bool outdated = false;
    };

    HTTPResponse answer(const String& peer, HTTPRequest& request, bool showLog, bool configPage);
    void sendResponse(const String& peer, const HTTPRequest& request, HTTPResponse& response, PrintWriter& writer);
    void handlePost(const String& peer, HTTPRequest& request, MarkReader& reader, PrintWriter& writer);
    void handleCGI(const String& peer, HTTPRequest& request, MarkReader& reader, PrintWriter& writer);
    String clientStartPage(const String& uri) const;
    String httpDir() const;
    void takeLaunchQuery(const String& peer, const String& query);
    void setPendingArgs(const String& args, const String& peer);
    String variantPath(const String& path, const HTTPRequest& request, time_t* modified) const;
    LoadedPage loadPage(const String& path, const HTTPRequest& request) const;
    PageText::Shared loadPart(const String& path, const HTTPRequest& request) const;
    String expandPage(const String& peer, HTTPRequest& request, const String& root, const String& uri, PageText page,
        bool showLog, bool configPage, int refreshInterval, bool outdated);
    void expandStatusParts(const String& uri, PageText& page);
    void expandFrame(const String& root, const HTTPRequest& request, const String& uri, int refreshInterval, bool outdated,
        PageText& page) const;
    void expandVariables(const HTTPRequest& request, PageText& page) const;
    void insertPendingArgs(const String& peer, String& text);
    void chooseLanguage(const String& root, HTTPRequest& request) const;
    String translate(const String& root, const HTTPRequest& request, String page) const;
    String expandConfigPage(const String& root, const HTTPRequest& request, const String& uri, String page, bool showLog);
    String expandItemVariables(String page) const;
    String expandFormMarkers(String page) const;
    String directoryListing(const String& dir, const String& uri) const;
    String errorBox(const String& uri) const;
    // Each <date value="yyyymmdd">pattern</date> of a finished page as its pattern writes it.
    static String localDates(String page);

    WebContext& m_context;
    Status& m_status;
    std::atomic<int> m_statusCount { 0 }; // counted by every connection thread

    std::mutex m_pendingLock; // guards the three pending launch fields
    String m_pendingArgs;
    String m_pendingPeer;
    time_t m_pendingTime = 0;
};
