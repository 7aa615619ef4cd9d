/*
 * Builds two machine-readable answers, a JSON document and a Prometheus text, from figures pulled
 * afresh on each call. A request passes through respond, which checks the machineStatus setting
 * and picks one of the two builders. Both builders append to a single string in output order and
 * keep nothing between calls. Free text goes through jsonQuoted or metricLabel, which share one
 * UTF-8 walk and differ in what they escape. Numbers are appended bare, and text added later needs
 * the quoting function of its own format.
 */
#include "web/StatusFeed.h"

#include "core/Clock.h"
#include "web/Status.h"
#include "web/WebContext.h"

#include <cstdio>

namespace {

const char* trayName(Tray tray)
{
    // Any value other than closed and open ends up as "unknown", so the JSON member always holds
    // one of three words.
    return tray == Tray::closed ? "closed" : tray == Tray::open ? "open" : "unknown";
}

// Length of the valid UTF-8 sequence at text[i], 0 when the byte there starts none.
int utf8Length(const unsigned char* text, int i, int length)
{
    unsigned char c = text[i];
    // need is the number of continuation bytes the lead byte announces, and min the smallest code
    // point that justifies that length. Lead bytes 0x80 to 0xC1 and above 0xF4 match no branch and
    // return 0.
    int need;
    unsigned int min;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        min = 0x10000;
    } else {
        return 0;
    }
    // The shifted mask strips the length marker from the lead byte: 0x1F, 0x0F or 0x07 for need 1,
    // 2 or 3. For E2 82 AC, need is 2, so code starts as 0x2, becomes 0x82, then 0x20AC, and 3 is
    // returned.
    unsigned int code = c & (0x3F >> need);
    for (int k = 1; k <= need; ++k) {
        // The bound is tested before the byte is read, so a sequence cut off by the end of the
        // text returns 0 and nothing past length is touched.
        if (i + k >= length || (text[i + k] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (text[i + k] & 0x3F);
    }
    // Well-formed bit patterns can still be invalid. E0 80 AF decodes to 0x2F, below its min of
    // 0x800 (overlong); ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the
    // last code point.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return need + 1;
}

// Calls put(byte sequence, length) for every valid UTF-8 character and replacement(…) for each
// byte that is not one.
template<typename Valid, typename Invalid> void eachCharacter(const String& text, Valid valid, Invalid invalid)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.c_str());
    int length = text.length();
    for (int i = 0; i < length;) {
        int n = utf8Length(bytes, i, length);
        if (n == 0) {
            invalid();
            // Only one byte is skipped, so decoding resumes at the very next byte and a valid
            // character after a broken sequence survives. E2 82 41 yields two replacements and
            // then "A". Both branches advance i, which is what ends the loop.
            ++i;
        } else {
            valid(reinterpret_cast<const char*>(bytes + i), n);
            i += n;
        }
    }
}

// Taking long long lets the int counts and the 64-bit sizes share one conversion without
// narrowing.
String number(long long value)
{
    return String::valueOf(value);
}

} // namespace

// Both arguments are kept as references, so the context and the status must outlive this object.
StatusFeed::StatusFeed(WebContext& context, const Status& status)
    : m_context(context)
    , m_status(status)
{
}

bool StatusFeed::isFeedPath(const String& uri)
{
    int query = uri.indexOf("?");
    // Only the part before the first "?" is compared, and it must match exactly: "/metrics?x=1" is
    // accepted, "/metrics/" is not.
    String path = query >= 0 ? uri.substring(0, query) : uri;
    return path == "/status.json" || path == "/metrics";
}

