// vdrive: creates virtual drives, loads and removes media, opens and closes trays, injects
// faults and shows a drive's state.

#include "tools/VirtualDrive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vdrive;

namespace {

// The text goes to stderr even when help was asked for, so stdout carries only the results of
// commands such as list, path and add.
void usage()
{
    fprintf(stderr,
        "usage: vdrive COMMAND [DRIVE] [ARGS]\n"
        "DRIVE is an index in -scanbus order (0, 1, ...), a SCSI address (1,0,0), a raw device\n"
        "name (/dev/scd0, /dev/sr0) or the path of the drive's disc image.\n"
        "  list                          every drive, one line each\n"
        "  show DRIVE                    state of the drive and the path of its disc image\n"
        "  path DRIVE                    the path of the disc image\n"
        "  insert DRIVE TYPE [written [KEY]]\n"
        "                                load a blank medium (CD-R, CD-R74, CD-RW, DVD-R, DVD-RW,\n"
        "                                DVD+R, DVD+RW, DVD+R_DL, DVD-R_DL, BD-R, BD-R_DL, BD-RE),\n"
        "                                or one holding a small ISO\n"
        "                                session whose preparer carries KEY; closes the tray\n"
        "  remove DRIVE                  take the medium out (the tray stays as it is)\n"
        "  eject DRIVE | open DRIVE      open the tray\n"
        "  close DRIVE                   close the tray (auto-feed applies)\n"
        "  autofeed DRIVE TYPE|off       a fresh blank medium of TYPE whenever the tray closes\n"
        "                                on no medium or on a written one of TYPE\n"
        "  fault DRIVE KIND [ARG]        nomedium [off], pca [COUNT], nosuchdevice COUNT,\n"
        "                                writeerror PERCENT, die PERCENT, lostdevice PERCENT,\n"
        "                                notready SECONDS, corrupt [BYTE], clear; corrupt flips a\n"
        "                                byte of the next data track written: BYTE from its start,\n"
        "                                else its last byte that is not zero (the end of the last\n"
        "                                file's data)\n"
        "  init KIND...                  replace all drives (kinds: cdrw, dvdrw, bdrw, rom)\n"
        "  add KIND                      add a drive\n"
        "  timescale FACTOR              scale every emulated duration (0 = no waiting)\n"
        "The drive directory is $VDRIVEDIR (default: the vdrives directory of the spool).\n");
}

// Everything printed comes from one loaded copy of the drive's state. A fault gets a line only
// while it is set, so a drive without faults ends at the autofeed line.
void show(const DriveStore& store, int index)
{
    Drive d = store.load(index);
    printf("drive %d: %s '%s' '%s' '%s'\n", index, d.kind.c_str(), d.vendor.c_str(), d.ident.c_str(),
        d.revision.c_str());
    printf("  address %s, raw device %s\n", d.address().c_str(), store.rawDeviceName(index).c_str());
    printf("  disc image %s\n", store.discPath(index).c_str());
    printf("  tray %s\n", d.trayOpen ? "open" : "closed");
    if (d.hasMedium()) {
        printf("  medium %s, %s, %d session(s), %s\n", d.medium.c_str(), d.isBlank() ? "blank" : "written",
            d.sessionCount(), d.closed ? "closed" : "appendable");
        // Tracks are numbered from 1 across the whole disc; the count does not start again with a
        // new session.
        int number = 1;
        for (const Track& t : d.tracks)
            printf("  track %d: session %d, start %lld, %lld blocks, %s\n", number++, t.session, t.start, t.blocks,
                t.audio ? "audio" : "data");
        // The next writable address is shown only for a disc that already holds something and can
        // still take more.
        if (!d.closed && !d.isBlank())
            printf("  next writable address %lld\n", d.nextWritableAddress());
    } else {
        printf("  no medium\n");
    }
    printf("  autofeed %s\n", d.autofeed.empty() ? "off" : d.autofeed.c_str());
    if (d.noSuchDevice)
        printf("  fault nosuchdevice %d\n", d.noSuchDevice);
    if (d.powerCalibration)
        printf("  fault pca %d\n", d.powerCalibration);
    // Zero is a valid setting for this fault and the two after it, so a negative value means off.
    // The two counters above use zero for off.
    if (d.writeErrorAt >= 0)
        printf("  fault writeerror %d\n", d.writeErrorAt);
    if (d.dieAt >= 0)
        printf("  fault die %d\n", d.dieAt);
    if (d.lostAt >= 0)
        printf("  fault lostdevice %d\n", d.lostAt);
    // readyAt is a point in time, not a duration: a drive set to 5 seconds shows 3 when asked two
    // seconds later, and the line disappears once the time has come.
    if (d.readyAt > time(nullptr))
        printf("  fault notready %lld\n", d.readyAt - static_cast<long long>(time(nullptr)));
    if (d.hideMedium)
        printf("  fault nomedium\n");
    // The marker for "last byte" is tested before the offsets, so that it prints without a number.
    if (d.corruptAt == Drive::corruptLastByte)
        printf("  fault corrupt\n");
    else if (d.corruptAt >= 0)
        printf("  fault corrupt %lld\n", d.corruptAt);
}

// A small ISO image of one file, made with genisoimage, written as the medium's first session.
void writeSession(DriveStore& store, int index, const std::string& key)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vdrive-XXXXXX";
    if (!mkdtemp(dir))
        throw std::runtime_error("cannot create a temporary directory");
    std::string tree = std::string(dir) + "/tree";
    std::string image = std::string(dir) + "/session.iso";
    std::string readme = tree + "/README.TXT";
    // With the key "abc" the preparer field reads "Key: abc, vdrive"; without a key it is just
    // "vdrive".
    std::string preparer = key.empty() ? "vdrive" : "Key: " + key + ", vdrive";
    mkdir(tree.c_str(), 0700);
    if (FILE* f = fopen(readme.c_str(), "w")) {
        fputs("written by vdrive\n", f);
        fclose(f);
    }
    pid_t pid = fork();
    if (pid == 0) {
        // MKISOFS names another program to run; unset or empty, it leaves genisoimage, which
        // execlp looks up in PATH.
        const char* mkisofs = getenv("MKISOFS");
        const char* program = mkisofs && *mkisofs ? mkisofs : "genisoimage";
        execlp(program, program, "-quiet", "-R", "-J", "-V", "VDRIVE", "-p", preparer.c_str(), "-o", image.c_str(),
            tree.c_str(), static_cast<char*>(nullptr));
        // Reached only when the program could not be started. _exit leaves the parent's buffered
        // output and exit handlers alone, and status 127 makes the check in the parent fail.
        _exit(127);
    }
    int status = 0;
    // The image is complete only once the child has ended, so the wait comes before the read.
    waitpid(pid, &status, 0);
    std::vector<char> data;
    if (FILE* f = fopen(image.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            data.insert(data.end(), buffer, buffer + n);
        fclose(f);
    }
    // Cleaned up before the result is judged, so that a failed run leaves nothing behind either.
    // The files go first because rmdir removes only empty directories.
    unlink(image.c_str());
    unlink(readme.c_str());
    rmdir(tree.c_str());
    rmdir(dir);
    // A child killed by a signal, a non-zero exit and an image that is missing or empty all count
    // as failure; nothing has been written to the disc by then.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || data.empty())
        throw std::runtime_error("genisoimage failed");
    // The data goes into the disc image before the track is recorded, so the drive's state never
    // names a track whose blocks are not there yet.
    writeBlocks(store.discPath(index), 0, data.data(), data.size());
    // Rounded up to whole blocks of 2048 bytes: 4096 bytes make 2 blocks, 4097 make 3.
    long long blocks = static_cast<long long>((data.size() + 2047) / 2048);
    // The track belongs to session 1, starts at block 0 and is data, not audio. The disc stays
    // open, so further sessions can be appended.
    store.update(index, [&](Drive& d) {
        d.tracks.push_back({ 1, 0, blocks, false });
        d.closed = false;
    });
}

// Turns argv[2] into a drive index for the commands that work on one drive. It returns only an
// index that is not negative; a missing or unknown drive ends the command with an exception.
int driveArg(const DriveStore& store, int argc, char** argv)
{
    if (argc < 3)
        throw std::runtime_error("missing DRIVE");
    int index = store.resolve(argv[2]);
    if (index < 0)
        throw std::runtime_error(std::string("no such drive: ") + argv[2]);
    return index;
}

// Picks the command and returns the exit status: 0 when done, 2 for wrong usage. Failures inside a
// command are thrown and become status 1 in main.
int run(int argc, char** argv)
{
    if (argc < 2 || !strcmp(argv[1], "help") || !strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")) {
        usage();
        return argc < 2 ? 2 : 0;
    }
    std::string command = argv[1];
    static const char* const commands[] = { "list", "init", "add", "timescale", "show", "path", "insert", "remove",
        "eject", "open", "close", "autofeed", "fault" };
    // Checked before the store is opened, so that a mistyped command creates no drives. A new
    // command needs an entry here as well as a branch below: without the entry it is refused,
    // without the branch it does nothing and returns 0.
    if (std::none_of(std::begin(commands), std::end(commands), [&](const char* known) { return command == known; })) {
        fprintf(stderr, "vdrive: unknown command %s\n", command.c_str());
        fprintf(stderr, "\"vdrive help\" lists the commands.\n");
        return 2;
    }
    // Without VDRIVEDIR the drives land in the spool default; say where before making them there.
    std::string directory = DriveStore::defaultDirectory();
    struct stat existing;
    const char* named = getenv("VDRIVEDIR");
    // An empty VDRIVEDIR counts as unset. The note appears only while the default directory does
    // not exist, so later runs are quiet.
    if ((named == nullptr || *named == '\0') && stat(directory.c_str(), &existing) != 0)
        fprintf(stderr, "vdrive: VDRIVEDIR is not set; creating the drives in %s\n", directory.c_str());
    DriveStore store(directory);
    // Each line has six fields parted by blanks. A drive without a medium fills the last two with
    // "-", so the number of fields stays the same for a script.
    if (command == "list") {
        for (int n = 0; n < store.count(); n++) {
            Drive d = store.load(n);
            printf("%d %s %s %s %s %s\n", n, d.address().c_str(), d.kind.c_str(), d.trayOpen ? "open" : "closed",
                d.hasMedium() ? d.medium.c_str() : "-", d.hasMedium() ? (d.isBlank() ? "blank" : "written") : "-");
        }
        return 0;
    }
    if (command == "init") {
        std::vector<std::string> kinds(argv + 2, argv + argc);
        // An init without kinds is refused before recreate runs, so it cannot wipe the existing
        // drives.
        if (kinds.empty())
            throw std::runtime_error("init needs at least one drive kind (cdrw, dvdrw, bdrw, rom)");
        store.recreate(kinds);
        return 0;
    }
    if (command == "add") {
        if (argc < 3)
            throw std::runtime_error("add needs a drive kind (cdrw, dvdrw, bdrw, rom)");
        printf("%d\n", store.add(argv[2]));
        return 0;
    }
    if (command == "timescale") {
        if (argc < 3)
            throw std::runtime_error("timescale needs a factor");
        store.setTimescale(atof(argv[2]));
        return 0;
    }
    // The commands above act on the whole store; every command from here on needs a DRIVE, which
    // is resolved once for all of them.
    int index = driveArg(store, argc, argv);
    if (command == "show") {
        show(store, index);
    } else if (command == "path") {
        printf("%s\n", store.discPath(index).c_str());
    } else if (command == "insert") {
        if (argc < 4)
            throw std::runtime_error("insert needs a medium type");
        std::string type = argv[3];
        // The type is checked before anything is changed, so a misspelt one leaves the present
        // medium in place.
        if (!findMediumType(type))
            throw std::runtime_error("unknown medium type " + type);
        // Held until the end of this branch, so the drive stays marked busy while the image is
        // emptied, the medium recorded and the session written.
        BusyLock busy(store, index);
        if (!busy.acquired())
            throw std::runtime_error("drive is busy");
        // The old contents go before the new medium is recorded, so the blank disc does not appear
        // with the previous disc's data.
        clearDisc(store.discPath(index));
        store.update(index, [&](Drive& d) {
            d.insert(type);
            d.trayOpen = false;
        });
        // The session is written onto the medium just inserted. If that fails, the command reports
        // an error and the blank medium stays in the drive.
        if (argc >= 5 && !strcmp(argv[4], "written"))
            writeSession(store, index, argc >= 6 ? argv[5] : "");
    } else if (command == "remove") {
        BusyLock busy(store, index);
        if (!busy.acquired())
            throw std::runtime_error("drive is busy");
        // The image is emptied under the drive's lock, so that no tool sees the drive empty
        // and still reads the old disc.
        store.update(index, [&](Drive& d) {
            d.removeMedium();
            clearDisc(store.discPath(index));
        });
    } else if (command == "eject" || command == "open") {
        // Only the tray flag changes; the medium and its image stay.
        store.update(index, [](Drive& d) { d.trayOpen = true; });
    } else if (command == "close") {
        // A fed blank disc replaces the old one whole: its image is emptied under the drive's
        // lock, before any tool can see the new disc and read what was on the old one.
        store.update(index, [&](Drive& d) {
            d.trayOpen = false;
            if (d.wantsFeed()) {
                d.insert(d.autofeed);
                clearDisc(store.discPath(index));
            }
        });
    } else if (command == "autofeed") {
        if (argc < 4)
            throw std::runtime_error("autofeed needs a medium type or off");
        std::string type = argv[3];
        if (type != "off" && !findMediumType(type))
            throw std::runtime_error("unknown medium type " + type);
        // The name stored is the one from the medium table, which the check above has shown to
        // exist. "off" is stored as an empty name, which show prints as "off" again.
        store.update(index, [&](Drive& d) { d.autofeed = type == "off" ? "" : findMediumType(type)->name; });
    } else if (command == "fault") {
        if (argc < 4)
            throw std::runtime_error("fault needs a kind");
        std::string kind = argv[3];
        // -1 stands for "no number given" and selects the default of the kind: "fault 0 pca" sets
        // 1 and "fault 0 writeerror" sets 50, while "fault 0 writeerror 0" really sets 0.
        int value = argc >= 5 ? atoi(argv[4]) : -1;
        std::string arg = argc >= 5 ? argv[4] : "";
        store.update(index, [&](Drive& d) {
            // Every argument but "off" hides the medium, and so does none at all.
            if (kind == "nomedium")
                d.hideMedium = arg != "off";
            else if (kind == "pca")
                d.powerCalibration = value >= 0 ? value : 1;
            else if (kind == "nosuchdevice")
                d.noSuchDevice = value >= 0 ? value : 1;
            else if (kind == "writeerror")
                d.writeErrorAt = value >= 0 ? value : 50;
            else if (kind == "die")
                d.dieAt = value >= 0 ? value : 50;
            else if (kind == "lostdevice")
                d.lostAt = value >= 0 ? value : 50;
            else if (kind == "notready")
                d.readyAt = static_cast<long long>(time(nullptr)) + (value >= 0 ? value : 5);
            else if (kind == "corrupt") {
                // Only digits pass, so a sign is refused and a negative number cannot be taken for
                // one of the special values of corruptAt.
                if (!arg.empty() && (arg.find_first_not_of("0123456789") != std::string::npos))
                    throw std::runtime_error("corrupt takes a byte offset");
                d.corruptAt = arg.empty() ? Drive::corruptLastByte : atoll(arg.c_str());
            } else if (kind == "clear") {
                // Takes back every fault this command can set; the tray, the medium and the
                // autofeed setting are left as they are.
                d.hideMedium = false;
                d.corruptAt = Drive::noCorruption;
                d.powerCalibration = d.noSuchDevice = 0;
                d.writeErrorAt = d.dieAt = d.lostAt = -1;
                d.readyAt = 0;
            } else
                throw std::runtime_error("unknown fault " + kind);
        });
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Every failure that a command throws ends here as one line on stderr and exit status 1, which
    // a script can tell from the 2 of wrong usage.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "vdrive: %s\n", e.what());
        return 1;
    }
}
