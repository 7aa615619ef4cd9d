#pragma once
// cdrecord (or wodim) run as a child, with every output line interpreted on the way to the
// caller (CdrecordOutput), which reads what it meant from event(). The program path and the writer's device come from the caller,
// because this layer sits below the configuration.

#include "process/CdrecordOutput.h"
#include "process/Process.h"

#include <optional>
#include <vector>

// A writer on a regular file, cdrskin's pseudo-drive "stdio:PATH": the file's path, or nothing
// for a real drive.
std::optional<String> fileDrivePath(const String& device);

// The line ended the run: a failure or the restart without multi-session.
inline bool endsTheRun(const CdrecordEvent& event)
{
    return event.kind == CdrecordEvent::Kind::failure || event.kind == CdrecordEvent::Kind::restartWithoutMulti;
}

class Cdrecord : public Process {
public:
    // Adds deviceArgs(device) as the first arguments. medium may be null.
    Cdrecord(const String& program, const String& device, MediumInfo* medium);

    // "dev=" + device, and for a file drive the options cdrskin needs to use one and to grow
    // a session onto it (passed here, so no rc file has to be set up).
    static std::vector<String> deviceArgs(const String& device);

    const CdrecordOutput& output() const { return m_output; }
    // What the last line read meant.
    const CdrecordEvent& event() const { return m_event; }
    // The error of a line that ended the run, for the client ("restartWithoutMulti" for the
    // restart); the child is ended first where the line asks for it. Nothing otherwise.
    std::optional<String> endingError();
    void setOverburnAllowed(bool allowed) { m_output.setOverburnAllowed(allowed); }

    std::optional<String> errorText() const { return m_output.errorText(); }
    String failureText() const { return m_output.failureText(); }
    int getMBWritten() const { return m_output.getMBWritten(); }
    int getMBTotal() const { return m_output.getMBTotal(); }
    bool unitReady() const { return m_output.unitReady(); }
    bool becomingReady() const { return m_output.becomingReady(); }
    bool noMedium() const { return m_output.noMedium(); }
    bool noSuchDevice() const { return m_output.noSuchDevice(); }
    bool trayClosed() const { return m_output.trayClosed(); }
    bool noMediumTrayOpen() const { return m_output.noMediumTrayOpen(); }
    bool fixating() const { return m_output.fixating(); }
    int writeState() const { return m_output.writeState(); }
    int fifo() const { return m_output.fifo(); }
    time_t writeStart() const { return m_output.writeStart(); }
    time_t writeEndEstimate() const { return m_output.writeEndEstimate(); }
    int fixationSeconds() const { return m_output.fixationSeconds(); }

protected:
    // Every line read is interpreted.
    void lineRead(const String& line) override;

private:
    CdrecordOutput m_output;
    CdrecordEvent m_event;
};

// What "cdrecord -atip" says of the disc in device.
struct AtipFacts {
    long long leadOut = -1; // the start of the lead-out (the blocks a CD holds); -1: not given
    bool erasable = false;
    bool dvdDriver = false; // the program took the drive as a DVD writer
};
// Reads the ATIP; half a minute of silence ends the reading, not the program, which is waited for
// all the same.
AtipFacts readAtip(const String& program, const String& device);
