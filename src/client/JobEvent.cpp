/*
 * Turns the lines a server sends about a job into JobEvent values and its failure messages into
 * sentences for a person. interpretJobLine takes off a writer mark, then chooses by the start of
 * the line: HINT, a tool's name, INFO, or a three-digit code. It fills the event through stage and
 * withText and gets its wording from explainRejection and explainFailure. No state is kept between
 * calls, so each line is judged by itself together with the texts the caller passes in. A line
 * that fits none of the forms gives an event that is still at its defaults apart from the writer.
 */
#include "client/JobEvent.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// compare stops at the end of a shorter text, which then simply differs, so no length check is
// needed.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size check comes first because the subtraction is unsigned and would wrap for a shorter
    // text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A medium type as the server names it: "CD-R", "DVD+R_DL", no blank, no "!".
bool isMediumWord(const std::string& text)
{
    // When the medium is refused here, explainFailure passes the server's message on unchanged.
    if (text.empty() || text == "writer")
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '_')
            return false;
    return true;
}

// False for an empty text, which keeps "W " from counting as a writer mark.
bool isDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

JobEvent stage(Stage stage, std::string text = "")
{
    JobEvent event;
    event.kind = JobEvent::Kind::StageChange;
    event.stage = stage;
    event.text = std::move(text);
    return event;
}

JobEvent withText(JobEvent::Kind kind, std::string text)
{
    JobEvent event;
    event.kind = kind;
    event.text = std::move(text);
    return event;
}

// "[buf  97%]" in a raw cdrecord progress line: the drive's buffer fill.
std::optional<int> driveBuffer(const std::string& text)
{
    size_t at = text.find("[buf");
    if (at == std::string::npos)
        return std::nullopt;
    // The 4 steps over "[buf". For "[buf  97%]" the blanks are skipped, strtol reads 97 and end
    // stands on the "%".
    const char* digits = text.c_str() + at + 4;
    while (*digits == ' ')
        digits++;
    char* end = nullptr;
    long value = std::strtol(digits, &end, 10);
    // Without at least one digit and a "%" straight after the number it is not a buffer reading,
    // and the line stays an ordinary tool line.
    if (end == digits || *end != '%')
        return std::nullopt;
    return static_cast<int>(value);
}

// The medium rejections of the medium check, in words.
std::string explainRejection(int code, const std::string& text, const std::string& writerText)
{
    switch (code) {
    case 900:
        return "the disc in " + writerText + " is not blank; it was ejected, insert a blank one";
    case 901: {
        size_t expected = text.find(" expected, ");
        size_t found = text.find(" found");
        // " expected, " is 11 characters long. In "DVD-R expected, CD-R found" it starts at 5 and
        // " found" at 20, so the type found is the 20 - 5 - 11 = 4 characters from 16 on, "CD-R".
        // A sentence of another shape gets the general wording below.
        if (expected != std::string::npos && found != std::string::npos && found > expected)
            return "the disc in " + writerText + " is a " + text.substr(expected + 11, found - expected - 11) + ", not a " + text.substr(0, expected) + "; it was ejected";
        return "the disc in " + writerText + " is not of the type asked for; it was ejected";
    }
    case 902:
        return "the disc in " + writerText + " is blank, but a written one is needed; it was ejected";
    case 904:
        return "the disc in " + writerText + " carries no user ID; it was ejected";
    case 905: {
        size_t open = text.find('"');
        // open is passed on as npos when there is no first quote, so one test of close covers both
        // missing quotes, and the key is then shown empty.
        size_t close = open == std::string::npos ? open : text.find('"', open + 1);
        std::string key = close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
        return "the disc in " + writerText + " carries the user ID \"" + key + "\", not the one accepted; it was ejected";
    }
    default:
        return text;
    }
}

} // namespace

