// cdrdao-dummy: cdrdao 1.2.4 "copy" between two virtual drives (everything on standard error).

#include "tools/ToolOutput.h"
#include "tools/VirtualDrive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vdrive;

namespace {

void banner() { err("Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n"); }

void usage()
{
    err("\nUsage: cdrdao <command> [options] [toc-file]\n\ncommand:\n");
    err("  show-toc   - prints out toc and exits\n  toc-info   - prints out short toc-file summary\n");
    err("  read-toc   - create toc file from audio CD\n  copy       - copy CD\n  scanbus    - scan for devices\n");
    err("\nTry 'cdrdao <command> -h' to get a list of available options\n");
}

// Inside this namespace it hides vdrive::msf(). 4500 blocks are a minute, so 1000 blocks print as
// 00:13:25.
std::string msf(long long blocks)
{
    char text[64];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", blocks / 4500, (blocks / 75) % 60, blocks % 75);
    return text;
}

// Checks both drives, copies the source image block for block in the emulated time, then gives the
// target the source's track list. Each refusal returns 1 before the target is touched.
int copy(const std::vector<std::string>& args)
{
    std::string source, target;
    bool simulate = false, onTheFly = false;
    int speed = 0;
    // Options with a value consume the next argument through i. Those that do not matter here are
    // skipped together with their value, so that it is not read as an option; other unknown
    // arguments are passed over.
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if (a == "--source-device" && i + 1 < args.size())
            source = args[++i];
        else if (a == "--device" && i + 1 < args.size())
            target = args[++i];
        else if (a == "--speed" && i + 1 < args.size())
            speed = atoi(args[++i].c_str());
        else if (a == "--simulate")
            simulate = true;
        else if (a == "--on-the-fly")
            onTheFly = true;
        else if ((a == "-v" || a == "--source-driver" || a == "--driver" || a == "--datafile" || a == "--buffers")
            && i + 1 < args.size())
            i++;
    }
    DriveStore store;
    int from = store.resolve(source);
    // Without --device the source also serves as the target.
    int to = store.resolve(target.empty() ? source : target);
    if (from < 0 || to < 0) {
        err("ERROR: Unable to open SCSI device %s: No such file or directory.\n", (from < 0 ? source : target).c_str());
        err("ERROR: Cannot setup device %s.\n", (from < 0 ? source : target).c_str());
        return 1;
    }
    Drive reader = store.load(from);
    Drive writer = store.load(to);
    err("%s: %s %s\tRev: %s\n", source.c_str(), reader.vendor.c_str(), reader.ident.c_str(), reader.revision.c_str());
    err("Using driver: Generic SCSI-3/MMC (raw writing) - Version 2.0 (options 0x0000)\n\n");
    err("%s: %s %s\tRev: %s\n", target.c_str(), writer.vendor.c_str(), writer.ident.c_str(), writer.revision.c_str());
    err("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
    // The source needs recorded tracks and the target has to be blank, so one drive cannot serve
    // as both.
    if (!reader.hasMedium() || reader.trayOpen || reader.isBlank()) {
        err("ERROR: Unit not ready, giving up.\n");
        return 1;
    }
    if (!writer.hasMedium() || writer.trayOpen || !writer.isBlank() || !writer.mediumType()
        || writer.mediumType()->dvd || !writer.canWrite(*writer.mediumType())) {
        err("ERROR: Medium in recorder is not empty or not recordable.\n");
        return 1;
    }
    // Held until copy() returns, so it also covers the final update() that records the tracks.
    BusyLock busy(store, to);
    if (!busy.acquired()) {
        err("ERROR: Unable to open SCSI device %s: Device or resource busy.\n", target.c_str());
        return 1;
    }
    // Includes the two run-out blocks after a last data track on a CD, so a single track of 1000
    // blocks makes a copy of 1002.
    long long blocks = reader.endOfData();
    err("Track   Mode    Flags  Start                Length\n");
    err("------------------------------------------------------------\n");
    int number = 1;
    for (const Track& t : reader.tracks)
        err("%2d      %s   %x      %s(%6lld)     %s(%6lld)\n", number++, t.audio ? "AUDIO" : "DATA ", t.audio ? 0 : 4,
            msf(t.start).c_str(), t.start, msf(t.blocks).c_str(), t.blocks);
    err("Leadout %s   %x      %s(%6lld)\n\n", reader.tracks.back().audio ? "AUDIO" : "DATA ", 4, msf(blocks).c_str(), blocks);
    // A missing, zero or too high speed becomes the drive's maximum for this medium: 48 for a CD-R
    // in a dvdrw drive, 24 for a CD-RW.
    int maxSpeed = writer.maxWriteSpeed(*writer.mediumType());
    if (speed <= 0 || speed > maxSpeed)
        speed = maxSpeed;
    err("Starting write %sat speed %d...\n", simulate ? "simulation " : "", speed);
    err("Pausing 10 seconds - hit CTRL-C to abort.\n");
    emulate(store, 10);
    err("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
    err("Executing power calibration...\nPower calibration successful.\n");
    err("Writing track %02d (mode MODE1/MODE1 )...\n", 1);
    long long totalMB = blocks * 2048 >> 20;
    std::vector<char> buffer(1 << 20);
    std::string from_path = store.discPath(from), to_path = store.discPath(to);
    // done counts bytes. The buffer is 1 MiB, or 512 blocks, so done / 2048 stays exact for each
    // chunk.
    for (long long done = 0; done < blocks * 2048;) {
        size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(buffer.size()), blocks * 2048 - done));
        size_t got = readBlocks(from_path, done / 2048, buffer.data(), want);
        // The image may end before the last recorded block, since run-out and padding blocks are
        // counted but not written. Zeros stand in for what is lacking and also clear leftovers of
        // the previous chunk from the buffer.
        if (got < want)
            std::fill(buffer.begin() + static_cast<long>(got), buffer.begin() + static_cast<long>(want), 0);
        if (!simulate)
            writeBlocks(to_path, done / 2048, buffer.data(), want);
        done += static_cast<long long>(want);
        // A CD passes 75 blocks a second at single speed, so a full chunk at 48x takes 512 / 3600,
        // about 0.14 seconds before scaling.
        emulate(store, static_cast<double>(want) / 2048.0 / (75.0 * speed));
        err("Wrote %lld of %lld MB (Buffers 100%%  98%%).\r", done >> 20, totalMB);
    }
    err("\nWrote %lld blocks. Buffer fill min 97%%/max 100%%.\n", blocks);
    err("Flushing cache...\n");
    // 11250 blocks at 75 a second are 150 seconds at single speed, or about 3.1 at 48x.
    emulate(store, 11250.0 / 75 / speed);
    if (simulate) {
        err("Simulation finished successfully.\n");
        return 0;
    }
    // A simulated run has returned by now, so its target keeps its state. The tracks come from the
    // reader snapshot loaded at the start. They all move to session 1, and the disc is closed to
    // further sessions.
    store.update(to, [&](Drive& d) {
        d.tracks = reader.tracks;
        for (Track& t : d.tracks)
            t.session = 1;
        d.closed = true;
    });
    err("Writing finished successfully.\n");
    err(onTheFly ? "On-the-fly CD copying finished successfully.\n" : "CD copying finished successfully.\n");
    return 0;
}

} // namespace

// The first argument names the command and copy() gets the rest. An exception from the drive
// store, such as a failed write to the image, ends here as one error line and status 1.
int main(int argc, char** argv)
{
    unbufferStreams();
    banner();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 1;
    }
    try {
        if (args[0] == "copy")
            return copy(std::vector<std::string>(args.begin() + 1, args.end()));
        if (args[0] == "--version" || args[0] == "version")
            return 0;
        err("Illegal command: %s\n", args[0].c_str());
        usage();
        return 1;
    } catch (const std::exception& e) {
        err("ERROR: %s\n", e.what());
        return 1;
    }
}
