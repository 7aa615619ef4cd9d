/*
 * Turns cdrecord's output into state, one line at a time, by a chain of tests in which the first
 * matching pattern wins. The SCSI trace lines work together: a CDB line selects the current
 * command, a sense line attaches an error to it, and "cmd finished" counts it when no error came.
 * Block counts and session type go to MediumInfo as they appear. Later lines rely on them for the
 * time estimate and the multi-session check, so the lines must be fed in the order the tool prints
 * them.
 */
#include "process/CdrecordOutput.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "process/MediumInfo.h"

#include <climits>
#include <cstdio>

namespace {

constexpr int testUnitReady = 0x00;

bool contains(const String& line, std::string_view text) { return line.indexOf(text) >= 0; }

// Sums of the sizes the tool prints: a sum past the range of int stays at its limit instead of
// overflowing (a broken or hostile tool can print any number).
int addClamped(int a, int b)
{
    // Two ints overflow only when both have the same sign, so the sign of b tells which limit was
    // passed.
    int sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT_MAX : INT_MIN;
    return sum;
}

} // namespace

// The times begin at construction, so writeStart and writeEndEstimate hold a real time even before
// writing starts.
CdrecordOutput::CdrecordOutput(MediumInfo* medium)
    : m_medium(medium)
    , m_now(Clock::instance().now())
    , m_writeStart(m_now)
    , m_writeEndEstimate(m_now)
{
}

void CdrecordOutput::interpret(const String& line)
{
    const char* text = line.c_str();
    m_now = Clock::instance().now();
    m_writeState = 0;
    int a = 0, b = 0, c = 0, d = 0;

    if (sscanf(text, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
        if (m_medium) {
            m_medium->blocksTotal = a;
            m_medium->blocksCurrent = b;
            m_medium->blocksRemaining = c;
        }
        m_writeState = 1;
    } else if (contains(line, "Cannot read first writable address")) {
        throw Exception(String("can't read first writable address"));
    } else if (contains(line, "Cannot read session offset")) {
        // This and the unreadable TOC are only recorded; the run goes on.
        m_sessionOffsetUnreadable = true;
    } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        m_tocUnreadable = true;
    } else if (unsigned opcode = 0; sscanf(text, "CDB: %x", &opcode) == 1) {
        // The opcode is an index into m_commands. A value above 255 selects no command, and the
        // sense and "cmd finished" lines after it then change no entry.
        if (opcode > 255) {
            m_currentOpcode = -1;
        } else {
            m_currentOpcode = static_cast<int>(opcode);
            // A new run of a command forgets its last error but keeps its completion count.
            // Without the reset, one failed TEST UNIT READY would keep every later success from
            // being counted.
            Command& entry = m_commands[opcode];
            entry.senseKey = 0;
            entry.senseCode = 0;
            entry.qualifier = 0;
            entry.text = String();
        }
    } else if (line.startsWith("cmd finished")) {
        if (m_currentOpcode >= 0) {
            Command& entry = m_commands[m_currentOpcode];
            if (entry.senseKey == 0 && entry.senseCode == 0 && entry.qualifier == 0)
                entry.completions++;
        }
    } else if (sscanf(text, "Current Secsize: %d", &a) == 1) {
        if (m_medium)
            m_medium->sectorSize = a;
    } else if (line.startsWith("Fixating...")) {
        m_fixating = true;
    } else if (contains(line, "Is erasable")) {
        if (m_medium)
            m_medium->erasable = true;
    } else if (contains(line, "Is not erasable")) {
        if (m_medium)
            m_medium->erasable = false;
    } else if (contains(line, "Last chance to quit")) {
        if (m_mayNotFit) {
            m_terminateRequested = true;
            throw Exception(String("may not fit"));
        }
        // The session type comes from the "Starting to write" line and the count from the "Blocks
        // total" line. In multi-session mode 11249 remaining blocks end the run here, 11250 let it
        // go on.
        if (m_medium && !m_medium->singleSession && m_medium->blocksRemaining <= 11249) {
            m_terminateRequested = true;
            throw Exception(String("restartWithoutMulti"));
        }
    } else if (sscanf(text, "Manuf. index: %d", &a) == 1) {
        if (m_medium)
            m_medium->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk")) {
        // Only remembered here; the run ends at the "Last chance to quit" line.
        if (!m_overburnAllowed)
            m_mayNotFit = true;
    } else if (unsigned x = 0, y = 0, z = 0; sscanf(text, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
        // The first nonzero value settles the tray state, and only sense data about a missing
        // medium changes it afterwards. Bit 0 decides: hex 71 gives 1, 70 gives 0, and 00 leaves
        // the state unknown.
        if (m_trayOpen == -1 && z > 0)
            m_trayOpen = static_cast<int>(z & 1);
    } else if (contains(line, "No such device")) {
        m_noSuchDevice = true;
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        throw Exception(String("Hardware error. Try again!"));
    } else if (unsigned code = 0, qualifier = 0; sscanf(text, "Sense Code: %x Qual %x", &code, &qualifier) == 2) {
        senseCodeLine(line, static_cast<int>(code), static_cast<int>(qualifier));
    } else if (unsigned key = 0; sscanf(text, "Sense Key: %x", &key) == 1) {
        // Held until the "Sense Code" line, which stores it together with code and qualifier.
        m_lastSenseKey = static_cast<int>(key);
    } else if (sscanf(text, "Starting to write CD/DVD at speed %d", &a) == 1) {
        startOfWriting(line, a);
    } else if (sscanf(text, "Track %d: audio %d", &a, &b) == 2 || sscanf(text, "Track %d: data %d", &a, &b) == 2) {
        m_totalMB = addClamped(m_totalMB, b);
    } else if (int n = sscanf(text, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d); n >= 3) {
        m_writeState = 2;
        // A finished track moves to the completed sum. After "50 of 50" for track 1 and "10 of 30"
        // for track 2, getMBWritten gives 50 + 10 = 60.
        if (b == c) {
            m_completedMB = addClamped(m_completedMB, b);
            m_currentTrackMB = 0;
        } else {
            m_currentTrackMB = b;
        }
        m_fifo = n >= 4 ? d : 100;
    } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
        throw Exception(String("Trying to use high speed medium on low speed writer."));
    }
}

