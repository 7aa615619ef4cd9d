#pragma once
// Writing a DVD or BD with growisofs on the reserved writer: a directory session (growisofs runs
// mkisofs and streams the file system), an image file, or the disc of another drive (a copy);
// formatting a DVD±RW or BD-RE with dvd+rw-format, blanking one with growisofs, and classifying a loaded
// DVD with dvd+rw-mediainfo. Only the lease's thread uses it.

#include "burn/DvdText.h"
#include "core/String.h"

struct WriterJob;
class JobContext;
class JobReporter;
class Process;
struct MediumInfo;
class WriterLease;
class WriterState;

#include <optional>
#include <vector>

// What growisofs's lines (and those of the mkisofs it runs) mean while it writes: the writer's
// figures and phase, the client's hints, and when the run is to end early and why.
class GrowisofsRun {
public:
    // medium: the writer's record, whose medium figures the run keeps; copySource: the record
    // of the drive copied from, which shows the same percentage (null for other writes).
    GrowisofsRun(JobReporter& reporter, WriterState& medium, const String& rawDevice, WriterState* copySource = nullptr);

    void line(const String& line);
    // A second without a line. True when the tool is to be ended now: after 120 silent seconds
    // while writing (the run fails with "growisofs timeout"), after 300 while fixating (the run
    // ends as if the output had).
    bool silence();
    // Why the run ends before growisofs does ("unable to open <device>", the line of an aborting
    // run, "growisofs timeout"); the step ends the tool and raises it.
    const std::optional<String>& stopReason() const { return m_stop; }
    // Once the run has ended without a stop reason: "writing cancelled", else for a result
    // other than 0 "growisofs [<the last error it named>]" or "growisofs failed".
    std::optional<String> failure(int result, bool cancelled) const;
    bool trayReloaded() const { return m_trayReloaded; }
    // The stop reason is the device that could not be opened, which a later run may find.
    bool deviceUnopened() const { return m_deviceUnopened; }
    // The bytes on the medium as growisofs reports them.
    long long bytesWritten() const { return m_written; }

private:
    JobReporter& m_reporter;
    WriterState& m_medium;
    String m_rawDevice;
    WriterState* m_copySource;
    int m_timeout = 120;
    int m_silent = 0;
    bool m_fixating = false;
    double m_baseline = 0.0;
    String m_lastError;
    bool m_trayReloaded = false;
    long long m_written = 0;
    std::optional<String> m_stop;
    bool m_deviceUnopened = false;
};

// What growisofs writes.
enum class DvdSource { copy = 0, directory = 1, image = 2 };

// Everything growisofs's argument list depends on (before the mkisofs arguments).
struct GrowisofsArgsInput {
    DvdSource source = DvdSource::directory;
    bool fresh = false; // blank TOC or format requested: a new disc
    bool blankMedium = false; // the medium's state is blank
    String rawDevice;
    String sourcePath; // the image file, or the raw device of the drive copied from
    bool doubleLayer = false; // a DVD+R_DL
    bool blurayRecordable = false; // a BD-R or BD-R_DL: written without a spare area
    bool dryRun = false;
    bool overburn = false;
    int speed = 0;
    bool dvdVideo = false; // DVD-Video requested and the tree has a VIDEO_TS directory
};
std::vector<String> buildGrowisofsArgs(const GrowisofsArgsInput& input);
// growisofs's arguments for blanking: zeros over the whole disc when emptyTree is "" (the mode
// "all"), else the empty tree written over the old one.
std::vector<String> buildDvdBlankArgs(const String& rawDevice, const String& emptyTree, bool dryRun, int speed);
// dvd+rw-format's arguments; force formats a formatted disc again.
std::vector<String> buildDvdFormatArgs(const String& rawDevice, bool force);

class DvdWrite {
public:
    // sourceWriter: the table index of the drive copied from (for DvdSource::copy).
    DvdWrite(WriterJob& job, DvdSource source, int sourceWriter = -1);

    // Formats first when asked (with -force) or when the medium is a blank DVD±RW or BD-RE, then writes;
    // a device that cannot be opened is tried three times in all, then throws "unable to open
    // <device>"; else what growisofs() throws.
    void burnDVD();
    // One growisofs run; false when the device could not be opened (nothing was written).
    // Throws the line of an aborting run, "growisofs [<error>]", "growisofs failed", "growisofs
    // timeout", "writing cancelled".
    bool growisofs();
    void run_DVDplusRW_format(bool force);
    // Blanks a DVD-RW, DVD+RW or BD-RE (the requested medium type); any other request goes to the CD
    // blanking. Throws "DVD blanking modes: all fast" for the mode "help" (nothing is written),
    // "growisofs [<error>]", "growisofs failed", "growisofs timeout", "blanking cancelled".
    void run_cdrecordBlank(const String& mode);

    // The type, blank state and free blocks of the DVD in the lease's writer, recorded in its
    // state; returned whole for the pre-flight.
    static DvdMediaInfo run_DVDplusRW_mediainfo(WriterLease& lease, JobContext& context);

private:
    void startGrowisofs(Process& growisofs, const MediumInfo& medium);

    WriterJob& m_job;
    DvdSource m_source;
    int m_sourceWriter;
};
