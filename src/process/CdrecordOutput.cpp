/*
 * Turns the output of cdrecord, wodim or cdrskin, one line at a time, into an event and lasting
 * facts. interpret first lets messageLine and probeLine look at the line, then runs a chain of
 * tests in which the first match wins. A CDB line selects the command to which later sense and
 * finish lines belong, so lines must arrive in the order they were printed. Some figures go into
 * the MediumInfo, when there is one, and later rules read them back: the restart check and the
 * time estimate rely on the capacity line.
 */
#include "process/CdrecordOutput.h"

#include "core/Clock.h"
#include "process/MediumInfo.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>

namespace {

// The SCSI opcode of TEST UNIT READY; its entry in m_commands answers unitReady, becomingReady and
// noMedium.
constexpr int testUnitReady = 0x00;

bool contains(const String& line, std::string_view text) { return line.indexOf(text) >= 0; }

// Sums of the sizes the tool prints: a sum past the range of int stays at its limit instead of
// overflowing (a broken or hostile tool can print any number).
int addClamped(int a, int b)
{
    int sum;
    // A sum can only overflow when both numbers have the same sign, so the sign of b tells which
    // limit was passed: INT_MAX plus 1 stays INT_MAX.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT_MAX : INT_MIN;
    return sum;
}

// Track numbers run from 1 to 99; a number outside shares slot 0.
int trackSlot(int track) { return track >= 1 && track <= 99 ? track : 0; }

// With terminate set, Cdrecord::endingError ends the child as well as handing on the text.
CdrecordEvent failure(const char* text, bool terminate = false)
{
    CdrecordEvent event;
    event.kind = CdrecordEvent::Kind::failure;
    event.text = text;
    event.terminate = terminate;
    return event;
}

CdrecordEvent eventOf(CdrecordEvent::Kind kind)
{
    CdrecordEvent event;
    event.kind = kind;
    return event;
}

} // namespace

std::optional<std::pair<long long, long long>> parseMsinfoLine(const String& line)
{
    long long a = 0, b = 0;
    char rest = 0;
    // %c skips no white space, so it shows what directly follows the pair: "0,11400" gives 2, the
    // same with a line end gives 3 and passes, and "0,11400x" gives 3 and is refused.
    int n = sscanf(line.c_str(), "%lld,%lld%c", &a, &b, &rest);
    if (n == 2 || (n == 3 && (rest == ' ' || rest == '\r' || rest == '\n')))
        return std::make_pair(a, b);
    return std::nullopt;
}

std::optional<long long> parseTocTrackLine(const String& line)
{
    int track = 0;
    long long lba = 0;
    if (sscanf(line.c_str(), "track: %d lba: %lld", &track, &lba) == 2)
        return lba;
    return std::nullopt;
}

// Members are initialised in the order the class declares them, so m_now has to be declared before
// the two times copied from it.
CdrecordOutput::CdrecordOutput(MediumInfo* medium)
    : m_medium(medium)
    , m_now(Clock::instance().now())
    , m_writeStart(m_now)
    , m_writeEndEstimate(m_now)
{
}

