// dvd+rw-mediainfo-dummy: dvd+rw-mediainfo 7.1 on a virtual drive.

#include "tools/ToolOutput.h"
#include "tools/VirtualDrive.h"

#include <cstdio>
#include <string>

using namespace vdrive;

// Loads the drive once and prints a report computed from that copy, changing nothing in the store.
// The report depends on whether the medium is rewritten in place or grows track by track, and on
// whether it is blank. Failures end with distinct exit codes: 130 for an unknown device, 251 for
// no medium and 252 for a medium the drive cannot take as a DVD or BD.
int main(int argc, char** argv)
{
    unbufferStreams();
    if (argc < 2) {
        err("usage: %s /dev/dvd\n", argv[0]);
        return 1;
    }
    std::string device = argv[1];
    try {
        DriveStore store;
        int index = store.resolve(device);
        if (index < 0) {
            err("%s: unable to open: No such file or directory\n", device.c_str());
            return 130;
        }
        Drive d = store.load(index);
        // Each field is padded and cut to its fixed width, so a vendor "ABC" prints as eight
        // characters. The line comes before the medium check and appears for an empty drive too.
        out("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]\n", d.vendor.c_str(), d.ident.c_str(), d.revision.c_str());
        const MediumType* type = d.mediumType();
        if (!type || d.trayOpen || d.hideMedium) {
            err(":-( no media mounted, exiting...\n");
            return 251;
        }
        // A drive that cannot read the disc sees no medium it knows, as a DVD drive a BD.
        if (!type->dvd || !d.knowsMedium(*type)) {
            err(":-( non-DVD media mounted, exiting...\n");
            return 252;
        }
        std::string name = type->name;
        // The order matters: BD-RE must be matched before the general Blu-ray arm, and the
        // formatted flag is consulted last, where it separates the two DVD-RW modes.
        const char* mounted = name == "DVD+RW" ? "1Ah, DVD+RW"
            : name == "DVD+R"                  ? "1Bh, DVD+R"
            : name == "DVD+R_DL"               ? "2Bh, DVD+R Double Layer"
            : name == "DVD-R"                  ? "11h, DVD-R Sequential"
            : name == "DVD-R_DL"               ? "15h, DVD-R Dual Layer Sequential"
            : name == "BD-RE"                  ? "43h, BD-RE"
            : type->bluray                     ? "41h, BD-R SRM"
            : d.formatted                      ? "13h, DVD-RW Restricted Overwrite"
                                               : "14h, DVD-RW Sequential";
        // dvd+rw-mediainfo counts BD speeds in 4495 KB/s, DVD speeds in 1385.
        int oneX = type->bluray ? 4495 : 1385;
        out("GET [CURRENT] CONFIGURATION:\n");
        out(" Mounted Media:         %s\n", mounted);
        if (type->bluray)
            out(" Media ID:              VDRIVE/BD1\n");
        else
            out(" Media ID:              VDRIVE/001\n");
        // A maximum of 16 on a DVD prints 16.0x1385=22160KB/s.
        out(" Current Write Speed:   %.1fx%d=%dKB/s\n", static_cast<double>(d.maxWriteSpeed(*type)), oneX,
            d.maxWriteSpeed(*type) * oneX);
        out("READ DISC INFORMATION:\n");
        // A DVD-RW moves from sequential to overwrite behaviour once it is formatted.
        bool overwrite = type->overwrite || (name == "DVD-RW" && d.formatted);
        const char* status = d.isBlank() && !overwrite ? "blank" : overwrite ? "complete" : d.closed ? "complete" : "appendable";
        // Overwritable media got "complete" above; one that was never formatted and holds nothing
        // is still blank.
        if (d.isBlank() && (name == "DVD+RW" || name == "BD-RE") && !d.formatted)
            status = "blank";
        out(" Disc status:           %s\n", status);
        out(" Number of Sessions:    %d\n", std::max(1, d.sessionCount()));
        out(" State of Last Session: %s\n", d.isBlank() ? "empty" : "complete");
        out(" \"Next\" Track:          %d\n", static_cast<int>(d.tracks.size()) + 1);
        // Sequential media count the open track behind the recorded ones, so two recorded tracks
        // give 3. Overwritable media count what is recorded, and at least 1.
        out(" Number of Tracks:      %d\n", std::max<int>(1, static_cast<int>(d.tracks.size()) + (overwrite ? 0 : 1)));
        if (type->bluray) {
            out("READ FORMAT CAPACITIES:\n");
            out(" %s:\t\t%lld*2048=%lld\n", d.formatted ? "formatted" : "unformatted", type->capacity, type->capacity * 2048);
        }
        // On sequential media this is also the next writable address printed below.
        long long used = d.isBlank() ? 0 : (overwrite ? d.endOfData() : d.nextWritableAddress());
        long long free = type->capacity - used;
        out("READ TRACK INFORMATION[#1]:\n");
        out(" Track State:           %s\n", d.isBlank() ? (overwrite ? "complete" : "blank") : "complete");
        // The blank test must come first, because front() on an empty track list is undefined.
        out(" Track Start Address:   %lld*2KB\n", d.isBlank() ? 0LL : d.tracks.front().start);
        if (!overwrite)
            out(" Next Writable Address: %lld*2KB\n", used);
        // A recorded overwritable disc reports no free blocks, since its one track spans the whole
        // capacity.
        out(" Free Blocks:           %lld*2KB\n", overwrite ? (d.isBlank() ? type->capacity : 0LL) : free);
        out(" Track Size:            %lld*2KB\n", overwrite ? type->capacity : (d.isBlank() ? type->capacity : d.tracks.front().blocks));
        // Addresses start at 0, so data ending at block 1000 has 999 as its last address.
        if (!d.isBlank())
            out(" Last Recorded Address: %lld*2KB\n", d.endOfData() - 1);
        out("READ CAPACITY:          %lld*2048=%lld\n", d.isBlank() ? 0LL : d.endOfData(), (d.isBlank() ? 0LL : d.endOfData()) * 2048);
    } catch (const std::exception& e) {
        err(":-( %s\n", e.what());
        return 1;
    }
    return 0;
}
