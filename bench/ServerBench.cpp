// The server's data paths against references measured in the same run, each figure beside its
// reference and their ratio (server / reference; for the audio upload, the upload's time over the
// decoder's). References and server runs alternate, best of three rounds each:
//
//   - one upload ("putFile" of 10 MB files) against the slower of two: a plain loopback socket
//     into a file on the same file system, read with the server's buffer size (16 KB) and written
//     in its chunks (256 KB), and SHA-256 alone over the same bytes in 256 KB steps, since every
//     upload is hashed for the checksums of its files;
//   - eight uploads in eight sessions against eight such sinks that also hash what they store,
//     each a process of its own, side by side;
//   - 10,000 files of 1 KB in one session (commands sent without waiting for each reply) against
//     a local program taking the server's precautions (a look at the name, a nameless file,
//     write, fchmod, futimens, linkat, SHA-256 and one appended checksum record per file), and
//     beside it, without a goal, one that only opens, writes and sets modes and times;
//   - the status page against nginx (one worker, its own configuration file, started here on a
//     loopback port) serving a static copy of it, at 1, 16 and 64 concurrent clients (one
//     request per connection, as both servers close after each), with the 99th percentile of the
//     server's response times; busybox httpd beside it without a goal;
//   - an MP3 upload decoded on the way against the decoder alone on the same file, long enough
//     that the decoder alone takes seconds;
//   - 1,000 idle protocol connections: the server's resident memory per connection and the
//     connections refused;
//   - the status page again, at 1, 16 and 64 clients, while four burns run in a second sandbox
//     with four virtual writers (on-the-fly burns of 100 MB sessions at 16x with the emulated
//     drive timing, which last through the measurement), against nginx serving a static copy of
//     that page in the same window, busybox httpd beside it; the burns are checked to be writing
//     from before the first run to after the last.
//
//   - plinth against the benchmark's own client on a server of its own: 1,000 files of 1 KB
//     (the client pipelined as above; plinth timed from its first upload line to its last), the
//     round trip of listWriters, and one 2 GB file against one upload of it by the client.
//
//   server_bench [upload MB (default 1024) [parts: uploads,files,status,audio,idle,burns,client
//                 (default all)]]
//
// Exits 2 when a goal is missed, 1 when a measurement could not be made.

#include "PlinthUpload.h"
#include "Sandbox.h"

#include "client/ProtocolClient.h"
#include "core/AlignedBuffer.h"
#include "core/Exception.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr long long fileSize = 10LL * 1024 * 1024;
constexpr int sinkBufferSize = 16384; // the server's input buffer (Socket::inputCapacity)
constexpr int sinkWriteSize = 256 * 1024; // and the chunks it stores (Session's copyChunkSize)
constexpr int rounds = 3;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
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

bool openSession(Sandbox::Client& client, const std::string& name)
{
    return client.isConnected() && client.sendLine("ORVP") && finalReply(client) && client.sendLine("newSession " + name)
        && finalReply(client);
}

// One client: a session of its own, then `files` uploads of the block.
bool uploadThroughServer(const Sandbox& box, const std::string& block, int files, const std::string& name)
{
    Sandbox::Client client = box.connect();
    if (!openSession(client, name))
        return false;
    for (int i = 0; i < files; ++i) {
        std::string line = "putFile f" + std::to_string(i) + " " + std::to_string(block.size()) + " 0644 0\n";
        if (!sendAll(client.fd(), line.data(), line.size()) || !sendAll(client.fd(), block.data(), block.size()))
            return false;
        std::string reply;
        if (!finalReply(client, &reply)) {
            std::fprintf(stderr, "upload %d: %s\n", i, reply.c_str());
            return false;
        }
    }
    client.sendLine("quit");
    return finalReply(client);
}

int connectTo(int port);
template <typename Job>
bool parallel(int count, Job job);

// A loopback listener on a port of its own; -1 when none could be made.
int listenOnLoopback(int& port)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

// The receiving end of a sink: `total` bytes of one connection into the target, read 16 KB at a
// time and stored 256 KB at a time as the server does, and with `hash` also hashed as stored.
bool receive(int listener, long long total, const std::string& target, bool hash)
{
    int peer = ::accept(listener, nullptr, nullptr);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EVP_MD_CTX* context = hash ? EVP_MD_CTX_new() : nullptr;
    bool ok = peer >= 0 && out >= 0 && (!hash || (context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1));
    AlignedBuffer buffer(sinkWriteSize); // as the server's, for the kernel's copies
    size_t filled = 0;
    long long got = 0;
    while (ok && got < total) {
        ssize_t n = ::read(peer, buffer.data() + filled, std::min<size_t>(sinkBufferSize, buffer.size() - filled));
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
        got += n;
        if (filled == buffer.size() || got == total) {
            ok = ::write(out, buffer.data(), filled) == static_cast<ssize_t>(filled)
                && (!hash || EVP_DigestUpdate(context, buffer.data(), filled) == 1);
            filled = 0;
        }
    }
    if (ok && hash) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ok = EVP_DigestFinal_ex(context, digest, &length) == 1;
    }
    EVP_MD_CTX_free(context);
    if (out >= 0)
        ::close(out);
    if (peer >= 0)
        ::close(peer);
    ::unlink(target.c_str());
    return ok && got == total;
}

