#include "client/StatusPage.h"

#include "client/LineChannel.h"
#include "core/Exception.h"

#include <cstdlib>

namespace {

// Decodes in a single pass, so its own output is not scanned again: "&amp;lt;" becomes "&lt;" and
// not "<". An entity missing from the table is copied as it stands.
std::string decodeEntities(const std::string& text)
{
    struct Entity {
        const char* name;
        const char* text;
    };
    static const Entity entities[] = { { "&nbsp;", " " }, { "&amp;", "&" }, { "&lt;", "<" }, { "&gt;", ">" }, { "&quot;", "\"" }, { "&#39;", "'" }, { "&middot;", "." } };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const Entity& entity : entities) {
                std::string name = entity.name;
                if (text.compare(i, name.size(), name) == 0) {
                    out += entity.text;
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out.push_back(text[i++]);
    }
    return out;
}

std::string cellText(const std::string& html)
{
    std::string text;
    bool inTag = false;
    for (char c : html) {
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        else if (!inTag)
            text.push_back(c);
    }
    // Entities are decoded once the tags are gone, so a "&lt;" in the text cannot be taken for a
    // tag. Trimming comes last because "&nbsp;" is an ordinary space by then.
    text = decodeEntities(text);
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// The cells of every table row, in page order.
std::vector<std::vector<std::string>> rows(const std::string& html)
{
    std::vector<std::vector<std::string>> result;
    for (size_t row = html.find("<tr"); row != std::string::npos; row = html.find("<tr", row + 3)) {
        size_t rowEnd = html.find("</tr>", row);
        if (rowEnd == std::string::npos)
            break;
        std::vector<std::string> cells;
        for (size_t cell = html.find("<td", row); cell != std::string::npos && cell < rowEnd; cell = html.find("<td", cell + 3)) {
            size_t open = html.find('>', cell);
            // When no ">" was found, open is npos and this search gives npos as well, so the test
            // below covers both.
            size_t close = html.find("</td>", open);
            if (open == std::string::npos || close == std::string::npos || close > rowEnd)
                break;
            cells.push_back(cellText(html.substr(open + 1, close - open - 1)));
        }
        if (!cells.empty())
            result.push_back(std::move(cells));
    }
    return result;
}

bool isNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Reads the digits in front of a unit: "800 MB per project" gives 800. Text that does not start
// with a digit, empty text included, gives -1.
int leadingNumber(const std::string& text)
{
    return text.empty() || text[0] < '0' || text[0] > '9' ? -1 : std::atoi(text.c_str());
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

StatusPage StatusPage::parse(const std::string& html)
{
    StatusPage page;
    std::vector<std::vector<std::string>> table = rows(html);
    for (size_t i = 0; i < table.size(); i++) {
        const std::vector<std::string>& cells = table[i];
        if (cells.size() == 5 && isNumber(cells[0])) {
            Writer writer;
            writer.number = std::atoi(cells[0].c_str());
            writer.name = cells[1];
            for (size_t start = 0; start < cells[2].size();) {
                size_t comma = cells[2].find(',', start);
                std::string medium = cellText(cells[2].substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (!medium.empty())
                    writer.media.push_back(medium);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            writer.state = cells[3];
            writer.progress = cells[4];
            page.writers.push_back(std::move(writer));
        } else if (cells.size() == 3 && cells[0] == "Connections") {
            page.connections = leadingNumber(cells[1]);
            page.maxConnections = leadingNumber(cells[2]);
        } else if (cells.size() == 3 && (cells[0] == "Open sessions" || cells[0] == "Projects")) {
            // "Projects" on servers before the rows were named as plinth names them.
            page.openSessions = leadingNumber(cells[1]);
            page.maxOpenSessions = leadingNumber(cells[2]);
        } else if (cells.size() == 2 && (endsWith(cells[1], "per session") || endsWith(cells[1], "per project"))) {
            page.spoolSessions = leadingNumber(cells[0]);
            page.sessionLimitMB = leadingNumber(cells[1]);
            if (i + 1 < table.size() && table[i + 1].size() == 2) {
                page.spoolUsedMB = leadingNumber(table[i + 1][0]);
                page.spoolLimitMB = leadingNumber(table[i + 1][1]);
            }
        }
    }
    return page;
}

std::string StatusPage::fetch(const std::string& host, int port, int timeoutMs)
{
    // Far above any real page (its history is bounded); a page without end is not read on.
    constexpr size_t maxPageBytes = 4 * 1024 * 1024;
    LineChannel channel(TcpTransport::connect(String(host), port, timeoutMs));
    channel.send("GET /status.html HTTP/1.0\r\nHost: " + host + "\r\n\r\n", timeoutMs);
    std::string response = channel.readAll(timeoutMs, maxPageBytes);
    size_t lineEnd = response.find('\n');
    std::string status = response.substr(0, lineEnd);
    if (status.find(" 200") == std::string::npos)
        throw Exception("the server's status page answered \"" + cellText(status) + "\"");
    size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? response : response.substr(body + 4);
}
