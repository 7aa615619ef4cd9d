// How the server grows with the size of its work, each figure beside its reference:
// 1. The growth table: sessions of N files of 1 KB (N = 1,000, 10,000 and 100,000, in directories
//    of 1,000 files) and a tree 20 levels deep; for each the upload rate (commands sent without
//    waiting for each reply), "createImage" against genisoimage alone on the same tree (goal at
//    the largest N: at most 1.2 of its time), the time from "burnSession" to its first line (goal:
//    under 1 s), and the daemon's peak memory. Then the ratio of the largest N to the smallest,
//    per file, so that a step that grows faster than its work shows.
// 2. 50 queued burns on 2 virtual writers at emulated speed 0: the total time against 50 times
//    one burn's time over 2 (goal: the hand-over of a writer to the next job under 50 ms).
// 3. Virtual writers burning at once with the emulated timing on (as many as the configuration
//    can hold, see writersAtOnce): each burn against its emulated time (goal: at most 1.05 of
//    it), and the status page's 99th percentile meanwhile (goal: under 10 ms).
//
//   growth_bench [largest N (default 100000) [parts: table,queue,writers (default all)]]
//
// Exits 2 when a goal is missed, 1 when a measurement could not be made.

#include "Sandbox.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

bool sendAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

long statusFieldKB(pid_t pid, const char* field)
{
    std::string status = Sandbox::readPath("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(field);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

// A server for sessions of many small files, with the per-client limits lifted: the
// benchmark's clients all come from one address.
void configureServer(Sandbox& box)
{
    box.setConfig("logLevel", getenv("BENCH_LOGLEVEL") ? getenv("BENCH_LOGLEVEL") : "1");
    box.setConfig("maxOpenSessions", "60");
    box.setConfig("maxOpenConnections", "200");
    box.setConfig("maxConnectionsPerHost", "0");
    box.setConfig("maxSessionsPerClient", "0");
    box.setConfig("maxJobsPerClient", "0");
    box.setConfig("maxWritersPerClient", "0");
    box.setConfig("firstLineTimeout", "0");
    box.setConfig("maxMBytesPerSession", "2000");
    box.setConfig("maxMBytesInSpoolDir", "8000");
    box.setConfig("reservedMBytes", "0");
    box.setConfig("ejectOnReservation", "false");
    box.setConfig("ejectOnDone", "false");
    box.setConfig("gracetime", "0");
}

// The virtual writers 0 … count-1, named by their device files (a SCSI triple costs wodim a
// five-second warning on every call), each with a blank CD-R.
bool virtualWriters(Sandbox& box, int count)
{
    std::vector<std::string> init { "init" };
    std::string devices;
    for (int d = 0; d < count; ++d) {
        init.push_back("cdrw");
        devices += (d ? " " : "") + std::string("/dev/scd") + std::to_string(d) + " (/dev/scd" + std::to_string(d) + ")";
    }
    box.setConfig("devices", devices);
    if (box.run(init, "", "vdrive").status != 0)
        return false;
    for (int d = 0; d < count; ++d)
        if (box.run({ "insert", std::to_string(d), "CD-R" }, "", "vdrive").status != 0)
            return false;
    return true;
}

// ---- the growth table ----

// The names of a session of n files: directories of 1,000 ("d0/f0" …), or a chain of 20
// directories holding the files in turn ("l0/l1/…/f7").
std::vector<std::string> fileNames(int n, bool deep)
{
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (!deep) {
            names.push_back("d" + std::to_string(i / 1000) + "/f" + std::to_string(i % 1000));
            continue;
        }
        std::string path;
        for (int level = 0; level <= i % 20; ++level)
            path += "l" + std::to_string(level) + "/";
        names.push_back(path + "f" + std::to_string(i));
    }
    return names;
}

// Uploads the files (1 KB each) into the connection's open session, commands sent ahead of
// their replies.
bool uploadFiles(Sandbox::Client& client, const std::vector<std::string>& names, double& elapsed)
{
    std::string reply;
    auto finalReply = [&] {
        while (auto line = client.readLine(120000))
            if (line->rfind("OK", 0) == 0 || line->rfind("ERR", 0) == 0)
                return reply = *line, line->rfind("OK", 0) == 0;
        return false;
    };
    std::string content(1024, 'g');
    Clock::time_point start = Clock::now();
    std::atomic<bool> sent { true };
    std::thread sender([&] {
        std::string batch;
        for (size_t i = 0; i < names.size(); ++i) {
            content[0] = static_cast<char>('a' + i % 26);
            batch += "putFile " + names[i] + " 1024 0644 1500000000\n" + content;
            if (batch.size() > 60000 || i + 1 == names.size()) {
                if (!sendAll(client.fd(), batch.data(), batch.size()))
                    return void(sent = false);
                batch.clear();
            }
        }
    });
    size_t ok = 0;
    while (ok < names.size() && finalReply())
        ok++;
    elapsed = seconds(start);
    sender.join();
    if (ok < names.size())
        std::fprintf(stderr, "upload stopped after %zu files: %s\n", ok, reply.c_str());
    return sent && ok == names.size();
}

// genisoimage with the server's options writing the tree to a pipe that is read and dropped.
double genisoimageAlone(const std::string& tree)
{
    std::string command = "cd '" + tree + "' && genisoimage -disable-deep-relocation -joliet-long -follow-links "
                          "-full-iso9660-filenames -rational-rock -input-charset iso8859-1 -verbose -gui -volid BENCH . 2>/dev/null";
    Clock::time_point start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::vector<char> buffer(256 * 1024);
    while (fread(buffer.data(), 1, buffer.size(), pipe) > 0) {
    }
    return ::pclose(pipe) == 0 ? seconds(start) : -1;
}

struct GrowthRow {
    std::string label;
    int files = 0;
    double upload = 0; // seconds
    double image = 0; // seconds, best run
    double genisoimage = 0; // seconds, best run
    double check = 0; // seconds of "checkBurn"
    double firstLine = 0; // seconds from burnSession to its first line
    long peakKB = 0;
    long startKB = 0;
};

bool measureGrowth(int n, bool deep, GrowthRow& row)
{
    Sandbox box;
    configureServer(box);
    box.setEnv("VDRIVE_TIMESCALE", "0");
    if (!virtualWriters(box, 1) || !box.start({}, 120000))
        return std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str()), false;
    row.files = n;
    row.label = deep ? "20 levels" : std::to_string(n);
    row.startKB = statusFieldKB(box.pid(), "VmHWM:");
    // One connection throughout: its session is the connection's own.
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    client.setTimeout(1200000);
    client.open().requireOK();
    client.setProtocol(4).requireOK();
    client.command("newSession").requireOK();
    if (!uploadFiles(connection, fileNames(n, deep), row.upload))
        return std::fprintf(stderr, "upload of %d files failed\n%s\n", n, box.log().c_str()), false;
    std::string track;
    for (const auto& entry : std::filesystem::directory_iterator(box.spoolDir()))
        if (entry.is_directory() && entry.path().filename().string()[0] == ':')
            track = entry.path().string() + "/track001";
    Clock::time_point checked = Clock::now();
    Reply check = client.command("checkBurn");
    row.check = seconds(checked);
    if (!check.ok)
        return std::fprintf(stderr, "checkBurn: %s\n", check.finalLine().c_str()), false;
    client.command("openSession").requireOK();
    // Alternating, best of three (the first genisoimage run warms the page cache for both).
    genisoimageAlone(track);
    row.image = row.genisoimage = 1e9;
    for (int run = 0; run < 3; ++run) {
        row.genisoimage = std::min(row.genisoimage, genisoimageAlone(track));
        Clock::time_point start = Clock::now();
        Reply reply = client.createImage([](std::string_view) {});
        row.image = std::min(row.image, seconds(start));
        if (!reply.ok)
            return std::fprintf(stderr, "createImage: %s\n", reply.finalLine().c_str()), false;
        // The image ends the session; the connection's own continues.
        client.command("openSession").requireOK();
    }
    Clock::time_point start = Clock::now();
    bool first = true;
    Reply reply = client.command("burnSession", {}, [&](const String&) {
        if (first)
            row.firstLine = seconds(start);
        first = false;
    });
    if (!reply.ok)
        return std::fprintf(stderr, "burnSession: %s\n", reply.finalLine().c_str()), false;
    if (first)
        row.firstLine = seconds(start);
    row.peakKB = statusFieldKB(box.pid(), "VmHWM:");
    return true;
}

