// growisofs-dummy: growisofs 7.1 on a virtual DVD or BD drive. Runs $MKISOFS itself with the options it
// is given and streams the file system onto the disc image at the emulated speed.

#include "tools/ToolOutput.h"
#include "tools/VirtualDrive.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vdrive;

namespace {

// Holds the parsed command line for a burn that runs from argument checks to the final update of
// the drive. The input, which is zeros, an image, another virtual drive or the output of a forked
// mkisofs, passes through one loop that writes the disc image, paces itself and reports progress.
// The busy lock is held from before the medium checks until the burn returns. Tracks are recorded
// at the very end, so a failed burn may leave blocks in the image but no new track.
struct Options {
    bool append = false; // -M
    std::string target;  // device, possibly with "=source"
    bool dryRun = false;
    // 0 means no limit was asked for, so the drive's maximum for the medium applies.
    int speed = 0;
    bool overburn = false;
    bool notray = false;
    bool noSpare = false; // spare:none: a blank BD-R is written without a spare area
    // Arguments not recognized here, kept in their order for the child.
    std::vector<std::string> mkisofsArgs;
};

// Sets bit 7 on an errno value: ENOENT, 2, becomes 130 and EIO, 5, becomes 133. A write error in
// mid-burn returns the bare 5, so a caller can tell the two apart.
int fatalStart(int error) { return 0x80 | error; }

// Prints the message and hands back the exit status, so that a caller can return both in one
// statement.
int openError(const std::string& device, const char* text, int error)
{
    err(":-( unable to open64(\"%s\",O_RDONLY): %s\n", device.c_str(), text);
    return fatalStart(error);
}

// The return value becomes the exit status of the process: 0, an errno with or without the high
// bit, or the failing child's own code.
int run(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-version" || arg == "--version") {
            out("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n");
            out("  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n");
            return 0;
        }
        if ((arg == "-Z" || arg == "-M") && i + 1 < argc) {
            options.append = arg == "-M";
            options.target = argv[++i];
        } else if (arg.compare(0, 2, "-Z") == 0 || arg.compare(0, 2, "-M") == 0) {
            // The joined form, as in -Z/dev/dvd. A bare -Z as the last argument also lands here,
            // leaves the target empty and leads to the usage text.
            options.append = arg[1] == 'M';
            options.target = arg.substr(2);
        } else if (arg == "-dry-run")
            options.dryRun = true;
        else if (arg.compare(0, 7, "-speed=") == 0)
            options.speed = atoi(arg.c_str() + 7);
        else if (arg == "-overburn")
            options.overburn = true;
        else if (arg.compare(0, 19, "-use-the-force-luke") == 0) {
            // Substring searches let one argument carry several settings, and the "or" keeps what
            // an earlier argument turned on.
            options.notray = options.notray || arg.find("notray") != std::string::npos;
            options.noSpare = options.noSpare || arg.find("spare:none") != std::string::npos;
        } else if (arg == "-dvd-compat")
            continue;
        else
            options.mkisofsArgs.push_back(arg);
    }
    if (options.target.empty()) {
        err("- usage: %s [-dvd-compat] [-overburn] [-speed=1] \\\n         -[ZM] /dev/dvd <genisoimage options>\n",
            argv[0]);
        err("  for <genisoimage options> see 'genisoimage -help'\n");
        return fatalStart(EINVAL);
    }
    std::string device = options.target;
    std::string source;
    // Splits at the first '=', so /dev/dvd=/tmp/a=b.iso gives the source /tmp/a=b.iso.
    if (size_t eq = device.find('='); eq != std::string::npos) {
        source = device.substr(eq + 1);
        device = device.substr(0, eq);
    }
    DriveStore store;
    int index = store.resolve(device);
    if (index < 0)
        return openError(device, "No such file or directory", ENOENT);
    Drive drive = store.load(index);
    // A countdown of simulated open failures: with 2 stored, two runs fail here and the third goes
    // on. The decrement goes to the store because the local copy is lost at exit.
    if (drive.noSuchDevice > 0) {
        store.update(index, [](Drive& d) { d.noSuchDevice--; });
        return openError(device, "No such device or address", ENXIO);
    }
    BusyLock busy(store, index);
    if (!busy.acquired())
        return openError(device, "Device or resource busy", EBUSY);
    // Loaded again because another process may have changed the drive between the first load and
    // the lock.
    drive = store.load(index);
    // Must stay ahead of the lines below, which use the medium type without a null test.
    if (!drive.hasMedium() || drive.trayOpen || drive.hideMedium) {
        err(":-[ READ DISC INFORMATION failed with SK=2h/ASC=3Ah/ACQ=%02Xh]: No medium found\n", drive.trayOpen ? 2 : 1);
        return fatalStart(ENOMEDIUM);
    }
    const MediumType* type = drive.mediumType();
    if (!type->dvd || !drive.knowsMedium(*type)) {
        err(":-( %s: media is not recognized as recordable DVD: 9\n", device.c_str());
        return fatalStart(EMEDIUMTYPE);
    }
    if (!drive.canWrite(*type)) {
        err(":-( %s: mounted media doesn't appear to be [supported] DVD-RW, DVD-R or Blu-ray Disc\n", device.c_str());
        return fatalStart(EMEDIUMTYPE);
    }
    // Decides the whole layout further down: overwritable media end up as a single track from
    // block 0, the others gain a track with each burn.
    bool overwrite = type->overwrite || (std::string(type->name) == "DVD-RW" && drive.formatted);
    // growisofs counts BD speeds in 4390 KBps, DVD speeds in 1352.
    int oneX = type->bluray ? 4390 : 1352;
    // Bytes per second at 1x, used for pacing and averages; oneX is just the figure shown in
    // messages.
    double oneXBytes = type->bluray ? 4495500.0 : 1385000.0;
    // Both stay 0 for -Z, which writes from the start of the disc.
    long long sessionStart = 0;
    long long nwa = 0;
    if (options.append) {
        // Appending needs a file system to build on. It is looked for at block 0 on overwritable
        // media and at the start of the last session on the others.
        if (drive.isBlank() || isoVolumeBlocks(store.discPath(index), overwrite ? 0 : drive.lastSessionStart()) == 0) {
            err(":-( unable to pread64(2) primary volume descriptor: Input/output error\n");
            err("    you most likely want to use -Z option.\n");
            return fatalStart(EIO);
        }
        if (drive.closed) {
            err(":-( media is not appendable\n");
            return fatalStart(EMEDIUMTYPE);
        }
        if (overwrite) {
            sessionStart = 16;
            // Rounds the end of the file system up to a 16-block boundary: 1000 blocks give 1008.
            // The seek value printed later is then exact, 1008 / 16 = 63.
            nwa = (isoVolumeBlocks(store.discPath(index), 0) + 15) / 16 * 16;
        } else {
            sessionStart = drive.lastSessionStart();
            nwa = drive.nextWritableAddress();
        }
    } else if (!drive.isBlank() && !overwrite && !source.empty() && source != "/dev/zero") {
        err(":-( media is not appendable\n");
        return fatalStart(EMEDIUMTYPE);
    } else if (!drive.isBlank() && isoVolumeBlocks(store.discPath(index), 0) > 0 && source.empty()) {
        // A warning only; the burn goes on and replaces the file system.
        err("WARNING: %s already carries isofs!\n", device.c_str());
    }

    // What to write: an image, zeros, another drive's disc or mkisofs' output.
    std::vector<std::string> childArgs;
    int inputFd = -1;
    // -1 means the size is not known yet. That holds for mkisofs output until its volume
    // descriptor has been read.
    long long totalBytes = -1;
    pid_t child = -1;
    std::string ddText;
    if (!source.empty()) {
        if (!options.mkisofsArgs.empty()) {
            err("%s: no genisoimage options are permitted with =, aborting...\n", device.c_str());
            return fatalStart(EINVAL);
        }
        if (source == "/dev/zero") {
            totalBytes = type->capacity * 2048;
        } else {
            // A source that names a virtual drive is read from that drive's disc image. Its size
            // is then taken from the file system on it and not from the length of the file.
            int sourceDrive = store.resolve(source);
            std::string path = sourceDrive >= 0 ? store.discPath(sourceDrive) : source;
            inputFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (inputFd < 0) {
                err(":-( unable to open64(\"%s\",O_RDONLY): %s\n", source.c_str(), strerror(errno));
                return fatalStart(errno);
            }
            struct stat st;
            fstat(inputFd, &st);
            totalBytes = st.st_size;
            if (sourceDrive >= 0)
                totalBytes = isoVolumeBlocks(path, 0) * 2048;
        }
        // Text for the "Executing" line; no such command is run.
        ddText = "builtin_dd if=" + source + " of=" + device + " obs=32k seek=" + std::to_string(nwa / 16);
    } else {
        if (options.mkisofsArgs.empty()) {
            err("%s: no genisoimage options specified, aborting...\n", device.c_str());
            return fatalStart(EINVAL);
        }
        const char* mkisofs = getenv("MKISOFS");
        // An empty MKISOFS counts as unset.
        childArgs.push_back(mkisofs && *mkisofs ? mkisofs : "mkisofs");
        if (options.append) {
            // The child gets the old session start and the new address, such as 16,1008, and reads
            // the existing session through its standard input, which is connected to the disc
            // image below. These options go ahead of the user's own.
            childArgs.push_back("-C");
            childArgs.push_back(std::to_string(sessionStart) + "," + std::to_string(nwa));
            childArgs.push_back("-M");
            childArgs.push_back("/dev/fd/0");
        }
        childArgs.insert(childArgs.end(), options.mkisofsArgs.begin(), options.mkisofsArgs.end());
        for (const std::string& a : childArgs)
            ddText += a + " ";
        ddText += "| builtin_dd of=" + device + " obs=32k seek=" + std::to_string(nwa / 16);
    }
    out("Executing '%s'\n", ddText.c_str());
    // The argument, medium and source checks have all run by now, while the disc image is still
    // untouched.
    if (options.dryRun)
        return 0;
    if (!childArgs.empty()) {
        // The pointers refer into the strings of childArgs, which must not change before execvp.
        // The list has to end with a null pointer.
        std::vector<char*> argvChild;
        for (std::string& a : childArgs)
            argvChild.push_back(a.data());
        argvChild.push_back(nullptr);
        int pipeFds[2];
        // Close-on-exec keeps the original descriptors out of mkisofs. The copies made by dup2 do
        // not inherit the flag, so standard input and output stay open.
        if (pipe2(pipeFds, O_CLOEXEC) < 0)
            return fatalStart(errno);
        int discFd = ::open(store.discPath(index).c_str(), O_RDONLY | O_CLOEXEC);
        child = fork();
        if (child == 0) {
            dup2(pipeFds[1], 1);
            if (discFd >= 0)
                dup2(discFd, 0);
            execvp(argvChild[0], argvChild.data());
            // Reached when execvp fails. _exit skips destructors and stdio buffers that belong to
            // the parent, such as the busy lock; the parent then reports code 127.
            _exit(127);
        }
        ::close(pipeFds[1]);
        if (discFd >= 0)
            ::close(discFd);
        // The parent has closed its write end, otherwise reading would never see end of file after
        // the child exits.
        inputFd = pipeFds[0];
    }

    int speed = drive.maxWriteSpeed(*type);
    // A request can lower the speed but not raise it above the drive's maximum.
    if (options.speed > 0 && options.speed < speed)
        speed = options.speed;
    std::string typeName = type->name;
    if (typeName == "BD-RE" && !drive.formatted) {
        err("%s: pre-formatting blank BD-RE for %.1fGB...\n", device.c_str(), type->capacity * 2048.0 / 1e9);
        emulate(store, 2);
        // A blank BD-R gets the same treatment in the next branch unless spare:none was given.
        store.update(index, [](Drive& d) { d.formatted = true; });
    } else if (type->bluray && !overwrite && drive.isBlank() && !drive.formatted && !options.noSpare) {
        err("%s: pre-formatting blank BD-R for %.1fGB...\n", device.c_str(), type->capacity * 2048.0 / 1e9);
        emulate(store, 2);
        store.update(index, [](Drive& d) { d.formatted = true; });
    }
    err("%s: \"Current Write Speed\" is %.1fx%dKBps.\n", device.c_str(), static_cast<double>(speed), oneX);
    if (overwrite && typeName == "DVD+RW" && !drive.formatted) {
        err("%s: pre-formatting blank DVD+RW...\n", device.c_str());
        store.update(index, [](Drive& d) { d.formatted = true; });
    }

    std::vector<char> buffer(1 << 20);
    long long written = 0;
    double bytesPerSecond = oneXBytes * speed;
    auto started = std::chrono::steady_clock::now();
    // Far enough below zero that the first chunk prints a progress line at once.
    double lastReport = -10;
    std::string discPath = store.discPath(index);
    int writeErrorAt = drive.writeErrorAt;
    int dieAt = drive.dieAt;
    bool zeros = source == "/dev/zero";
    // Zeros are represented by an emptied image; the loop then passes the time without writing
    // blocks.
    if (zeros)
        clearDisc(discPath);
    for (;;) {
        long long want = static_cast<long long>(buffer.size());
        // Once the size is known the loop stops exactly there, even if the input has more to give.
        if (totalBytes >= 0)
            want = std::min(want, totalBytes - written);
        if (want <= 0)
            break;
        long long got = zeros ? want : readFull(inputFd, buffer.data(), want);
        if (got <= 0)
            break;
        // The descriptor sits in block 16, so 17 blocks must have arrived to read it from the
        // first chunk.
        if (totalBytes < 0 && written == 0 && got >= 17 * 2048) {
            // growisofs learns the size from the primary volume descriptor in the stream.
            const unsigned char* pvd = reinterpret_cast<const unsigned char*>(buffer.data()) + 16 * 2048;
            if (pvd[0] == 1 && memcmp(pvd + 1, "CD001", 5) == 0)
                totalBytes = (pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<long long>(pvd[83]) << 24))
                    * 2048;
        }
        // Checked inside the loop because the size of mkisofs output is first known here, yet
        // before the chunk is written. A part block counts as a whole one.
        if (totalBytes > 0 && nwa + (totalBytes + 2047) / 2048 > type->capacity && !options.overburn) {
            err(":-( %s: %lld blocks are free, %lld to be written!\n", device.c_str(), type->capacity - nwa,
                (totalBytes + 2047) / 2048);
            if (child > 0)
                kill(child, SIGTERM);
            return fatalStart(ENOSPC);
        }
        if (!zeros)
            writeBlocks(discPath, nwa + written / 2048, buffer.data(), static_cast<size_t>(got));
        written += got;
        emulate(store, static_cast<double>(got) / bytesPerSecond);
        // Stays 0 while the size is unknown, so a trigger set to 0 fires after the first chunk.
        int percent = totalBytes > 0 ? static_cast<int>(written * 100 / totalBytes) : 0;
        if (dieAt >= 0 && percent >= dieAt) {
            // Cleared in the store first, so the next run is not killed as well. SIGKILL then ends
            // the process with no cleanup and no track recorded.
            store.update(index, [](Drive& d) { d.dieAt = -1; });
            if (child > 0)
                kill(child, SIGKILL);
            raise(SIGKILL);
        }
        if (writeErrorAt >= 0 && percent >= writeErrorAt) {
            // Also fires once. The reported address is the block after the chunk just written.
            store.update(index, [](Drive& d) { d.writeErrorAt = -1; });
            err(":-[ WRITE@LBA=%llxh failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n",
                static_cast<unsigned long long>(nwa + written / 2048));
            if (child > 0)
                kill(child, SIGTERM);
            return EIO;
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double emulated = static_cast<double>(written) / bytesPerSecond;
        // Intervals are measured in emulated time, so the number of lines does not depend on how
        // fast the program really runs. The last chunk of a known size always gets a line.
        if (emulated - lastReport >= 3.3 || (totalBytes > 0 && written >= totalBytes)) {
            lastReport = emulated;
            long long total = totalBytes > 0 ? totalBytes : written;
            double left = static_cast<double>(total - written) / bytesPerSecond;
            out("%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU %5.1f%% UBU %5.1f%%\n", written, total,
                100.0 * static_cast<double>(written) / static_cast<double>(total), static_cast<double>(speed),
                static_cast<int>(left) / 60, static_cast<int>(left) % 60, 100.0, 98.2);
        }
        (void)elapsed;
    }
    // Must come before waitpid: a child still writing then gets an error instead of blocking on a
    // full pipe while the parent waits for it.
    if (inputFd >= 0)
        ::close(inputFd);
    if (child > 0) {
        int status = 0;
        waitpid(child, &status, 0);
        // A child ended by a signal counts as 128. Any nonzero code returns before the track is
        // recorded.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (code != 0) {
            err(":-( %s has failed: %d\n", childArgs[0].c_str(), code);
            return code;
        }
    }
    // Rounds up: 1000000 bytes occupy 489 blocks.
    long long blocks = (written + 2047) / 2048;
    std::string name = type->name;
    err("%s: flushing cache\n", device.c_str());
    if (name == "DVD+R" || name == "DVD+R_DL" || name == "BD-R" || name == "BD-R_DL") {
        err("%s: closing track\n", device.c_str());
        err("%s: closing session\n", device.c_str());
    } else if (name == "BD-RE") {
        // A BD-RE needs nothing after the cache.
    } else if (name == "DVD-R" || name == "DVD-R_DL" || (name == "DVD-RW" && !overwrite)) {
        err("%s: updating RMA\n", device.c_str());
        err("%s: closing session\n", device.c_str());
    } else {
        err("%s: writing lead-out\n", device.c_str());
    }
    emulate(store, overwrite ? 2 : 20);
    if (!options.notray)
        err("%s: reloading tray\n", device.c_str());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Capped at the nominal speed, since the emulation may take less time than a real burn.
    out("builtin_dd: %lld*2KB out @ average %.1fx%dKBps\n", blocks,
        seconds > 0 ? std::min(static_cast<double>(speed), written / oneXBytes / seconds) : speed * 1.0, oneX);

    if (overwrite && options.append) {
        // The newest volume descriptors go to block 16, where a reader of the disc looks.
        std::vector<char> descriptors(16 * 2048);
        // With nwa at 1008, blocks 1024 to 1039 are copied over 16 to 31. This has to follow the
        // write loop, which puts them on the disc.
        size_t n = readBlocks(discPath, nwa + 16, descriptors.data(), descriptors.size());
        writeBlocks(discPath, 16, descriptors.data(), n);
    }
    // After zeros the drive has no tracks and reads as blank. On overwritable media one track
    // covers everything from block 0, so 500 blocks appended at 1008 give a length of 1508.
    // Sequential media keep the old tracks and add one in a new session.
    store.update(index, [&](Drive& d) {
        if (zeros) {
            d.tracks.clear();
            d.closed = false;
            return;
        }
        if (overwrite) {
            long long end = nwa + blocks;
            d.tracks.clear();
            d.tracks.push_back({ 1, 0, end, false });
        } else {
            d.tracks.push_back({ d.sessionCount() + 1, nwa, blocks, false });
        }
        d.closed = false;
    });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    unbufferStreams();
    // A closed output pipe would otherwise kill the process in mid-burn. An ignored signal stays
    // ignored across exec, so mkisofs inherits this too.
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        err(":-( %s\n", e.what());
        return fatalStart(EIO);
    }
}