bool sendBlocks(int port, const std::string& block, int files)
{
    int fd = connectTo(port);
    bool ok = fd >= 0;
    for (int i = 0; ok && i < files; ++i)
        ok = sendAll(fd, block.data(), block.size());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The same bytes through a plain loopback socket into a file, received on a thread of this
// process: the yardstick of one upload's socket and file work.
bool plainCopy(const std::string& block, int files, const std::string& target)
{
    int port = 0;
    int listener = listenOnLoopback(port);
    if (listener < 0)
        return false;
    bool received = false;
    std::thread receiver([&] { received = receive(listener, static_cast<long long>(block.size()) * files, target, false); });
    bool sent = sendBlocks(port, block, files);
    if (!sent)
        ::shutdown(listener, SHUT_RDWR);
    receiver.join();
    ::close(listener);
    return sent && received;
}

// `count` sinks that hash what they store, each a process of its own as a server per upload
// would be, fed side by side from threads of this one: the yardstick of parallel uploads.
// Forked before any sending thread starts.
bool hashingSinks(int count, const std::string& block, int filesEach, const std::string& targetPrefix)
{
    std::vector<pid_t> sinks;
    std::vector<int> ports;
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
        int port = 0;
        int listener = listenOnLoopback(port);
        pid_t pid = listener < 0 ? -1 : ::fork();
        if (pid == 0)
            ::_exit(receive(listener, static_cast<long long>(block.size()) * filesEach, targetPrefix + std::to_string(i), true) ? 0 : 1);
        if (listener >= 0)
            ::close(listener);
        ok = pid > 0;
        if (ok) {
            sinks.push_back(pid);
            ports.push_back(port);
        }
    }
    ok = ok && parallel(count, [&](int i) { return sendBlocks(ports[static_cast<size_t>(i)], block, filesEach); });
    for (pid_t pid : sinks) {
        if (!ok)
            ::kill(pid, SIGKILL);
        int status = 0;
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

// SHA-256 over the block `files` times in the server's chunks, as the hashing of one upload does it;
// MB/s, or 0 when the digest cannot be made.
double hashAlone(const std::string& block, int files, double megabytes)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        return EVP_MD_CTX_free(context), 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < files; ++i)
        for (size_t at = 0; at < block.size(); at += sinkWriteSize)
            EVP_DigestUpdate(context, block.data() + at, std::min<size_t>(sinkWriteSize, block.size() - at));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return megabytes / seconds(start);
}

// Runs `count` copies of job side by side; true when all succeeded.
template <typename Job>
bool parallel(int count, Job job)
{
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            if (!job(i))
                failures += 1;
        });
    for (std::thread& thread : threads)
        thread.join();
    return failures.load() == 0;
}

// ---- many small files ----

bool smallFilesThroughServer(const Sandbox& box, int files, const std::string& name, double& elapsed)
{
    Sandbox::Client client = box.connect();
    if (!openSession(client, name))
        return false;
    std::string content(1024, 's');
    Clock::time_point start = Clock::now();
    std::atomic<bool> sent { true };
    std::thread sender([&] {
        std::string batch;
        for (int i = 0; i < files; ++i) {
            batch += "putFile d/f" + std::to_string(i) + " 1024 0640 1000000000\n";
            batch += content;
            if (batch.size() > 60000 || i + 1 == files) {
                if (!sendAll(client.fd(), batch.data(), batch.size())) {
                    sent = false;
                    return;
                }
                batch.clear();
            }
        }
    });
    int ok = 0;
    for (int i = 0; i < files; ++i) {
        std::string reply;
        if (!finalReply(client, &reply)) {
            std::fprintf(stderr, "small file %d: %s\n", i, reply.c_str());
            break;
        }
        ok++;
    }
    elapsed = seconds(start);
    sender.join();
    client.sendLine("quit");
    finalReply(client);
    return sent && ok == files;
}

bool smallFilesLocally(const std::string& dir, int files, double& elapsed)
{
    std::string content(1024, 's');
    Clock::time_point start = Clock::now();
    if (::mkdir(dir.c_str(), 0700) != 0)
        return false;
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct timespec times[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    for (int i = 0; i < files; ++i) {
        std::string name = "f" + std::to_string(i);
        int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || ::fchmod(fd, 0640) != 0
            || ::futimens(fd, times) != 0)
            return false;
        ::close(fd);
    }
    ::close(dirFd);
    elapsed = seconds(start);
    return std::system(("rm -rf '" + dir + "'").c_str()) == 0;
}

