#pragma once
// What is in the reserved writer, and whether the job may use it: the probes (is there a disc,
// its ATIP, table of contents, multisession position and ISO header), the tray helpers, the
// SCSI reset, the medium policy with its 900 to 905 replies, and the wait for a usable medium.
// Each probe runs cdrecord (or the verify tool) on the lease's writer and records what it
// learnt in the writer's record; only the lease's thread uses it.

#include "burn/BurnSettings.h"
#include "burn/JobReporter.h"
#include "core/String.h"
#include "process/CdrecordOutput.h"
#include "store/WriterProgress.h"

class CancelSource;
class JobContext;
class WriterLease;

class MediumCheck {
public:
    // The settings are the lease's job's (WriterLease::settings).
    MediumCheck(CancelSource& cancel, WriterLease& lease);

    // True when no usable disc is in the drive; opens the tray when none is found and asked to.
    bool noDisc(bool openTrayWhenEmpty);
    void readATIP();
    // The multisession pair of the medium (0 0 on a blank one); HINT "msinfo". Throws "invalid
    // session offset".
    void msinfo();
    void readTOC();
    // The tracks in the table of contents of the disc, 0 when none can be read; the writer's
    // record is left as it is (used on a copy's reader).
    int trackCount();
    // The tracks of a copy's master once it can be read: the user is asked to insert it when
    // the job starts; its tray is closed, and an empty or still loading drive is asked again
    // each second until waitForCD runs out (0 then). A file drive is asked once (it has no tray, and cdrskin lists
    // no tracks of a file). Throws "reservation cancelled".
    int masterTrackCount();
    void readISOHeader();
    // The medium type ("CD-R", "CD-RW", a DVD type) from the ATIP of the medium.
    void classifyMedium();
    // True when the medium may be used; false after it was rejected (900 to 905) and ejected.
    bool isMediumOK();
    // Waits until a usable medium is loaded; HINT "writer reserved" before and "CD detected"
    // after. Throws "reservation cancelled", "reservation timeout".
    void waitForMedium();

    // Throws "Cannot open tray <help>" when the tray does not open. The tray commands do
    // nothing on a file drive.
    void openTray();
    void loadTray();
    // Opens the tray of writer index (its device, with the job's cdrecord), recorded as open.
    static void ejectDrive(int index, const String& cdrecord, const String& device);
    // Closes a drive's tray for a client's line while a job waits; the writer's record is left
    // to the job's next probe.
    static void loadDrive(const String& cdrecord, const String& device);
    void resetSCSI();

private:
    void sendInsertMediumInfo();
    // The disc status an ATIP run reports (unknown for a program that names none).
    CdrecordOutput::DiscStatus discStatus();
    String device() const;
    void setTray(Tray tray);
    JobReporter reporter() const;

    CancelSource& m_cancel;
    JobContext& m_context;
    WriterLease& m_lease;
    const BurnSettings& m_settings;
};