HTTPResponse StatusFeed::respond(const String& uri) const
{
    // The setting is read on every call, so a change takes effect with the next request. A missing
    // item throws here, and the exception is left to the caller.
    if (!m_context.getActiveBoolean("machineStatus"))
        return HTTPResponse::notFound();
    HTTPResponse response;
    // A prefix test is enough because callers are expected to have passed the uri through
    // isFeedPath. Any other uri would get the metrics text.
    if (uri.startsWith("/status.json"))
        response.setBody(statusJSON(), "application/json; charset=utf-8");
    else
        response.setBody(metricsText(), "text/plain; version=0.0.4; charset=utf-8");
    // Figures of this moment: no cache may keep them.
    response.addHeaderLine("Cache-Control: no-store");
    return response;
}

String StatusFeed::jsonQuoted(const String& text)
{
    String out("\"");
    eachCharacter(
        text,
        [&](const char* bytes, int n) {
            unsigned char c = static_cast<unsigned char>(bytes[0]);
            // Multi-byte characters are copied unchanged; the switch below looks at one byte and
            // is meant for ASCII alone.
            if (n > 1) {
                out.append(String(std::string_view(bytes, static_cast<size_t>(n))));
                return;
            }
            switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
                    char escaped[8];
                    snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out.append(escaped);
                } else {
                    out.append(static_cast<char>(c));
                }
            }
        },
        [&] { out.append("\\ufffd"); });
    out.append("\"");
    return out;
}

String StatusFeed::metricLabel(const String& text)
{
    String out;
    eachCharacter(
        text,
        [&](const char* bytes, int n) {
            if (n == 1 && (bytes[0] == '\\' || bytes[0] == '"'))
                out.append('\\').append(bytes[0]);
            else if (n == 1 && bytes[0] == '\n')
                out.append("\\n");
            else
                out.append(String(std::string_view(bytes, static_cast<size_t>(n))));
        },
        [&] { out.append("\xEF\xBF\xBD"); });
    return out;
}

