// dvd+rw-format-dummy: dvd+rw-format 7.1 on a virtual drive. Like the real tool it ends with 0
// whatever happened; the ":-(" lines tell.

#include "tools/ToolOutput.h"
#include "tools/VirtualDrive.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace vdrive;

// Parses the options, finds the drive in the store and holds its busy lock while it checks the
// medium, plays back a progress display and records the result. Refusals are printed and leave the
// stored drive as it was. The drive is changed after the last progress step, first its state and
// then its disc image, so a run stopped halfway leaves the old contents in place.
int main(int argc, char** argv)
{
    unbufferStreams();
    bool gui = false, force = false;
    std::string device;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // The prefix test takes -force=full as well as -force. Other dash options such as -blank
        // or -ssa are accepted and have no effect, and the last bare word becomes the device.
        if (arg == "-gui")
            gui = true;
        else if (arg.compare(0, 6, "-force") == 0)
            force = true;
        else if (arg[0] != '-')
            device = arg;
    }
    err("* BD/DVD\xb1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n");
    if (device.empty()) {
        err("- usage: %s [-force[=full]] [-lead-out|-blank[=full]] [-ssa[=none|default|max|XXXm]] /dev/dvd\n", argv[0]);
        return 0;
    }
    try {
        DriveStore store;
        int index = store.resolve(device);
        if (index < 0) {
            err(":-( unable to open(\"%s\"): No such file or directory\n", device.c_str());
            return 0;
        }
        BusyLock busy(store, index);
        if (!busy.acquired()) {
            err(":-( unable to open(\"%s\"): Device or resource busy\n", device.c_str());
            return 0;
        }
        // Loaded under the lock, so the checks below see the state left by the previous holder.
        Drive drive = store.load(index);
        const MediumType* type = drive.mediumType();
        if (!type || drive.trayOpen || drive.hideMedium) {
            err(":-[ TEST UNIT READY failed with SK=2h/ASC=3Ah/ACQ=%02Xh]: No medium found\n", drive.trayOpen ? 2 : 1);
            return 0;
        }
        std::string name = type->name;
        if ((name != "DVD+RW" && name != "DVD-RW" && !type->bluray) || !drive.canWrite(*type)) {
            err(":-( mounted media doesn't appear to be DVD\xb1RW, DVD-RAM or Blu-ray\n");
            return 0;
        }
        if (type->bluray) {
            // Capacity counts 2048-byte blocks and GB is decimal: 2295104 blocks give 4.7GB.
            err("* %.1fGB BD media detected.\n", type->capacity * 2048.0 / 1e9);
            // A BD counts as written if it was formatted or holds tracks; either one needs -force.
            bool written = drive.formatted || !drive.isBlank();
            if (written && !force) {
                err("- media is not blank\n");
                if (name == "BD-RE")
                    err("- you have the option to re-run %s with:\n"
                        "  -format=full  to perform (lengthy) Full Certification;\n"
                        "  -ssa[=none|default|max|XXX[GM]]\n"
                        "                to eliminate or adjust Spare Area.\n",
                        argv[0]);
                else
                    err("- BD-R can be pre-formatted only once\n");
                return 0;
            }
        } else if (name == "DVD+RW")
            err("* %.1fGB DVD+RW media detected.\n", type->capacity * 2048.0 / 1e9);
        else
            err("* %.1fGB DVD-RW media in %s mode detected.\n", type->capacity * 2048.0 / 1e9,
                drive.formatted ? "Restricted Overwrite" : "Sequential");
        // Without -force a formatted BD has already returned above, so this refusal concerns DVDs.
        // A block is 2 KB, hence capacity * 2.
        if (drive.formatted && !force) {
            err(":-( media is already formatted, lead-out is currently at\n");
            err(":-( %lld KB which is 100.0%% of total capacity.\n", type->capacity * 2);
            return 0;
        }
        if (!gui)
            err("* formatting .");
        for (int step = 1; step <= 100; step++) {
            emulate(store, 0.3);
            // With -gui each step is a line of its own; otherwise six backspaces step over the six
            // characters of the previous figure, as in " 42.0%".
            if (gui)
                err("* formatting %.1f%%\n", static_cast<double>(step));
            else
                err("\b\b\b\b\b\b%5.1f%%", static_cast<double>(step));
        }
        if (!gui)
            err("\n");
        store.update(index, [](Drive& d) {
            d.formatted = true;
            d.tracks.clear();
            d.closed = false;
        });
        clearDisc(store.discPath(index));
    } catch (const std::exception& e) {
        err(":-( %s\n", e.what());
    }
    return 0;
}