CdrecordEvent CdrecordOutput::interpret(const String& line)
{
    using Kind = CdrecordEvent::Kind;
    const char* text = line.c_str();
    // One clock reading serves the whole line; startOfWriting uses it as the start of the write.
    m_now = Clock::instance().now();
    // Describes the current line only: 1 for a capacity line, 2 for track progress, 0 for the
    // rest.
    m_writeState = 0;
    int a = 0, b = 0, c = 0, d = 0;
    messageLine(line);
    bool msinfoLine = probeLine(line);

    if (sscanf(text, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
        m_blocksTotalSeen = true;
        if (m_medium) {
            m_medium->blocksTotal = a;
            m_medium->blocksCurrent = b;
            m_medium->blocksRemaining = c;
        }
        m_writeState = 1;
        return eventOf(Kind::capacity);
    } else if (contains(line, "Cannot read first writable address")) {
        return failure("can't read first writable address");
    } else if (contains(line, "Cannot read session offset")) {
        m_sessionOffsetUnreadable = true;
    } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        m_tocUnreadable = true;
    } else if (unsigned opcode = 0; sscanf(text, "CDB: %x", &opcode) == 1) {
        // An opcode above 255 does not fit in one byte and gets no entry; -1 makes the sense and
        // finish lines that follow leave the table alone.
        if (opcode > 255) {
            m_currentOpcode = -1;
        } else {
            m_currentOpcode = static_cast<int>(opcode);
            if (opcode == testUnitReady)
                m_unitReadyTraced = true;
            Command& entry = m_commands[opcode];
            // The sense fields describe the latest issue of a command, so a new one clears them.
            // completions is left out because it counts over the whole run.
            entry.senseKey = 0;
            entry.senseCode = 0;
            entry.qualifier = 0;
            entry.text = String();
        }
    } else if (line.startsWith("cmd finished")) {
        if (m_currentOpcode >= 0) {
            Command& entry = m_commands[m_currentOpcode];
            // Counts as a success only if no sense data was stored for the command since its CDB
            // line.
            if (entry.senseKey == 0 && entry.senseCode == 0 && entry.qualifier == 0)
                entry.completions++;
        }
    } else if (sscanf(text, "Current Secsize: %d", &a) == 1) {
        if (m_medium)
            m_medium->sectorSize = a;
    } else if (line.startsWith("Fixating...")) {
        m_fixating = true;
        return eventOf(Kind::fixating);
    } else if (line.startsWith("Fixating time:")) {
        return eventOf(Kind::fixated);
    } else if (contains(line, "Is erasable")) {
        if (m_medium)
            m_medium->erasable = true;
    } else if (contains(line, "Is not erasable")) {
        if (m_medium)
            m_medium->erasable = false;
    } else if (contains(line, "Last chance to quit")) {
        // Checked before the restart, so a disc that is too small is reported as such and not
        // tried again without multi-session.
        if (m_mayNotFit)
            return failure("may not fit", true);
        // m_blocksTotalSeen makes sure that blocksRemaining comes from this run and was not left
        // in the medium before it. With 11249 blocks remaining the run is restarted, with 11250 it
        // goes on.
        if (m_blocksTotalSeen && m_medium && !m_medium->singleSession && m_medium->blocksRemaining <= 11249) {
            CdrecordEvent restart = eventOf(Kind::restartWithoutMulti);
            restart.terminate = true;
            return restart;
        }
    } else if (sscanf(text, "Manuf. index: %d", &a) == 1) {
        if (m_medium)
            m_medium->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk")) {
        // Only noted here; the run is ended at "Last chance to quit". With overburning allowed the
        // line has no effect.
        if (!m_overburnAllowed)
            m_mayNotFit = true;
    } else if (unsigned x = 0, y = 0, z = 0; sscanf(text, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
        // Fills in the tray state only while it is unknown (-1), and only from a third value above
        // 0: 5 stores its lowest bit, 1. A "no medium" sense line can still replace it in
        // senseCodeLine.
        if (m_trayOpen == -1 && z > 0)
            m_trayOpen = static_cast<int>(z & 1);
    } else if (contains(line, "No such device")) {
        // The flag lasts and gives failureText its wording. The event is raised only for the line
        // that also says the command could not be sent.
        m_noSuchDevice = true;
        if (contains(line, "No such device or address.") && contains(line, "Cannot send SCSI cmd via ioctl"))
            return eventOf(Kind::deviceLost);
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        return failure("Hardware error. Try again!");
    } else if (unsigned code = 0, qualifier = 0; sscanf(text, "Sense Code: %x Qual %x", &code, &qualifier) == 2) {
        senseCodeLine(line, static_cast<int>(code), static_cast<int>(qualifier));
    } else if (unsigned key = 0; sscanf(text, "Sense Key: %x", &key) == 1) {
        // Kept for the Sense Code line, where senseCodeLine stores it with the code.
        m_lastSenseKey = static_cast<int>(key);
    } else if (sscanf(text, "Starting to write CD/DVD at speed %d", &a) == 1) {
        startOfWriting(line, a);
    } else if (line.startsWith("Starting to write CD/DVD at speed MAX")) {
        // cdrskin without speed=: the drive's best, which it does not name.
        startOfWriting(line, 0);
    } else if (sscanf(text, "Track %d: audio %d", &a, &b) == 2 || sscanf(text, "Track %d: data %d", &a, &b) == 2) {
        m_totalMB = addClamped(m_totalMB, b);
        m_trackTotalMB[trackSlot(a)] = b;
    } else if (int n = sscanf(text, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d); n >= 3) {
        m_writeState = 2;
        // Each track counts once, by its latest figure: the programs repeat a track's last
        // line, and the announced size is rounded down, so "1 of 1" may follow "data 0 MB".
        int slot = trackSlot(a);
        // A larger size raises the sum by the difference only: with 100 MB in all and this track
        // at 40, "of 41" makes 101. An equal or smaller size changes nothing. The step is done in
        // long long because the difference alone could overflow an int.
        if (c > m_trackTotalMB[slot]) {
            long long grown = static_cast<long long>(m_totalMB) + c - m_trackTotalMB[slot];
            m_totalMB = grown > INT_MAX ? INT_MAX : grown < INT_MIN ? INT_MIN : static_cast<int>(grown);
            m_trackTotalMB[slot] = c;
        }
        // Replaces the track's earlier figure and is capped at its size: "41 of 40" counts as 40.
        m_trackWrittenMB[slot] = std::min(b, c);
        // A line without a fifo reading counts as a full fifo.
        m_fifo = n >= 4 ? d : 100;
        CdrecordEvent progress = eventOf(Kind::progress);
        progress.writtenMB = getMBWritten();
        progress.totalMB = m_totalMB;
        progress.fifo = m_fifo;
        return progress;
    } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
        return failure("Trying to use high speed medium on low speed writer.");
    }
    // Reached also by rules that only note a fact. A multisession pair is thus reported unless a
    // rule above returned its own event.
    return msinfoLine ? eventOf(Kind::msinfo) : CdrecordEvent();
}

