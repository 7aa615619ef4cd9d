#pragma once
// Writing a CD with cdrecord (or wodim) on the reserved writer, and blanking a CD-RW: the
// argument list, mkisofs feeding cdrecord directly when the image is made on the fly, the
// progress relayed to the client and the writer's record, the retries after a power
// calibration error or a medium too full for another session, and the result.

#include "burn/BurnSettings.h"
#include "burn/JobReporter.h"
#include "core/String.h"

#include <memory>
#include <vector>

class Cdrecord;
class Process;
struct CdrecordEvent;
struct MediumInfo;
struct WriterJob;

// cdrecord's arguments to blank in the mode; gracetime -1 and speed 0 leave cdrecord's own.
std::vector<String> cdrecordBlankArgs(const String& mode, int gracetime, int speed);

// A writing attempt's reaction to cdrecord's lines and silence: the progress the client and the
// writer's record see, the fixation timed by the clock while the drive says nothing, the device
// that went away, and when the attempt gives up. It knows no process, so a transcript drives it.
class CdrecordWriting {
public:
    enum class Step {
        carryOn,
        resetDevice, // the device was lost eleven times: the SCSI bus is reset
        stop, // the device was lost for good: the run ends with what cdrecord says
        timeout, // silent too long while writing or fixating
        fail, // the line ended the run with an error (the event's text)
        restartWithoutMulti, // the attempt is over; the next one closes the CD
    };

    // medium: the attempt's copy of the writer's medium data, which cdrecord's lines fill in.
    CdrecordWriting(const JobReporter& reporter, const MediumInfo& medium) : m_reporter(reporter), m_medium(medium) {}

    // A line of cdrecord with its meaning; sends the line to the client unless it ended the run.
    Step line(const String& line, const CdrecordEvent& event, int fixationSeconds);
    // A second without a line from cdrecord or the program feeding it.
    Step silence(int fixationSeconds);
    // A line of the feeding mkisofs: output after all, so no silence.
    void feederLine() { m_silentSeconds = 0; }
    // Fixating and not yet at 100 %: the drive says nothing and mkisofs has nothing to say.
    bool fixationRunning() const { return m_fixating && m_percent < 100; }
    // MB written of all the tracks so far.
    long long writtenMB() const { return m_writtenBefore + m_writtenMB; }

private:
    JobReporter m_reporter;
    const MediumInfo& m_medium;
    int m_lines = 0;
    int m_ticks = 0; // fixation seconds counted
    int m_silentSeconds = 0;
    int m_deviceLost = 0;
    bool m_fixating = false;
    int m_percent = 0;
    int m_writtenMB = 0; // of the track being written
    long long m_writtenBefore = 0; // MB of the tracks finished before it
};

// How one writing attempt ended, when it did not throw.
struct CdWriteAttempt {
    enum class End { written, restartWithoutMulti, powerCalibrationError };
    End end = End::written;
    String failure; // of a power calibration error: cdrecord's error text
};

class CdWrite {
public:
    // The settings are the job's (WriterJob::settings).
    explicit CdWrite(WriterJob& job);

    // Up to three attempts of run_cdrecord2. Throws the last failure.
    void run_cdrecord();
    // One attempt. Throws "cdrecord timeout", "writing cancelled", the error of a line that ended
    // the run, the mkisofs failure, the cdrecord error text or "unknown cdrecord error".
    CdWriteAttempt run_cdrecord2();
    // Blanks the medium in the mode ("fast", "all", "session", "help").
    void run_cdrecordBlank(const String& mode);

private:
    void addCdrecordArgs(Cdrecord& cdrecord, bool onTheFly);
    // mkisofs started to feed cdrecord's standard input, at real-time priority where it may.
    std::unique_ptr<Process> startFeeder(Cdrecord& cdrecord);
    // The feeding mkisofs's result: ending, it is given ten seconds to end by itself (the rest
    // of its output read, unless that has ended); otherwise it is ended.
    static int feederResult(Process& mkisofs, bool ending, bool outputEnded);
    // What cdrecord's end (and mkisofs's) means for the attempt: the logs, the hint, the error.
    CdWriteAttempt endOfAttempt(
        const Cdrecord& cdrecord, int result, bool cancelled, int imageResult, const String& mkisofsError, const MediumInfo& medium);

    WriterJob& m_job;
    const BurnSettings& m_settings;
};