int growthTable(int largest)
{
    std::vector<GrowthRow> rows;
    std::printf("growth: sessions of 1 KB files in directories of 1,000 (and a tree of 20 levels); createImage best of 3 against "
                "genisoimage alone on the same tree\n");
    std::printf("  %10s %14s %10s %12s %12s %7s %16s %12s\n", "files", "upload files/s", "checkBurn", "createImage", "genisoimage",
        "ratio", "burn first line", "peak memory");
    std::vector<std::pair<int, bool>> sizes { { 1000, false } };
    for (int n = 10000; n <= largest; n *= 10)
        sizes.push_back({ n, false });
    sizes.push_back({ 10000, true });
    for (auto [n, deep] : sizes) {
        GrowthRow row;
        if (!measureGrowth(n, deep, row))
            return 1;
        std::printf("  %10s %14.0f %8.2f s %10.2f s %10.2f s %7.2f %13.2f ms %9ld MB\n", row.label.c_str(), row.files / row.upload,
            row.check, row.image, row.genisoimage, row.image / row.genisoimage, row.firstLine * 1000, row.peakKB / 1024);
        std::fflush(stdout);
        rows.push_back(row);
    }
    const GrowthRow& small = rows.front();
    const GrowthRow* big = &small;
    for (const GrowthRow& row : rows)
        if (row.label == std::to_string(row.files) && row.files > big->files)
            big = &row;
    auto perFile = [](double value, const GrowthRow& row) { return value / row.files; };
    double uploadGrowth = perFile(big->upload, *big) / perFile(small.upload, small);
    double imageGrowth = perFile(big->image, *big) / perFile(small.image, small);
    double checkGrowth = perFile(big->check, *big) / perFile(small.check, small);
    double firstGrowth = perFile(big->firstLine, *big) / perFile(small.firstLine, small);
    std::printf("  per file, %d files against %d: upload %.2f, checkBurn %.2f, createImage %.2f, burn first line %.2f "
                "(1.0 is linear, below it fixed costs; no goal); memory above the start %.2f KB per file at %d\n",
        big->files, small.files, uploadGrowth, checkGrowth, imageGrowth, firstGrowth,
        static_cast<double>(big->peakKB - big->startKB) / big->files, big->files);
    bool imageMet = big->image <= 1.2 * big->genisoimage;
    double slowest = 0;
    for (const GrowthRow& row : rows)
        slowest = std::max(slowest, row.firstLine);
    bool firstMet = slowest < 1.0;
    std::printf("  createImage of %d files %.2f of genisoimage (goal <= 1.20: %s); slowest first burn line %.2f ms (goal < 1 s: %s)\n",
        big->files, big->image / big->genisoimage, verdict(imageMet), slowest * 1000, verdict(firstMet));
    std::fflush(stdout);
    return imageMet && firstMet ? 0 : 2;
}