String StatusFeed::statusJSON() const
{
    // Read once, so the holders and the burn list of one document follow the same setting.
    bool showUsers = m_context.getActiveBoolean("showUsers");
    // One clock reading serves both the "time" member and the remaining reservation seconds, so
    // the two agree within a document.
    time_t now = Clock::instance().now();
    String out("{\n");
    out.append("  \"server\": ").append(jsonQuoted(productName)).append(",\n");
    out.append("  \"version\": ").append(jsonQuoted(productVersion)).append(",\n");
    out.append("  \"time\": ").append(number(static_cast<long long>(now))).append(",\n");

    out.append("  \"writers\": [");
    int count = m_context.getWriterCount();
    for (int i = 0; i < count; ++i) {
        WriterStatusRow row = m_context.getWriter(i);
        const WriterProgress& w = row.progress;
        // The separator goes before each element, so no comma trails the last one. With no writers
        // the loop adds nothing and the closing below gives "[]" on one line. The waiting and
        // burns lists work the same way.
        out.append(i == 0 ? "\n" : ",\n");
        out.append("    { \"number\": ").append(number(row.number));
        out.append(", \"name\": ").append(jsonQuoted(row.ident));
        out.append(", \"media\": ").append(jsonQuoted(row.mediaList));
        out.append(", \"state\": ").append(jsonQuoted(activityText(w.activity)));
        // Figures that mean something only in certain activities are replaced by 0, or by an empty
        // string for the medium, so the members stay present in every row whatever the writer is
        // doing.
        out.append(", \"percent\": ").append(number(w.isWorking() ? w.percentDone : 0));
        out.append(", \"fifo\": ").append(number(w.fifo));
        out.append(", \"mbWritten\": ").append(number(w.isWriting() ? w.mbWritten : 0));
        out.append(", \"mbTotal\": ").append(number(w.isWriting() ? w.mbTotal : 0));
        out.append(", \"medium\": ").append(jsonQuoted(w.isBusy() ? w.mediumType : String()));
        out.append(", \"tray\": ").append(jsonQuoted(trayName(w.tray)));
        if (w.activity == Activity::reserved) {
            // A deadline already passed gives a negative difference, reported as 0. This member
            // exists only for reserved writers, so readers must treat it as optional.
            long long left = static_cast<long long>(w.deadline - now);
            out.append(", \"reservedSeconds\": ").append(number(left < 0 ? 0 : left));
        }
        out.append(", \"holder\": ");
        if (w.isBusy() && showUsers && !w.clientHost.isEmpty())
            out.append("{ \"user\": ").append(jsonQuoted(w.userId)).append(", \"host\": ").append(jsonQuoted(w.clientHost))
                .append(", \"address\": ").append(jsonQuoted(w.peerAddress)).append(" }");
        else
            out.append("null");
        out.append(" }");
    }
    out.append(count == 0 ? "],\n" : "\n  ],\n");

    out.append("  \"waiting\": [");
    std::vector<WaitingJob> jobs = m_context.getWaitingJobs();
    for (size_t i = 0; i < jobs.size(); ++i) {
        out.append(i == 0 ? "\n" : ",\n");
        out.append("    { \"job\": ").append(number(jobs[i].job)).append(", \"rank\": ").append(number(jobs[i].rank)).append(", \"writers\": [");
        for (size_t k = 0; k < jobs[i].writers.size(); ++k)
            out.append(k == 0 ? "" : ", ").append(number(jobs[i].writers[k]));
        out.append("] }");
    }
    out.append(jobs.empty() ? "],\n" : "\n  ],\n");

    out.append("  \"connections\": { \"open\": ").append(number(m_context.getOpenConnections()));
    out.append(", \"max\": ").append(number(m_context.getActiveInt("maxOpenConnections"))).append(" },\n");

    std::optional<StoreFigures> store = m_context.getStoreFigures();
    out.append("  \"spool\": ");
    if (store) {
        // Usage may exceed the limit: 1200 KB used of 1000 gives -200, which is reported as 0.
        // Without a store the whole "spool" member is null.
        long long freeKB = store->maxSizeInKBytes - store->sizeInKBytes;
        out.append("{ \"openSessions\": ").append(number(store->openSessions));
        out.append(", \"maxOpenSessions\": ").append(number(m_context.getActiveInt("maxOpenSessions")));
        out.append(", \"sessions\": ").append(number(store->sessionsTotal));
        out.append(", \"maxMBytesPerSession\": ").append(number(store->maxMBytesPerSession));
        out.append(", \"usedKB\": ").append(number(store->sizeInKBytes));
        out.append(", \"limitKB\": ").append(number(store->maxSizeInKBytes));
        out.append(", \"freeKB\": ").append(number(freeKB < 0 ? 0 : freeKB)).append(" },\n");
    } else {
        out.append("null,\n");
    }

    // Held in a variable so that okSinceStart and okTotal are derived from the same count.
    int okSince = m_status.getSessionsSinceStart();
    out.append("  \"statistics\": { \"burnsSinceStart\": ").append(number(m_status.getBurnsSinceStart()));
    out.append(", \"okSinceStart\": ").append(number(okSince));
    out.append(", \"okTotal\": ").append(number(okSince + m_status.getSessionsBefore()));
    out.append(", \"mbSinceStart\": ").append(number(m_status.getMBSinceStart()));
    out.append(", \"mbTotal\": ").append(number(m_status.getMBSinceStart() + m_status.getMBBefore())).append(" },\n");

    out.append("  \"burns\": [");
    std::vector<BurnEntry> burns = m_status.latestBurns();
    for (size_t i = 0; i < burns.size(); ++i) {
        const BurnEntry& b = burns[i];
        out.append(i == 0 ? "\n" : ",\n");
        out.append("    { \"number\": ").append(number(b.number));
        out.append(", \"date\": ").append(jsonQuoted(b.date));
        out.append(", \"time\": ").append(jsonQuoted(b.time));
        // The null is appended without quotes, so a hidden or empty user is a JSON null and not
        // the text "null".
        out.append(", \"user\": ").append(showUsers && !b.user.isEmpty() ? jsonQuoted(b.user) : String("null"));
        out.append(", \"sizeKB\": ").append(number(b.sizeKB));
        out.append(", \"result\": ").append(jsonQuoted(b.result)).append(" }");
    }
    out.append(burns.empty() ? "]\n" : "\n  ]\n");
    out.append("}\n");
    return out;
}

