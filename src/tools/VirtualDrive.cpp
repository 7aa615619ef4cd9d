/*
 * Keeps a set of emulated disc drives as numbered directories, each with a text state file and a
 * disc image addressed in 2048-byte blocks. A drive's state is loaded into a Drive record, altered
 * in memory and written back whole; update() does that under a file lock, so processes sharing the
 * directory do not overwrite each other's changes. The free functions at the end move blocks in
 * and out of the image and do not touch the state, so block data and track records have to be
 * brought into step by the caller.
 */
#include "tools/VirtualDrive.h"

#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vdrive {

namespace {

// Names carry underscores because findMediumType() turns blanks into them before comparing.
// Blu-ray rows are marked as DVD too, so code that treats them differently has to test bluray
// before dvd.
const MediumType mediumTypes[] = {
    { "CD-R", false, false, 359849, false },
    { "CD-R74", false, false, 336075, false },
    { "CD-RW", false, true, 359849, false },
    { "DVD-R", true, false, 2298496, false },
    { "DVD-RW", true, true, 2297888, false },
    { "DVD+R", true, false, 2295104, false },
    { "DVD+RW", true, true, 2295104, true },
    { "DVD+R_DL", true, false, 4173824, false },
    { "DVD-R_DL", true, false, 4173824, false },
    { "BD-R", true, false, 12219392, false, true },
    { "BD-R_DL", true, false, 24438784, false, true },
    { "BD-RE", true, true, 12219392, true, true },
};

// The first column is matched exactly and is what the Drive methods branch on. A kind added here
// without a branch in maxWriteSpeed() gets speed 0 and so cannot write, as with "rom".
const DriveModel driveModels[] = {
    { "cdrw", "LITE-ON", "LTR-52327S", "QS0C", "Generic mmc CD-RW" },
    { "dvdrw", "PHILIPS", "DVD+-RW DVD8701", "9D08", "Generic mmc2 DVD-R/DVD-RW" },
    { "bdrw", "HL-DT-ST", "BD-RE  WH16NS40", "1.02", "Generic mmc2 DVD-R/DVD-RW" },
    { "rom", "ASUS", "DVD-E616P3", "1.02", "Generic mmc2 DVD-ROM" },
};

class LockFile {
public:
    // Takes an exclusive flock on a file that is created when missing and stays behind afterwards;
    // the lock is what counts, not the file's existence. Without wait, a lock held elsewhere does
    // not throw but leaves locked() false.
    LockFile(const std::string& path, bool wait)
    {
        m_fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!m_fd)
            throw std::runtime_error(errorText("cannot open " + path).str());
        int rc = retryOnInterrupt([&] { return ::flock(m_fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)); });
        m_locked = rc == 0;
    }
    bool locked() const { return m_locked; }
    // Hands the descriptor on so that the lock outlives this object. locked() keeps its answer
    // afterwards.
    UniqueFd release() { return std::move(m_fd); }

private:
    UniqueFd m_fd; // closing it releases the lock
    bool m_locked = false;
};

bool isDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the path one level at a time: "/a//b/" makes "/a", then "/a/b". A level that already
// exists is accepted, which lets two processes build the same tree at once.
void makeDirectories(const std::string& path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/')
        partial = "";
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += "/" + part;
        if (::mkdir(partial.c_str(), 0755) < 0 && errno != EEXIST)
            throw std::runtime_error(errorText("cannot create " + partial).str());
    }
}

// Readers see either the old content or the new in full, because rename replaces the file in one
// step. The temporary name is fixed, so two writers of the same path must not overlap.
void writeFileAtomically(const std::string& path, const std::string& content)
{
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << content;
        // Flushing here brings out a write failure, such as a full disk, while the old file is
        // still in place.
        if (!out.flush())
            throw std::runtime_error("cannot write " + temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) < 0)
        throw std::runtime_error(errorText("cannot rename " + temporary).str());
}

// Accepts text that is a decimal number to its last character: "12" passes, while "12x", empty
// text and values too large for long long fail. value may be overwritten even on failure.
bool parseInt(std::string_view text, long long& value)
{
    if (text.empty())
        return false;
    // strtoll needs a terminating zero, which a string_view does not promise.
    std::string copy(text);
    char* end = nullptr;
    errno = 0;
    value = strtoll(copy.c_str(), &end, 10);
    return errno == 0 && end && *end == 0;
}

