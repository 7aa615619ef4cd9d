/*
 * Turns the events of a job and the byte counts of transfers into a redrawn terminal line, plain
 * lines or JSON objects, according to the mode given at construction. Events arrive through
 * show(), transfers through upload() and download(); they store the latest numbers, and enter()
 * resets the per-stage ones when the stage or its text changes. On a terminal, redraw() paints
 * what currentLine() composes and marks the line as open, so printLine() has to end it before
 * writing. finish() comes last and leaves out a failure that show() has already printed. json()
 * and printLine() check the mode themselves, so callers may call both.
 */
#include "client/ProgressView.h"

#include "client/TerminalText.h"

#include <algorithm>
#include <cmath>
#include <sys/ioctl.h>

namespace {

std::string number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Hours appear from 3600 seconds on, and the leading unit is not padded: 125 gives "2:05", 3725
// gives "1:02:05".
std::string duration(long long seconds)
{
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

// The words for a stage whose event brought no text of its own. The switch has no default, so a
// compiler can warn when a new Stage is left out; None yields an empty string.
const char* stageSentence(Stage stage)
{
    switch (stage) {
    case Stage::Upload:
        return "uploading";
    case Stage::Queue:
        return "waiting for a writer";
    case Stage::Medium:
        return "waiting for a disc";
    case Stage::Image:
        return "making the image";
    case Stage::Writing:
        return "writing";
    case Stage::Fixating:
        return "fixating";
    case Stage::Verifying:
        return "verifying";
    case Stage::Blanking:
        return "blanking";
    case Stage::Reading:
        return "reading the disc";
    case Stage::Download:
        return "downloading the image";
    case Stage::None:
        break;
    }
    return "";
}

} // namespace

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

// Each limit is exclusive, so 1023 is "1023 B" and 1024 is "1.0 KB"; 1536 gives "1.5 KB".
// Gigabytes get a second decimal because one tenth of them is already about 100 MB.
std::string humanSize(long long bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    if (bytes < 1024LL * 1024)
        return number(bytes / 1024.0, 1) + " KB";
    if (bytes < 1024LL * 1024 * 1024)
        return number(bytes / 1048576.0, 1) + " MB";
    return number(bytes / 1073741824.0, 2) + " GB";
}

ProgressView::ProgressView(Mode mode, bool quiet, bool verbose, FILE* out, FILE* err)
    : m_mode(mode)
    , m_quiet(quiet)
    , m_verbose(verbose)
    , m_out(out)
    , m_err(err)
{
}

void ProgressView::json(const std::vector<std::pair<std::string, std::string>>& fields)
{
    if (m_mode != Mode::Json)
        return;
    std::string line = "{";
    for (size_t i = 0; i < fields.size(); i++) {
        if (i > 0)
            line += ",";
        // The name is encoded here but the value is inserted as it stands: callers pass strings
        // through jsonString() and give numbers and true or false bare.
        line += jsonString(fields[i].first) + ":" + fields[i].second;
    }
    line += "}\n";
    std::fputs(line.c_str(), m_out);
    // Flushed per object, so that a program reading a pipe sees each event when it happens and not
    // when the buffer fills.
    std::fflush(m_out);
}

void ProgressView::printLine(const std::string& text)
{
    if (m_mode == Mode::Json)
        return;
    breakLine();
    // Most lines carry the server's words: shown, never obeyed.
    std::fprintf(m_err, "%s\n", printable(text).c_str());
    std::fflush(m_err);
}

void ProgressView::breakLine()
{
    if (m_lineOpen) {
        std::fputs("\n", m_err);
        m_lineOpen = false;
    }
}

std::string ProgressView::currentLine() const
{
    // The upload's stage text is its summary for the plain form; the redrawn line has the numbers.
    std::string line = m_stageText.empty() || m_stage == Stage::Upload ? stageSentence(m_stage) : m_stageText;
    // Fractional seconds since enter() began the stage; the upload rate below is an average over
    // that whole time, not a momentary speed.
    auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_stageStart).count() / 1000.0;
    switch (m_stage) {
    case Stage::Upload: {
        line += ": " + humanSize(m_bytes) + " of " + humanSize(m_bytesTotal);
        if (m_filesTotal > 0)
            line += ", file " + std::to_string(m_files) + " of " + std::to_string(m_filesTotal);
        // The first half second is too short for a steady rate. The test for sent bytes also keeps
        // the rate above zero for the division below. Example: 10 MB of 40 MB after 5 seconds
        // gives "2.0 MB/s" and, for the remaining 30 MB, "0:15 left".
        if (seconds >= 0.5 && m_bytes > 0) {
            double rate = m_bytes / seconds;
            line += ", " + humanSize(static_cast<long long>(rate)) + "/s";
            if (m_bytesTotal > m_bytes)
                line += ", " + duration(static_cast<long long>((m_bytesTotal - m_bytes) / rate)) + " left";
        }
        break;
    }
    case Stage::Download:
        line += ": " + humanSize(m_bytes);
        break;
    case Stage::Image:
        // A percentage wins over a size; -1 in either means that nothing was reported since the
        // stage began, and then the line stays without numbers.
        if (m_percent >= 0)
            line += ": " + number(m_percent, 1) + "%";
        else if (m_imageKB >= 0)
            line += ": " + humanSize(m_imageKB * 1024);
        break;
    case Stage::Writing:
    case Stage::Verifying:
    case Stage::Blanking:
    case Stage::Reading: {
        std::string details;
        if (m_percent >= 0)
            details = number(m_percent, 1) + "%";
        // Each part adds its comma only when something stands before it, so any of them may be
        // missing: "37.5%, 300 MB of 800 MB", or the megabytes alone.
        if (m_totalMB > 0)
            details += (details.empty() ? "" : ", ") + std::to_string(m_writtenMB) + " MB of " + std::to_string(m_totalMB) + " MB";
        if (m_buffer >= 0 && m_stage == Stage::Writing)
            details += (details.empty() ? "" : ", ") + std::string("drive buffer ") + std::to_string(m_buffer) + "%";
        // The rate text is appended without a separator, unlike the parts above, so it has to
        // bring its own.
        if (m_stage == Stage::Writing)
            details += m_rate.text();
        if (!details.empty())
            line += ": " + details;
        break;
    }
    default:
        break;
    }
    return line;
}

