// DAZovudaz-dummy: the verify tool for virtual drives. Compares a directory tree, an ISO image or
// another drive's disc with the disc in a virtual drive, and reads a session's ISO header, with
// the comparison of the real verify tool; the drive's state stands in for the drive's answers.
//   DAZovudaz-dummy [maxSpeed=N] SOURCE DEVICE
//   DAZovudaz-dummy readISOHeader DEVICE SESSIONSTART

#include "tools/Medium.h"
#include "tools/ToolOutput.h"
#include "tools/Verifier.h"
#include "tools/VirtualDrive.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace vdrive;
namespace fs = std::filesystem;

namespace {

// Opens a drive's disc image as the medium to read.
std::unique_ptr<verify::FileMedium> openDisc(const std::string& path)
{
    std::unique_ptr<verify::FileMedium> medium;
    std::string error;
    if (verify::FileMedium::open(path, medium, error) != verify::FileMedium::OpenResult::Opened)
        out("error: cannot open %s: %s\n", path.c_str(), error.c_str());
    return medium;
}

int run(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "maxSpeed=", 9) != 0)
            args.push_back(argv[i]);
    DriveStore store;
    if (args.size() == 3 && args[0] == "readISOHeader") {
        int index = store.resolve(args[1]);
        if (index < 0) {
            out("error: cannot open %s\n", args[1].c_str());
            return 1;
        }
        std::unique_ptr<verify::FileMedium> disc = openDisc(store.discPath(index));
        return disc ? verify::printISOHeader(*disc, atoll(args[2].c_str())) : 1;
    }
    if (args.size() != 2) {
        err("usage: %s [maxSpeed=N] SOURCE DEVICE | readISOHeader DEVICE START\n", argv[0]);
        return 2;
    }
    int index = store.resolve(args[1]);
    if (index < 0) {
        out("error: cannot open %s\n", args[1].c_str());
        return 1;
    }
    Drive drive = store.load(index);
    if (!drive.hasMedium() || drive.trayOpen || drive.hideMedium || drive.isBlank()) {
        out("No medium found\n");
        return 1;
    }
    // The drive's table of contents gives the session; an overwritable medium has one.
    const MediumType* type = drive.mediumType();
    bool overwrite = type && (type->overwrite || (std::string(type->name) == "DVD-RW" && drive.formatted));
    std::unique_ptr<verify::FileMedium> disc = openDisc(store.discPath(index));
    if (!disc)
        return 1;
    verify::Verifier verifier(*disc, overwrite ? 0 : drive.lastSessionStart());
    const std::string& source = args[0];
    int sourceDrive = store.resolve(source);
    std::error_code error;
    if (sourceDrive >= 0 && sourceDrive != index) {
        std::unique_ptr<verify::FileMedium> from = openDisc(store.discPath(sourceDrive));
        if (!from)
            return 1;
        verifier.compareImage(*from, 0, verify::volumeEnd(*from, 0) * verify::blockSize);
    } else if (fs::is_directory(source, error)) {
        verifier.compareTree(source);
    } else if (fs::is_regular_file(source, error)) {
        std::unique_ptr<verify::FileMedium> from = openDisc(source);
        if (!from)
            return 1;
        verifier.compareImage(*from, 0, from->size());
    } else {
        out("error: cannot open %s\n", source.c_str());
        return 1;
    }
    return verifier.finish();
}

} // namespace

int main(int argc, char** argv)
{
    unbufferStreams();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        out("error: %s\n", e.what());
        return 1;
    }
}