String StatusFeed::metricsText() const
{
    String out;
    // Writes the two header lines of a metric family. They must come directly before that family's
    // samples, so call it once per name and append the samples next.
    auto family = [&](const char* name, const char* type, const char* help) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    };
    int burns = m_status.getBurnsSinceStart();
    int ok = m_status.getSessionsSinceStart();
    family("zedavuzov_burns_total", "counter", "Burns finished since the server started, by result.");
    out.append("zedavuzov_burns_total{result=\"ok\"} ").append(number(ok)).append("\n");
    // Failures are derived, not counted: 10 burns with 8 ok give 2.
    out.append("zedavuzov_burns_total{result=\"failed\"} ").append(number(burns - ok)).append("\n");

    family("zedavuzov_uploaded_bytes_total", "counter", "Bytes uploaded into the spool since the server started.");
    out.append("zedavuzov_uploaded_bytes_total ").append(number(m_context.getBytesUploaded())).append("\n");

    int count = m_context.getWriterCount();
    // The rows are fetched once and then walked once per family, since the format wants all
    // samples of a family together. This also makes the families describe the same copies of the
    // writers.
    std::vector<WriterStatusRow> writers;
    for (int i = 0; i < count; ++i)
        writers.push_back(m_context.getWriter(i));
    // The label set, such as writer="1",name="X", identifies a time series, so changing its text
    // starts new series in the collecting system.
    auto labels = [&](const WriterStatusRow& w) {
        return String("writer=\"") + w.number + "\",name=\"" + metricLabel(w.ident) + "\"";
    };
    family("zedavuzov_written_bytes_total", "counter", "Bytes written to media since the server started, per writer.");
    for (const WriterStatusRow& w : writers)
        out.append("zedavuzov_written_bytes_total{").append(labels(w)).append("} ").append(number(w.progress.bytesWritten)).append("\n");
    family("zedavuzov_writer_busy", "gauge", "1 while the writer is reserved or working, else 0.");
    for (const WriterStatusRow& w : writers)
        out.append("zedavuzov_writer_busy{").append(labels(w)).append("} ").append(w.progress.isBusy() ? "1" : "0").append("\n");
    family("zedavuzov_writer_percent", "gauge", "Progress of the writer's current step in percent.");
    for (const WriterStatusRow& w : writers)
        out.append("zedavuzov_writer_percent{").append(labels(w)).append("} ").append(number(w.progress.isWorking() ? w.progress.percentDone : 0)).append("\n");

    family("zedavuzov_connections_open", "gauge", "Command-protocol connections open now.");
    out.append("zedavuzov_connections_open ").append(number(m_context.getOpenConnections())).append("\n");
    family("zedavuzov_jobs_waiting", "gauge", "Jobs waiting for a writer.");
    out.append("zedavuzov_jobs_waiting ").append(number(static_cast<long long>(m_context.getWaitingJobs().size()))).append("\n");

    std::optional<StoreFigures> store = m_context.getStoreFigures();
    // Without a store both spool families are left out, headers included, so that no zero is
    // mistaken for a full or empty spool.
    if (store) {
        long long freeKB = store->maxSizeInKBytes - store->sizeInKBytes;
        family("zedavuzov_spool_free_bytes", "gauge", "Bytes the spool can still take within its limit.");
        // The clamp comes before the conversion from KB to bytes: 5 KB free is written as 5120.
        out.append("zedavuzov_spool_free_bytes ").append(number((freeKB < 0 ? 0 : freeKB) * 1024)).append("\n");
        family("zedavuzov_spool_used_bytes", "gauge", "Bytes of the spool in use.");
        out.append("zedavuzov_spool_used_bytes ").append(number(store->sizeInKBytes * 1024)).append("\n");
    }
    return out;
}