void ProgressView::redraw(bool force)
{
    if (m_quiet || m_mode != Mode::Terminal || m_stage == Stage::None)
        return;
    Clock::time_point now = Clock::now();
    // Skipping a draw loses nothing: the numbers are already in the members, and the next draw or
    // a forced one shows them.
    if (!force && now - m_lastDraw < std::chrono::milliseconds(100))
        return;
    m_lastDraw = now;
    // Carriage return, the line, and erase to its end: the stage's line is drawn over in place.
    // Asked each time, so that a resized terminal is followed; one column is left free, as a
    // line that fills the last column wraps on some terminals.
    std::string shown = printable(currentLine());
    struct winsize size {};
    // If the width cannot be asked, for example because m_err is no terminal, the line is drawn at
    // full length.
    if (::ioctl(::fileno(m_err), TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        shown = fitColumns(shown, size.ws_col - 1);
    std::fprintf(m_err, "\r%s\033[K", shown.c_str());
    std::fflush(m_err);
    m_lineOpen = true;
}

// Starts a stage, or a new text within the same stage. The upload counters are not reset here;
// upload() sets them before it calls this, because the forced redraw below already shows them.
void ProgressView::enter(Stage stage, const std::string& text)
{
    // A repeated announcement must not wipe the numbers or restart the clock that the rates are
    // measured against.
    if (stage == m_stage && text == m_stageText)
        return;
    // The finished stage's line keeps its last numbers, which a paced redraw may have skipped.
    if (m_mode == Mode::Terminal && m_lineOpen)
        redraw(true);
    m_stage = stage;
    m_stageText = text;
    // Back to "not known", so that the new stage's line does not show the percentage or buffer
    // level of the old one. This has to follow the redraw above, which still needs them.
    m_percent = -1;
    m_writtenMB = m_totalMB = m_imageKB = -1;
    m_buffer = -1;
    m_rate.reset();
    m_stageStart = Clock::now();
    json({ { "event", "\"stage\"" }, { "stage", jsonString(stageName(stage)) }, { "text", jsonString(text.empty() ? stageSentence(stage) : text) } });
    if (m_quiet)
        return;
    if (m_mode == Mode::Plain)
        printLine(text.empty() ? stageSentence(stage) : text);
    else if (m_mode == Mode::Terminal) {
        // Ending the open line leaves the finished stage standing on the screen, and the new stage
        // is drawn below it.
        breakLine();
        redraw(true);
    }
}

// Cases that change a number of the current line leave the switch with break and reach the redraw
// at the end; those that return have either drawn for themselves or changed nothing the line
// shows.
void ProgressView::show(const JobEvent& event)
{
    using Kind = JobEvent::Kind;
    switch (event.kind) {
    case Kind::Ignored:
    case Kind::Sector:
    case Kind::Placeholder:
        return;
    case Kind::StageChange:
        // The position is part of the text, so moving from position 3 to 2 counts as a change in
        // enter() and gives a new line and a new JSON event.
        if (event.stage == Stage::Queue)
            enter(Stage::Queue, "waiting for a writer, position " + std::to_string(event.number));
        else
            enter(event.stage, event.text);
        return;
    case Kind::Percent:
        // The cap is for the screen; the JSON object carries the percentage as it was received.
        m_percent = std::min(100.0, event.percent);
        json({ { "event", "\"progress\"" }, { "stage", jsonString(stageName(m_stage)) }, { "percent", number(event.percent, 2) } });
        break;
    case Kind::TrackMegabytes:
        // Without a total there is nothing to cap against, and currentLine() then leaves the
        // megabytes out.
        m_writtenMB = event.total > 0 ? std::min(event.number, event.total) : event.number;
        m_totalMB = event.total;
        // A server that counts a repeated line twice reports "6 of 3": the bar stops at full.
        if (event.total > 0)
            m_percent = std::min(100.0, 100.0 * static_cast<double>(event.number) / static_cast<double>(event.total));
        // The sample's time counts from the start of the stage, the moment at which enter() also
        // reset m_rate.
        m_rate.sample(event.number, event.total, std::chrono::duration<double>(Clock::now() - m_stageStart).count());
        json(rateFields({ { "event", "\"progress\"" }, { "stage", jsonString(stageName(m_stage)) }, { "writtenMB", std::to_string(event.number) }, { "totalMB", std::to_string(event.total) } }));
        break;
    case Kind::ImageKilobytes:
        m_imageKB = event.number;
        json({ { "event", "\"progress\"" }, { "stage", "\"image\"" }, { "kilobytes", std::to_string(event.number) } });
        break;
    case Kind::DriveBuffer:
        m_buffer = static_cast<int>(event.number);
        json({ { "event", "\"progress\"" }, { "stage", jsonString(stageName(m_stage)) }, { "driveBuffer", std::to_string(event.number) } });
        if (m_verbose && !m_quiet)
            printLine(event.text);
        break;
    case Kind::ToolLine:
        json({ { "event", "\"tool\"" }, { "line", jsonString(event.text) } });
        if (m_verbose && !m_quiet)
            printLine(event.text);
        return;
    case Kind::CopyFinished:
        json({ { "event", "\"copy\"" }, { "copy", std::to_string(event.number) }, { "ok", "true" } });
        if (!m_quiet)
            printLine("copy " + std::to_string(event.number) + " finished");
        return;
    case Kind::CopyFailed:
        json({ { "event", "\"copy\"" }, { "ok", "false" }, { "message", jsonString(event.text) } });
        // Not subject to quiet: a failure is shown in that mode too. The text is remembered below
        // so that finish() can recognise it.
        if (m_mode != Mode::Json && !event.text.empty())
            printLine("plinth: " + event.text);
        m_lastFailure = event.text;
        return;
    case Kind::MediumRejected:
        json({ { "event", "\"medium\"" }, { "code", std::to_string(event.number) }, { "message", jsonString(event.text) } });
        if (m_mode != Mode::Json)
            printLine("plinth: " + event.text);
        return;
    case Kind::MediumUserID:
        json({ { "event", "\"medium\"" }, { "code", "903" }, { "userID", jsonString(event.text) } });
        return;
    case Kind::Cancelled:
        // The job's final message says it once; the confirmation alone adds no word to it.
        json({ { "event", "\"cancelled\"" } });
        return;
    case Kind::VerifyDifference:
        json({ { "event", "\"difference\"" }, { "text", jsonString(event.text) } });
        if (m_verbose && !m_quiet)
            printLine("DAZovudaz error: " + event.text);
        return;
    case Kind::Info:
        json({ { "event", "\"info\"" }, { "text", jsonString(event.text) } });
        if (m_verbose && !m_quiet)
            printLine(event.text);
        return;
    }
    redraw(false);
}

// Takes the members by value and adds to that copy. A rate of zero or a negative time left means
// not known, and the field is then omitted rather than sent as a false number.
std::vector<std::pair<std::string, std::string>> ProgressView::rateFields(std::vector<std::pair<std::string, std::string>> fields) const
{
    double rate = m_rate.megabytesPerSecond();
    if (rate > 0)
        fields.emplace_back("mbPerSecond", number(rate, 2));
    if (long long left = m_rate.secondsLeft(); left >= 0)
        fields.emplace_back("secondsLeft", std::to_string(left));
    return fields;
}

void ProgressView::upload(long long bytes, long long total, int files, int filesTotal)
{
    // The first call of an upload. The counters must be set before enter(), which on a terminal
    // draws the line at once.
    if (m_stage != Stage::Upload) {
        m_bytes = 0;
        m_bytesTotal = total;
        m_filesTotal = filesTotal;
        m_files = files;
        enter(Stage::Upload, "uploading " + std::to_string(filesTotal) + (filesTotal == 1 ? " file, " : " files, ") + humanSize(total));
    }
    m_bytes = bytes;
    m_bytesTotal = total;
    m_files = files;
    m_filesTotal = filesTotal;
    Clock::time_point now = Clock::now();
    // JSON progress is limited to four objects a second, but the call with all bytes sent is let
    // through so that a reader sees the end. m_lastDraw can serve here as well, because redraw()
    // returns before touching it in JSON mode.
    if (m_mode == Mode::Json && (bytes == total || now - m_lastDraw >= std::chrono::milliseconds(250))) {
        m_lastDraw = now;
        json({ { "event", "\"progress\"" }, { "stage", "\"upload\"" }, { "bytes", std::to_string(bytes) }, { "total", std::to_string(total) }, { "files", std::to_string(files) },
            { "filesTotal", std::to_string(filesTotal) } });
    }
    redraw(bytes == total);
}

void ProgressView::download(long long bytes)
{
    // No total is known for a download, so the line shows just the bytes received so far.
    if (m_stage != Stage::Download)
        enter(Stage::Download, "");
    m_bytes = bytes;
    redraw(false);
}

void ProgressView::note(const std::string& text)
{
    json({ { "event", "\"note\"" }, { "text", jsonString(text) } });
    if (!m_quiet)
        printLine("plinth: " + text);
}

void ProgressView::finish(int exitStatus, const std::string& message, const std::vector<std::pair<std::string, std::string>>& fields)
{
    // A paced redraw may have skipped the last numbers; the forced one puts them on the screen
    // before the line is closed.
    if (m_mode == Mode::Terminal && m_lineOpen) {
        redraw(true);
        breakLine();
    }
    std::vector<std::pair<std::string, std::string>> members { { "event", "\"result\"" }, { "ok", exitStatus == 0 ? "true" : "false" }, { "exitStatus", std::to_string(exitStatus) },
        { "message", jsonString(message) } };
    // The caller's fields follow the fixed members, and their values must already be JSON.
    members.insert(members.end(), fields.begin(), fields.end());
    json(members);
    if (m_mode == Mode::Json || message.empty())
        return;
    // A failure already shown as it happened is not repeated at the end.
    if (exitStatus != 0) {
        // Failures are printed even when quiet; the success message below is not.
        if (message != m_lastFailure)
            printLine("plinth: " + message);
    } else if (!m_quiet) {
        printLine(message);
    }
}
