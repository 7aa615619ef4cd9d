// readImage of a written virtual disc into a session, with the emulated drive timing off,
// against a plain copy of the same bytes of the disc image into the spool directory (goal: at
// least 0.8 of its throughput).
//
//   read_bench [disc MB (default 600)]

#include "Sandbox.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Elapsed time on the monotonic clock, so a change of the system time during a run cannot distort
// a figure.
double seconds(SteadyClock::time_point since)
{
    return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

// An ISO image of about megabytes of random files, made by genisoimage.
bool makeImage(const std::string& dir, const std::string& image, long long megabytes)
{
    std::filesystem::create_directories(dir);
    // One 10 MiB block serves for every file. It is filled by a linear congruential generator
    // whose unsigned arithmetic wraps by definition; bits 16 to 23 are taken because the lowest
    // bits of such a generator repeat after short periods.
    std::string block(10 * 1024 * 1024, '\0');
    unsigned value = 4711;
    for (char& c : block) {
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    // The file count rounds up: 600 gives 60 files, 601 gives 61, and 0 gives none.
    for (long long i = 0; i * 10 < megabytes; i++) {
        // A changed first byte keeps the files from being identical; the value repeats after 256
        // files.
        block[0] = static_cast<char>(i);
        std::ofstream(dir + "/f" + std::to_string(i) + ".bin", std::ios::binary) << block;
    }
    std::string command = "genisoimage -quiet -R -o '" + image + "' '" + dir + "'";
    bool made = std::system(command.c_str()) == 0;
    // The tree goes whether or not genisoimage succeeded; from here on only the image is needed.
    std::filesystem::remove_all(dir);
    return made;
}

// Copies the first bytes of a file into another with 1 MB reads and writes.
double plainCopy(const std::string& from, const std::string& to, long long bytes)
{
    auto start = SteadyClock::now();
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buffer(1 << 20);
    for (long long done = 0; in >= 0 && out >= 0 && done < bytes;) {
        // The last read is cut to what remains, so exactly the given number of bytes is copied
        // even when the source file is longer. With 2.5 MB wanted, the third read asks for half a
        // buffer.
        ssize_t n = ::read(in, buffer.data(), static_cast<size_t>(std::min<long long>(bytes - done, static_cast<long long>(buffer.size()))));
        if (n <= 0 || ::write(out, buffer.data(), static_cast<size_t>(n)) != n)
            break;
        done += n;
    }
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    // Taken after both descriptors are closed but before the unlink, so removing the copy is not
    // part of the time.
    double time = seconds(start);
    ::unlink(to.c_str());
    return time;
}

int readBench(long long megabytes)
{
    Sandbox box;
    box.setConfig("logLevel", "1");
    box.setConfig("ejectOnReservation", "false");
    box.setConfig("ejectOnDone", "false");
    box.setConfig("imageOnTheFly", "false");
    // Both limits grow with the disc size: 600 gives 700 for a session and 2900 for the spool
    // directory.
    box.setConfig("maxMBytesPerSession", std::to_string(megabytes + 100));
    box.setConfig("maxMBytesInSpoolDir", std::to_string(megabytes * 4 + 500));
    // The drive and its blank disc are set up before the server starts; the insert is tried only
    // if the init succeeded. Drive 0 is the one whose disc.img is copied below.
    if (box.run({ "init", "cdrw" }, "", "vdrive").status != 0 || box.run({ "insert", "0", "CD-R" }, "", "vdrive").status != 0) {
        std::fprintf(stderr, "vdrive failed\n");
        return 1;
    }
    if (!box.start()) {
        std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str());
        return 1;
    }
    std::string image = box.path("disc.iso");
    if (!makeImage(box.path("tree"), image, megabytes)) {
        std::fprintf(stderr, "genisoimage failed\n");
        return 1;
    }
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    client.setTimeout(600000);
    client.open().requireOK();
    client.setProtocol(4).requireOK();
    // The disc: the image burnt as the session's track.
    client.command("newSession").requireOK();
    {
        // The whole image is read into memory because putTrack announces its size ahead of the
        // data. The enclosing block frees it before the timed runs.
        std::ifstream in(image, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        client.commandWithData("putTrack", { "iso", String::valueOf(static_cast<long long>(data.size())) }, data).requireOK();
    }
    // The size must be taken before the image is removed; it bounds the plain copy and is the byte
    // count behind both rates.
    long long bytes = static_cast<long long>(std::filesystem::file_size(image));
    std::filesystem::remove(image);
    Reply burn = client.command("burnSession");
    if (!burn.ok) {
        std::fprintf(stderr, "burnSession: %s\n", burn.finalLine().c_str());
        return 1;
    }
    std::string disc = box.vdriveDir() + "/0/disc.img";

    // Best of five runs of each, alternating; the machine is shared, so single runs vary.
    double plain = 1e9;
    // Start values above any real run, so the first round replaces them.
    double served = 1e9;
    // This result is dropped: the copy brings the disc image into the page cache, so the first
    // timed round is not slowed by cold reads.
    plainCopy(disc, box.spoolDir() + "/plain-copy", bytes);
    for (int run = 0; run < 5; run++) {
        plain = std::min(plain, plainCopy(disc, box.spoolDir() + "/plain-copy", bytes));
        box.run({ "close", "0" }, "", "vdrive");
        // Each read gets a new session, opened before the clock starts, so only readImage itself
        // is timed.
        client.command("newSession").requireOK();
        auto start = SteadyClock::now();
        // With READ_BENCH_TRACE set, each line passed to this callback is printed with the seconds
        // since the command was sent, which shows where the time goes.
        Reply read = client.command("readImage", {}, [&](const String& line) {
            if (getenv("READ_BENCH_TRACE"))
                std::fprintf(stderr, "%8.3f %s\n", seconds(start), line.c_str());
        });
        served = std::min(served, seconds(start));
        if (!read.ok) {
            std::fprintf(stderr, "readImage: %s\n", read.finalLine().c_str());
            return 1;
        }
    }
    // Both rates use the same byte count in units of 1,000,000 bytes, so their ratio is simply
    // plain / served: 2.0 s against 2.4 s gives 0.83 and meets the goal.
    double plainRate = bytes / plain / 1e6;
    double servedRate = bytes / served / 1e6;
    std::printf("readImage of a %lld MB disc: %.2f s, %.1f MB/s; plain copy of the disc image: %.2f s, %.1f MB/s; ratio %.2f (goal >= 0.80)\n",
        bytes / 1000000, served, servedRate, plain, plainRate, servedRate / plainRate);
    // 2 means a measured but missed goal, unlike the 1 returned when the measurement could not be
    // made.
    return servedRate / plainRate >= 0.8 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    long long megabytes = argc > 1 ? std::atoll(argv[1]) : 600;
    try {
        return readBench(megabytes);
    } catch (const Exception& e) {
        std::fprintf(stderr, "read_bench: %s\n", e.getMessage().c_str());
        return 1;
    }
}