// Flips one byte of a written data track; false when the track holds no such byte.
bool corruptTrack(const std::string& path, const Track& track, long long offset)
{
    // Offsets count bytes from the start of the track, and a negative one asks for the last byte
    // that is not zero.
    long long end = track.blocks * 2048;
    if (offset >= 0) {
        if (offset >= end)
            return false;
    } else {
        // Backwards through the track for its last byte that is not zero.
        std::vector<unsigned char> piece(1 << 20);
        offset = -1;
        for (long long to = end; to > 0 && offset < 0;) {
            // Both the track length and the piece size are multiples of 2048, so from is one too
            // and the division below is exact. A track of 600 blocks, 1228800 bytes, is read from
            // byte 180224 (block 88) first, then from 0.
            long long from = std::max(0LL, to - static_cast<long long>(piece.size()));
            size_t got = readBlocks(path, track.start + from / 2048, piece.data(), static_cast<size_t>(to - from));
            // Scans what was really read: got falls short where the image ends before the track
            // does.
            for (long long i = static_cast<long long>(got) - 1; i >= 0; i--)
                if (piece[static_cast<size_t>(i)] != 0) {
                    offset = from + i;
                    break;
                }
            to = from;
        }
        if (offset < 0)
            return false;
    }
    // Zeroed first, so that a short read still leaves a defined block to write back.
    unsigned char block[2048] = {};
    long long number = track.start + offset / 2048;
    readBlocks(path, number, block, sizeof block);
    // Inverting all eight bits guarantees a different value. Offset 5000 lands in the track's
    // block 2 at byte 904.
    block[offset % 2048] ^= 0xff;
    writeBlocks(path, number, block, sizeof block);
    return true;
}

} // namespace

// Ignores case and takes blanks for underscores, so "dvd+r dl" finds DVD+R_DL. The pointer leads
// into the static table and stays valid; it is null for an unknown name.
const MediumType* findMediumType(std::string_view name)
{
    std::string wanted(name);
    std::replace(wanted.begin(), wanted.end(), ' ', '_');
    for (const MediumType& type : mediumTypes)
        if (strcasecmp(type.name, wanted.c_str()) == 0)
            return &type;
    return nullptr;
}

std::vector<std::string> mediumTypeNames()
{
    std::vector<std::string> names;
    for (const MediumType& type : mediumTypes)
        names.push_back(type.name);
    return names;
}

const DriveModel* findDriveModel(std::string_view kind)
{
    for (const DriveModel& model : driveModels)
        if (kind == model.kind)
            return &model;
    return nullptr;
}

bool Drive::canWrite(const MediumType& type) const { return maxWriteSpeed(type) > 0; }

// Tells what the drive can recognise, which is wider than what it can write: "rom" knows CDs and
// DVDs but has write speed 0.
bool Drive::knowsMedium(const MediumType& type) const
{
    if (type.bluray)
        return kind == "bdrw";
    return !type.dvd || kind != "cdrw";
}

// The order of the tests matters: CD-RW comes before the general CD case, and Blu-ray before the
// DVD names, since it would otherwise fall through to 16. For BD-R, "bdrw" gives 12 and "dvdrw"
// gives 0.
int Drive::maxWriteSpeed(const MediumType& type) const
{
    std::string name = type.name;
    if (kind == "cdrw")
        return name == "CD-RW" ? 24 : type.dvd ? 0 : 52;
    if (kind == "dvdrw" || kind == "bdrw") {
        if (name == "CD-RW")
            return 24;
        if (!type.dvd)
            return 48;
        if (type.bluray) {
            if (kind != "bdrw")
                return 0;
            return name == "BD-RE" ? 2 : name == "BD-R_DL" ? 8 : 12;
        }
        if (name == "DVD-RW")
            return 6;
        if (name == "DVD+RW" || name == "DVD+R_DL" || name == "DVD-R_DL")
            return 8;
        return 16;
    }
    return 0;
}

// First block after the last track, run-out included: a CD data track of 1000 blocks at 0 ends at
// 1002, an audio track of that size at 1000. Relies on tracks being in disc order.
long long Drive::endOfData() const
{
    if (tracks.empty())
        return 0;
    const Track& last = tracks.back();
    const MediumType* type = mediumType();
    // A data track written track-at-once ends with two run-out blocks.
    long long runOut = (type && !type->dvd && !last.audio) ? 2 : 0;
    return last.start + last.blocks + runOut;
}

// Finds the first track that shares the last track's session number, since a session may hold
// several tracks.
long long Drive::lastSessionStart() const
{
    if (tracks.empty())
        return 0;
    int session = tracks.back().session;
    for (const Track& track : tracks)
        if (track.session == session)
            return track.start;
    return 0;
}