// There is no default label, so a compiler can warn when a new Stage has no name here. The return
// after the switch serves values outside the list.
const char* stageName(Stage stage)
{
    switch (stage) {
    case Stage::None:
        return "none";
    case Stage::Upload:
        return "upload";
    case Stage::Queue:
        return "queue";
    case Stage::Medium:
        return "medium";
    case Stage::Image:
        return "image";
    case Stage::Writing:
        return "writing";
    case Stage::Fixating:
        return "fixating";
    case Stage::Verifying:
        return "verifying";
    case Stage::Blanking:
        return "blanking";
    case Stage::Reading:
        return "reading";
    case Stage::Download:
        return "download";
    }
    return "none";
}

namespace {

// The lines that the server's default insert-disc message ends with, a note for its
// administrator; a message of the administrator's own has none of them.
bool isDefaultMessageNote(const std::string& text)
{
    // The middle line of the note is known by its three leading blanks and its ending, as the text
    // between them varies.
    return text == "To change this default message edit the file" || text == "on the server."
        || (startsWith(text, "   ") && endsWith(text, " in the configuration directory"));
}

} // namespace

// received is one line without its line feed. writerText names the writer when the line carries no
// mark of its own; an empty requestedMedium stands for "CD-R", and an empty insertWhat for a blank
// disc of that medium.
JobEvent interpretJobLine(const std::string& received, const std::string& writerText, const std::string& requestedMedium,
    const std::string& insertWhat)
{
    std::string line = received;
    int writer = 0;
    // A job on several writers at once marks each line with the writer it is about.
    if (line.size() > 2 && line[0] == 'W') {
        size_t blank = line.find(' ');
        // "W2 HINT fixating" has its blank at 2, so the digits are "2", writer becomes 2 and the
        // line goes on as "HINT fixating". A line that merely begins with W is left whole.
        if (blank != std::string::npos && isDigits(line.substr(1, blank - 1))) {
            writer = std::atoi(line.c_str() + 1);
            line = line.substr(blank + 1);
        }
    }
    // A marked line is worded with its own writer's number, whatever writerText says.
    std::string who = writer > 0 ? "writer " + std::to_string(writer) : writerText;
    std::string medium = requestedMedium.empty() ? "CD-R" : requestedMedium;
    std::string wanted = insertWhat.empty() ? "a blank " + medium : insertWhat;
    JobEvent event;

    if (startsWith(line, "HINT ")) {
        std::string text = line.substr(5);
        if (startsWith(text, "rank ")) {
            // The count of jobs ahead; the job holding the writer is the first in its queue.
            event = stage(Stage::Queue);
            // "rank 0" means nobody is ahead and becomes position 1.
            event.number = std::atoll(text.c_str() + 5) + 1;
        } else if (text == "writer reserved") {
            // The server's hint says only that the writer is reserved; the request to the user is
            // put together here from the caller's words.
            event = stage(Stage::Medium, "insert " + wanted + " into " + who);
        } else if (text == "CD detected") {
            event = withText(JobEvent::Kind::Info, "disc detected");
        } else if (text == "making image") {
            event = stage(Stage::Image);
        } else if (text == "image ready") {
            event = withText(JobEvent::Kind::Info, "image ready");
        } else if (text == "cdrecord started" || text == "growisofs started" || text == "dvd-format started") {
            event = stage(Stage::Writing);
        } else if (text == "blanking TOC") {
            event = stage(Stage::Blanking);
        } else if (text == "fixating") {
            event = stage(Stage::Fixating);
        } else if (text == "verifying") {
            event = stage(Stage::Verifying);
        } else if (text == "readcd started") {
            event = stage(Stage::Reading);
        } else if (startsWith(text, "percentDone ")) {
            event.kind = JobEvent::Kind::Percent;
            event.percent = std::atof(text.c_str() + 12);
        } else if (startsWith(text, "KByte ")) {
            event.kind = JobEvent::Kind::ImageKilobytes;
            event.number = std::atoll(text.c_str() + 6);
        } else if (startsWith(text, "Track ")) {
            int track = 0, written = 0, total = 0;
            // All three numbers must be read, or the event stays at its defaults. "Track 2: 15 of
            // 300" gives number 15 and total 300; the track itself is not passed on.
            if (std::sscanf(text.c_str(), "Track %d: %d of %d", &track, &written, &total) == 3) {
                event.kind = JobEvent::Kind::TrackMegabytes;
                event.number = written;
                event.total = total;
            }
        }
    } else if (startsWith(line, "CDRECORD ") || startsWith(line, "MKISOFS ") || startsWith(line, "READCD ") || startsWith(line, "DAZovudaz ")) {
        std::string text = line.substr(line.find(' ') + 1);
        if (startsWith(line, "DAZovudaz error:")) {
            // Searching from 6 steps over "error:" and then the blanks after it, which leaves only
            // the description.
            size_t begin = text.find_first_not_of(' ', 6);
            event.kind = JobEvent::Kind::VerifyDifference;
            event.text = begin == std::string::npos ? "" : text.substr(begin);
            // This branch returns early, because the code below would replace the text with the
            // whole line. It must therefore set the writer itself.
            event.writer = writer;
            return event;
        }
        // A buffer reading is split off from the other tool output; both kinds keep the complete
        // line, tool name included, as their text.
        if (std::optional<int> buffer = driveBuffer(text)) {
            event.kind = JobEvent::Kind::DriveBuffer;
            event.number = *buffer;
        } else {
            event = withText(JobEvent::Kind::ToolLine, line);
        }
        event.text = line;
    } else if (startsWith(line, "INFO ")) {
        std::string text = line.substr(5);
        int drive = 0;
        // The source drive of a copy is meant here, not the writer, so the number comes from the
        // message and who is not used.
        if (startsWith(text, "Please insert the master CD into the drive No.") && std::sscanf(text.c_str(), "Please insert the master CD into the drive No.%d", &drive) == 1)
            event = stage(Stage::Medium, "insert the disc to copy into drive " + std::to_string(drive));
        else if (startsWith(text, "Please insert a "))
            event = stage(Stage::Medium, "insert " + wanted + " into " + who);
        else if (isDefaultMessageNote(text))
            event = JobEvent();
        else
            event = withText(JobEvent::Kind::Info, text);
        // The insert-disc message sent to this client names the reserved writer's number.
        size_t number = text.find("No. ");
        // Looked for in every INFO line, whichever event it became. The blank after "No." matters:
        // "into the drive No.3" does not match. The digit must be 1 to 9, so a writer 0 is not
        // reported.
        if (number != std::string::npos && number + 4 < text.size() && text[number + 4] >= '1' && text[number + 4] <= '9')
            event.reservedWriter = std::atoi(text.c_str() + number + 4);
    } else if (line.size() > 4 && isDigits(line.substr(0, 3)) && line[3] == ' ') {
        int code = std::atoi(line.c_str());
        std::string text = line.substr(4);
        if (code == 101) {
            event.kind = JobEvent::Kind::CopyFinished;
            // "(copy 2)" gives 2, and a message without it counts as copy 1. The last match is
            // taken, so the same words earlier in the text do no harm.
            size_t copy = text.rfind("(copy ");
            event.number = copy == std::string::npos ? 1 : std::atoll(text.c_str() + copy + 6);
        } else if (code == 401) {
            event = withText(JobEvent::Kind::CopyFailed, explainFailure(text, who));
        } else if (code == 300) {
            event.kind = JobEvent::Kind::Cancelled;
        } else if (code == 701) {
            event.kind = JobEvent::Kind::Sector;
            // number is 0 when the text does not begin with "sector ".
            event.number = startsWith(text, "sector ") ? std::atoll(text.c_str() + 7) : 0;
        } else if (code == 702) {
            event = withText(JobEvent::Kind::Placeholder, text);
        } else if (code == 903) {
            // Must be tested before the range 900 to 905 below, or the user ID would be reported
            // as a rejection.
            event = withText(JobEvent::Kind::MediumUserID, text);
        } else if (code >= 900 && code <= 905) {
            // 901 comes twice: first the type alone, then the full sentence.
            if (code == 901 && text.find(" expected, ") == std::string::npos)
                return JobEvent {};
            event = withText(JobEvent::Kind::MediumRejected, explainRejection(code, text, who));
            // The code goes along so that a caller can tell the reasons apart without reading the
            // sentence.
            event.number = code;
        }
    }
    event.writer = writer;
    return event;
}