// ---- burns queued on writers, and writers burning at once ----

struct BurnOutcome {
    std::atomic<bool> writing { false }; // from the first progress line of cdrecord
    std::atomic<bool> ended { false };
    bool ok = false;
    std::string failure;
    double total = 0; // burnSession to its final line
    double emulated = 0; // "cdrecord started" to the end of fixating, as the stand-in timed it
};

// One client: a session of `files` files of `fileKB` KB, then "burnSession" at the speed, with
// the disc blanked first when blank is set.
void burnOnce(const Sandbox& box, int id, int files, int fileKB, int speed, bool blank, BurnOutcome& outcome)
{
    try {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = connection.protocol();
        client.setTimeout(1200000);
        client.open().requireOK();
        client.setProtocol(4).requireOK();
        client.command("newSession").requireOK();
        std::string data(static_cast<size_t>(fileKB) * 1024, 'b');
        for (int i = 0; i < files; ++i) {
            data[0] = static_cast<char>(id * 16 + i);
            client.putFile(String("b" + std::to_string(id) + "/f" + std::to_string(i) + ".bin"), data, 0644, 1500000000).requireOK();
        }
        if (blank)
            client.command("setBlankTOC").requireOK();
        if (speed > 0)
            client.command("setSpeed", { String(std::to_string(speed)) }).requireOK();
        Clock::time_point cdrecordStarted {}, fixated {};
        Clock::time_point start = Clock::now();
        Reply reply = client.command("burnSession", {}, [&](const String& line) {
            std::string text = line.str();
            if (text == "HINT cdrecord started")
                cdrecordStarted = Clock::now();
            else if (text.rfind("HINT Track ", 0) == 0)
                outcome.writing = true;
            else if (text.rfind("CDRECORD Fixating time:", 0) == 0)
                fixated = Clock::now();
        });
        outcome.total = seconds(start);
        outcome.ok = reply.ok;
        if (!reply.ok)
            outcome.failure = reply.finalLine().str();
        if (fixated > cdrecordStarted && cdrecordStarted != Clock::time_point {})
            outcome.emulated = std::chrono::duration<double>(fixated - cdrecordStarted).count();
    } catch (const Exception& e) {
        outcome.failure = e.getMessage().str();
    }
    outcome.ended = true;
}

