#pragma once
// What cdrecord's output lines mean: SCSI command results from the verbose trace, the medium's
// size and type, the write progress and the warnings that end a run. wodim and cdrskin both
// speak this dialect; cdrskin traces no SCSI commands but names the disc status in words and
// says why it gave up on a FATAL line. Fed one line at a time by
// Cdrecord::readLine (or by a test from a table of recorded lines); records what it learns here
// and in the writer's MediumInfo, which may be null.

#include "core/String.h"

#include <array>
#include <ctime>
#include <optional>
#include <utility>

struct MediumInfo;

// The two numbers of a "-msinfo" line "start,next", or nothing.
std::optional<std::pair<long long, long long>> parseMsinfoLine(const String& line);
// The LBA of a "-toc" line "track:   1 lba:      0 ...", or nothing ("track:lout" has none).
std::optional<long long> parseTocTrackLine(const String& line);

// What one line means to the step that runs the program. The figures of a progress line are
// the sums over all tracks (getMBWritten, getMBTotal) and the fifo.
struct CdrecordEvent {
    enum class Kind {
        none,
        capacity, // "Blocks total: ..." (the medium's figures are in MediumInfo now)
        progress, // "Track nn: w of t MB written (fifo f%) ..."
        fixating, // "Fixating..."
        fixated, // "Fixating time: ..."
        deviceLost, // a SCSI command found the device gone
        // Too little room for another session: the same write once more, closing the CD.
        restartWithoutMulti,
        failure, // a message that ends the run; text says why
        msinfo, // the multisession pair of -msinfo (msinfo())
    };
    Kind kind = Kind::none;
    String text; // of a failure: the error for the client
    // Of a failure or a restart: the program waits for its grace time and has to be ended.
    bool terminate = false;
    int writtenMB = 0;
    int totalMB = 0;
    int fifo = 100;
};

class CdrecordOutput {
public:
    static constexpr int maxSenseText = 44;

    // The disc status cdrskin reports ("cdrskin: status 1 burn_disc_blank ..."); wodim prints
    // none, so its runs stay at unknown.
    enum class DiscStatus { unknown, unready, empty, blank, appendable, full };

    explicit CdrecordOutput(MediumInfo* medium);

    // Interprets one output line and says what it means; never throws. The messages that end a
    // run are failures ("can't read first writable address", "may not fit", "Hardware error.
    // Try again!", "Trying to use high speed medium on low speed writer."); "may not fit" and
    // the restart without multi-session ask for the child to be ended.
    CdrecordEvent interpret(const String& line);

    // The sense text of the first command that reported sense data ("" when it had none); when
    // no command did: "may not fit" after the size warning, else nothing.
    std::optional<String> errorText() const;
    // Why the run failed, for the client: the sense text of the first failed command, else the
    // first FATAL message (cdrskin), else "No such device or address" when the device was
    // missing, else the last message line of wodim, else "unknown cdrecord error".
    String failureText() const;
    // The failure is the drive's power calibration, which a reloaded disc may pass.
    bool powerCalibrationFailed() const { return failureText().indexOf("power calibration area error") >= 0; }
    const String& fatalText() const { return m_fatalText; }
    const String& lastMessage() const { return m_lastMessage; }
    DiscStatus discStatus() const { return m_discStatus; }
    // A TEST UNIT READY command was traced (wodim with -V; cdrskin never traces one).
    bool unitReadyTraced() const { return m_unitReadyTraced; }
    bool blocksTotalSeen() const { return m_blocksTotalSeen; }
    // The megabytes written of all tracks, never more than getMBTotal() unless a size line was
    // negative; a repeated progress line adds nothing.
    int getMBWritten() const;
    int getMBTotal() const { return m_totalMB; }
    // TEST UNIT READY completed without sense data at least once.
    bool unitReady() const;
    // TEST UNIT READY reported 04/01 (becoming ready) / 3A (medium not present).
    bool becomingReady() const;
    bool noMedium() const;
    bool noSuchDevice() const { return m_noSuchDevice; }
    bool trayClosed() const { return m_trayOpen == 0; }
    bool noMediumTrayOpen() const { return m_noMediumSeen && m_trayOpen == 1; }
    int getTrayOpen() const { return m_trayOpen; }
    bool fixating() const { return m_fixating; }
    bool tocUnreadable() const { return m_tocUnreadable; }
    bool sessionOffsetUnreadable() const { return m_sessionOffsetUnreadable; }
    bool mayNotFit() const { return m_mayNotFit; }
    // 0 after every line, 1 after a "Blocks total" line, 2 after a progress line.
    int writeState() const { return m_writeState; }
    int fifo() const { return m_fifo; }
    time_t writeStart() const { return m_writeStart; }
    time_t writeEndEstimate() const { return m_writeEndEstimate; }
    int fixationSeconds() const { return m_fixationSeconds; }
    int firstErrorOpcode() const { return m_firstErrorOpcode; }
    int lastErrorOpcode() const { return m_lastErrorOpcode; }
    // Error-free completions counted for one SCSI operation code.
    int completions(int opcode) const { return m_commands[opcode & 0xFF].completions; }

