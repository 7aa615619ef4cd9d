// cdrecord-dummy: answers like wodim 1.1.11 on a drive of the virtual drive directory. Probes
// (-scanbus, -inq, -prcap, -atip, -toc, -msinfo, -load) answer at once, as a drive does; only
// writing, blanking and fixating take their emulated time.

#include "tools/ToolOutput.h"
#include "tools/VirtualDrive.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vdrive;

namespace {

// Status for requests that are refused or cannot start: bad arguments, an unknown or busy drive,
// an empty tray, a disc of the wrong kind. On Linux an exit status has eight bits, so a process
// returning -1 shows the same value.
constexpr int exitBad = 255;
// Status for a write that broke off inside the track loop of write(): device lost, medium taken
// out or a write error. A caller can tell from it that the medium may already have been changed.
constexpr int exitWriteFailed = 254;

// The parsed command line. parseArgs() fills it once and Cdrecord reads it through a const
// reference. Values such as padsize, tsize and pad hold for the whole run, so the last one given
// counts for all tracks.
struct Options {
    std::string dev;
    bool devGiven = false;
    int verbose = 0;
    int scsiVerbose = 0;
    bool inq = false, prcap = false, atip = false, toc = false, msinfo = false, eject = false, load = false;
    bool scanbus = false, devices = false, version = false, help = false;
    std::string blank;
    int speed = 0;
    bool tao = false, dao = false, dummy = false, multi = false, audio = false, pad = false, waiti = false;
    bool isosize = false, text = false, useinfo = false, swab = false, overburn = false, burnfree = false;
    // Emulated seconds counted down before blanking or writing. parseArgs() raises a negative
    // value to 0, which skips the countdown.
    int gracetime = 4;
    long long padsize = 0;
    // Announced length of the track read from standard input. It stays -1 when not given, which
    // planTracks() passes on as an unknown length. Tracks read from files take their size from the
    // file.
    long long tsize = -1;
    // One entry per source, the type letter "A" or "D" followed by the name: "-audio x.raw" gives
    // "Ax.raw". Entries therefore have at least one character, which prologue() and planTracks()
    // rely on when they look at index 0.
    std::vector<std::string> tracks;
};

// What is known of one track before writing starts. planTracks() fills it, and write() first adds
// the plans up for the size check and then works through them in the same order.
struct TrackPlan {
    std::string source; // file, "-" or a drive's disc
    bool audio = false;
    long long bytes = -1; // -1 unknown
    // Byte position where reading starts: the contents of the data chunk for a WAV file, 0 for
    // other sources.
    long long dataOffset = 0;
    // Source bytes rounded up to whole sectors of 2048 bytes, or 2352 for audio. With an unknown
    // length it stays 0 until write() has read the input to its end.
    long long sectors = 0;
    // Padding of data tracks. It counts in the size check and in the recorded track length, but is
    // not part of bytes, so the copy loop does not read it from the source.
    long long padSectors = 0;
    // Index of the drive whose disc is copied, set for data tracks under -isosize; -1 means source
    // is a file name or "-".
    int sourceDrive = -1;
};

// Measures real time on the steady clock, so a change of the system time does not disturb it. As
// emulate() scales its sleeps, a timescale below 1 also shortens the times printed from this
// value.
double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Splits the value into whole seconds and milliseconds and cuts off the rest: 12.3456 becomes
// 12345 ms and prints as "  12.345s".
void printTime(const char* label, double value)
{
    long ms = static_cast<long>(value * 1000);
    out("%s%4ld.%03lds\n", label, ms / 1000, ms % 1000);
}

// The common message for a drive that cannot be used: the name resolves to nothing, the "No such
// device" fault is active, or another writer holds the busy lock. It just prints; the caller still
// has to return exitBad.
void cannotOpen(const char* reason)
{
    err("wodim: %s. \n", reason);
    err("Cannot open SCSI driver!\n");
    err("For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n");
    err("For possible transport specifiers try 'wodim dev=help'.\n");
    err("For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n");
    err("the wodim documentation.\n");
}

// The option list for -help and for a bad option. The text is fixed and not derived from
// parseArgs(), so a new option has to be entered in both places.
void usage()
{
    err("Usage: wodim [options] track1...trackn\n");
    err("Options:\n");
    static const char* lines[] = {
        "\t-version\tprint version information and exit",
        "\tdev=target\tSCSI target to use as CD/DVD-Recorder",
        "\tgracetime=#\tset the grace time before starting to write to #.",
        "\ttimeout=#\tset the default SCSI command timeout to #.",
        "\tdebug=#,-d\tSet to # or increment misc debug level",
        "\tkdebug=#,kd=#\tdo Kernel debugging",
        "\t-verbose,-v\tincrement general verbose level by one",
        "\t-Verbose,-V\tincrement SCSI command transport verbose level by one",
        "\t-silent,-s\tdo not print status of failed SCSI commands",
        "\tdriver=name\tuser supplied driver name, use with extreme care",
        "\tdriveropts=opt\ta comma separated list of driver specific options",
        "\t-setdropts\tset driver specific options and exit",
        "\t-checkdrive\tcheck if a driver for the drive is present",
        "\t-prcap\t\tprint drive capabilities for MMC compliant drives",
        "\t-inq\t\tdo an inquiry for the drive and exit",
        "\t-scanbus\tscan the SCSI and IDE buses and exit",
        "\t-reset\t\treset the SCSI bus with the cdrecorder (if possible)",
        "\t-abort\t\tsend an abort sequence to the drive (may help if hung)",
        "\t-overburn\tallow to write more than the official size of a medium",
        "\t-ignsize\tignore the known size of a medium (may cause problems)",
        "\t-useinfo\tuse *.inf files to overwrite audio options.",
        "\tspeed=#\t\tset speed of drive",
        "\tblank=type\tblank a CD-RW disc (see blank=help)",
        "\t-format\t\tformat a CD-RW/DVD-RW/DVD+RW disc",
        "\tfs=#\t\tSet fifo size to # (0 to disable, default is 4 MB)",
        "\tts=#\t\tset maximum transfer size for a single SCSI command",
        "\t-load\t\tload the disk and exit (works only with tray loader)",
        "\t-lock\t\tload and lock the disk and exit (works only with tray loader)",
        "\t-eject\t\teject the disk after doing the work",
        "\t-dummy\t\tdo everything with laser turned off",
        "\t-msinfo\t\tretrieve multi-session info for genisoimage",
        "\t-msifile=path\trun -msinfo and copy output to file",
        "\t-toc\t\tretrieve and print TOC/PMA data",
        "\t-atip\t\tretrieve and print ATIP data",
        "\t-multi\t\tgenerate a TOC that allows multi session",
        "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes",
        "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)",
        "\t-nofix\t\tdo not fixate disk after writing tracks",
        "\t-waiti\t\twait until input is available before opening SCSI",
        "\t-immed\t\tTry to use the SCSI IMMED flag with certain long lasting commands",
        "\t-force\t\tforce to continue on some errors to allow blanking bad disks",
        "\t-tao\t\tWrite disk in TAO mode.",
        "\t-dao\t\tWrite disk in SAO mode.",
        "\t-sao\t\tWrite disk in SAO mode.",
        "\t-raw\t\tWrite disk in RAW mode.",
        "\t-raw96r\t\tWrite disk in RAW/RAW96R mode.",
        "\t-raw96p\t\tWrite disk in RAW/RAW96P mode.",
        "\t-raw16\t\tWrite disk in RAW/RAW16 mode.",
        "\ttsize=#\t\tLength of valid data in next track",
        "\tpadsize=#\tAmount of padding for next track",
        "\tpregap=#\tAmount of pre-gap sectors before next track",
        "\tdefpregap=#\tAmount of pre-gap sectors for all but track #1",
        "\tmcn=text\tSet the media catalog number for this CD to 'text'",
        "\tisrc=text\tSet the ISRC number for the next track to 'text'",
        "\tindex=list\tSet the index list for the next track to 'list'",
        "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files",
        "\ttextfile=name\tSet the file with CD-Text data to 'name'",
        "\tcuefile=name\tSet the file with CDRWIN CUE data to 'name'",
        "\t-audio\t\tSubsequent tracks are CD-DA audio tracks",
        "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)",
        "\t-mode2\t\tSubsequent tracks are CD-ROM data mode 2 - 2336 bytes",
        "\t-xa\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2048 bytes",
        "\t-xa1\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2056 bytes",
        "\t-xa2\t\tSubsequent tracks are CD-ROM XA mode 2 form 2 - 2324 bytes",
        "\t-xamix\t\tSubsequent tracks are CD-ROM XA mode 2 form 1/2 - 2332 bytes",
        "\t-cdi\t\tSubsequent tracks are CDI tracks",
        "\t-isosize\tUse iso9660 file system size for next data track",
        "\t-preemp\t\tAudio tracks are mastered with 50/15 microseconds preemphasis",
        "\t-nopreemp\tAudio tracks are mastered with no preemphasis (default)",
        "\t-copy\t\tAudio tracks have unlimited copy permission",
        "\t-nocopy\t\tAudio tracks may only be copied once for personal use (default)",
        "\t-scms\t\tAudio tracks will not have any copy permission at all",
        "\t-pad\t\tPad data tracks with 15 zeroed sectors",
        "\t\t\tPad audio tracks to a multiple of 2352 bytes",
        "\t-nopad\t\tDo not pad data tracks (default)",
        "\t-shorttrack\tSubsequent tracks may be non Red Book < 4 seconds if in SAO or RAW mode",
        "\t-noshorttrack\tSubsequent tracks must be >= 4 seconds",
        "\t-swab\t\tAudio data source is byte-swapped (little-endian/Intel)",
        "The type of the first track is used for the toc type.",
        "Currently only form 1 tracks are supported.",
    };
    // Each line goes through "%s", so a percent sign added to the table would be printed and not
    // read as a format.
    for (const char* line : lines)
        err("%s\n", line);
}

// Printed for "blank=help", which needs no drive, and by blank() after an unknown type. The names
// blank() accepts are compared there and are not taken from this text.
void blankHelp()
{
    err("Blanking options:\n");
    err("\tall\t\tblank the entire disk\n");
    err("\tdisc\t\tblank the entire disk\n");
    err("\tdisk\t\tblank the entire disk\n");
    err("\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n");
    err("\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n");
    err("\ttrack\t\tblank a track\n");
    err("\tunreserve\tunreserve a track\n");
    err("\ttrtail\t\tblank a track tail\n");
    err("\tunclose\t\tunclose last session\n");
    err("\tsession\t\tblank last session\n");
}

// Reads the arguments from left to right, which matters because -audio and -data change the type
// of the files after them. Returns false at the first unknown option, with the message already
// printed; main() then ends before it opens the drive directory.
bool parseArgs(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Returns the text behind the prefix, or null if the argument does not start with it. For
        // "speed=8" and the prefix "speed=" that is "8"; a bare "speed=" gives an empty string and
        // not null, which atoi() reads as 0, the drive's maximum. The pointer leads into argv and
        // so outlives arg.
        auto value = [&](const char* prefix) -> const char* {
            size_t n = strlen(prefix);
            return arg.compare(0, n, prefix) == 0 ? argv[i] + n : nullptr;
        };
        // The key=value forms come first, then the exact option names, then file names, and what
        // is left is an error. Options without effect here still have to be listed in the chain,
        // or command lines meant for wodim would be refused. The driveropts branch makes two
        // searches because "noburnfree" contains "burnfree".
        if (const char* v = value("dev=")) {
            options.dev = v;
            options.devGiven = true;
        } else if (const char* v = value("speed="))
            options.speed = atoi(v);
        else if (const char* v = value("blank="))
            options.blank = v;
        else if (const char* v = value("gracetime="))
            options.gracetime = std::max(0, atoi(v));
        else if (const char* v = value("driveropts="))
            options.burnfree = strstr(v, "burnfree") != nullptr && strstr(v, "noburnfree") == nullptr;
        else if (const char* v = value("tsize="))
            options.tsize = parseSize(v);
        else if (const char* v = value("padsize="))
            options.padsize = std::max(0LL, parseSize(v));
        else if (value("fs=") || value("ts=") || value("timeout=") || value("driver=") || value("textfile=")
            || value("cuefile=") || value("mcn=") || value("isrc=") || value("index=") || value("pregap=")
            || value("defpregap=") || value("debug=") || value("kdebug="))
            continue;
        else if (arg == "-v" || arg == "-verbose")
            options.verbose++;
        else if (arg == "-vv")
            options.verbose += 2;
        else if (arg == "-V" || arg == "-Verbose")
            options.scsiVerbose++;
        else if (arg == "-VV")
            options.scsiVerbose += 2;
        else if (arg == "-inq")
            options.inq = true;
        else if (arg == "-prcap")
            options.prcap = true;
        else if (arg == "-atip")
            options.atip = true;
        else if (arg == "-toc")
            options.toc = true;
        else if (arg == "-msinfo")
            options.msinfo = true;
        else if (arg == "-eject")
            options.eject = true;
        else if (arg == "-load")
            options.load = true;
        else if (arg == "-scanbus")
            options.scanbus = true;
        else if (arg == "--devices" || arg == "-devices")
            options.devices = true;
        else if (arg == "-version" || arg == "--version")
            options.version = true;
        else if (arg == "-help" || arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "-tao")
            options.tao = true;
        else if (arg == "-dao" || arg == "-sao")
            options.dao = true;
        else if (arg == "-dummy")
            options.dummy = true;
        else if (arg == "-multi")
            options.multi = true;
        else if (arg == "-data")
            options.audio = false;
        else if (arg == "-audio")
            options.audio = true;
        else if (arg == "-pad")
            options.pad = true;
        else if (arg == "-nopad")
            options.pad = false;
        else if (arg == "-waiti")
            options.waiti = true;
        else if (arg == "-isosize")
            options.isosize = true;
        else if (arg == "-text")
            options.text = true;
        else if (arg == "-useinfo")
            options.useinfo = true;
        else if (arg == "-swab")
            options.swab = true;
        else if (arg == "-overburn")
            options.overburn = true;
        else if (arg == "-force" || arg == "-immed" || arg == "-nofix" || arg == "-ignsize" || arg == "-xa"
            || arg == "-xa1" || arg == "-mode2" || arg == "-nopreemp" || arg == "-nocopy" || arg == "-s"
            || arg == "-silent")
            continue;
        else if (arg == "-" || arg[0] != '-') {
            // The track type of every file follows the last -audio/-data before it; a .wav file
            // is audio on its own.
            if (arg.size() > 4 && arg.compare(arg.size() - 4, 4, ".wav") == 0)
                options.audio = true;
            // The letter stores the type in force at this moment, since options.audio may change
            // again for later files. planTracks() splits the letter and the name again.
            options.tracks.push_back(std::string(options.audio ? "A" : "D") + arg);
        } else {
            err("wodim: Bad Option: %s.\n", arg.c_str());
            usage();
            return false;
        }
    }
    return true;
}