// The same files with the server's precautions: a look at the name first, each written without a
// name (O_TMPFILE), given its mode and times, then named, hashed with SHA-256 and recorded by one
// appended checksum line, as an upload of a known length is.
bool smallFilesCarefully(const std::string& dir, int files, double& elapsed)
{
    std::string content(1024, 's');
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Clock::time_point start = Clock::now();
    if (!context || ::mkdir(dir.c_str(), 0700) != 0 || ::mkdir((dir + "/d").c_str(), 0700) != 0)
        return false;
    int dirFd = ::open((dir + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int records = ::open((dir + "/records").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct timespec times[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    bool ok = dirFd >= 0 && records >= 0;
    for (int i = 0; ok && i < files; ++i) {
        std::string name = "f" + std::to_string(i);
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            ok = false;
            break;
        }
        int fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size())
            && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1
            && EVP_DigestUpdate(context.get(), content.data(), content.size()) == 1
            && EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && ::fchmod(fd, 0640) == 0 && ::futimens(fd, times) == 0;
        if (ok && ::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) != 0) {
            std::string self = "/proc/self/fd/" + std::to_string(fd);
            ok = ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        }
        std::string record = "F ";
        for (unsigned int b = 0; b < length; ++b) {
            record += "0123456789abcdef"[digest[b] >> 4];
            record += "0123456789abcdef"[digest[b] & 15];
        }
        record += " 1024 1/d/" + name + "\n";
        ok = ok && ::write(records, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        if (fd >= 0)
            ::close(fd);
    }
    if (records >= 0)
        ::close(records);
    if (dirFd >= 0)
        ::close(dirFd);
    elapsed = seconds(start);
    return std::system(("rm -rf '" + dir + "'").c_str()) == 0 && ok;
}

// ---- the status page ----

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET on a connection of its own; the response's length, -1 on failure.
long fetch(int port, const std::string& path, std::string* body = nullptr)
{
    int fd = connectTo(port);
    if (fd < 0)
        return -1;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (!sendAll(fd, request.data(), request.size())) {
        ::close(fd);
        return -1;
    }
    char buffer[65536];
    long total = 0;
    std::string all;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        total += n;
        if (body)
            all.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (body) {
        size_t end = all.find("\r\n\r\n");
        if (all.rfind("HTTP/1.", 0) != 0 || all.find(" 200 ") > 12 || end == std::string::npos)
            return -1;
        *body = all.substr(end + 4);
    }
    return total > 0 ? total : -1;
}

struct LoadResult {
    double perSecond = 0;
    double p99ms = 0;
    double maxms = 0;
    long failures = 0;
};

// `clients` closed-loop clients fetching the path for the duration.
LoadResult load(int port, const std::string& path, int clients, double duration)
{
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::atomic<long> failures { 0 };
    Clock::time_point start = Clock::now();
    Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    parallel(clients, [&](int i) {
        while (Clock::now() < end) {
            Clock::time_point begin = Clock::now();
            if (fetch(port, path) < 0)
                failures += 1;
            else
                latencies[static_cast<size_t>(i)].push_back(seconds(begin) * 1000);
        }
        return true;
    });
    double elapsed = seconds(start);
    std::vector<double> all;
    for (auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    LoadResult result;
    result.failures = failures.load();
    result.perSecond = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) {
        result.p99ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        result.maxms = all.back();
    }
    return result;
}

// A static copy of a page on a loopback port of its own, served by nginx (one worker, its own
// configuration file in dir, no service) or busybox httpd, and stopped with this object.
class StaticServer {
public:
    enum class Kind { nginx, busybox };

    StaticServer(Kind kind, const Sandbox& box, const std::string& dir, const std::string& page)
        : m_name(kind == Kind::nginx ? "nginx" : "busybox httpd")
        , m_port(Sandbox::freePort())
    {
        std::string root = box.path(dir);
        box.writeFile(dir + "/static/status.html", page);
        std::string address = "127.0.0.1:" + std::to_string(m_port);
        std::vector<std::string> args;
        if (kind == Kind::nginx) {
            box.writeFile(dir + "/nginx.conf",
                "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + root + "/nginx.pid;\nerror_log " + root
                    + "/error.log;\nevents { worker_connections 1024; }\nhttp {\n    access_log off;\n    sendfile on;\n"
                      "    tcp_nopush on;\n    types { text/html html; }\n    client_body_temp_path "
                    + root + "/body;\n    proxy_temp_path " + root + "/proxy;\n    fastcgi_temp_path " + root
                    + "/fastcgi;\n    uwsgi_temp_path " + root + "/uwsgi;\n    scgi_temp_path " + root
                    + "/scgi;\n    server {\n        listen " + address + ";\n        root " + root + "/static;\n    }\n}\n");
            // Debian puts it in /usr/sbin, which a user's PATH may not name.
            std::string program = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
            args = { program, "-e", root + "/error.log", "-p", root, "-c", root + "/nginx.conf" };
        } else {
            args = { "busybox", "httpd", "-f", "-p", address, "-h", root + "/static" };
        }
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; m_pid > 0 && i < 100 && !Sandbox::isListening(m_port); ++i)
            ::usleep(20000);
        // A reference that answers with an error page would be measured all the same.
        std::string served;
        if (m_pid > 0 && (fetch(m_port, "/status.html", &served) < 0 || served != page)) {
            std::fprintf(stderr, "%s does not serve the copy of the page\n", m_name);
            stop(SIGKILL);
        }
    }
    ~StaticServer() { stop(SIGTERM); }
    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    bool started() const { return m_pid > 0; }
    int port() const { return m_port; }
    const char* name() const { return m_name; }

private:
    void stop(int signal)
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    const char* m_name;
    int m_port;
    pid_t m_pid = -1;
};

bool goal(bool met, bool& all)
{
    all = all && met;
    return met;
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// The references and the server in turn, `rounds` times each, for each count of clients (1, 16,
// 64); the best run of each.
struct StatusFigures {
    int clients;
    LoadResult server;
    std::vector<LoadResult> references; // in the order of their ports
};

std::vector<StatusFigures> measureStatus(int serverPort, const std::vector<int>& referencePorts, int rounds)
{
    std::vector<StatusFigures> figures;
    for (int clients : { 1, 16, 64 }) {
        StatusFigures f { clients, {}, std::vector<LoadResult>(referencePorts.size()) };
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < referencePorts.size(); ++i) {
                LoadResult b = load(referencePorts[i], "/status.html", clients, 2.0);
                if (b.perSecond > f.references[i].perSecond)
                    f.references[i] = b;
            }
            LoadResult r = load(serverPort, "/status.html", clients, 2.0);
            if (r.perSecond > f.server.perSecond)
                f.server = r;
        }
        figures.push_back(f);
    }
    return figures;
}

