#pragma once
// The software drives of simulation mode. Each drive keeps its state (model, tray, loaded medium,
// the tracks written so far, injected faults) in a text file under the drive directory
// (VDRIVEDIR, default "<SPOOLDIR or /var/spool/ZEDavuzov>/vdrives"); its disc is a sparse file
// laid out like the disc's address space (block n at byte n × 2048), so ISO tools can read it.
// Every stand-in, vdrive and the tests share these files. State changes are made under a lock
// file per drive; a program that writes the medium holds the drive's busy lock for the whole
// operation, so a second writer finds the drive busy.

#include "core/UniqueFd.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdrive {

struct MediumType {
    const char* name;
    bool dvd; // written by growisofs: the DVD and BD types
    bool erasable;
    long long capacity; // 2048-byte blocks
    bool overwrite;     // written in place, without sessions (DVD+RW, formatted DVD-RW, BD-RE)
    bool bluray = false;
};
// CD-R, CD-R74, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD+R_DL, DVD-R_DL, BD-R, BD-R_DL, BD-RE
// (case ignored, a blank for "_"); null if unknown.
const MediumType* findMediumType(std::string_view name);
std::vector<std::string> mediumTypeNames();

struct DriveModel {
    const char* kind; // "cdrw", "dvdrw", "bdrw", "rom"
    const char* vendor;
    const char* ident;
    const char* revision;
    const char* seemsToBe;
};
const DriveModel* findDriveModel(std::string_view kind);

struct Track {
    int session = 1;
    long long start = 0;  // first block
    long long blocks = 0; // written blocks (for audio: 2352-byte sectors)
    bool audio = false;
};

struct Drive {
    int index = 0;
    std::string kind;
    std::string vendor;
    std::string ident;
    std::string revision;
    bool trayOpen = false;
    std::string medium; // "" when the drive is empty
    bool closed = false;    // no further session may be added
    bool formatted = false; // DVD+RW / DVD-RW / BD-RE formatted for overwriting
    std::vector<Track> tracks;
    std::string autofeed; // medium type put into an empty drive when its tray closes; "" off
    // Faults.
    int noSuchDevice = 0;     // calls that still fail with "No such device"
    int powerCalibration = 0; // writes that still fail with a power calibration area error
    int writeErrorAt = -1;    // percentage at which the next write fails
    int dieAt = -1;           // percentage at which the next writing tool dies
    int lostAt = -1;          // percentage at which the next write loses the device (SCSI bus)
    long long readyAt = 0;    // not ready before this time (seconds since 1970)
    bool hideMedium = false;  // reports no medium although one is loaded
    // The next data track written gets one byte flipped: at this offset from the track's start,
    // or (corruptLastByte) its last byte that is not zero, in an ISO session the end of the last
    // file's data. noCorruption when off.
    static constexpr long long noCorruption = -1;
    static constexpr long long corruptLastByte = -2;
    long long corruptAt = noCorruption;

    const MediumType* mediumType() const { return medium.empty() ? nullptr : findMediumType(medium); }
    bool hasMedium() const { return !medium.empty(); }
    bool isBlank() const { return tracks.empty(); }
    // Auto-feed stands for a stack of fresh discs of its type: it replaces an empty tray or a
    // written disc of that type, never a disc of another type put in by hand (a CD-RW to blank).
    bool wantsFeed() const { return !autofeed.empty() && (!hasMedium() || (!isBlank() && medium == autofeed)); }
    bool canWrite(const MediumType& type) const;
    // Whether the drive can read the medium at all: a DVD drive knows nothing of a BD, a CD
    // drive nothing of either.
    bool knowsMedium(const MediumType& type) const;
    int maxWriteSpeed(const MediumType& type) const;
    int sessionCount() const { return tracks.empty() ? 0 : tracks.back().session; }
    // First block after the written data of the last session (its lead-out start).
    long long endOfData() const;
    // Start of the last session's first track.
    long long lastSessionStart() const;
    // Where the next session starts on a CD: after the lead-out and lead-in of the last one.
    long long nextWritableAddress() const;
    // Three-part SCSI address as -scanbus lists it.
    std::string address() const { return "1," + std::to_string(index) + ",0"; }
    std::string identity() const { return vendor + " " + ident + " " + revision; }
    void insert(const std::string& type);
    void removeMedium();
};

class DriveStore {
public:
    // VDRIVEDIR, else the spool default.
    static std::string defaultDirectory();
    // Opens the drive directory; an empty or missing one receives the default set (a CD-RW
    // writer and a DVD±RW writer).
    explicit DriveStore(std::string directory = defaultDirectory());

    const std::string& directory() const { return m_dir; }
    int count() const;
    // A drive's index from its index, SCSI address, raw device name ("/dev/scdN", "/dev/srN") or
    // disc path; -1 for none.
    int resolve(std::string_view name) const;
    Drive load(int index) const;
    // Loads, changes and saves the drive under its state lock. A change that records a new data
    // track applies an armed corruption fault to it.
    void update(int index, const std::function<void(Drive&)>& change);
    // Replaces every drive by new ones of these kinds.
    void recreate(const std::vector<std::string>& kinds);
    int add(const std::string& kind);

    std::string drivePath(int index) const { return m_dir + "/" + std::to_string(index); }
    std::string discPath(int index) const { return drivePath(index) + "/disc.img"; }
    std::string audioPath(int index, int track) const;
    std::string rawDeviceName(int index) const { return "/dev/scd" + std::to_string(index); }
    // Factor applied to every emulated duration: VDRIVE_TIMESCALE, else the file "timescale"
    // of the drive directory, else 1.
    double timescale() const;
    void setTimescale(double factor);

private:
    void save(const Drive& drive) const;
    void createDefaults();

    std::string m_dir;
};

// The exclusive right to change a drive's medium; held by a writing tool for its whole run.
class BusyLock {
public:
    BusyLock(const DriveStore& store, int index);
    ~BusyLock();
    BusyLock(const BusyLock&) = delete;
    BusyLock& operator=(const BusyLock&) = delete;
    bool acquired() const { return m_acquired; }

private:
    UniqueFd m_fd;
    bool m_acquired = false;
};

// Sleeps for an emulated duration scaled by the store's timescale.
void emulate(const DriveStore& store, double seconds);

// Disc file access in 2048-byte blocks.
void writeBlocks(const std::string& path, long long block, const void* data, size_t bytes);
size_t readBlocks(const std::string& path, long long block, void* data, size_t bytes);
void clearDisc(const std::string& path);
// The ISO 9660 volume size in blocks of the session starting at block, 0 when there is none.
long long isoVolumeBlocks(const std::string& path, long long sessionStart);

// "MM:SS:FF" helpers for CD addresses.
std::string msf(long long blocks, char secondSeparator = ':');

} // namespace vdrive