// One run of the tool on one drive. run() selects the drive and a single action, and the other
// methods print and do the parts of it. m_drive is a copy of the state loaded from the store:
// changes go through m_store.update(), which works on the stored state, so m_drive is out of date
// after an update until refreshDrive() is called.
class Cdrecord {
public:
    Cdrecord(const Options& options, DriveStore& store)
        : m_options(options)
        , m_store(store)
    {
    }
    int run();

private:
    int scanbus();
    int devicesList();
    void prologue();
    void scsiTrace();
    void header();
    void driverBlock();
    void verboseDriveInfo();
    int prcap();
    bool waitForMedium();
    void atipBlock();
    int toc();
    int msinfo();
    int blank();
    int write();
    bool planTracks(std::vector<TrackPlan>& plans);
    void countdown();
    // Needed after a change made by this run and wherever another program may have changed the
    // drive in the meantime, as while waiting for readiness or before the busy lock was obtained.
    void refreshDrive() { m_drive = m_store.load(m_index); }
    // False for an empty drive. BD types count as well, because MediumType::dvd covers both
    // families.
    bool isDvdMedium() const { return m_drive.mediumType() && m_drive.mediumType()->dvd; }
    int speedFor(const MediumType& type) const;

    // Held by reference, like the store; main() keeps both alive until run() has returned.
    const Options& m_options;
    DriveStore& m_store;
    // Stays -1 until run() has resolved the dev= name. The methods that load or update the
    // selected drive need it set.
    int m_index = -1;
    Drive m_drive;
};