// ---- four burns ----

// One client's burn: a session of `files` uploads of the block, at 16x, then "burnSession";
// writing turns true at the first progress line of cdrecord, and ended at the final reply.
struct Burn {
    std::atomic<bool> writing { false };
    std::atomic<bool> ended { false };
    std::atomic<bool> ok { false };
    std::string failure;
    Clock::time_point endedAt; // read after the join
};

void burnThroughServer(const Sandbox& box, const std::string& block, int files, int id, Burn& burn)
{
    try {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = connection.protocol();
        client.setTimeout(600000);
        client.open().requireOK();
        client.setProtocol(4).requireOK();
        client.command("newSession").requireOK();
        std::string data = block;
        for (int i = 0; i < files; ++i) {
            data[0] = static_cast<char>(id * 16 + i);
            client.putFile(String("b" + std::to_string(id) + "/f" + std::to_string(i) + ".bin"), data, 0644, 1500000000).requireOK();
        }
        client.command("setSpeed", { String("16") }).requireOK();
        Reply reply = client.command("burnSession", {}, [&](const String& line) {
            if (line.str().rfind("HINT Track ", 0) == 0)
                burn.writing = true;
        });
        burn.ok = reply.ok;
        if (!reply.ok)
            burn.failure = reply.finalLine().str();
    } catch (const Exception& e) {
        burn.failure = e.getMessage().str();
    } catch (const std::exception& e) {
        burn.failure = e.what();
    }
    burn.endedAt = Clock::now();
    burn.ended = true;
}

// The status page of a server with four virtual writers while each burns a session: 0 when the
// goals were met, 2 when one was missed, 1 when the measurement could not be made.
int statusWhileBurning(const std::string& block)
{
    constexpr int burns = 4;
    constexpr int filesPerBurn = 6; // 60 MB
    Sandbox box;
    box.setConfig("logLevel", getenv("BENCH_LOGLEVEL") ? getenv("BENCH_LOGLEVEL") : "1");
    box.setConfig("maxOpenSessions", "20");
    box.setConfig("maxOpenConnections", "1100");
    box.setConfig("maxConnectionsPerHost", "0");
    // The benchmark's clients all come from one address.
    box.setConfig("maxSessionsPerClient", "0");
    box.setConfig("maxJobsPerClient", "0");
    box.setConfig("maxWritersPerClient", "0");
    box.setConfig("firstLineTimeout", "0");
    box.setConfig("imageOnTheFly", "true");
    box.setConfig("ejectOnReservation", "false");
    box.setConfig("ejectOnDone", "false");
    box.setConfig("removeSessions", "true");
    // No grace countdown, and the writers named by their device files (a SCSI triple costs
    // wodim a five-second warning on every call).
    box.setConfig("gracetime", "0");
    box.setConfig("devices", "/dev/scd0 (/dev/scd0) /dev/scd1 (/dev/scd1) /dev/scd2 (/dev/scd2) /dev/scd3 (/dev/scd3)");
    box.setConfig("maxMBytesPerSession", "500");
    box.setConfig("maxMBytesInSpoolDir", "2000");
    box.setConfig("reservedMBytes", "0");
    box.setEnv("VDRIVE_TIMESCALE", "1");
    if (box.run({ "init", "cdrw", "cdrw", "cdrw", "cdrw" }, "", "vdrive").status != 0)
        return std::fprintf(stderr, "vdrive init failed\n"), 1;
    for (int d = 0; d < burns; ++d)
        if (box.run({ "insert", std::to_string(d), "CD-R" }, "", "vdrive").status != 0)
            return std::fprintf(stderr, "vdrive insert failed\n"), 1;
    if (!box.start({}, 120000))
        return std::fprintf(stderr, "the burning server did not start:\n%s\n", box.output().c_str()), 1;

    std::vector<Burn> burnState(burns);
    std::vector<std::thread> threads;
    for (int i = 0; i < burns; ++i)
        threads.emplace_back([&, i] { burnThroughServer(box, block, filesPerBurn, i, burnState[static_cast<size_t>(i)]); });
    auto joinAll = [&] {
        for (std::thread& thread : threads)
            thread.join();
    };
    auto countOf = [&](std::atomic<bool> Burn::*flag) {
        int n = 0;
        for (Burn& burn : burnState)
            n += (burn.*flag).load() ? 1 : 0;
        return n;
    };
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
    while (countOf(&Burn::writing) < burns && countOf(&Burn::ended) == 0 && Clock::now() < deadline)
        ::usleep(50000);
    if (countOf(&Burn::writing) < burns) {
        joinAll();
        for (Burn& burn : burnState)
            if (!burn.failure.empty())
                std::fprintf(stderr, "burn: %s\n", burn.failure.c_str());
        return std::fprintf(stderr, "the four burns did not all start writing\n%s\n", box.log().c_str()), 1;
    }

    // The page as it is while the four write, served statically by nginx and busybox.
    std::string page;
    if (fetch(box.port(), "/status.html", &page) < 0 || page.empty()) {
        joinAll();
        return std::fprintf(stderr, "no status page while burning\n"), 1;
    }
    std::vector<StatusFigures> figures;
    Clock::time_point measured, measuredEnd;
    int stillWriting = 0;
    {
        StaticServer nginx(StaticServer::Kind::nginx, box, "nginx", page);
        StaticServer busybox(StaticServer::Kind::busybox, box, "busybox", page);
        for (const StaticServer* reference : { &nginx, &busybox })
            if (!reference->started()) {
                joinAll();
                return std::fprintf(stderr, "%s did not start (scripts/install-deps)\n", reference->name()), 1;
            }
        measured = Clock::now();
        figures = measureStatus(box.port(), { nginx.port(), busybox.port() }, 2);
        measuredEnd = Clock::now();
        stillWriting = burns - countOf(&Burn::ended);
    }
    joinAll();
    int succeeded = countOf(&Burn::ok);
    Clock::time_point firstEnd = burnState[0].endedAt;
    for (const Burn& burn : burnState)
        firstEnd = std::min(firstEnd, burn.endedAt);

    std::printf("status page while four burns run (%zu bytes; four %d MB on-the-fly burns at 16x, all writing before the first run, "
                "%d still writing after the last, %d of %d ended OK, the first %.1f s after it), %.1f s of runs, best of 2\n",
        page.size(), filesPerBurn * 10, stillWriting, succeeded, burns, std::chrono::duration<double>(firstEnd - measuredEnd).count(),
        std::chrono::duration<double>(measuredEnd - measured).count());
    bool allMet = true;
    for (const StatusFigures& f : figures) {
        const LoadResult& nginx = f.references[0];
        const LoadResult& busybox = f.references[1];
        // As on the quiet server, one client measures latency more than capacity: no goal.
        std::string goalText = "no goal";
        if (f.clients > 1) {
            bool met = f.server.perSecond >= 0.8 * nginx.perSecond && f.server.failures == 0;
            allMet = allMet && met;
            goalText = std::string("goal >= 0.80: ") + verdict(met);
        }
        std::printf("  %2d clients: status page while four burns run: %.0f req/s (p99 %.2f ms) vs nginx %.0f req/s (p99 %.2f ms), "
                    "ratio %.2f%s (%s); busybox %.0f req/s (p99 %.2f ms), ratio %.2f (no goal)\n",
            f.clients, f.server.perSecond, f.server.p99ms, nginx.perSecond, nginx.p99ms, f.server.perSecond / nginx.perSecond,
            f.server.failures ? "  failures!" : "", goalText.c_str(), busybox.perSecond, busybox.p99ms, f.server.perSecond / busybox.perSecond);
    }
    std::fflush(stdout);
    for (Burn& burn : burnState)
        if (!burn.failure.empty())
            std::fprintf(stderr, "burn: %s\n", burn.failure.c_str());
    if (stillWriting < burns || succeeded < burns)
        return std::fprintf(stderr, "the burns did not run through the whole measurement\n"), 1;
    return allMet ? 0 : 2;
}