int queuedBurns()
{
    constexpr int jobs = 50;
    constexpr int writers = 2;
    Sandbox box;
    configureServer(box);
    box.setConfig("imageOnTheFly", "true");
    box.setConfig("removeSessions", "true");
    box.setEnv("VDRIVE_TIMESCALE", "0");
    if (!virtualWriters(box, writers) || !box.start({}, 120000))
        return std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str()), 1;
    // CD-RWs, blanked by each job before it writes: no job waits for a medium.
    for (int d = 0; d < writers; ++d)
        if (box.run({ "insert", std::to_string(d), "CD-RW" }, "", "vdrive").status != 0)
            return std::fprintf(stderr, "vdrive insert failed\n"), 1;
    double alone = 1e9;
    for (int run = 0; run < 3; ++run) {
        BurnOutcome one;
        burnOnce(box, 0, 4, 64, 0, true, one);
        if (!one.ok)
            return std::fprintf(stderr, "burn: %s\n%s\n", one.failure.c_str(), box.log().c_str()), 1;
        alone = std::min(alone, one.total);
    }
    std::vector<BurnOutcome> outcomes(jobs);
    std::vector<std::thread> threads;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < jobs; ++i)
        threads.emplace_back([&, i] { burnOnce(box, i, 4, 64, 0, true, outcomes[static_cast<size_t>(i)]); });
    for (std::thread& thread : threads)
        thread.join();
    double total = seconds(start);
    int failed = 0;
    for (const BurnOutcome& outcome : outcomes)
        if (!outcome.ok && failed++ == 0)
            std::fprintf(stderr, "burn: %s\n", outcome.failure.c_str());
    double expected = jobs * alone / writers;
    double handOver = (total - expected) / (jobs / writers) * 1000;
    bool met = failed == 0 && handOver < 50;
    std::printf("%d burns queued on %d virtual writers at emulated speed 0: %.2f s against %d x %.3f s / %d = %.2f s, ratio %.2f; "
                "hand-over %.1f ms per job (goal < 50 ms: %s)%s\n",
        jobs, writers, total, jobs, alone, writers, expected, total / expected, handOver, verdict(met),
        failed ? (" " + std::to_string(failed) + " failed").c_str() : "");
    std::fflush(stdout);
    return met ? 0 : 2;
}

