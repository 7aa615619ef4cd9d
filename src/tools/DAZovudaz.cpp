// DAZovudaz: the verify tool. Compares a directory tree, an ISO image file or the disc in another
// drive with the last session of the disc in a drive (or of a disc image file), and reads the ISO
// header of a session. A drive named "stdio:PATH" is the regular file PATH.
//   DAZovudaz [maxSpeed=N] [manifest=FILE] SOURCE DEVICE
// With manifest=FILE (the SHA-256 of the tree's files, as sha256sum -c reads them) a listed
// file is compared through its checksum: the disc is read, the tree's copy is not.
//   DAZovudaz readISOHeader DEVICE START
// Installed set-user-id root, it opens the drives with root rights, then becomes the user that
// ran it for good before it reads anything: the tree, the checksums and the images are the
// caller's to read, not root's.

#include "core/SystemCall.h"
#include "tools/Medium.h"
#include "tools/ToolOutput.h"
#include "tools/Verifier.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using verify::FileMedium;

namespace {

bool parseNumber(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == 0 && value >= 0;
}

// A file drive ("stdio:PATH", as the server names it) is its file.
std::string discPath(const std::string& device)
{
    return device.rfind("stdio:", 0) == 0 && device.size() > 6 ? device.substr(6) : device;
}

bool isFileDrive(const std::string& device) { return discPath(device) != device; }

// Opens the disc to verify; prints the line for an empty drive or a failure.
std::unique_ptr<FileMedium> openDisc(const std::string& device)
{
    std::string path = discPath(device);
    std::unique_ptr<FileMedium> medium;
    std::string error;
    switch (FileMedium::open(path, medium, error)) {
    case FileMedium::OpenResult::Opened:
        return medium;
    case FileMedium::OpenResult::NoMedium:
        vdrive::out("No medium found\n");
        break;
    case FileMedium::OpenResult::Failed:
        vdrive::out("error: cannot open %s: %s\n", path.c_str(), error.c_str());
        break;
    }
    return nullptr;
}

// Gives up the rights the tool was started with (set-user-id or set-group-id) for good: the
// caller's groups, then its group and user as real, effective and saved ids. False with error
// when any step fails or the rights could be taken back.
bool dropToRealUser(std::string& error)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        error = errorText("getresuid").str();
        return false;
    }
    if (ruid == euid && ruid == suid && rgid == egid && rgid == sgid)
        return true;
    if (euid == 0) {
        // The caller's own list, set again, so that none of root's can be left behind.
        int count = getgroups(0, nullptr);
        std::vector<gid_t> groups(static_cast<size_t>(count > 0 ? count : 0));
        if (count < 0 || getgroups(count, groups.data()) != count || setgroups(groups.size(), groups.data()) != 0) {
            error = errorText("setgroups").str();
            return false;
        }
    }
    if (setresgid(rgid, rgid, rgid) != 0) {
        error = errorText("setresgid").str();
        return false;
    }
    if (setresuid(ruid, ruid, ruid) != 0) {
        error = errorText("setresuid").str();
        return false;
    }
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || euid != ruid || suid != ruid
        || egid != rgid || sgid != rgid || (ruid != 0 && (setuid(0) == 0 || seteuid(0) == 0))) {
        error = "the rights could still be taken back";
        return false;
    }
    return true;
}

bool dropped()
{
    std::string error;
    if (dropToRealUser(error))
        return true;
    vdrive::out("error: cannot give up the rights of the tool: %s\n", error.c_str());
    return false;
}

// A source that is a drive, opened with the tool's rights as the disc to verify is; anything
// else is left for after the drop (null). noDisc is set for a drive without a disc.
std::unique_ptr<FileMedium> openSourceDrive(const std::string& source, bool& noDisc)
{
    noDisc = false;
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return nullptr;
    std::unique_ptr<FileMedium> drive;
    std::string error;
    FileMedium::OpenResult opened = FileMedium::open(source, drive, error);
    noDisc = opened == FileMedium::OpenResult::NoMedium;
    // What was opened need not be what stat saw: only a drive is kept.
    if (opened != FileMedium::OpenResult::Opened || !drive->isDrive())
        return nullptr;
    return drive;
}

int usage(const char* program)
{
    vdrive::err("usage: %s [maxSpeed=N] [manifest=FILE] SOURCE DEVICE\n       %s readISOHeader DEVICE START\n", program, program);
    return 2;
}

int run(int argc, char** argv)
{
    long long maxSpeed = 0;
    std::string manifest;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("maxSpeed=", 0) == 0 && args.empty()) {
            if (!parseNumber(arg.substr(9), maxSpeed))
                return usage(argv[0]);
        } else if (arg.rfind("manifest=", 0) == 0 && args.empty()) {
            manifest = arg.substr(9);
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() == 3 && args[0] == "readISOHeader") {
        long long start = 0;
        if (!parseNumber(args[2], start))
            return usage(argv[0]);
        std::unique_ptr<FileMedium> disc = openDisc(args[1]);
        if (!dropped())
            return 1;
        return disc ? verify::printISOHeader(*disc, start) : 1;
    }
    if (args.size() != 2)
        return usage(argv[0]);

    const std::string source = discPath(args[0]);
    std::unique_ptr<FileMedium> disc = openDisc(args[1]);
    bool sourceWithoutDisc = false;
    std::unique_ptr<FileMedium> from = disc ? openSourceDrive(source, sourceWithoutDisc) : nullptr;
    if (!dropped() || !disc)
        return 1;
    if (maxSpeed > 0) {
        std::string error;
        if (!disc->setReadSpeed(static_cast<int>(maxSpeed), error))
            vdrive::out("cannot set the read speed to %lld: %s\n", maxSpeed, error.c_str());
    }
    verify::Verifier verifier(*disc, disc->lastSessionStart());
    if (!manifest.empty()) {
        std::map<std::string, std::string> checksums;
        if (!verify::readChecksumFile(manifest, checksums)) {
            vdrive::out("error: cannot read the checksums %s\n", manifest.c_str());
            return 1;
        }
        verifier.useChecksums(std::move(checksums));
    }
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
        vdrive::out("error: cannot open %s: %s\n", source.c_str(), strerror(errno));
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        verifier.compareTree(source);
        return verifier.finish();
    }
    std::string error;
    FileMedium::OpenResult opened = from ? FileMedium::OpenResult::Opened
        : sourceWithoutDisc                  ? FileMedium::OpenResult::NoMedium
                                             : FileMedium::open(source, from, error);
    if (opened == FileMedium::OpenResult::NoMedium) {
        vdrive::out("error: no disc in %s\n", source.c_str());
        return 1;
    }
    if (opened != FileMedium::OpenResult::Opened) {
        vdrive::out("error: cannot open %s: %s\n", source.c_str(), error.c_str());
        return 1;
    }
    if (from->isDrive() || isFileDrive(args[0])) {
        // A source disc: its ISO volume, the last session's.
        long long start = from->lastSessionStart();
        long long end = verify::volumeEnd(*from, start);
        if (end == 0) {
            vdrive::out("error: no ISO 9660 volume on %s\n", source.c_str());
            return 1;
        }
        verifier.compareImage(*from, start, (end - start) * verify::blockSize);
    } else {
        verifier.compareImage(*from, 0, from->size());
    }
    return verifier.finish();
}

} // namespace

int main(int argc, char** argv)
{
    vdrive::unbufferStreams();
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        vdrive::out("error: %s\n", e.what());
        return 1;
    }
}
