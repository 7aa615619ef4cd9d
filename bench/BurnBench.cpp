// The burn path's two figures, each against its yardstick:
// 1. "createImage" of a session streamed to a client, against genisoimage alone writing the same
//    tree to a pipe (goal: at least 0.8 of its throughput).
// 2. An on-the-fly burn on a virtual writer with the emulated drive timing on: the time from
//    "burnSession" to "OK" against the emulated write time (writing and fixating, as the
//    stand-in reports them; goal: at most 1.05 of it), and the lowest fifo cdrecord reported
//    (goal: never below 90 %).
//
//   burn_bench [image MB (default 300)] [burn MB (default 100)]

#include "Sandbox.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long long fileSize = 10LL * 1024 * 1024;

using SteadyClock = std::chrono::steady_clock;

double seconds(SteadyClock::time_point since)
{
    return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

// A tree of files of fileSize bytes each in dir.
void makeTree(const std::string& dir, long long megabytes)
{
    std::filesystem::create_directories(dir + "/sub");
    std::string block(static_cast<size_t>(fileSize), '\0');
    unsigned value = 12345;
    for (char& c : block) {
        value = value * 1103515245u + 12345u;
        c = static_cast<char>(value >> 16);
    }
    for (long long i = 0; i * 10 < megabytes; i++) {
        block[0] = static_cast<char>(i);
        std::ofstream(dir + (i % 2 ? "/sub/f" : "/f") + std::to_string(i) + ".bin", std::ios::binary) << block;
    }
}

// Uploads every file of dir into a new session; false on a failure.
bool uploadTree(ProtocolClient& client, const std::string& dir)
{
    client.command("newSession").requireOK();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::string relative = std::filesystem::relative(entry.path(), dir).string();
        if (!client.putFile(String(relative), String(entry.path().string())).ok)
            return false;
    }
    return true;
}

// genisoimage with the server's options writing the tree to a pipe that is read and dropped.
double genisoimageAlone(const std::string& tree, long long& bytes)
{
    std::string command = "cd '" + tree + "' && genisoimage -disable-deep-relocation -joliet-long -follow-links "
                          "-full-iso9660-filenames -rational-rock -input-charset iso8859-1 -verbose -gui -volid BENCH . 2>/dev/null";
    auto start = SteadyClock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::vector<char> buffer(256 * 1024);
    size_t n;
    bytes = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        bytes += static_cast<long long>(n);
    ::pclose(pipe);
    return seconds(start);
}

std::string onlySessionTrack(const Sandbox& box)
{
    for (const auto& entry : std::filesystem::directory_iterator(box.spoolDir()))
        if (entry.is_directory())
            return entry.path().string() + "/track001";
    return "";
}

int imageBench(long long megabytes)
{
    Sandbox box;
    box.setConfig("logLevel", "1");
    box.setConfig("maxMBytesPerSession", std::to_string(megabytes + 100));
    box.setConfig("maxMBytesInSpoolDir", std::to_string(megabytes * 2 + 500));
    if (!box.start()) {
        std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str());
        return 1;
    }
    std::string tree = box.path("tree");
    makeTree(tree, megabytes);
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    client.setTimeout(600000);
    client.open().requireOK();
    client.setProtocol(4).requireOK();
    if (!uploadTree(client, tree)) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
    }
    std::filesystem::remove_all(tree);
    std::string track = onlySessionTrack(box);

    // Best of five runs of each, the first run of genisoimage warming the page cache for both;
    // the machine is shared, so single runs vary.
    long long plainBytes = 0;
    genisoimageAlone(track, plainBytes);
    double plain = 1e9;
    double served = 1e9;
    long long streamed = 0;
    for (int run = 0; run < 5; run++) {
        plain = std::min(plain, genisoimageAlone(track, plainBytes));
        streamed = 0;
        auto start = SteadyClock::now();
        Reply reply = client.createImage([&](std::string_view sector) { streamed += static_cast<long long>(sector.size()); });
        served = std::min(served, seconds(start));
        if (!reply.ok) {
            std::fprintf(stderr, "createImage: %s\n", reply.finalLine().c_str());
            return 1;
        }
        client.command("openSession").requireOK();
    }
    double plainRate = plainBytes / plain / 1e6;
    double servedRate = streamed / served / 1e6;
    std::printf("createImage of %lld MB: %.2f s, %.1f MB/s; genisoimage alone to a pipe: %.2f s, %.1f MB/s; ratio %.2f (goal >= 0.80)\n",
        megabytes, served, servedRate, plain, plainRate, servedRate / plainRate);
    return servedRate / plainRate >= 0.8 ? 0 : 2;
}