// The order of the steps decides what a call needs. Version, help and bus listings work without a
// drive; -inq and -prcap need a drive but no medium; -toc, -atip, -msinfo, blanking and writing
// need a medium that is ready. The return value becomes the exit status.
int Cdrecord::run()
{
    if (m_options.version) {
        err("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n");
        err("Wodim 1.1.11\n");
        err("Copyright (C) 2006 Cdrkit suite contributors\n");
        err("Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n");
        return 0;
    }
    if (m_options.help) {
        usage();
        return 0;
    }
    if (m_options.blank == "help") {
        blankHelp();
        return 0;
    }
    if (m_options.scanbus)
        return scanbus();
    if (m_options.devices)
        return devicesList();

    // Without dev= no drive is chosen, even if the directory holds exactly one. The resulting -1
    // takes the same path as a name that resolve() does not know.
    m_index = m_options.devGiven ? m_store.resolve(m_options.dev) : -1;
    if (m_index < 0) {
        cannotOpen("No such file or directory");
        return exitBad;
    }
    refreshDrive();
    // A name with a comma and no slash, such as "1,0,0", draws the warning; "/dev/scd0" does not.
    // The run goes on with the same drive either way.
    if (m_options.dev.find(',') != std::string::npos && m_options.dev.find('/') == std::string::npos) {
        err("WARNING: the deprecated pseudo SCSI syntax found as device specification.\n");
        err("Support for that may cease in the future versions of wodim. For now,\n");
        err("the device will be mapped to a block device file where possible.\n");
        err("Run \"wodim --devices\" for details.\n");
    }
    // The counter drops by one per failing call: with 2, this call and the next one fail and the
    // third works. The decrement goes to the store because each call is a process of its own. Bus
    // listings have returned above and use up none of it.
    if (m_drive.noSuchDevice > 0) {
        m_store.update(m_index, [](Drive& d) { d.noSuchDevice--; });
        cannotOpen("No such device or address");
        return exitBad;
    }
    // Blanking and writing both count as changes to the medium, for the wait and the eject
    // handling below. The warning about the write mode needs tracks as well, since blanking has no
    // such mode.
    bool writes = !m_options.blank.empty() || !m_options.tracks.empty();
    if (writes && !m_options.tao && !m_options.dao && !m_options.tracks.empty()) {
        err("wodim: No write mode specified.\n");
        err("wodim: Assuming -tao mode.\n");
        err("wodim: Future versions of wodim may have different drive dependent defaults.\n");
    }

    prologue();
    if (m_options.scsiVerbose)
        scsiTrace();
    // A plain -msinfo leaves out the drive description, so that a program reading the two session
    // numbers does not find other lines in front of them.
    if (!m_options.msinfo || m_options.verbose)
        header();
    if (m_options.inq)
        return 0;
    if (m_options.prcap)
        return prcap();
    // This path leaves before the common waitForMedium() below, which is why msinfo() waits for
    // the medium itself. With -v the call goes on through the driver block and reaches msinfo()
    // later.
    if (m_options.msinfo && !m_options.verbose)
        return msinfo();
    driverBlock();
    if (m_options.verbose)
        verboseDriveInfo();

    // Kept in a variable and not returned at once, so that -eject can still open the tray after
    // the action.
    int result = 0;
    if (m_options.load) {
        // A reload keeps the disc in the tray (the server reloads the disc it burnt before it
        // verifies it); only an empty tray is fed.
        m_store.update(m_index, [this](Drive& d) {
            // The tray is closed even when no disc is in it and none is fed; the check after the
            // update then reports the empty drive.
            d.trayOpen = false;
            if (!d.autofeed.empty() && !d.hasMedium()) {
                d.insert(d.autofeed);
                // The new disc must not show blocks of the one that was in the drive before, so
                // its file is emptied together with the insertion, under the same state lock.
                clearDisc(m_store.discPath(m_index));
            }
        });
        // The update changed the stored state and not m_drive; without loading it again the test
        // below would still see the tray empty after feeding.
        refreshDrive();
        if (!m_drive.hasMedium()) {
            err("wodim: No disk / Wrong disk!\n");
            return exitBad;
        }
        return 0;
    }
    // An eject without other work needs no medium, so it is done before the wait below and
    // succeeds with an empty drive too. Combined with other work, the tray opens after that work.
    if (m_options.eject && !writes && !m_options.toc && !m_options.atip && !m_options.msinfo) {
        m_store.update(m_index, [](Drive& d) { d.trayOpen = true; });
        return 0;
    }
    if (m_options.toc || m_options.atip || m_options.msinfo || writes) {
        if (!waitForMedium())
            return exitBad;
    }
    // Prints additional information and leaves the result alone, so -atip can be combined with one
    // of the actions below. A DVD or BD prints no ATIP block.
    if (m_options.atip && !isDvdMedium())
        atipBlock();
    // One action runs per call. If several are given, the first in this chain counts: -toc, then
    // -msinfo, then blanking, then writing.
    if (m_options.toc)
        result = toc();
    else if (m_options.msinfo)
        result = msinfo();
    else if (!m_options.blank.empty())
        result = blank();
    else if (!m_options.tracks.empty())
        result = write();
    // Also reached when the action failed: the tray opens after a write error and the error status
    // is still returned. The early returns above leave the tray as it was.
    if (m_options.eject)
        m_store.update(m_index, [](Drive& d) { d.trayOpen = true; });
    return result;
}

// Lists the drives from their stored state without touching the selected drive or its faults. A
// drive that would fail with "No such device" therefore still appears here.
int Cdrecord::scanbus()
{
    int drives = m_store.count();
    out("scsibus1:\n");
    // At least eight targets are listed and the unused ones get a star: two drives give two names
    // and six stars, ten drives give ten names.
    for (int target = 0; target < std::max(8, drives); target++) {
        if (target < drives) {
            Drive drive = m_store.load(target);
            // Width and precision together both pad and cut the names to 8, 16 and 4 characters,
            // so the columns and quotes stay in place for names of other lengths. Target 2 is
            // listed as "1,2,0" with the number 102.
            out("\t1,%d,0\t%3d) '%-8.8s' '%-16.16s' '%-4.4s' Removable CD-ROM\n", target, 100 + target,
                drive.vendor.c_str(), drive.ident.c_str(), drive.revision.c_str());
        } else {
            out("\t1,%d,0\t%3d) *\n", target, 100 + target);
        }
    }
    return 0;
}

int Cdrecord::devicesList()
{
    int drives = m_store.count();
    std::string dashes(73, '-');
    out("wodim: Overview of accessible drives (%d found) :\n%s\n", drives, dashes.c_str());
    for (int n = 0; n < drives; n++) {
        Drive drive = m_store.load(n);
        out("%2d  dev='%s'\trwrw-- : '%s' '%s'\n", n, m_store.rawDeviceName(n).c_str(), drive.vendor.c_str(),
            drive.ident.c_str());
    }
    out("%s\n", dashes.c_str());
    // The number of drives becomes the exit status: two drives end the program with 2 and an empty
    // list with 0. A caller must not take a value other than 0 for a failure here.
    return drives;
}

// The general lines printed under -v before any drive data. The TOC type follows the type letter
// of the first track; a call without tracks reports CD-ROM.
void Cdrecord::prologue()
{
    if (!m_options.verbose)
        return;
    bool audio = !m_options.tracks.empty() && m_options.tracks.front()[0] == 'A';
    out("TOC Type: %s\n", audio ? "0 = CD-DA" : "1 = CD-ROM");
    std::string raw = m_store.rawDeviceName(m_index);
    err("scsidev: '%s'\n", m_options.dev.c_str());
    err("devname: '%s'\n", raw.c_str());
    err("scsibus: -2 target: -2 lun: -2\n");
    err("Linux sg driver version: 3.5.36\n");
    err("Wodim version: 1.1.11\n");
    err("SCSI buffer size: 64512\n");
}