// Where a following track would start. After a single CD session with one data track of 1000
// blocks at 0, this is 1000 + 2 + 11400 = 12402; with more sessions 6900 is added instead.
long long Drive::nextWritableAddress() const
{
    if (tracks.empty())
        return 0;
    const MediumType* type = mediumType();
    if (type && type->dvd) {
        long long end = endOfData();
        // DVDs are written in groups of 16 blocks, so the end is rounded up: 1000 becomes 1008,
        // and 1008 stays.
        return (end + 15) / 16 * 16;
    }
    // Lead-out of 6750 blocks, then lead-in and pregap of the next session: 4650 blocks after
    // the first session, 150 fewer later.
    return endOfData() + (sessionCount() == 1 ? 11400 : 6900);
}

// Throws before changing anything when the type is unknown. The name is stored in the table's
// spelling, whatever the caller used. The disc image itself is not touched here.
void Drive::insert(const std::string& type)
{
    const MediumType* found = findMediumType(type);
    if (!found)
        throw std::runtime_error("unknown medium type " + type);
    medium = found->name;
    tracks.clear();
    closed = false;
    formatted = false;
}

void Drive::removeMedium()
{
    medium.clear();
    tracks.clear();
    closed = false;
    formatted = false;
}

// An environment variable that is set but empty counts as unset. VDRIVEDIR is taken as it is,
// while "/vdrives" is appended to the spool directory.
std::string DriveStore::defaultDirectory()
{
    if (const char* dir = getenv("VDRIVEDIR"); dir && *dir)
        return dir;
    const char* spool = getenv("SPOOLDIR");
    std::string base = spool && *spool ? spool : "/var/spool/ZEDavuzov";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/vdrives";
}

DriveStore::DriveStore(std::string directory)
    : m_dir(std::move(directory))
{
    while (m_dir.size() > 1 && m_dir.back() == '/')
        m_dir.pop_back();
    // The usual case, with drives already there, returns without taking the lock.
    if (count() > 0)
        return;
    makeDirectories(m_dir);
    LockFile guard(m_dir + "/.lock", true);
    // Counted again under the lock, because another process may have created the defaults since
    // the first look.
    if (count() == 0)
        createDefaults();
}

// Drives are numbered from 0 without gaps, and the first number missing ends the count: with 0, 1
// and 3 present the result is 2. The state file is required too, so a directory that add() is
// still filling does not count.
int DriveStore::count() const
{
    int n = 0;
    while (isDirectory(drivePath(n)) && ::access((drivePath(n) + "/state").c_str(), F_OK) == 0)
        n++;
    return n;
}

void DriveStore::createDefaults()
{
    for (const char* kind : { "cdrw", "dvdrw" })
        add(kind);
}

// The new index comes from count(), so the caller has to hold the store's lock or two processes
// could choose the same number. Saving the state comes last, as that is what makes the drive
// count.
int DriveStore::add(const std::string& kind)
{
    const DriveModel* model = findDriveModel(kind);
    if (!model)
        throw std::runtime_error("unknown drive kind " + kind + " (cdrw, dvdrw, bdrw, rom)");
    Drive drive;
    drive.index = count();
    drive.kind = model->kind;
    drive.vendor = model->vendor;
    drive.ident = model->ident;
    drive.revision = model->revision;
    makeDirectories(drivePath(drive.index));
    clearDisc(discPath(drive.index));
    save(drive);
    return drive.index;
}

void DriveStore::recreate(const std::vector<std::string>& kinds)
{
    // All kinds are checked before the first drive is removed, so a misspelt one leaves the store
    // as it was.
    for (const std::string& kind : kinds)
        if (!findDriveModel(kind))
            throw std::runtime_error("unknown drive kind " + kind + " (cdrw, dvdrw, bdrw, rom)");
    makeDirectories(m_dir);
    LockFile guard(m_dir + "/.lock", true);
    // Removes from the highest number down, so that a failure halfway leaves the remaining drives
    // numbered without a gap.
    for (int n = count() - 1; n >= 0; n--) {
        std::error_code error;
        std::filesystem::remove_all(drivePath(n), error);
        if (error)
            throw std::runtime_error("cannot remove " + drivePath(n) + ": " + error.message());
    }
    for (const std::string& kind : kinds)
        add(kind);
}

