// Upload throughput: "putFile" over loopback into sessions of a sandboxed server, against the
// same bytes copied through a plain loopback socket into a file on the same file system.
// One client with the whole set, then ten clients with a tenth each, side by side.
//
//   spool_bench [total MB (default 500)]

#include "Sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Size of one uploaded file; main rounds the requested total up to whole files of this size.
constexpr long long fileSize = 10LL * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// Elapsed time on a monotonic clock, so a change of the system time during a round cannot distort
// a rate.
double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A send on a stream socket may take just part of the data, so the loop advances by what was
// accepted. MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a
// SIGPIPE that would end the benchmark.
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

// Skips lines until one starts with "OK " or "ERR ", so other output ahead of the result does no
// harm. When no further line comes, the result is false and `last` stays as it was.
bool finalReply(Sandbox::Client& client, std::string* last = nullptr)
{
    while (auto line = client.readLine(120000)) {
        if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0) {
            if (last)
                *last = *line;
            return line->rfind("OK ", 0) == 0;
        }
    }
    return false;
}

// One client: greeting, a session of its own, then `files` uploads of the block.
bool uploadThroughServer(const Sandbox& box, const std::string& block, int files)
{
    Sandbox::Client client = box.connect();
    if (!client.isConnected() || !client.sendLine("ORVP") || !finalReply(client))
        return false;
    client.sendLine("newSession");
    if (!finalReply(client))
        return false;
    for (int i = 0; i < files; ++i) {
        // The size goes ahead of the data, which follows the newline at once without waiting for a
        // reply, for example "putFile f0 10485760 0644 0". Names start at f0 for each client,
        // which works because each has its own session.
        std::string line = "putFile f" + std::to_string(i) + " " + std::to_string(block.size()) + " 0644 0\n";
        if (!sendAll(client.fd(), line.data(), line.size()) || !sendAll(client.fd(), block.data(), block.size()))
            return false;
        std::string reply;
        // Waiting for the result before sending the next file puts the server's handling of each
        // upload inside the measured time.
        if (!finalReply(client, &reply)) {
            std::fprintf(stderr, "upload %d: %s\n", i, reply.c_str());
            return false;
        }
    }
    client.sendLine("quit");
    return finalReply(client);
}

// The same bytes through a plain loopback socket into a file: the yardstick.
bool plainCopy(const std::string& block, int files, const std::string& target)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the kernel picks a free one; getsockname writes it back into
    // `address`, which the sender below connects to.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    long long total = static_cast<long long>(block.size()) * files;
    // The thread uses the locals by reference, so it must be joined before the function returns.
    // Since the socket is already listening, the connect can succeed before the thread reaches
    // accept.
    std::thread receiver([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> buffer(16384);
        for (long long got = 0; got < total;) {
            ssize_t n = ::read(peer, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            if (::write(out, buffer.data(), static_cast<size_t>(n)) != n)
                break;
            got += n;
        }
        ::close(out);
        ::close(peer);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (int i = 0; ok && i < files; ++i)
        ok = sendAll(fd, block.data(), block.size());
    ::close(fd);
    // The join keeps the clock running until the receiver has written what it read, not just until
    // the last send was accepted.
    receiver.join();
    ::close(listener);
    ::unlink(target.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    long long totalMB = argc > 1 ? std::atoll(argv[1]) : 500;
    // Rounds up to whole files, then up to a multiple of ten so that the ten clients get equal
    // shares: 55 MB gives 6 files, then 10. The rates use the 100 MB really sent.
    int files = static_cast<int>((totalMB * 1024 * 1024 + fileSize - 1) / fileSize);
    files = (files + 9) / 10 * 10;
    std::string block(static_cast<size_t>(fileSize), '\0');
    // A fixed seed gives the same bytes in every run. The top byte of the generator is used
    // because its low bits repeat with short periods.
    unsigned seed = 12345;
    for (char& c : block) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    double megabytes = static_cast<double>(fileSize) * files / (1024.0 * 1024.0);

    Sandbox box;
    box.setConfig("maxOpenSessions", "20");
    box.setConfig("maxOpenConnections", "20");
    // The limits grow with the requested total: 500 MB allows 1100 MB per session and 3000 MB in
    // the spool directory.
    box.setConfig("maxMBytesPerSession", std::to_string(totalMB * 2 + 100));
    box.setConfig("maxMBytesInSpoolDir", std::to_string(totalMB * 4 + 1000));
    box.setConfig("reservedMBytes", "0");
    box.setConfig("logLevel", "1");
    if (!box.start({}, 120000)) {
        std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str());
        return 1;
    }

    // The first connection waits for the end of the start-up checks: not part of the figures.
    if (!uploadThroughServer(box, std::string(1024, 'w'), 1)) {
        std::fprintf(stderr, "the server does not take uploads:\n%s\n", box.log().c_str());
        return 1;
    }

    // Best of three rounds: the page cache's write-back of one round slows the next at random.
    double plain = 0, single = 0, parallel = 0;
    // Plain copy, single client and ten clients take turns within a round, so a slow phase of the
    // machine is less likely to hit one of them alone.
    for (int round = 0; round < 3; ++round) {
        Clock::time_point start = Clock::now();
        if (!plainCopy(block, files, box.path("plain.copy"))) {
            std::fprintf(stderr, "plain copy failed\n");
            return 1;
        }
        plain = std::max(plain, megabytes / seconds(start));

        start = Clock::now();
        if (!uploadThroughServer(box, block, files)) {
            std::fprintf(stderr, "upload failed\n%s\n", box.log().c_str());
            return 1;
        }
        single = std::max(single, megabytes / seconds(start));

        start = Clock::now();
        // Atomic because the client threads may count their failures at the same moment.
        std::atomic<int> failures { 0 };
        std::vector<std::thread> clients;
        for (int i = 0; i < 10; ++i)
            clients.emplace_back([&] {
                if (!uploadThroughServer(box, block, files / 10))
                    failures += 1;
            });
        for (std::thread& client : clients)
            client.join();
        // A failed client would have sent less than `megabytes`, making the rate below too high,
        // so the run ends without figures.
        if (failures.load() > 0) {
            std::fprintf(stderr, "%d of the ten clients failed\n", failures.load());
            return 1;
        }
        parallel = std::max(parallel, megabytes / seconds(start));
    }

    std::printf("data: %.0f MB in %d files\n", megabytes, files);
    std::printf("plain loopback copy:  %8.1f MB/s\n", plain);
    std::printf("putFile, one client:  %8.1f MB/s  ratio %.2f\n", single, single / plain);
    std::printf("putFile, ten clients: %8.1f MB/s  ratio %.2f\n", parallel, parallel / plain);
    bool met = single >= 0.8 * plain && parallel >= 0.8 * plain;
    std::printf("target (0.8 of the plain copy): %s\n", met ? "met" : "missed");
    // Exit status 0 means both ratios reached 0.8, 2 that at least one missed it, and 1 is used
    // above for runs that failed.
    return met ? 0 : 2;
}
