// DAZovudaz-dummy: the verify tool for virtual drives. Compares a directory tree, an ISO image or
// another drive's disc with the disc in a virtual drive, and reads a session's ISO header.
//   DAZovudaz-dummy [maxSpeed=N] SOURCE DEVICE
//   DAZovudaz-dummy readISOHeader DEVICE SESSIONSTART

#include "tools/ToolOutput.h"
#include "tools/VirtualDrive.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vdrive;
namespace fs = std::filesystem;

namespace {

// Runs a program with the given arguments (no shell) and returns its standard output.
bool capture(const std::vector<std::string>& args, std::string& output)
{
    int fds[2];
    if (pipe(fds) < 0)
        return false;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ::close(fds[1]);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string trimmed(const unsigned char* field, size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    while (!text.empty() && (text.back() == ' ' || text.back() == 0))
        text.pop_back();
    return text;
}

int readISOHeader(const DriveStore& store, const std::string& device, long long start)
{
    int index = store.resolve(device);
    if (index < 0) {
        out("error: cannot open %s\n", device.c_str());
        return 1;
    }
    unsigned char pvd[2048];
    if (readBlocks(store.discPath(index), start + 16, pvd, sizeof pvd) != sizeof pvd || pvd[0] != 1
        || memcmp(pvd + 1, "CD001", 5) != 0) {
        out("error: no ISO 9660 volume descriptor at block %lld\n", start + 16);
        return 1;
    }
    out("volume ID = %s\n", trimmed(pvd + 40, 32).c_str());
    out("preparer ID = %s\n", trimmed(pvd + 446, 128).c_str());
    return 0;
}

class Verifier {
public:
    Verifier(const DriveStore& store, int index)
        : m_store(store)
        , m_index(index)
        , m_disc(store.discPath(index))
    {
        Drive drive = store.load(index);
        const MediumType* type = drive.mediumType();
        bool overwrite = type && (type->overwrite || (std::string(type->name) == "DVD-RW" && drive.formatted));
        m_sessionStart = overwrite ? 0 : drive.lastSessionStart();
    }

    void progress(long long bytes)
    {
        m_done += bytes;
        long long mb = m_done >> 20;
        if (mb > m_reported) {
            m_reported = mb;
            out("%lld MB, %lld MB compared\n", mb, mb);
        }
    }

    void compareDirectory(const fs::path& root)
    {
        std::vector<fs::path> files;
        long long total = 0;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_regular_file()) {
                files.push_back(it->path());
                total += static_cast<long long>(it->file_size());
            }
        }
        out("%lld MB total\n", total >> 20);
        for (const fs::path& file : files) {
            std::string name = "/" + fs::relative(file, root).string();
            std::string onDisc;
            bool ok = capture({ "isoinfo", "-i", m_disc, "-T", std::to_string(m_sessionStart), "-R", "-x", name },
                onDisc);
            std::string original;
            if (FILE* f = fopen(file.c_str(), "rb")) {
                char buffer[65536];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
                    original.append(buffer, n);
                fclose(f);
            }
            if (!ok || onDisc != original) {
                out("error: %s differs\n", name.c_str());
                m_errors++;
            }
            progress(static_cast<long long>(original.size()));
        }
    }

    void compareBlocks(const std::string& path, long long sourceStart, long long bytes)
    {
        out("%lld MB total\n", bytes >> 20);
        std::vector<char> a(1 << 20), b(1 << 20);
        for (long long done = 0; done < bytes;) {
            size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(a.size()), bytes - done));
            size_t got = readBlocks(path, sourceStart + done / 2048, a.data(), want);
            size_t mine = readBlocks(m_disc, m_sessionStart + done / 2048, b.data(), want);
            if (mine < got)
                std::fill(b.begin() + static_cast<long>(mine), b.begin() + static_cast<long>(got), 0);
            if (memcmp(a.data(), b.data(), got) != 0) {
                out("error: block %lld differs\n", m_sessionStart + done / 2048);
                m_errors++;
            }
            if (got == 0)
                break;
            done += static_cast<long long>(got);
            progress(static_cast<long long>(got));
        }
    }

    long long sessionStart() const { return m_sessionStart; }
    int errors() const { return m_errors; }

private:
    const DriveStore& m_store;
    int m_index;
    std::string m_disc;
    long long m_sessionStart = 0;
    long long m_done = 0;
    long long m_reported = 0;
    int m_errors = 0;
};

int run(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "maxSpeed=", 9) != 0)
            args.push_back(argv[i]);
    DriveStore store;
    if (args.size() == 3 && args[0] == "readISOHeader")
        return readISOHeader(store, args[1], atoll(args[2].c_str()));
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
    Verifier verifier(store, index);
    const std::string& source = args[0];
    int sourceDrive = store.resolve(source);
    std::error_code error;
    if (sourceDrive >= 0 && sourceDrive != index) {
        std::string path = store.discPath(sourceDrive);
        verifier.compareBlocks(path, 0, isoVolumeBlocks(path, 0) * 2048);
    } else if (fs::is_directory(source, error)) {
        verifier.compareDirectory(source);
    } else if (fs::is_regular_file(source, error)) {
        verifier.compareBlocks(source, 0, static_cast<long long>(fs::file_size(source)));
    } else {
        out("error: cannot open %s\n", source.c_str());
        return 1;
    }
    if (verifier.errors() > 0) {
        out("%d differences found\n", verifier.errors());
        return 1;
    }
    out("verify OK\n");
    return 0;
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