// One GET of the status page on a connection of its own; false on failure.
bool fetchStatus(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string request = "GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && sendAll(fd, request.data(), request.size());
    char buffer[65536];
    std::string head;
    ssize_t n;
    while (ok && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        if (head.size() < 16)
            head.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return ok && head.rfind("HTTP/1.", 0) == 0 && head.find(" 200 ") < 12;
}

int writersAtOnce()
{
    // As many as the configuration allows.
    constexpr int writers = 20;
    constexpr int files = 3; // of 10 MB: 30 MB at 16x, some 15 s
    constexpr int statusClients = 4;
    Sandbox box;
    configureServer(box);
    box.setConfig("imageOnTheFly", "true");
    box.setConfig("removeSessions", "true");
    box.setEnv("VDRIVE_TIMESCALE", "1");
    if (!virtualWriters(box, writers) || !box.start({}, 120000))
        return std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str()), 1;
    std::vector<BurnOutcome> outcomes(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] { burnOnce(box, i, files, 10 * 1024, 16, false, outcomes[static_cast<size_t>(i)]); });
    auto count = [&](std::atomic<bool> BurnOutcome::*flag) {
        int n = 0;
        for (BurnOutcome& outcome : outcomes)
            n += (outcome.*flag).load() ? 1 : 0;
        return n;
    };
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
    while (count(&BurnOutcome::writing) < writers && count(&BurnOutcome::ended) == 0 && Clock::now() < deadline)
        ::usleep(20000);
    bool allWriting = count(&BurnOutcome::writing) == writers;
    // The status page, closed-loop from a few clients while all twenty write.
    std::vector<std::vector<double>> latencies(statusClients);
    std::atomic<int> failures { 0 };
    std::vector<std::thread> pollers;
    for (int c = 0; allWriting && c < statusClients; ++c)
        pollers.emplace_back([&, c] {
            while (count(&BurnOutcome::ended) == 0) {
                Clock::time_point begin = Clock::now();
                if (!fetchStatus(box.port()))
                    failures += 1;
                else
                    latencies[static_cast<size_t>(c)].push_back(seconds(begin) * 1000);
            }
        });
    for (std::thread& poller : pollers)
        poller.join();
    for (std::thread& thread : threads)
        thread.join();
    std::vector<double> all;
    for (auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
    double worst = 0;
    int failed = 0;
    for (const BurnOutcome& outcome : outcomes) {
        if (!outcome.ok || outcome.emulated <= 0) {
            if (failed++ == 0)
                std::fprintf(stderr, "burn: %s\n", outcome.failure.c_str());
            continue;
        }
        worst = std::max(worst, outcome.total / outcome.emulated);
    }
    if (!allWriting || failed)
        return std::fprintf(stderr, "%d of %d burns failed or did not all write at once\n%s\n", failed, writers, box.log().c_str()), 1;
    bool burnsMet = worst <= 1.05;
    bool statusMet = p99 < 10 && failures.load() == 0 && !all.empty();
    std::printf("%d virtual writers burning %d MB each at once, emulated timing on: slowest burn %.3f of its emulated time "
                "(goal <= 1.05: %s); status page meanwhile %zu requests from %d clients, p99 %.2f ms, %d failed "
                "(goal p99 < 10 ms: %s)\n",
        writers, files * 10, worst, verdict(burnsMet), all.size(), statusClients, p99, failures.load(), verdict(statusMet));
    std::fflush(stdout);
    return burnsMet && statusMet ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    int largest = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string parts = argc > 2 ? "," + std::string(argv[2]) + "," : std::string(",table,queue,writers,");
    auto wanted = [&](const char* part) { return parts.find(std::string(",") + part + ",") != std::string::npos; };
    int status = 0;
    // A measurement that could not be made (1) outweighs a missed goal (2).
    auto note = [&](int result) { status = status == 1 || result == 1 ? 1 : std::max(status, result); };
    try {
        if (wanted("table"))
            note(growthTable(largest));
        if (wanted("queue"))
            note(queuedBurns());
        if (wanted("writers"))
            note(writersAtOnce());
    } catch (const Exception& e) {
        std::fprintf(stderr, "growth_bench: %s\n", e.getMessage().c_str());
        return 1;
    }
    return status;
}