// Accepts an index, "1,N,0", "/dev/scdN", "/dev/srN" or a path to the disc image, and returns -1
// for no match. Plain numbers are settled by range alone and never tried as paths.
int DriveStore::resolve(std::string_view name) const
{
    int drives = count();
    long long number = 0;
    if (parseInt(name, number))
        return number >= 0 && number < drives ? static_cast<int>(number) : -1;
    std::string text(name);
    char resolved[PATH_MAX];
    // Resolving links lets a symbolic link to the image name the drive too. Empty means the path
    // could not be resolved, and the comparison below is then skipped.
    std::string real = realpath(text.c_str(), resolved) ? resolved : "";
    for (int n = 0; n < drives; n++) {
        std::string index = std::to_string(n);
        if (text == "1," + index + ",0" || text == "/dev/scd" + index || text == "/dev/sr" + index
            || text == discPath(n))
            return n;
        char discReal[PATH_MAX];
        if (!real.empty() && realpath(discPath(n).c_str(), discReal) && real == discReal)
            return n;
    }
    return -1;
}

// Unknown keys are skipped, and a missing or non-numeric entry leaves the field's default, so
// state files with fewer lines still load.
Drive DriveStore::load(int index) const
{
    Drive drive;
    drive.index = index;
    std::ifstream in(drivePath(index) + "/state");
    if (!in)
        throw std::runtime_error("no drive " + std::to_string(index) + " in " + m_dir);
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first blank only, because values such as the ident may contain blanks
        // themselves.
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        long long number = 0;
        bool isNumber = parseInt(value, number);
        if (key == "kind")
            drive.kind = value;
        else if (key == "vendor")
            drive.vendor = value;
        else if (key == "ident")
            drive.ident = value;
        else if (key == "revision")
            drive.revision = value;
        else if (key == "tray")
            drive.trayOpen = value == "open";
        else if (key == "medium")
            drive.medium = value;
        else if (key == "closed")
            drive.closed = value == "1";
        else if (key == "formatted")
            drive.formatted = value == "1";
        else if (key == "autofeed")
            drive.autofeed = value;
        else if (key == "noSuchDevice" && isNumber)
            drive.noSuchDevice = static_cast<int>(number);
        else if (key == "powerCalibration" && isNumber)
            drive.powerCalibration = static_cast<int>(number);
        else if (key == "writeErrorAt" && isNumber)
            drive.writeErrorAt = static_cast<int>(number);
        else if (key == "dieAt" && isNumber)
            drive.dieAt = static_cast<int>(number);
        else if (key == "lostAt" && isNumber)
            drive.lostAt = static_cast<int>(number);
        else if (key == "readyAt" && isNumber)
            drive.readyAt = number;
        else if (key == "hideMedium")
            drive.hideMedium = value == "1";
        else if (key == "corruptAt" && isNumber)
            drive.corruptAt = number;
        else if (key == "track") {
            Track track;
            char mode[16] = "";
            // The width of 15 leaves room for the terminating zero in mode. A line without all
            // four fields adds no track.
            if (sscanf(value.c_str(), "%d %lld %lld %15s", &track.session, &track.start, &track.blocks, mode) == 4) {
                track.audio = strcmp(mode, "audio") == 0;
                drive.tracks.push_back(track);
            }
        }
    }
    return drive;
}

// Writes the lines load() reads, so a new field needs both. Flags come out as 0 or 1, which load()
// compares with "1"; tracks keep their order, on which the last-track logic depends.
void DriveStore::save(const Drive& drive) const
{
    std::ostringstream out;
    out << "kind " << drive.kind << "\nvendor " << drive.vendor << "\nident " << drive.ident << "\nrevision "
        << drive.revision << "\ntray " << (drive.trayOpen ? "open" : "closed") << "\n";
    if (!drive.medium.empty())
        out << "medium " << drive.medium << "\n";
    out << "closed " << drive.closed << "\nformatted " << drive.formatted << "\n";
    for (const Track& track : drive.tracks)
        out << "track " << track.session << " " << track.start << " " << track.blocks << " "
            << (track.audio ? "audio" : "data") << "\n";
    if (!drive.autofeed.empty())
        out << "autofeed " << drive.autofeed << "\n";
    out << "noSuchDevice " << drive.noSuchDevice << "\npowerCalibration " << drive.powerCalibration
        << "\nwriteErrorAt " << drive.writeErrorAt << "\ndieAt " << drive.dieAt << "\nlostAt " << drive.lostAt << "\nreadyAt " << drive.readyAt
        << "\nhideMedium " << drive.hideMedium << "\ncorruptAt " << drive.corruptAt << "\n";
    writeFileAtomically(drivePath(drive.index) + "/state", out.str());
}