int burnBench(long long megabytes)
{
    Sandbox box;
    box.setConfig("logLevel", getenv("BENCH_LOGLEVEL") ? getenv("BENCH_LOGLEVEL") : "1");
    box.setConfig("imageOnTheFly", "true");
    box.setConfig("ejectOnReservation", "false");
    box.setConfig("ejectOnDone", "false");
    // No grace countdown, and the writer named by its device file (a SCSI triple costs wodim a
    // five-second warning on every call).
    box.setConfig("gracetime", "0");
    box.setConfig("devices", "/dev/scd0 (/dev/scd0)");
    box.setConfig("maxMBytesPerSession", std::to_string(megabytes + 100));
    // The emulated drive timing on.
    box.setEnv("VDRIVE_TIMESCALE", "1");
    if (box.run({ "init", "cdrw" }, "", "vdrive").status != 0 || box.run({ "insert", "0", "CD-R" }, "", "vdrive").status != 0) {
        std::fprintf(stderr, "vdrive failed\n");
        return 1;
    }
    if (!box.start()) {
        std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str());
        return 1;
    }
    std::string tree = box.path("tree");
    makeTree(tree, megabytes);
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    client.setTimeout(600000);
    client.open().requireOK();
    client.setProtocol(4).requireOK();
    if (!uploadTree(client, tree)) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
    }
    std::filesystem::remove_all(tree);

    double writing = 0, fixating = 0;
    int minFifo = 100;
    SteadyClock::time_point cdrecordStarted {}, fixated {};
    std::regex fifo("CDRECORD Track [0-9]+: +[0-9]+ of +[0-9]+ MB written \\(fifo +([0-9]+)%\\).*");
    std::regex times("CDRECORD (Writing  time|Fixating time): +([0-9.]+)s");
    auto start = SteadyClock::now();
    Reply reply = client.command("burnSession", {}, [&](const String& line) {
        std::smatch match;
        std::string text = line.str();
        if (text == "HINT cdrecord started")
            cdrecordStarted = SteadyClock::now();
        if (std::regex_match(text, match, fifo)) {
            minFifo = std::min(minFifo, std::stoi(match[1]));
        } else if (std::regex_match(text, match, times)) {
            (match[1] == "Writing  time" ? writing : fixating) = std::stod(match[2]);
            if (match[1] != "Writing  time")
                fixated = SteadyClock::now();
        }
    });
    double total = seconds(start);
    if (!reply.ok) {
        std::fprintf(stderr, "burnSession: %s\n%s\n", reply.finalLine().c_str(), box.log().c_str());
        return 1;
    }
    // The emulated drive's own time: from the start of cdrecord (its grace countdown, OPC, the
    // writing) to the end of fixating.
    double emulated = std::chrono::duration<double>(fixated - cdrecordStarted).count();
    std::printf("on-the-fly burn of %lld MB: burnSession to OK %.2f s; emulated write time %.2f s (countdown and OPC, writing %.2f s, "
                "fixating %.2f s); ratio %.3f (goal <= 1.05); lowest fifo %d %% (goal >= 90)\n",
        megabytes, total, emulated, writing, fixating, emulated > 0 ? total / emulated : 0.0, minFifo);
    return emulated > 0 && total / emulated <= 1.05 && minFifo >= 90 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    long long imageMB = argc > 1 ? std::atoll(argv[1]) : 300;
    long long burnMB = argc > 2 ? std::atoll(argv[2]) : 100;
    try {
        int image = imageBench(imageMB);
        int burn = burnBench(burnMB);
        return image != 0 ? image : burn;
    } catch (const Exception& e) {
        std::fprintf(stderr, "burn_bench: %s\n", e.getMessage().c_str());
        return 1;
    }
}