    void setOverburnAllowed(bool allowed) { m_overburnAllowed = allowed; }

    // What the probes learn. The ATIP named a DVD (wodim's DVD driver, or its hint to use
    // dvd+rw-mediainfo).
    bool dvdDriver() const { return m_dvdDriver; }
    // -toc: a "track:" line came (the lead-out's included), the tracks with an LBA, the LBA of
    // the last of them.
    bool tocListed() const { return m_tocListed; }
    int tocTracks() const { return m_tocTracks; }
    std::optional<long long> lastTrackStart() const { return m_lastTrackStart; }
    // The last "Driver flags" line named BURNFREE; nothing before such a line.
    std::optional<bool> burnFreeFlag() const { return m_burnFreeFlag; }
    // The first multisession pair of -msinfo.
    std::optional<std::pair<long long, long long>> msinfo() const { return m_msinfo; }
    // The ATIP's start of the lead-out: the blocks a CD holds; -1 before the ATIP named one.
    long long leadOut() const { return m_leadOut; }

private:
    struct Command {
        int senseKey = -1;
        int senseCode = 0;
        int qualifier = 0;
        String text;
        int completions = 0;
    };

    void senseCodeLine(const String& line, int code, int qualifier);
    void statusLine(const String& line);
    void messageLine(const String& line);
    void startOfWriting(const String& line, int speed);
    bool probeLine(const String& line);

    MediumInfo* m_medium;
    Command m_commands[256];
    int m_currentOpcode = -1;
    int m_firstErrorOpcode = -1;
    int m_lastErrorOpcode = -1;
    int m_lastSenseKey = 0;
    int m_senseCode = 0;
    int m_qualifier = 0;
    bool m_tocUnreadable = false;
    bool m_sessionOffsetUnreadable = false;
    bool m_fixating = false;
    bool m_mayNotFit = false;
    bool m_noMediumSeen = false;
    int m_trayOpen = -1;
    int m_writeState = 0;
    int m_fifo = 100;
    // Per track number (slot 0 for a number outside 1 to 99): the size announced or, when larger,
    // the one its progress lines name; the megabytes written.
    std::array<int, 100> m_trackTotalMB {};
    std::array<int, 100> m_trackWrittenMB {};
    int m_totalMB = 0;
    time_t m_now;
    time_t m_writeStart;
    time_t m_writeEndEstimate;
    bool m_overburnAllowed = false;
    int m_fixationSeconds = 150;
    bool m_noSuchDevice = false;
    bool m_blocksTotalSeen = false;
    bool m_unitReadyTraced = false;
    DiscStatus m_discStatus = DiscStatus::unknown;
    bool m_dvdDriver = false;
    bool m_tocListed = false;
    int m_tocTracks = 0;
    std::optional<long long> m_lastTrackStart;
    std::optional<bool> m_burnFreeFlag;
    std::optional<std::pair<long long, long long>> m_msinfo;
    long long m_leadOut = -1;
    String m_fatalText;
    String m_lastMessage;
};