void CdrecordOutput::senseCodeLine(const String& line, int code, int qualifier)
{
    m_senseCode = code;
    m_qualifier = qualifier;
    if (m_currentOpcode < 0)
        return;
    // The first failing opcode is set once, because errorText reports that command; the last one
    // follows each new error.
    if (m_firstErrorOpcode == -1)
        m_firstErrorOpcode = m_currentOpcode;
    m_lastErrorOpcode = m_currentOpcode;
    Command& entry = m_commands[m_currentOpcode];
    entry.senseKey = m_lastSenseKey;
    entry.senseCode = code;
    entry.qualifier = qualifier;
    entry.text = String();
    // Takes the text between the first parentheses, at most maxSenseText characters. Without such
    // a pair it stays empty.
    int open = line.indexOf('(');
    int close = line.indexOf(')');
    if (open >= 0 && close > open) {
        int end = close;
        if (end - (open + 1) > maxSenseText)
            end = open + 1 + maxSenseText;
        entry.text = line.substring(open + 1, end);
    }
    // Qualifier 1 means a closed tray, 2 an open one; with any other the earlier tray state stays.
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
    // The speed is a divisor below, so 0 counts as 1.
    int writeSpeed = speed == 0 ? 1 : speed;
    m_medium->writeSpeed = writeSpeed;
    if (contains(line, "multi session"))
        m_medium->singleSession = false;
    else if (contains(line, "single session"))
        m_medium->singleSession = true;
    m_writeStart = m_now;
    // At 75 blocks a second for speed 1, with total and current 359000, remaining 59000 and speed
    // 10: 300000 + 11250 blocks take 415 seconds, plus 9 gives 424. The fixation is 11250 / 75 /
    // 10 = 15 seconds, scaled to 33 for an erasable medium and 21 for others.
    long long overhead = m_medium->blocksCurrent == m_medium->blocksTotal ? 11250 : 6750;
    long long blocks = m_medium->blocksCurrent - m_medium->blocksRemaining + overhead;
    m_writeEndEstimate = m_now + static_cast<time_t>((blocks / 75) / writeSpeed + 9);
    int seconds = static_cast<int>((overhead / 75) / writeSpeed);
    m_fixationSeconds = seconds * (m_medium->erasable ? 220 : 140) / 100;
}

// Reads the entry as the latest command with that opcode left it, since each CDB line empties the
// text.
std::optional<String> CdrecordOutput::errorText() const
{
    if (m_firstErrorOpcode >= 0)
        return m_commands[m_firstErrorOpcode].text;
    if (m_mayNotFit)
        return String("may not fit");
    return std::nullopt;
}

int CdrecordOutput::getMBWritten() const
{
    return addClamped(m_completedMB, m_currentTrackMB);
}

// The count never goes down, so this stays true after the first success, while becomingReady and
// noMedium follow the latest TEST UNIT READY.
bool CdrecordOutput::unitReady() const { return m_commands[testUnitReady].completions > 0; }

bool CdrecordOutput::becomingReady() const
{
    const Command& entry = m_commands[testUnitReady];
    return entry.senseCode == 0x04 && entry.qualifier == 0x01;
}

bool CdrecordOutput::noMedium() const { return m_commands[testUnitReady].senseCode == 0x3A; }