// The lines of the probes (-atip, -toc, -msinfo), which no other rule claims; true for the
// first multisession pair.
bool CdrecordOutput::probeLine(const String& line)
{
    if (contains(line, "DVD-R(W) driver") || contains(line, "dvd+rw-mediainfo"))
        m_dvdDriver = true;
    if (line.startsWith("track:")) {
        m_tocListed = true;
        // A track line without a readable number and address marks the table as listed but is not
        // counted. After the last line, m_lastTrackStart holds the start of the last track that
        // was.
        if (std::optional<long long> lba = parseTocTrackLine(line)) {
            m_tocTracks++;
            m_lastTrackStart = lba;
        }
    } else if (line.startsWith("Driver flags")) {
        // The search starts at 12, just behind "Driver flags". Each such line sets the flag anew,
        // to false as well.
        m_burnFreeFlag = line.indexOf("BURNFREE", 12) >= 0;
    }
    long long leadOut = 0;
    if (sscanf(line.c_str(), "  ATIP start of lead out: %lld", &leadOut) == 1)
        m_leadOut = leadOut;
    // The first pair is kept; later ones are neither stored nor reported.
    if (m_msinfo)
        return false;
    m_msinfo = parseMsinfoLine(line);
    return m_msinfo.has_value();
}

// The lines a program prints under its own name ("cdrskin: ...", "wodim: ..."): cdrskin's disc
// status and FATAL messages, wodim's messages. Read before the other rules, which may claim the
// same line.
void CdrecordOutput::messageLine(const String& line)
{
    int colon = line.indexOf(": ");
    if (colon <= 0)
        return;
    String program = line.substring(0, colon);
    // A program name is one word. This keeps out lines such as "Track 1: data 5 MB", whose part
    // before the colon contains a space.
    if (program.indexOf(' ') >= 0 || program.indexOf('\t') >= 0)
        return;
    String rest = line.substring(colon + 2);
    while (rest.endsWith(" ") || rest.endsWith("\t"))
        rest = rest.substring(0, rest.length() - 1);
    if (rest.startsWith("status ")) {
        statusLine(rest);
    } else if (rest.startsWith("FATAL :")) {
        // The first FATAL message stays, as later ones may only follow from it; m_lastMessage, in
        // contrast, takes the latest.
        if (m_fatalText.isEmpty()) {
            String message = rest.substring(7);
            while (message.startsWith(" "))
                message = message.substring(1);
            m_fatalText = message;
        }
    } else if ((program == "wodim" || program == "cdrecord") && rest.indexOf("Warning") < 0 && !rest.isEmpty()) {
        m_lastMessage = rest;
    }
}

// "status 3 BURN_DISC_APPENDABLE \"There is an incomplete disc in the drive\"": the word names
// the status, in either case.
void CdrecordOutput::statusLine(const String& rest)
{
    static const std::pair<const char*, DiscStatus> words[] = {
        { "BURN_DISC_BLANK", DiscStatus::blank },
        { "BURN_DISC_APPENDABLE", DiscStatus::appendable },
        { "BURN_DISC_FULL", DiscStatus::full },
        { "BURN_DISC_EMPTY", DiscStatus::empty },
        { "BURN_DISC_UNREADY", DiscStatus::unready },
    };
    int number = 0;
    char word[64] = "";
    // %63s leaves room for the closing null in word[64]. Both number and word must be present,
    // though only the word is used.
    if (sscanf(rest.c_str(), "status %d %63s", &number, word) != 2)
        return;
    String name = String(word).toUpperCase();
    for (const auto& [text, status] : words) {
        if (!(name == text))
            continue;
        m_discStatus = status;
        // Blank sets the medium's state to 1, appendable and full set it to 0; empty and unready
        // leave it as it was.
        if (m_medium && status == DiscStatus::blank)
            m_medium->state = 1;
        else if (m_medium && (status == DiscStatus::appendable || status == DiscStatus::full))
            m_medium->state = 0;
        return;
    }
}