// Writes the command trace for -V from the stored state; no SCSI command is sent. The sense values
// have to agree with waitForMedium(), so both look at readyAt, the tray, the medium and
// hideMedium.
void Cdrecord::scsiTrace()
{
    // readyAt is wall clock time in seconds since 1970, so it is compared with time() and not with
    // the steady clock used for durations.
    bool notReady = m_drive.readyAt > static_cast<long long>(time(nullptr));
    // hideMedium makes a loaded disc look absent without removing it from the state.
    bool present = m_drive.hasMedium() && !m_drive.trayOpen && !m_drive.hideMedium;
    for (int round = 0; round < 2; round++) {
        // While the drive is getting ready with its tray closed, the error block carries 2/04/01.
        // Otherwise a drive without a usable medium gives 2/3A, with 2 as the last value for an
        // open tray and 1 for a closed one. A ready drive with a medium prints no error block.
        scsiCommandHeader("test unit ready", { 0, 0, 0, 0, 0, 0 }, 1, m_index);
        if (notReady && !m_drive.trayOpen)
            scsiErrorBlock("test unit ready", { 0, 0, 0, 0, 0, 0 }, { 2, 0x04, 0x01 });
        else if (!present)
            scsiErrorBlock("test unit ready", { 0, 0, 0, 0, 0, 0 }, { 2, 0x3A, m_drive.trayOpen ? 2 : 1 });
        scsiFinished(0.001);
    }
    // Eight leading bytes, followed below by 8 + 16 + 4 = 28 bytes of names, make 36 bytes, the
    // length 0x24 that the first inquiry command asks for.
    std::string inquiry = "05 80 00 32 5B 00 00 00";
    // Each buffer is one character longer than its field for the closing null. The formats below
    // fill the fields with blanks, so the joined text has 28 characters even for short names.
    char vendor[9], ident[17], revision[5];
    snprintf(vendor, sizeof vendor, "%-8.8s", m_drive.vendor.c_str());
    snprintf(ident, sizeof ident, "%-16.16s", m_drive.ident.c_str());
    snprintf(revision, sizeof revision, "%-4.4s", m_drive.revision.c_str());
    std::string id = std::string(vendor) + ident + revision;
    // The bytes are taken as unsigned char: a negative char would be widened to a large number,
    // and "%02X" would print more than the two digits that fit into hex.
    for (unsigned char c : id) {
        char hex[4];
        snprintf(hex, sizeof hex, " %02X", c);
        inquiry += hex;
    }
    scsiCommandHeader("inquiry", { 0x12, 0, 0, 0, 0x24, 0 }, 1, m_index);
    scsiFinished(0.0);
    err("Inquiry Data   : %s\n", inquiry.c_str());
    scsiCommandHeader("inquiry", { 0x12, 0, 0, 0, 0x60, 0 }, 1, m_index);
    scsiFinished(0.0);
    err("Inquiry Data   : %s\n", inquiry.c_str());
    out("Inquiry Data   : ...2[...%s%s%s..\n", vendor, ident, revision);
    // Byte 2 of the mode header is the old medium type code: 70h empty with the door closed,
    // 71h door open, 00h a medium present.
    int mediumCode = present ? 0x00 : m_drive.trayOpen ? 0x71 : 0x70;
    scsiCommandHeader("mode sense g1", { 0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 0xFF, 0 }, 1, m_index);
    scsiFinished(0.0);
    err("Mode Sense Data 00 3A %02X 00 00 00 00 00 2A 32 3F 37 F1 77 29 23 20 B8 01 00 08 00 20 B8\n", mediumCode);
}

// The names come from the drive's own state, while the last line comes from the model table. A
// kind the table does not know gets the generic DVD-ROM text.
void Cdrecord::header()
{
    const DriveModel* model = findDriveModel(m_drive.kind);
    out("Device type    : Removable CD-ROM\n");
    out("Version        : 0\n");
    out("Response Format: 2\n");
    out("Capabilities   : \n");
    out("Vendor_info    : '%-8.8s'\n", m_drive.vendor.c_str());
    out("Identification : '%-16.16s'\n", m_drive.ident.c_str());
    out("Revision       : '%-4.4s'\n", m_drive.revision.c_str());
    out("Device seems to be: %s.\n", model ? model->seemsToBe : "Generic mmc2 DVD-ROM");
}

