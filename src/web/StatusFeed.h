#pragma once
// The status of the server for programs: GET /status.json (writers, waiting jobs, spool, the
// latest burns) and GET /metrics (the same figures in the Prometheus text format). Read-only and
// without any secret: holders and users appear only as the status page shows them (showUsers),
// every text is escaped for its format. The Boolean item machineStatus turns both off (404).

#include "core/String.h"
#include "web/HTTPResponse.h"

class Status;
class WebContext;

class StatusFeed {
public:
    StatusFeed(WebContext& context, const Status& status);

    // True for the paths this class answers ("/status.json", "/metrics"), a query ignored.
    static bool isFeedPath(const String& uri);
    // The answer for such a path: the document, or 404 when machineStatus is off.
    HTTPResponse respond(const String& uri) const;

    String statusJSON() const;
    String metricsText() const;

    // A JSON string literal of the text: quotes, backslashes, control characters and < > &
    // escaped; a byte that is not part of valid UTF-8 becomes U+FFFD.
    static String jsonQuoted(const String& text);
    // A label value of the text format: backslash, double quote and line feed escaped, invalid
    // UTF-8 replaced as above.
    static String metricLabel(const String& text);

private:
    WebContext& m_context;
    const Status& m_status;
};