// ---- the client ----

// One file of `bytes` bytes (the block over and over) through the benchmark's client: the
// seconds from its line to its reply, or -1.
double bigFileThroughServer(const Sandbox& box, const std::string& block, long long bytes)
{
    Sandbox::Client client = box.connect();
    if (!openSession(client, "big"))
        return -1;
    Clock::time_point start = Clock::now();
    std::string line = "putFile big.bin " + std::to_string(bytes) + " 0644 0\n";
    if (!sendAll(client.fd(), line.data(), line.size()))
        return -1;
    for (long long left = bytes; left > 0;) {
        size_t piece = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
        if (!sendAll(client.fd(), block.data(), piece))
            return -1;
        left -= static_cast<long long>(piece);
    }
    std::string reply;
    bool ok = finalReply(client, &reply);
    double elapsed = seconds(start);
    client.sendLine("quit");
    finalReply(client);
    return ok ? elapsed : (std::fprintf(stderr, "big file: %s\n", reply.c_str()), -1);
}

// plinth against the benchmark's own client on a server of its own: 1,000 files of 1 KB
// (pipelined both), the round trip of listWriters, and one 2 GB file. 0 when the goals were
// met, 2 when one was missed, 1 when a measurement could not be made.
int clientFigures(const std::string& block)
{
    constexpr int smallFiles = 1000;
    constexpr long long bigBytes = 2LL << 30;
    constexpr int roundTrips = 200;
    Sandbox box;
    box.setConfig("logLevel", "1");
    box.setConfig("maxMBytesPerSession", "2200");
    box.setConfig("maxMBytesInSpoolDir", "10000");
    box.setConfig("reservedMBytes", "0");
    box.setConfig("removeSessions", "true");
    box.setConfig("firstLineTimeout", "0");
    if (!box.start({}, 120000))
        return std::fprintf(stderr, "the server for the client figures did not start:\n%s\n", box.output().c_str()), 1;

    // The tree plinth uploads: the same 1,000 files of 1 KB the benchmark's client sends.
    std::string tree = box.path("tree");
    ::mkdir(tree.c_str(), 0755);
    ::mkdir((tree + "/d").c_str(), 0755);
    std::string content(1024, 's');
    for (int i = 0; i < smallFiles; ++i)
        box.writeFile("tree/d/f" + std::to_string(i), content);
    // The large file: the block over and over, as the benchmark's client sends it.
    {
        int fd = ::open(box.path("big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (long long left = bigBytes; fd >= 0 && left > 0;) {
            size_t piece = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
            if (::write(fd, block.data(), piece) != static_cast<ssize_t>(piece))
                return std::fprintf(stderr, "cannot write the large file\n"), 1;
            left -= static_cast<long long>(piece);
        }
        if (fd < 0)
            return std::fprintf(stderr, "cannot write the large file\n"), 1;
        ::close(fd);
    }

    double clientSmall = 1e9, plinthSmall = 1e9, clientBig = 1e9, plinthBig = 1e9;
    std::vector<double> trips;
    double bestMedian = 1e9, bestP99 = 1e9;
    for (int round = 0; round < rounds; ++round) {
        double t = 0;
        if (!smallFilesThroughServer(box, smallFiles, "small", t))
            return std::fprintf(stderr, "small files through the benchmark client failed\n%s\n", box.log().c_str()), 1;
        clientSmall = std::min(clientSmall, t);
        t = plinthUpload(box, { "burn", "--check", tree });
        if (t < 0)
            return std::fprintf(stderr, "plinth did not upload the small files\n%s\n", box.log().c_str()), 1;
        plinthSmall = std::min(plinthSmall, t);

        Sandbox::Client client = box.connect();
        if (!client.sendLine("ORVP") || !finalReply(client))
            return std::fprintf(stderr, "no connection for listWriters\n"), 1;
        trips.clear();
        for (int i = 0; i < roundTrips; ++i) {
            Clock::time_point start = Clock::now();
            if (!client.sendLine("listWriters") || !finalReply(client))
                return std::fprintf(stderr, "listWriters failed\n"), 1;
            trips.push_back(seconds(start) * 1000);
        }
        client.sendLine("quit");
        finalReply(client);
        std::sort(trips.begin(), trips.end());
        bestMedian = std::min(bestMedian, trips[trips.size() / 2]);
        bestP99 = std::min(bestP99, trips[trips.size() * 99 / 100]);

        t = bigFileThroughServer(box, block, bigBytes);
        if (t < 0)
            return std::fprintf(stderr, "the large file through the benchmark client failed\n%s\n", box.log().c_str()), 1;
        clientBig = std::min(clientBig, t);
        t = plinthUpload(box, { "burn", "--check", box.path("big.bin") });
        if (t < 0)
            return std::fprintf(stderr, "plinth did not upload the large file\n%s\n", box.log().c_str()), 1;
        plinthBig = std::min(plinthBig, t);
    }
    ::unlink(box.path("big.bin").c_str());

    bool allMet = true;
    double megabytes = static_cast<double>(bigBytes) / (1024.0 * 1024.0);
    std::printf("the client: plinth against the benchmark's own client on the same server, best of %d\n", rounds);
    std::printf("  1,000 files of 1 KB  plinth %8.0f files/s   benchmark client (pipelined) %8.0f files/s   ratio %.2f  (goal 0.80: %s)\n",
        smallFiles / plinthSmall, smallFiles / clientSmall, clientSmall / plinthSmall, verdict(goal(plinthSmall * 0.8 <= clientSmall, allMet)));
    std::printf("  listWriters round trip  median %.3f ms   p99 %.3f ms   over %d round trips  (goal: median under 2 ms: %s)\n", bestMedian, bestP99,
        roundTrips, verdict(goal(bestMedian < 2.0, allMet)));
    std::printf("  one 2 GB file        plinth %8.1f MB/s   benchmark client %8.1f MB/s   ratio %.2f  (goal 0.90: %s)\n", megabytes / plinthBig,
        megabytes / clientBig, clientBig / plinthBig, verdict(goal(plinthBig * 0.9 <= clientBig, allMet)));
    std::fflush(stdout);
    return allMet ? 0 : 2;
}

// ---- memory ----

long residentKB(pid_t pid)
{
    std::string status = Sandbox::readPath("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

int threadsOf(pid_t pid)
{
    std::string status = Sandbox::readPath("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("Threads:");
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    long long totalMB = argc > 1 ? std::atoll(argv[1]) : 1024;
    std::string parts = argc > 2 ? std::string(",") + std::string(argv[2]) + "," : std::string(",uploads,files,status,audio,idle,burns,client,");
    auto wanted = [&](const char* part) { return parts.find(std::string(",") + part + ",") != std::string::npos; };
    int files = static_cast<int>((totalMB * 1024 * 1024 + fileSize - 1) / fileSize);
    files = (files + 7) / 8 * 8;
    std::string block(static_cast<size_t>(fileSize), '\0');
    unsigned seed = 12345;
    for (char& c : block) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    double megabytes = static_cast<double>(fileSize) * files / (1024.0 * 1024.0);

    Sandbox box;
    box.setConfig("maxOpenSessions", "20");
    box.setConfig("maxOpenConnections", "1100");
    box.setConfig("maxConnectionsPerHost", "0");
    // The benchmark's clients all come from one address.
    box.setConfig("maxSessionsPerClient", "0");
    box.setConfig("maxJobsPerClient", "0");
    box.setConfig("maxWritersPerClient", "0");
    box.setConfig("firstLineTimeout", "0");
    // At least a full audio CD's WAV file.
    box.setConfig("maxMBytesPerSession", std::to_string(std::max(totalMB * 2 + 100, 1000LL)));
    box.setConfig("maxMBytesInSpoolDir", std::to_string(totalMB * 4 + 1000));
    box.setConfig("reservedMBytes", "0");
    box.setConfig("logLevel", "1");
    box.setConfig("audioCDSupport", "true");
    box.setConfig("MP3decoding", "true");
    box.setConfig("removeSessions", "true");
    if (!box.start({}, 120000)) {
        std::fprintf(stderr, "the server did not start:\n%s\n", box.output().c_str());
        return 1;
    }
    // The first connection waits for the end of the start-up checks: not part of the figures.
    if (!uploadThroughServer(box, std::string(1024, 'w'), 1, "warm")) {
        std::fprintf(stderr, "the server does not take uploads:\n%s\n", box.log().c_str());
        return 1;
    }
    bool allMet = true;

    // ---- uploads ----
    double plain = 0, single = 0, sinks = 0, eight = 0, hashed = 0;
    for (int round = 0; wanted("uploads") && round < rounds; ++round) {
        Clock::time_point start = Clock::now();
        if (!plainCopy(block, files, box.path("plain.copy")))
            return std::fprintf(stderr, "plain copy failed\n"), 1;
        plain = std::max(plain, megabytes / seconds(start));

        start = Clock::now();
        if (!uploadThroughServer(box, block, files, "one"))
            return std::fprintf(stderr, "upload failed\n%s\n", box.log().c_str()), 1;
        single = std::max(single, megabytes / seconds(start));

        start = Clock::now();
        if (!hashingSinks(8, block, files / 8, box.path("sink.copy")))
            return std::fprintf(stderr, "hashing sinks failed\n"), 1;
        sinks = std::max(sinks, megabytes / seconds(start));

        start = Clock::now();
        if (!parallel(8, [&](int i) { return uploadThroughServer(box, block, files / 8, "eight" + std::to_string(i)); }))
            return std::fprintf(stderr, "parallel uploads failed\n%s\n", box.log().c_str()), 1;
        eight = std::max(eight, megabytes / seconds(start));

        hashed = std::max(hashed, hashAlone(block, files, megabytes));
    }
    if (wanted("uploads")) {
        std::printf("uploads: %.0f MB in %d files of 10 MB, best of %d\n", megabytes, files, rounds);
        // Every upload is hashed for its manifest: one cannot pass the slower of the two.
        double reference = std::min(plain, hashed);
        std::printf("  one upload        %8.1f MB/s   one sink     %8.1f MB/s   SHA-256 alone %8.1f MB/s   ratio %.2f of the slower  "
                    "(goal 0.90: %s)\n",
            single, plain, hashed, single / reference, verdict(goal(single >= 0.9 * reference, allMet)));
        std::printf("  eight uploads     %8.1f MB/s   eight hashing sinks (processes) %8.1f MB/s   ratio %.2f  (goal 0.80: %s)\n", eight,
            sinks, eight / sinks, verdict(goal(eight >= 0.8 * sinks, allMet)));
        std::fflush(stdout);
    }

    // ---- 10,000 small files ----
    constexpr int smallFiles = 10000;
    double carefulBest = 1e9, plainBest = 1e9, serverBest = 1e9;
    for (int round = 0; wanted("files") && round < rounds; ++round) {
        double t = 0;
        if (!smallFilesCarefully(box.path("careful-files"), smallFiles, t))
            return std::fprintf(stderr, "careful local small files failed\n"), 1;
        carefulBest = std::min(carefulBest, t);
        if (!smallFilesThroughServer(box, smallFiles, "small", t))
            return std::fprintf(stderr, "small files failed\n%s\n", box.log().c_str()), 1;
        serverBest = std::min(serverBest, t);
        if (!smallFilesLocally(box.path("local-files"), smallFiles, t))
            return std::fprintf(stderr, "local small files failed\n"), 1;
        plainBest = std::min(plainBest, t);
    }
    if (wanted("files")) {
        std::printf("10,000 files of 1 KB, best of %d\n", rounds);
        std::printf("  one session       %8.0f files/s   careful local program %8.0f files/s   ratio %.2f  (goal 0.90: %s)\n",
            smallFiles / serverBest, smallFiles / carefulBest, carefulBest / serverBest,
            verdict(goal(serverBest * 0.9 <= carefulBest, allMet)));
        std::printf("  one session       %8.0f files/s   plain-open local program %5.0f files/s   ratio %.2f  (no goal: no checks, "
                    "no checksums)\n",
            smallFiles / serverBest, smallFiles / plainBest, plainBest / serverBest);
        std::fflush(stdout);
    }

    // ---- the status page ----
    if (wanted("status")) {
        std::string page;
        if (fetch(box.port(), "/status.html", &page) < 0 || page.empty())
            return std::fprintf(stderr, "no status page\n"), 1;
        StaticServer nginx(StaticServer::Kind::nginx, box, "nginx", page);
        StaticServer busybox(StaticServer::Kind::busybox, box, "busybox", page);
        for (const StaticServer* reference : { &nginx, &busybox })
            if (!reference->started())
                return std::fprintf(stderr, "%s did not start (scripts/install-deps)\n", reference->name()), 1;
        std::printf("status page (%zu bytes), requests per second, 2 s per run, best of %d (times of the best run)\n", page.size(), rounds);
        for (const StatusFigures& f : measureStatus(box.port(), { nginx.port(), busybox.port() }, rounds)) {
            const LoadResult& server = f.server;
            const LoadResult& reference = f.references[0];
            const LoadResult& busyboxRun = f.references[1];
            // One client measures the latency of a request more than a server's capacity: no goal.
            std::string goalText = "no goal";
            if (f.clients > 1) {
                bool met = server.perSecond >= reference.perSecond && server.failures == 0 && (f.clients < 64 || server.p99ms < 5);
                goalText = std::string(f.clients == 64 ? "goal 1.0, p99 < 5 ms: " : "goal 1.0: ") + verdict(goal(met, allMet));
            }
            std::printf("  %2d clients  server %8.0f/s p99 %6.2f ms max %7.2f ms   nginx %8.0f/s p99 %6.2f ms   ratio %.2f%s  (%s)   "
                        "busybox %8.0f/s p99 %7.2f ms   ratio %.2f (no goal)\n",
                f.clients, server.perSecond, server.p99ms, server.maxms, reference.perSecond, reference.p99ms,
                server.perSecond / reference.perSecond, server.failures ? "  failures!" : "", goalText.c_str(), busyboxRun.perSecond,
                busyboxRun.p99ms, server.perSecond / busyboxRun.perSecond);
            std::fflush(stdout);
        }
    }

    // ---- audio ----
    if (wanted("audio")) {
        // Two minutes of noise at 320 kbit/s, repeated (MP3 frames stand alone) until the decoder
        // alone needs well over 2 s, so that the start of a process is no part of the figure; at most
        // 80 minutes, a full audio CD.
        std::string piece = box.path("noise.mp3");
        if (std::system(("sox -n -r 44100 -c 2 -C 320 '" + piece + "' synth 120 pinknoise 2>/dev/null").c_str()) != 0)
            return std::fprintf(stderr, "sox cannot make an MP3 (scripts/install-deps)\n"), 1;
        std::string pieceBytes = Sandbox::readPath(piece);
        auto decodeAlone = [&](const std::string& input) {
            Clock::time_point start = Clock::now();
            std::string command = "mpg123 -q -r 44100 -s --stereo - < '" + input + "' > '" + box.path("alone.raw") + "'";
            int status = std::system(command.c_str());
            double elapsed = seconds(start);
            ::unlink(box.path("alone.raw").c_str());
            return status == 0 ? elapsed : -1.0;
        };
        double pieceTime = 1e9;
        for (int round = 0; round < rounds; ++round)
            pieceTime = std::min(pieceTime, decodeAlone(piece));
        if (pieceTime <= 0)
            return std::fprintf(stderr, "mpg123 failed\n"), 1;
        int copies = std::clamp(static_cast<int>(3.0 / pieceTime) + 1, 1, 40);
        std::string mp3Bytes;
        for (int i = 0; i < copies; ++i)
            mp3Bytes += pieceBytes;
        std::string mp3 = box.path("noise-long.mp3");
        box.writeFile("noise-long.mp3", mp3Bytes);
        double decoderBest = 1e9, uploadBest = 1e9;
        for (int round = 0; round < rounds; ++round) {
            double alone = decodeAlone(mp3);
            if (alone < 0)
                return std::fprintf(stderr, "mpg123 failed\n"), 1;
            decoderBest = std::min(decoderBest, alone);

            Sandbox::Client client = box.connect();
            if (!openSession(client, "audio"))
                return std::fprintf(stderr, "no audio session\n"), 1;
            Clock::time_point start = Clock::now();
            // The information file's track that follows closes the audio track: its reply comes when
            // the decoder has ended and the WAV file is whole.
            std::string line = "putTrack mp3 " + std::to_string(mp3Bytes.size()) + "\n";
            std::string reply;
            if (!sendAll(client.fd(), line.data(), line.size()) || !sendAll(client.fd(), mp3Bytes.data(), mp3Bytes.size())
                || !finalReply(client, &reply) || !client.sendLine("putTrack inf 0") || !finalReply(client, &reply))
                return std::fprintf(stderr, "audio upload failed: %s\n%s\n", reply.c_str(), box.log().c_str()), 1;
            uploadBest = std::min(uploadBest, seconds(start));
            client.sendLine("quit");
            finalReply(client);
        }
        std::printf("audio: %d s MP3 of noise at 320 kbit/s (%zu bytes), best of %d%s\n", copies * 120, mp3Bytes.size(), rounds,
            decoderBest < 2 ? "  (the decoder alone took under 2 s: a short measurement)" : "");
        std::printf("  upload with decoding %6.3f s   decoder alone %6.3f s   ratio %.2f  (goal: upload <= 1.1 x decoder: %s)\n",
            uploadBest, decoderBest, uploadBest / decoderBest, verdict(goal(uploadBest <= 1.1 * decoderBest, allMet)));
        std::fflush(stdout);
    }

    // ---- idle connections ----
    if (wanted("idle")) {
        constexpr int idle = 1000;
        long before = residentKB(box.pid());
        int threadsBefore = threadsOf(box.pid());
        std::vector<Sandbox::Client> clients;
        int refused = 0;
        for (int i = 0; i < idle; ++i) {
            Sandbox::Client client = box.connect();
            std::string reply;
            if (!client.isConnected() || !client.sendLine("ORVP") || !finalReply(client, &reply)) {
                refused++;
                continue;
            }
            clients.push_back(std::move(client));
        }
        long after = residentKB(box.pid());
        int threadsAfter = threadsOf(box.pid());
        double perConnection = static_cast<double>(after - before) / idle;
        std::printf("%d idle protocol connections: resident memory %ld KB -> %ld KB, %.1f KB per connection, %d threads -> %d, %d refused"
                    "  (goal <= 100 KB, none refused: %s)\n",
            idle, before, after, perConnection, threadsBefore, threadsAfter, refused,
            verdict(goal(perConnection <= 100 && refused == 0, allMet)));
        clients.clear();
    }

    // ---- the status page while four burns run ----
    if (wanted("burns")) {
        int result = statusWhileBurning(block);
        if (result == 1)
            return 1;
        goal(result == 0, allMet);
    }

    // ---- plinth against the benchmark's client ----
    if (wanted("client")) {
        int result = clientFigures(block);
        if (result == 1)
            return 1;
        goal(result == 0, allMet);
    }

    std::printf("all goals: %s\n", allMet ? "met" : "MISSED");
    return allMet ? 0 : 2;
}