// Names the driver from the medium and the drive together. isDvdMedium() has to be tested first,
// because it is false for an empty drive and so keeps mediumType() from being dereferenced as
// null.
void Cdrecord::driverBlock()
{
    // A disc the drive cannot read (a BD in a DVD drive) leaves it at the CD driver.
    if (isDvdMedium() && (m_drive.kind == "dvdrw" || m_drive.kind == "bdrw") && m_drive.knowsMedium(*m_drive.mediumType())) {
        out("Using generic SCSI-3/mmc DVD-R(W) driver (mmc_mdvd).\n");
        out("Driver flags   : SWABAUDIO BURNFREE \n");
        out("Supported modes: PACKET SAO\n");
    } else {
        out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
        out("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
        out("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
    }
}

// Fixed texts that do not depend on the drive. The FIFO line needs tracks on the command line, as
// the buffer has no part in blanking or reading information.
void Cdrecord::verboseDriveInfo()
{
    out("Drive buf size : 1053696 = 1029 KB\n");
    err("Beginning DMA speed test. Set CDR_NODMATEST environment variable if device\n");
    err("communication breaks or freezes immediately after that.\n");
    out("Drive DMA Speed: 17399 kB/s 98x CD 12x DVD\n");
    if (!m_options.tracks.empty())
        out("FIFO size      : 12582912 = 12288 KB\n");
}

// Derives the capability page from the drive kind and does not look at the medium, so it works
// with an empty tray. "cdrw" and "rom" are handled apart; other kinds are described as DVD
// writers.
int Cdrecord::prcap()
{
    bool cd = m_drive.kind == "cdrw";
    bool rom = m_drive.kind == "rom";
    auto does = [](bool yes, const char* what) { out("  Does %s%s\n", yes ? "" : "not ", what); };
    out("\nDrive capabilities, per MMC-3 page 2A:\n\n");
    does(true, "read CD-R media");
    does(!rom, "write CD-R media");
    does(true, "read CD-RW media");
    does(!rom, "write CD-RW media");
    does(!cd, "read DVD-ROM media");
    does(!cd, "read DVD-R media");
    does(!cd && !rom, "write DVD-R media");
    does(false, "read DVD-RAM media");
    does(false, "write DVD-RAM media");
    does(!rom, "support test writing");
    out("\n");
    does(true, "read Mode 2 Form 1 blocks");
    does(true, "read Mode 2 Form 2 blocks");
    does(true, "read digital audio blocks");
    does(true, "restart non-streamed digital audio reads accurately");
    does(!rom, "support Buffer-Underrun-Free recording");
    does(true, "read multi-session CDs");
    does(true, "read fixed-packet CD media using Method 2");
    does(false, "read CD bar code");
    does(true, "read R-W subcode information");
    does(true, "return R-W subcode de-interleaved and error-corrected");
    does(true, "read raw P-W subcode data from lead in");
    does(true, "return CD media catalog number");
    does(true, "return CD ISRC information");
    does(true, "support C2 error pointers");
    does(false, "deliver composite A/V data");
    out("\n");
    does(true, "play audio CDs");
    out("  Number of volume control levels: 256\n");
    does(true, "support individual volume control setting for each channel");
    does(true, "support independent mute setting for each channel");
    does(false, "support digital output on port 1");
    does(false, "support digital output on port 2");
    out("\n");
    out("  Loading mechanism type: tray\n");
    does(true, "support ejection of CD via START/STOP command");
    does(false, "lock media on power up via prevent jumper");
    does(true, "allow media to be locked in the drive via PREVENT/ALLOW command");
    out("  Is not currently in a media-locked state\n");
    does(false, "support changing side of disk");
    does(false, "have load-empty-slot-in-changer feature");
    does(false, "support Individual Disk Present feature");
    out("\n");
    // Speeds are factors of 176 kB/s for CD and 1385 kB/s for DVD. A CD writer shows 52 × 176 =
    // 9152 kB/s; a DVD writer shows 48 × 176 = 8448, which the integer division below turns into
    // 8448 / 1385 = 6 for the DVD column.
    int cdSpeed = cd ? 52 : 48;
    int dvdSpeed = cd ? 0 : 16;
    int maxRead = cdSpeed * 176;
    int maxWrite = rom ? 0 : (cd ? 52 : 48) * 176;
    out("  Maximum read  speed: %5d kB/s (CD %3ux, DVD %2ux)\n", maxRead, cdSpeed, dvdSpeed);
    out("  Current read  speed: %5d kB/s (CD %3ux, DVD %2ux)\n", maxRead, cdSpeed, dvdSpeed);
    out("  Maximum write speed: %5d kB/s (CD %3ux, DVD %2ux)\n", maxWrite, maxWrite / 176, cd ? 0 : maxWrite / 1385);
    out("  Current write speed: %5d kB/s (CD %3ux, DVD %2ux)\n", maxWrite, maxWrite / 176, cd ? 0 : maxWrite / 1385);
    out("  Rotational control selected: CLV/PCAV\n");
    out("  Buffer size in KB: 2048\n");
    out("  Copy management revision supported: 1\n");
    // A reading drive gets a count of 0 and no speed lines. For the others the count printed must
    // match the number of entries in the table and the bound of the loop.
    if (rom) {
        out("  Number of supported write speeds: 0\n");
    } else {
        int speeds[] = { cd ? 52 : 48, 40, 32, 24, 16 };
        out("  Number of supported write speeds: 5\n");
        for (int i = 0; i < 5; i++)
            out("  Write speed # %d: %5d kB/s CLV/PCAV (CD %3ux, DVD %2ux)\n", i, speeds[i] * 176, speeds[i],
                cd ? 0 : speeds[i] * 176 / 1385);
    }
    return 0;
}

// Decides whether the drive has a usable medium, for every action that reads or changes one. A
// true result also means that mediumType() was asked for a drive with a medium name, which the
// callers build on when they dereference the type.
bool Cdrecord::waitForMedium()
{
    // A drive that is becoming ready is waited for, as wodim does, up to a minute.
    for (int waited = 0; m_drive.readyAt > static_cast<long long>(time(nullptr)) && waited < 60; waited++) {
        // This is a real second and not an emulated one, because readyAt is compared with the wall
        // clock. The state is loaded again on each pass, so a change made by another program ends
        // the wait early. After 60 passes the medium check below decides.
        sleep(1);
        refreshDrive();
    }
    if (!m_drive.hasMedium() || m_drive.trayOpen || m_drive.hideMedium) {
        err("wodim: No disk / Wrong disk!\n");
        return false;
    }
    return true;
}

// Needs a loaded medium, since the type is dereferenced at once. run() calls it after
// waitForMedium(), and write() calls it for CD types in its verbose listing.
void Cdrecord::atipBlock()
{
    const MediumType* type = m_drive.mediumType();
    bool rw = type->erasable;
    long long leadOut = type->capacity;
    out("ATIP info from disk:\n");
    out("  Indicated writing power: %d\n", rw ? 4 : 5);
    if (rw)
        out("  Reference speed: 2\n");
    out("  Is not unrestricted\n");
    out("  Is %serasable\n", rw ? "" : "not ");
    if (rw)
        out("  Disk sub type: Medium Type A, high Beta category (A+) (3)\n");
    out("  ATIP start of lead in:  -11634 (97:26/66)\n");
    // CD times count from 150 frames (two seconds) before block 0, hence the addition. A capacity
    // of 359849 blocks gives 359999 frames, which is 79 minutes, 59 seconds and 74 frames.
    out("  ATIP start of lead out: %lld (%s)\n", leadOut, msf(leadOut + 150, '/').c_str());
    if (rw) {
        out("  1T speed low:  4 1T speed high: 10\n");
        out("  2T speed low:  4 2T speed high:  0 (reserved val  0)\n");
        out("  power mult factor: 1 5\n");
        out("  recommended erase/write power: 5\n");
        out("  A1 values: 24 2C A4\n");
        out("  A2 values: 5C 3A 20\n");
    }
    out("Disk type:    %s\n", rw ? "Phase change" : "Short strategy type (Phthalocyanine or similar)");
    out("Manuf. index: 3\n");
    out("Manufacturer: CMC Magnetics Corporation\n");
}

// Prints one line per recorded track and one for the lead-out. A blank disc has no table of
// contents and ends with exitBad.
int Cdrecord::toc()
{
    if (m_drive.isBlank()) {
        err("wodim: Cannot read TOC header\n");
        return exitBad;
    }
    out("first: 1 last %d\n", static_cast<int>(m_drive.tracks.size()));
    int number = 1;
    for (const Track& track : m_drive.tracks) {
        // The second number is the address in units of 512 bytes, four to a block: block 1000
        // shows 4000. The time has the two-second offset, so block 0 is shown as frame 150. Audio
        // tracks differ in control 0 and mode -1.
        out("track: %3d lba: %9lld (%9lld) %s adr: 1 control: %X mode: %d\n", number++, track.start, track.start * 4,
            msf(track.start + 150).c_str(), track.audio ? 0 : 4, track.audio ? -1 : 1);
    }
    // The lead-out starts behind the data of the last session and takes its control value from the
    // last track.
    long long leadOut = m_drive.endOfData();
    out("track:lout lba: %9lld (%9lld) %s adr: 1 control: %X mode: -1\n", leadOut, leadOut * 4,
        msf(leadOut + 150).c_str(), m_drive.tracks.back().audio ? 0 : 4);
    return 0;
}

// Returns 0 on every path, also when no session can be appended. A caller has to look for the pair
// of numbers in the output to know that it worked. The wait passes at once if run() has already
// done it.
int Cdrecord::msinfo()
{
    if (!waitForMedium())
        return 0;
    if (m_drive.isBlank()) {
        err("wodim: Cannot read session offset\n");
        return 0;
    }
    // A closed disc accepts no further session, so there is no next address to report, although
    // its tracks can still be listed with -toc.
    if (m_drive.closed) {
        scsiErrorBlock("read track info", { 0x52, 0x01, 0, 0, 0, 0xFF, 0, 0, 0x1C, 0 }, { 5, 0x24, 0x00 });
        scsiFinished(0.001);
        err("wodim: Cannot get next writable address for 'invisible' track.\n");
        err("wodim: This means that we are checking recorded media.\n");
        err("wodim: This media cannot be written in streaming mode anymore.\n");
        err("wodim: If you like to write to 'preformatted' RW media, try to blank the media first.\n");
        err("wodim: Cannot read first writable address\n");
        return 0;
    }
    // The form genisoimage takes for its -C option: the start of the last session, a comma, and
    // the address where the new session will begin. write() starts at the same
    // nextWritableAddress(), so an image made with these numbers fits its place.
    out("%lld,%lld\n", m_drive.lastSessionStart(), m_drive.nextWritableAddress());
    return 0;
}

// A wanted speed counts only below the maximum of the drive for this medium. With a maximum of 48,
// speed=8 gives 8, while speed=60 and a call without speed= both give 48.
int Cdrecord::speedFor(const MediumType& type) const
{
    int max = m_drive.maxWriteSpeed(type);
    if (m_options.speed > 0 && m_options.speed < max)
        return m_options.speed;
    return max;
}

// Shared by blank() and write(); both call it before they change anything. With the default of 4
// it shows 4, then 3, 2, 1 and 0, each after one emulated second. A grace time of 0 goes straight
// on.
void Cdrecord::countdown()
{
    const char* kind = m_options.dummy ? "dummy" : "real";
    out("Last chance to quit, starting %s write in %4d seconds.", kind, m_options.gracetime);
    for (int left = m_options.gracetime - 1; left >= 0; left--) {
        emulate(m_store, 1);
        // The backspaces move back over the 13 characters of "%4d seconds.", so the number is
        // replaced in place. A change to that text also needs another number of backspaces.
        out("\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", left);
    }
    out(" Operation starts.\n");
}

// Blanks the loaded medium. The checks that need no command come first, then the countdown, then
// the drive's own refusals, and the state is changed after the emulated time has passed.
int Cdrecord::blank()
{
    const MediumType* type = m_drive.mediumType();
    const std::string& mode = m_options.blank;
    if (mode != "all" && mode != "disc" && mode != "disk" && mode != "fast" && mode != "minimal"
        && mode != "session" && mode != "track" && mode != "unclose") {
        err("wodim: Bad blanking type '%s'. Use one of the following:\n", mode.c_str());
        blankHelp();
        return exitBad;
    }
    // DVD+RW is overwritten in place and needs no blanking. The call reports success and leaves
    // the disc and its tracks as they are.
    if (type->dvd && std::string(type->name) == "DVD+RW") {
        out("Error: this media does not support blanking, ignoring.\n");
        return 0;
    }
    if (m_drive.kind == "rom") {
        out("This drive or media does not support the 'BLANK media' command\n");
        return exitBad;
    }
    int speed = speedFor(*type);
    out("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.\n", static_cast<double>(speed),
        m_options.dummy ? "dummy" : "real");
    countdown();
    // Tested after the countdown, since it stands for the drive's answer to the blank command: a
    // disc that cannot be erased still shows the start message first.
    if (!type->erasable) {
        scsiErrorBlock("blank unit", { 0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, { 5, 0x30, 0x05 });
        scsiFinished(0.002);
        err("wodim: Cannot blank disk, aborting.\n");
        err("wodim: Some drives do not support all blank types.\n");
        err("wodim: Try again with wodim blank=all.\n");
        return exitBad;
    }
    // Taken after the countdown and held until the method returns, so no other writer can start
    // during the emulated blanking or before the new state is saved.
    BusyLock busy(m_store, m_index);
    if (!busy.acquired()) {
        scsiErrorBlock("blank unit", { 0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, { 2, 0x04, 0x08 });
        err("wodim: Cannot blank disk, aborting.\n");
        return exitBad;
    }
    if (m_options.verbose && !m_options.dummy)
        out("Performing OPC...\n");
    const char* what = (mode == "fast" || mode == "minimal") ? "PMA, TOC, pregap"
        : mode == "session"                                 ? "last session"
        : mode == "unclose"                                 ? "closing of last session"
        : mode == "track"                                   ? "a track"
                                                            : "entire disk";
    if (m_options.verbose)
        out("Blanking %s\n", what);
    auto started = std::chrono::steady_clock::now();
    // The quick kinds cost 240 / speed seconds, so 60 at speed 4. The others cost the time of a
    // pass over the whole disc: 360000 blocks at speed 4 give 360000 / 75 / 4 = 1200 seconds.
    // emulate() then applies the timescale.
    double duration = (mode == "fast" || mode == "minimal" || mode == "unclose")
        ? 240.0 / speed
        : static_cast<double>(type->capacity) / 75.0 / speed;
    emulate(m_store, duration);
    // A dummy run takes the full time but leaves the medium unchanged.
    if (!m_options.dummy) {
        m_store.update(m_index, [&](Drive& d) {
            if (mode == "unclose") {
                // Reopens the disc for another session and keeps the tracks.
                d.closed = false;
            } else if (mode == "session" || mode == "track") {
                // Removes the last session as a whole for "track" as well: tracks of the sessions
                // 1, 1, 2, 2 leave 1, 1. On a blank disc the count is 0 and the loop has nothing
                // to remove.
                int last = d.sessionCount();
                while (!d.tracks.empty() && d.tracks.back().session == last)
                    d.tracks.pop_back();
                d.closed = false;
            } else {
                // The kinds for the whole disc, "fast" and "minimal" included, end in the same
                // state: no tracks, open, not formatted and an empty disc file. They differ in
                // duration and messages.
                d.tracks.clear();
                d.closed = false;
                d.formatted = false;
                clearDisc(m_store.discPath(d.index));
            }
        });
    }
    if (m_options.verbose)
        printTime("Blanking time: ", seconds(started));
    return 0;
}

// Finds out the size of every track before the drive is locked or a block is written, so a source
// that cannot be opened leaves the medium untouched. On false the message is already printed and
// plans is incomplete.
bool Cdrecord::planTracks(std::vector<TrackPlan>& plans)
{
    for (size_t i = 0; i < m_options.tracks.size(); i++) {
        TrackPlan plan;
        plan.audio = m_options.tracks[i][0] == 'A';
        plan.source = m_options.tracks[i].substr(1);
        if (plan.source == "-") {
            plan.bytes = m_options.tsize;
        } else if (m_options.isosize && !plan.audio) {
            // Under -isosize the source names a drive. The length comes from the ISO volume size
            // at block 0 of its disc and not from the length of the disc file: 1000 blocks give
            // 2048000 bytes.
            plan.sourceDrive = m_store.resolve(plan.source);
            if (plan.sourceDrive < 0) {
                err("wodim: No such file or directory. Cannot open '%s'.\n", plan.source.c_str());
                return false;
            }
            Drive source = m_store.load(plan.sourceDrive);
            long long blocks = isoVolumeBlocks(m_store.discPath(plan.sourceDrive), 0);
            if (!source.hasMedium() || blocks <= 0) {
                err("wodim: Cannot get isosize for '%s'.\n", plan.source.c_str());
                return false;
            }
            plan.bytes = blocks * 2048;
        } else {
            struct stat st;
            if (::stat(plan.source.c_str(), &st) < 0) {
                err("wodim: No such file or directory. Cannot open '%s'.\n", plan.source.c_str());
                return false;
            }
            plan.bytes = st.st_size;
            if (plan.audio) {
                // The data chunk of a WAV file; its header is not written.
                FILE* f = fopen(plan.source.c_str(), "rb");
                // The first twelve bytes of a WAV file: "RIFF", a length and the form type. An
                // audio file without this mark is taken as raw samples from its first byte to its
                // end.
                unsigned char head[12];
                if (f && fread(head, 1, 12, f) == 12 && memcmp(head, "RIFF", 4) == 0) {
                    unsigned char chunk[8];
                    // Walks through the chunks until it finds "data", because other chunks may
                    // stand in front of it. Each begins with a four-byte name and a four-byte
                    // length.
                    while (fread(chunk, 1, 8, f) == 8) {
                        // The length is stored with its lowest byte first: 10 B1 02 00 is 0x2B110
                        // = 176400 bytes, or 75 audio sectors. The top byte is widened before the
                        // shift, which would otherwise run into the sign bit of an int.
                        long long size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16)
                            | (static_cast<long long>(chunk[7]) << 24);
                        if (memcmp(chunk, "data", 4) == 0) {
                            plan.dataOffset = ftell(f);
                            // The smaller value counts, as a header can name more data than the
                            // file holds, for instance when the file was cut short.
                            plan.bytes = std::min(size, static_cast<long long>(st.st_size) - plan.dataOffset);
                            break;
                        }
                        // RIFF chunks start at even offsets, so a chunk of 5 bytes is followed by
                        // one filler byte and 6 are skipped.
                        fseek(f, size + (size & 1), SEEK_CUR);
                    }
                }
                if (f)
                    fclose(f);
            }
        }
        long long sectorSize = plan.audio ? 2352 : 2048;
        // Rounds up, so a started sector counts in full: 2049 data bytes take 2 sectors. An
        // unknown length leaves the count at 0.
        if (plan.bytes >= 0)
            plan.sectors = (plan.bytes + sectorSize - 1) / sectorSize;
        // An explicit padsize= goes before -pad. It is rounded up to blocks, so 307200 bytes give
        // 150 sectors, while -pad alone gives 15. Audio tracks get no pad sectors.
        if (!plan.audio && m_options.padsize > 0)
            plan.padSectors = (m_options.padsize + 2047) / 2048;
        else if (!plan.audio && m_options.pad)
            plan.padSectors = 15;
        plans.push_back(plan);
    }
    return true;
}

// Writes all planned tracks as one new session. It plans, takes the busy lock, checks the space,
// counts down, copies the data in pieces while faults may strike, and enters the tracks in the
// drive state at the very end.
int Cdrecord::write()
{
    const MediumType* type = m_drive.mediumType();
    bool dvd = type->dvd;
    if (m_drive.kind == "rom") {
        err("wodim: Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.\n");
        return exitBad;
    }
    if (!m_drive.canWrite(*type)) {
        err("wodim: Sorry, no supported CD/DVD-Recorder found on this target.\n");
        return exitBad;
    }
    std::vector<TrackPlan> plans;
    if (!planTracks(plans))
        return exitBad;
    // DVD and BD media are handled as session-at-once whatever mode was asked for. The mode
    // requires the length in advance, and the loop below refuses tracks without one; in TAO mode
    // such a track may run until its input ends.
    bool sao = m_options.dao || dvd;
    for (size_t i = 0; i < plans.size(); i++) {
        if (plans[i].bytes < 0 && sao) {
            err("wodim: Track %d has unknown length.\n", static_cast<int>(i + 1));
            err("wodim: Use tsize= option in %s mode to specify track size.\n", "SAO");
            return exitBad;
        }
    }
    // Held until the method returns, on the error paths too, through its destructor. The message
    // is that of a drive that cannot be opened.
    BusyLock busy(m_store, m_index);
    if (!busy.acquired()) {
        cannotOpen("Device or resource busy");
        return exitBad;
    }
    // The copy in m_drive dates from before the lock, and another writer may have finished since
    // then. The start address, the closed flag and the faults below must come from the state under
    // the lock.
    refreshDrive();

    // Announce the tracks.
    bool sizeKnown = true;
    long long totalSectors = 0;
    for (size_t i = 0; i < plans.size(); i++) {
        const TrackPlan& plan = plans[i];
        int number = static_cast<int>(i + 1);
        if (plan.bytes < 0)
            sizeKnown = false;
        long long sectors = plan.sectors + plan.padSectors;
        if (i > 0 && !dvd)
            totalSectors += 150;
        // On a CD every track after the first is preceded by a gap of 150 sectors, and a TAO data
        // track is followed by 2 more. Two such tracks of 1000 sectors need 1002 + 150 + 1002 =
        // 2154. The write loop advances its position by the same amounts, so both have to be
        // changed together.
        totalSectors += sectors + ((!dvd && !plan.audio && !sao) ? 2 : 0);
        if (!m_options.verbose)
            continue;
        std::string pad;
        if (plan.padSectors > 0) {
            char text[40];
            snprintf(text, sizeof text, " padsize: %4lld KB", plan.padSectors * 2);
            pad = text;
        }
        if (plan.audio) {
            // 75 sectors make one second, and the rest is shown in hundredths: 10000 sectors are
            // 133 seconds and 25 sectors, printed as 02:13.33.
            long long secondsTotal = plan.sectors / 75;
            out("Track %02d: audio %4lld MB (%02lld:%02lld.%02lld) no preemp%s%s     %s\n", number, plan.bytes >> 20,
                secondsTotal / 60, secondsTotal % 60, (plan.sectors % 75) * 100 / 75, m_options.swab ? " swab" : "",
                m_options.pad ? " pad" : "", pad.c_str());
        } else if (plan.bytes < 0) {
            out("Track %02d: data  unknown length%s\n", number, pad.c_str());
        } else {
            out("Track %02d: data  %4lld MB        %s\n", number, plan.bytes >> 20, pad.c_str());
        }
    }
    // With one length unknown the sum means nothing, so 0 is shown and the space check below is
    // left out.
    if (!sizeKnown)
        totalSectors = 0;
    long long total = type->capacity;
    long long start = m_drive.nextWritableAddress();
    // The space from the next writable address to the end of the medium; remaining is what the
    // planned tracks leave of it and is negative if they do not fit.
    long long current = total - start;
    long long remaining = current - totalSectors;
    if (m_options.verbose) {
        if (dvd) {
            out("Total size:     %4lld MB = %lld sectors\n", totalSectors * 2048 >> 20, totalSectors);
        } else {
            long long frames = totalSectors;
            // The CD size counts the raw sector of 2352 bytes, for data tracks too, so it is
            // larger than the sum of the file sizes. 4500 frames make a minute.
            out("Total size:     %4lld MB (%02lld:%02lld.%02lld) = %lld sectors\n", totalSectors * 2352 >> 20,
                frames / 4500, (frames / 75) % 60, (frames % 75) * 100 / 75, totalSectors);
            out("Lout start:     %4lld MB (%s) = %lld sectors\n", totalSectors * 2352 >> 20,
                msf(totalSectors + 150, '/').c_str(), totalSectors);
        }
        out("Current Secsize: 2048\n");
        if (dvd)
            out("HINT: use dvd+rw-mediainfo from dvd+rw-tools for information extraction.\n");
        else
            atipBlock();
    }
    if (!sizeKnown) {
        err("wodim: WARNING: Total disk size unknown. Data may not fit on disk.\n");
    } else if (m_options.verbose) {
        out("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n", total, current, remaining);
    }
    if (m_drive.closed) {
        scsiErrorBlock("write_g1", { 0x2A, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0 }, { 5, 0x21, 0x02 });
        scsiFinished(0.001);
        err("wodim: Cannot open new session.\n");
        return exitBad;
    }
    // A DVD that is too small ends the run at once. For a CD, -overburn lets the write go on
    // beyond the capacity, after a warning.
    if (sizeKnown && remaining < 0) {
        if (dvd) {
            err("wodim: Data does not fit on current disk.\n");
            return exitBad;
        }
        err("wodim: WARNING: Data may not fit on current disk.\n");
        if (!m_options.overburn) {
            err("wodim: Notice: Use -overburn option to write more than the official disk capacity.\n");
            err("wodim: Notice: Most CD-writers do overburning only on SAO or RAW mode.\n");
            return exitBad;
        }
        err("wodim: Notice: Overburning active. Trying to write more than the official disk capacity.\n");
    }

    int speed = speedFor(*type);
    out("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n", static_cast<double>(speed),
        m_options.dummy ? "dummy" : "real", sao ? "SAO" : "TAO", m_options.multi ? "multi" : "single");
    countdown();
    if (m_options.verbose)
        out("Waiting for reader process to fill input buffer ... ");
    if (m_options.waiti) {
        // Wait until the producer has something for us.
        fd_set set;
        // select() waits without a time limit until descriptor 0 can be read, which is also the
        // case when the producer closes its end. The first argument is the highest descriptor plus
        // one.
        FD_ZERO(&set);
        FD_SET(0, &set);
        select(1, &set, nullptr, nullptr, nullptr);
    }
    if (m_options.verbose)
        out("input buffer ready.\n");
    // One armed failure is used up per write, in dummy mode as well. It strikes before the first
    // block, so the medium stays as it was.
    if (m_drive.powerCalibration > 0) {
        m_store.update(m_index, [](Drive& d) { d.powerCalibration--; });
        if (m_options.verbose)
            out("Performing OPC...\n");
        scsiErrorBlock("send opc", { 0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0 }, { 3, 0x73, 0x03 });
        scsiFinished(0.8);
        err("wodim: OPC failed.\n");
        return exitBad;
    }
    if (m_options.verbose && !m_options.dummy)
        out("Performing OPC...\n");
    if (sao && m_options.verbose && !dvd)
        out("Sending CUE sheet...\n");

    // At single speed a CD takes 75 blocks per second and a DVD 1385000 / 2048, about 676. At
    // speed 8 that makes 600 and about 5410.
    double blocksPerSecond = dvd ? 1385000.0 / 2048 * speed : 75.0 * speed;
    auto started = std::chrono::steady_clock::now();
    // The percentages are read once here, so a fault armed while this write is running does not
    // affect it.
    int writeErrorAt = m_drive.writeErrorAt;
    int dieAt = m_drive.dieAt;
    int lostAt = m_drive.lostAt;
    long long position = start;
    long long bytesAll = 0;
    // Finished tracks are collected here and entered in the drive state after fixating. Their
    // number also enters into the file number of the next audio track.
    std::vector<Track> written;
    int session = m_drive.sessionCount() + 1;
    // 1 MiB is 512 whole blocks, so the block number computed from trackBytes is exact after every
    // full buffer.
    std::vector<char> buffer(1 << 20);
    for (size_t i = 0; i < plans.size(); i++) {
        TrackPlan& plan = plans[i];
        int number = static_cast<int>(i + 1);
        // The gap moves the position in both modes, while its message belongs to SAO. The first
        // track gets no offset here; its message names the 150 blocks before the start.
        if (i > 0 && !dvd) {
            if (sao && m_options.verbose)
                out("Writing pregap for track %d at %lld\n", number, position);
            position += 150;
        } else if (sao && m_options.verbose && !dvd) {
            out("Writing pregap for track %d at %lld\n", number, position - 150);
        }
        if (m_options.verbose)
            out("Starting new track at sector: %lld\n", position);
        // Descriptor 0 stands for standard input and is kept when the source is "-". Under
        // -isosize the name denotes a drive, so the path of its disc file is opened in its place.
        int fd = 0;
        std::string sourcePath = plan.sourceDrive >= 0 ? m_store.discPath(plan.sourceDrive) : plan.source;
        if (plan.source != "-") {
            fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                err("wodim: No such file or directory. Cannot open '%s'.\n", plan.source.c_str());
                return exitBad;
            }
            if (plan.dataOffset > 0)
                lseek(fd, plan.dataOffset, SEEK_SET);
        }
        long long sectorSize = plan.audio ? 2352 : 2048;
        long long totalMB = plan.bytes >= 0 ? plan.bytes >> 20 : -1;
        if (m_options.verbose) {
            if (totalMB >= 0)
                out("\rTrack %02d:    0 of %4lld MB written.", number, totalMB);
            else
                out("\rTrack %02d:    0 MB written.", number);
        }
        long long trackBytes = 0;
        bool open = true;
        // Audio goes into a file per track, because the disc file is laid out in blocks of 2048
        // bytes and an audio sector has 2352.
        FILE* audioFile = nullptr;
        if (plan.audio && !m_options.dummy)
            audioFile = fopen(m_store.audioPath(m_index, m_drive.tracks.size() + written.size() + 1).c_str(), "wb");
        // A known length is copied exactly, and an empty file passes without a turn. With an
        // unknown length the loop runs until the input ends.
        while (plan.bytes < 0 || trackBytes < plan.bytes) {
            long long want = static_cast<long long>(buffer.size());
            if (plan.bytes >= 0)
                want = std::min(want, plan.bytes - trackBytes);
            long long got = readFull(fd, buffer.data(), want);
            if (got <= 0) {
                if (plan.bytes < 0)
                    break;
                // A short input is filled with zeros up to the announced size.
                memset(buffer.data(), 0, static_cast<size_t>(want));
                got = want;
            }
            // A dummy run still reads the source, takes the time and meets the faults, but stores
            // nothing.
            if (!m_options.dummy) {
                if (plan.audio) {
                    if (audioFile)
                        fwrite(buffer.data(), 1, static_cast<size_t>(got), audioFile);
                } else {
                    writeBlocks(m_store.discPath(m_index), position + trackBytes / 2048, buffer.data(),
                        static_cast<size_t>(got));
                }
            }
            trackBytes += got;
            // Sleeps for the time this piece takes at the chosen speed: a full buffer of data is
            // 512 blocks, which at CD speed 8 is 512 / 600, about 0.85 seconds.
            emulate(m_store, static_cast<double>(got) / sectorSize / blocksPerSecond);
            // The share of the current track and not of the whole session, 0 while the length is
            // unknown. It is tested once per buffer: in a track of 3 MiB it goes 33, 66, 100, so a
            // fault set at 50 strikes after 2 MiB.
            int percent = plan.bytes > 0 ? static_cast<int>(trackBytes * 100 / plan.bytes) : 0;
            if (dieAt >= 0 && percent >= dieAt) {
                // The fault must be cleared in the store before the signal, since SIGKILL cannot
                // be caught and nothing after it runs. Otherwise every later write would die as
                // well. No track is entered for the piece written so far.
                m_store.update(m_index, [](Drive& d) { d.dieAt = -1; });
                raise(SIGKILL);
            }
            if (lostAt >= 0 && percent >= lostAt) {
                // The device leaves the bus: every command fails until the bus is reset.
                m_store.update(m_index, [&](Drive& d) {
                    // Disarms the fault so that it strikes once. Outside dummy mode the part
                    // written so far is entered as a track, rounded up to blocks (3000 bytes count
                    // as 2), so the disc is no longer blank afterwards.
                    d.lostAt = -1;
                    if (!m_options.dummy)
                        d.tracks.push_back({ session, position, (trackBytes + 2047) / 2048, plan.audio });
                });
                if (audioFile)
                    fclose(audioFile);
                for (int i = 0; i < 20; i++)
                    err("wodim: No such device or address. Cannot send SCSI cmd via ioctl\n");
                return exitWriteFailed;
            }
            // A medium taken out or a tray opened under the running write fails the next write.
            Drive now = m_store.load(m_index);
            // The state is loaded again after each buffer because another process may open the
            // tray or take the disc out while this one holds just the busy lock. The byte count in
            // the message includes the tracks already finished.
            if (!now.hasMedium() || now.trayOpen) {
                if (audioFile)
                    fclose(audioFile);
                err("\nwrite track data: error after %lld bytes\n", bytesAll + trackBytes);
                scsiErrorBlock("write_g1", { 0x2A, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0 }, { 2, 0x3A, now.trayOpen ? 2 : 1 });
                scsiFinished(0.3);
                err("wodim: A write error occured.\n");
                err("wodim: Please properly read the error message above.\n");
                return exitWriteFailed;
            }
            if (writeErrorAt >= 0 && percent >= writeErrorAt) {
                m_store.update(m_index, [&](Drive& d) {
                    // As with the lost device, the fault is cleared and the part written is kept
                    // as a track, so the next attempt finds a disc that has been used.
                    d.writeErrorAt = -1;
                    if (!m_options.dummy)
                        d.tracks.push_back({ session, position, (trackBytes + 2047) / 2048, plan.audio });
                });
                if (audioFile)
                    fclose(audioFile);
                err("\nwrite track data: error after %lld bytes\n", bytesAll + trackBytes);
                scsiErrorBlock("write_g1", { 0x2A, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0 }, { 3, 0x0C, 0x00 });
                scsiFinished(0.3);
                err("wodim: A write error occured.\n");
                err("wodim: Please properly read the error message above.\n");
                return exitWriteFailed;
            }
            if (m_options.verbose) {
                // Lets the displayed speed vary between 90, 95 and 100 percent with the number of
                // megabytes written: at speed 8 it shows 7.2, 7.6 and 8.0 in turn. The sleeping
                // time does not depend on it.
                double shown = speed * (0.9 + 0.1 * ((trackBytes >> 20) % 3) / 2.0);
                if (totalMB >= 0)
                    out("\rTrack %02d: %4lld of %4lld MB written (fifo 100%%) [buf  99%%] %5.1fx.", number,
                        trackBytes >> 20, totalMB, shown);
                else
                    out("\rTrack %02d: %4lld MB written (fifo 100%%) [buf  99%%] %5.1fx.", number, trackBytes >> 20,
                        shown);
            }
        }
        if (audioFile)
            fclose(audioFile);
        // Descriptor 0 stays open, as it is standard input and was not opened here.
        if (fd > 0)
            ::close(fd);
        // Only now is the length of an open-ended track known. It has to be set before the sector
        // count below, which goes into the track entry and the next position.
        if (plan.bytes < 0)
            plan.sectors = (trackBytes + sectorSize - 1) / sectorSize;
        long long sectors = plan.sectors + plan.padSectors;
        if (m_options.verbose)
            out("%sTrack %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n", open ? "\n" : "", number,
                trackBytes, sectors * sectorSize, sectors);
        bytesAll += trackBytes;
        // Records the start before position moves on to the end of the track. The pad sectors
        // belong to the track length, while the 2 sectors after a TAO data track do not.
        written.push_back({ session, position, sectors, plan.audio });
        position += sectors + ((!dvd && !plan.audio && !sao) ? 2 : 0);
    }
    double writeTime = seconds(started);
    if (m_options.verbose) {
        printTime("Writing  time: ", writeTime);
        // Bytes divided by the single-speed rate (153600 = 75 × 2048 for CD) and by the real time
        // taken. With a small timescale this comes out far above the chosen speed, so the line
        // below limits it to that.
        double average = writeTime > 0 ? (static_cast<double>(bytesAll) / (dvd ? 1385000.0 : 153600.0)) / writeTime : speed;
        out("Average write speed %5.1fx.\n", std::min(average, static_cast<double>(speed)));
        out("Min drive buffer fill was 97%%\n");
    }
    out("Fixating...\n");
    auto fixStart = std::chrono::steady_clock::now();
    // The first session costs 11250 sectors and a later one 6750: at speed 10 that is 15 or 9
    // seconds. m_drive still shows the state before this write, which is why isBlank() gives the
    // right answer here.
    emulate(m_store, (m_drive.isBlank() ? 11250.0 : 6750.0) / 75.0 / speed);
    printTime("Fixating time: ", seconds(fixStart));
    if (m_options.verbose)
        out("BURN-Free was never needed.\n");
    // Calculated from the amount written and not measured: 1 MiB gives 1048576 / 63488 + 1 = 17
    // puts, of which 17 × 9 / 10 = 15 are reported as full.
    long long puts = bytesAll / 63488 + 1;
    err("wodim: fifo had %lld puts and %lld gets.\n", puts, puts);
    err("wodim: fifo was 0 times empty and %lld times full, min fill was 100%%.\n", puts * 9 / 10);
    if (!m_options.dummy) {
        // All tracks and the closed flag are saved in one update, so other tools see the session
        // complete or not at all. The blocks must be in the disc file by now, because update()
        // applies an armed corruption to the new data track. Without -multi the disc is closed,
        // and msinfo() then reports no next address.
        m_store.update(m_index, [&](Drive& d) {
            for (const Track& track : written)
                d.tracks.push_back(track);
            d.closed = !m_options.multi;
        });
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    unbufferStreams();
    // Writing to a pipe whose reader has gone then returns an error and does not end the process,
    // so a write can still finish and save its tracks when the calling program stops reading.
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseArgs(argc, argv, options))
        return exitBad;
    // Failures thrown by the store or by the run end here with a message and exitBad. The store is
    // created after the arguments are accepted, since opening it can set up the default drives.
    try {
        DriveStore store;
        Cdrecord cdrecord(options, store);
        return cdrecord.run();
    } catch (const std::exception& e) {
        err("wodim: %s\n", e.what());
        return exitBad;
    }
}