// Holds the lock from load to save. It is on a file of its own because saving replaces the state
// file, and a lock on the old one would no longer exclude anybody. change must not call update()
// for the same drive, which would wait for itself forever; if it throws, nothing is saved.
void DriveStore::update(int index, const std::function<void(Drive&)>& change)
{
    LockFile guard(drivePath(index) + "/state.lock", true);
    Drive drive = load(index);
    std::vector<Track> before = drive.tracks;
    change(drive);
    if (drive.corruptAt != Drive::noCorruption && !drive.tracks.empty() && !drive.tracks.back().audio) {
        const Track& last = drive.tracks.back();
        // A last track with another start or length counts as newly written. Its blocks must
        // already be in the image when change returns, since they are altered there.
        bool isNew = before.empty() || before.back().start != last.start || before.back().blocks != last.blocks;
        // The request is cleared once a byte was flipped; otherwise it stays for a later track.
        if (isNew && corruptTrack(discPath(index), last, drive.corruptAt))
            drive.corruptAt = Drive::noCorruption;
    }
    save(drive);
}

std::string DriveStore::audioPath(int index, int track) const
{
    char name[32];
    snprintf(name, sizeof name, "/track%02d.cdda", track);
    return drivePath(index) + static_cast<const char*>(name);
}

// The environment variable wins over the file in the store, and without either the factor is 1.
double DriveStore::timescale() const
{
    if (const char* text = getenv("VDRIVE_TIMESCALE"); text && *text)
        return atof(text);
    std::ifstream in(m_dir + "/timescale");
    double factor = 1.0;
    if (in >> factor)
        return factor;
    // A failed extraction may have set factor to 0, so the default is given afresh.
    return 1.0;
}

void DriveStore::setTimescale(double factor)
{
    writeFileAtomically(m_dir + "/timescale", std::to_string(factor) + "\n");
}

// Does not wait: when the drive is in use, the object is made without the lock. Moving the
// descriptor into m_fd is what keeps the lock past the end of this constructor.
BusyLock::BusyLock(const DriveStore& store, int index)
{
    LockFile lock(store.drivePath(index) + "/busy", false);
    m_acquired = lock.locked();
    if (m_acquired)
        m_fd = lock.release();
}

BusyLock::~BusyLock() = default;

// Ten seconds at a factor of 0.1 wait one second, and a factor of 0 skips the wait. The factor is
// looked up on each call, so a change reaches programs already running.
void emulate(const DriveStore& store, double seconds)
{
    double scaled = seconds * store.timescale();
    if (scaled > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(scaled));
}

// Opens without truncating, so blocks outside the range survive. Writing past the end leaves a gap
// that reads as zeros.
void writeBlocks(const std::string& path, long long block, const void* data, size_t bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error(errorText("cannot open " + path).str());
    const char* p = static_cast<const char*>(data);
    off_t offset = static_cast<off_t>(block) * 2048;
    // pwrite may take less than asked, so the rest is written from where it stopped.
    while (bytes > 0) {
        ssize_t n = retryOnInterrupt([&] { return ::pwrite(fd, p, bytes, offset); });
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error(errorText("cannot write " + path).str());
        }
        p += n;
        bytes -= static_cast<size_t>(n);
        offset += n;
    }
    ::close(fd);
}

// Returns the number of bytes read. A missing image, the end of the file and a read error all show
// as a smaller count, so callers that need everything have to compare it.
size_t readBlocks(const std::string& path, long long block, void* data, size_t bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    char* p = static_cast<char*>(data);
    off_t offset = static_cast<off_t>(block) * 2048;
    while (done < bytes) {
        ssize_t n = retryOnInterrupt([&] { return ::pread(fd, p + done, bytes - done, offset + static_cast<off_t>(done)); });
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done;
}

// The image is emptied rather than deleted, because resolve() can follow links only to a file that
// exists.
void clearDisc(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
}

// Reads the ISO 9660 primary volume descriptor, 16 blocks into the session, and returns 0 when
// there is none.
long long isoVolumeBlocks(const std::string& path, long long sessionStart)
{
    unsigned char pvd[2048];
    if (readBlocks(path, sessionStart + 16, pvd, sizeof pvd) != sizeof pvd)
        return 0;
    if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0)
        return 0;
    // The little-endian copy of the volume size. The top byte is widened before shifting, as it
    // could overflow an int.
    long long size = pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<long long>(pvd[83]) << 24);
    int blockSize = pvd[128] | (pvd[129] << 8);
    // Converts to 2048-byte blocks: 4000 blocks of 512 bytes give 1000.
    return size * blockSize / 2048;
}

// Counts 75 blocks to the second: 4660 with '.' gives "01:02.10". No pregap offset is added.
std::string msf(long long blocks, char secondSeparator)
{
    char text[32];
    long long frames = blocks;
    snprintf(text, sizeof text, "%02lld:%02lld%c%02lld", frames / (75 * 60), (frames / 75) % 60, secondSeparator,
        frames % 75);
    return text;
}

} // namespace vdrive