void CdrecordOutput::senseCodeLine(const String& line, int code, int qualifier)
{
    m_senseCode = code;
    m_qualifier = qualifier;
    if (m_currentOpcode < 0)
        return;
    // The first failing command stays, since errorText reports its text; m_lastErrorOpcode moves
    // on with each error.
    if (m_firstErrorOpcode == -1)
        m_firstErrorOpcode = m_currentOpcode;
    m_lastErrorOpcode = m_currentOpcode;
    Command& entry = m_commands[m_currentOpcode];
    entry.senseKey = m_lastSenseKey;
    entry.senseCode = code;
    entry.qualifier = qualifier;
    entry.text = String();
    int open = line.indexOf('(');
    int close = line.indexOf(')');
    if (open >= 0 && close > open) {
        int end = close;
        // Cuts the text in brackets to at most maxSenseText characters. Empty brackets give an
        // empty text.
        if (end - (open + 1) > maxSenseText)
            end = open + 1 + maxSenseText;
        entry.text = line.substring(open + 1, end);
    }
    // Code 3A means no medium present; qualifier 1 adds that the tray is closed, 2 that it is
    // open. Any other qualifier leaves the known tray state.
    if (m_currentOpcode == testUnitReady && code == 0x3A) {
        m_noMediumSeen = true;
        if (qualifier == 1)
            m_trayOpen = 0;
        else if (qualifier == 2)
            m_trayOpen = 1;
    }
}

void CdrecordOutput::startOfWriting(const String& line, int speed)
{
    if (!m_medium)
        return;
    // Speed 0 stands for an unnamed speed; it becomes 1 because the estimates below divide by it.
    int writeSpeed = speed == 0 ? 1 : speed;
    m_medium->writeSpeed = writeSpeed;
    if (contains(line, "multi session"))
        m_medium->singleSession = false;
    else if (contains(line, "single session"))
        m_medium->singleSession = true;
    m_writeStart = m_now;
    long long overhead = m_medium->blocksCurrent == m_medium->blocksTotal ? 11250 : 6750;
    long long blocks = m_medium->blocksCurrent - m_medium->blocksRemaining + overhead;
    // A CD passes 75 blocks a second at single speed. With 360000 blocks in total and current,
    // 60000 remaining and speed 10: 300000 + 11250 = 311250 blocks, 4150 seconds at single speed,
    // 415 at speed 10, and 424 with the fixed 9.
    m_writeEndEstimate = m_now + static_cast<time_t>((blocks / 75) / writeSpeed + 9);
    int seconds = static_cast<int>((overhead / 75) / writeSpeed);
    // Multiplied before dividing, or the integer division would lose the fraction. 11250 blocks at
    // speed 10 give 15 seconds, which become 21, or 33 on an erasable disc.
    m_fixationSeconds = seconds * (m_medium->erasable ? 220 : 140) / 100;
}

std::optional<String> CdrecordOutput::errorText() const
{
    // The text may be empty, when the line had no brackets or the command was issued again since.
    // It is returned even so, and failureText then looks further.
    if (m_firstErrorOpcode >= 0)
        return m_commands[m_firstErrorOpcode].text;
    if (m_mayNotFit)
        return String("may not fit");
    return std::nullopt;
}

// Goes from the most specific source to the least: sense text or "may not fit", the first FATAL
// message, the missing device, the last program message, then a fixed text. The result is
// therefore not empty.
String CdrecordOutput::failureText() const
{
    std::optional<String> sense = errorText();
    if (sense && !sense->isEmpty())
        return *sense;
    if (!m_fatalText.isEmpty())
        return m_fatalText;
    if (m_noSuchDevice)
        return "No such device or address";
    if (!m_lastMessage.isEmpty())
        return m_lastMessage;
    return "unknown cdrecord error";
}

int CdrecordOutput::getMBWritten() const
{
    // Summed afresh from the latest figure of each track, so repeated progress lines do not count
    // twice.
    int written = 0;
    for (int mb : m_trackWrittenMB)
        written = addClamped(written, mb);
    return written;
}

// Stays true after one success, even if a later test of the drive fails.
bool CdrecordOutput::unitReady() const { return m_commands[testUnitReady].completions > 0; }

bool CdrecordOutput::becomingReady() const
{
    const Command& entry = m_commands[testUnitReady];
    // Sense 04 with qualifier 01 is the drive's answer while it is still getting ready.
    return entry.senseCode == 0x04 && entry.qualifier == 0x01;
}

// Tells of the latest test only: the next CDB line for that command clears the code.
bool CdrecordOutput::noMedium() const { return m_commands[testUnitReady].senseCode == 0x3A; }
