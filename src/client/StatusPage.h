#pragma once
// The server's public status page (/status.html on its port) read as data: the protocol has no
// command that reports the writers' states, their media, the open connections or the spool, so
// plinth reads the same page a browser shows. Only the page's table rows are read.

#include <optional>
#include <string>
#include <vector>

struct StatusPage {
    struct Writer {
        int number = 0;
        std::string name;
        std::vector<std::string> media;
        std::string state; // "free", "reserved", "writing CD-R", ...
        std::string progress; // "42%", the remaining reservation time, or ""
    };
    std::vector<Writer> writers;
    // Connections and open sessions ("Projects"), now and the limit; -1 when not shown.
    int connections = -1, maxConnections = -1, openSessions = -1, maxOpenSessions = -1;
    // The spool: sessions in it, MB in use, its limit and the limit per session; -1 when unknown.
    int spoolSessions = -1, spoolUsedMB = -1, spoolLimitMB = -1, sessionLimitMB = -1;

    // Reads the page's HTML. Rows it does not recognise are skipped.
    static StatusPage parse(const std::string& html);
    // Fetches the page with HTTP/1.0 from host:port, in clear: the port does not take TLS for
    // pages. Throws an Exception when the server cannot be reached, does not answer with 200 or
    // sends more than 4 MB.
    static std::string fetch(const std::string& host, int port, int timeoutMs);
};