// Tries whole known messages first, then patterns with a number or name in them. What matches
// nothing is returned as received, so no failure is lost.
std::string explainFailure(const std::string& message, const std::string& writerText)
{
    struct Known {
        const char* server;
        const char* person;
    };
    static const Known exact[] = {
        { "empty session", "there is nothing to burn: the session is empty" },
        { "reservation timeout", "no usable disc was inserted in time" },
        { "reservation cancelled", "cancelled" },
        { "waiting for writer cancelled", "cancelled" },
        { "waiting for reader cancelled", "cancelled" },
        { "not supported", "the server does not support this job (it answered \"not supported\")" },
        { "can't make CD-image", "the server could not build the disc image" },
        { "mkisofs timeout", "building the disc image stalled on the server" },
        { "no open session", "the server has no open session for this job" },
        { "session too big", "the files are larger than the server allows for one disc" },
        { "out of disk space", "the server's spool is full" },
        { "No ISO 9660 image", "the disc holds no data track that can be read" },
        { "Anonymous use is not permitted.", "the server does not allow anonymous use: give --user" },
        { "no audio CD support", "the server does not make audio CDs" },
        { "no MP3 decoding", "the server does not decode MP3 files" },
        { "no ogg decoding", "the server does not decode Ogg Vorbis files" },
    };
    // Only an exact match counts; a message with anything added goes on to the patterns below.
    for (const Known& known : exact)
        if (message == known.server)
            return known.person;
    long long differences = 0;
    char rest = 0;
    // sscanf does not look past the character after "verify error", so the message is rebuilt from
    // the number and compared whole. "5 verify errors" passes, while "5 verify errors found" and
    // "05 verify errors" do not.
    if (std::sscanf(message.c_str(), "%lld verify error%c", &differences, &rest) == 2 && differences > 0
        && message == std::to_string(differences) + " verify errors")
        return "the disc does not match its source, " + std::to_string(differences) + (differences == 1 ? " difference" : " differences");
    if (message == "No such device or address")
        return "the server cannot reach " + writerText + ": " + message;
    // "No <medium> writer available!" or "No <speed>x <medium> writer available!", whole.
    const std::string head = "No ", tail = " writer available!";
    // The size must exceed both ends together, so that they cannot overlap and at least one
    // character is left between them.
    if (startsWith(message, head.c_str()) && message.size() > head.size() + tail.size() && endsWith(message, tail)) {
        std::string words = message.substr(head.size(), message.size() - head.size() - tail.size());
        // "No 8x DVD+R_DL writer available!" leaves "8x DVD+R_DL": the blank at 2 gives speed "8x"
        // and medium "DVD+R_DL", shown as "DVD+R DL" at 8x. With one word alone, it is the medium.
        size_t blank = words.find(' ');
        std::string medium = blank == std::string::npos ? words : words.substr(blank + 1);
        std::string speed = blank == std::string::npos ? "" : words.substr(0, blank);
        bool isSpeed = speed.size() > 1 && speed.back() == 'x' && isDigits(speed.substr(0, speed.size() - 1));
        // A first word that is not digits and "x", or a third word, means some other message,
        // which is then not reworded.
        if (isMediumWord(medium) && (blank == std::string::npos || isSpeed)) {
            for (char& c : medium)
                c = c == '_' ? ' ' : c;
            if (isSpeed)
                return "no writer on the server can write a " + medium + " at " + speed;
            return "no writer on the server writes a " + medium;
        }
    }
    // The name is cut with its opening quote, which stands at 7. For a writer "burn" the message
    // has 28 characters, so 28 - 23 = 5 are taken and the closing quote is added again.
    if (startsWith(message, "Writer \"") && message.size() > 16 && endsWith(message, "\" not available!"))
        return "the server has no writer " + message.substr(7, message.size() - 23) + "\"";
    // "<step> cancelled", as the burn steps and the waits word it.
    if (message == "cancelled" || endsWith(message, " cancelled") || endsWith(message, " cancelled."))
        return "cancelled";
    if (message == "not empty -> eject")
        return "the disc in " + writerText + " is not blank";
    return message;
}
