/*
 * Builds a private directory tree with its own configuration, environment and port, then runs the
 * daemon and its companion programs against it as child processes. Settings are held in memory and
 * written out on each start() and run(), so later changes reach only programs launched afterwards.
 * m_pid is the state the daemon methods share: start() sets it, isRunning() reaps the child and
 * clears it, and waiting, stopping and destruction build on those two. Readiness and log checks
 * poll the kernel's socket tables and the output files, with a short pause between looks.
 */
#include "Sandbox.h"

#include "TestFiles.h"

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot shorten or stretch a
// time-out.
long long millisSince(SteadyClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

void shortPause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Folds a wait status into one number: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137. Anything else gives -1, the value the callers also use for a time-out.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// argv and envp arrays built before a fork: the child only calls async-signal-safe functions.
struct ExecArrays {
    std::vector<std::string> strings;
    // Points into the buffers of strings, so strings must not change once this is filled, and a
    // copy of the object would still point into the original.
    std::vector<char*> pointers;
    explicit ExecArrays(std::vector<std::string> values)
        : strings(std::move(values))
    {
        for (auto& s : strings)
            pointers.push_back(s.data());
        // execve finds the end of each array by this null entry.
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }
};

// Starts program with args; its stdin from inFd, stdout and stderr to outFd.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env, int inFd, int outFd)
{
    // By convention argv[0] is the program itself; the caller's arguments follow it.
    std::vector<std::string> argv { program };
    argv.insert(argv.end(), args.begin(), args.end());
    ExecArrays arguments(argv);
    ExecArrays environment(env);
    std::string path = program;
    // The child makes itself leader of a new process group, which lets the callers kill it
    // together with its own children through the negative pid. A failed execve shows up as exit
    // status 127, not as an error from here; only a failed fork returns a negative pid.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inFd, 0);
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        ::setpgid(0, 0);
        ::execve(path.c_str(), arguments.get(), environment.get());
        ::_exit(127);
    }
    return pid;
}

std::string currentUserName()
{
    // A user id without a passwd entry, as can happen in a container, falls back to the number in
    // text form.
    if (struct passwd* pw = ::getpwuid(::getuid()))
        return pw->pw_name;
    return std::to_string(::getuid());
}

std::string currentGroupName()
{
    if (struct group* gr = ::getgrgid(::getgid()))
        return gr->gr_name;
    return std::to_string(::getgid());
}

} // namespace

// ---------------------------------------------------------------- layout

Sandbox::Sandbox()
{
    const char* tmp = ::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters at the end.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zed-sandbox-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable buffer ending in a
    // null byte.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    m_root = name.data();
    ::chmod(m_root.c_str(), 0755);
    for (const char* dir : { "config", "log", "spool", "projects", "export", "vdrive" })
        fs::create_directories(path(dir));

    std::string sourceHttp = std::string(TEST_SOURCE_DIR) + "/share/http";
    if (fs::is_directory(sourceHttp)) {
        m_httpDir = sourceHttp;
    } else {
        m_httpDir = path("http");
        fs::create_directories(m_httpDir);
    }
    std::string sourceMime = std::string(TEST_SOURCE_DIR) + "/share/config/mime.types";
    if (fs::exists(sourceMime))
        fs::copy_file(sourceMime, path("config/mime.types"));
    else
        writeFile("config/mime.types", "text/html\t\t\t\thtml htm\ntext/plain\t\t\t\ttxt\nimage/png\t\t\t\tpng\n");
    writeFile("config/accounts", "");
    // The installation's internal copies of the tools, taken from the installed programs.
    fs::create_directories(path("tools"));
    // A symbolic link may point at a program that is not installed, so the sandbox can be built
    // without these tools.
    for (auto [name, installed] : { std::pair { "mkisofs", "/usr/bin/genisoimage" }, { "readcd", "/usr/bin/readom" },
             { "cdrecord", "/usr/bin/wodim" }, { "cdrdao", "/usr/bin/cdrdao" } })
        fs::create_symlink(installed, path(std::string("tools/") + name));

    m_port = freePort();
    m_items = { { "portNo", std::to_string(m_port) }, { "simulation", "true" }, { "logLevel", "5" } };
    // Names whoever runs the tests, so the root file matches the user and group the daemon is
    // started under.
    m_rootConfig = "user = " + currentUserName() + "\ngroup = " + currentGroupName() + "\n";

    // These entries override variables of the same name inherited from the test process when
    // environment() merges the two.
    m_env = {
        { "CONFIGDIR", configDir() },
        { "LOGDIR", logDir() },
        { "SPOOLDIR", spoolDir() },
        { "HTTPDIR", m_httpDir },
        { "PROJECTSDIR", projectsDir() },
        { "EXPORTDIR", exportDir() },
        { "BINDIR", binDir() },
        { "TOOLSDIR", path("tools") },
        { "VDRIVEDIR", vdriveDir() },
        // The virtual drives answer at once; a test that wants emulated timing sets its own scale.
        { "VDRIVE_TIMESCALE", "0" },
        { "pidFile", pidFile() },
    };
}

Sandbox::~Sandbox()
{
    // The daemon has to be gone before the directory is removed, or it could go on writing into
    // the tree while it is being deleted.
    if (m_pid > 0)
        stop(3000);
    const char* keep = ::getenv("ZED_KEEP_SANDBOX");
    // Unset, empty and "0" all mean remove; any other value keeps the directory.
    if (keep == nullptr || *keep == '\0' || std::string(keep) == "0") {
        // With an error code, remove_all reports a failed removal without throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
}

std::string Sandbox::binDir() const
{
    return TEST_BIN_DIR;
}

// ---------------------------------------------------------------- configuration

void Sandbox::setConfig(const std::string& name, const std::string& value)
{
    // The name must match exactly, including case. Replacing in place keeps the item's position in
    // the file. Changing portNo here alters only the text: m_port, which start() and connect()
    // use, stays as it was.
    for (auto& item : m_items) {
        if (item.first == name) {
            item.second = value;
            return;
        }
    }
    m_items.emplace_back(name, value);
}

void Sandbox::removeConfig(const std::string& name)
{
    std::erase_if(m_items, [&](const auto& item) { return item.first == name; });
}

void Sandbox::addConfigLine(const std::string& line)
{
    m_extraLines.push_back(line);
}

std::string Sandbox::configText() const
{
    std::string text = "# test sandbox\n";
    for (const auto& [name, value] : m_items)
        text += name + " = " + value + "\n";
    // Extra lines come after all the items, in the order they were added.
    for (const auto& line : m_extraLines)
        text += line + "\n";
    return text;
}

void Sandbox::writeConfigFiles() const
{
    // Overwrites both files each time, so text put there directly with writeFile() is lost at the
    // next start() or run().
    writeFile("config/config", configText());
    writeFile("config/config-root", m_rootConfig);
}

// ---------------------------------------------------------------- files

void Sandbox::writeFile(const std::string& relative, const std::string& content) const
{
    fs::path target = path(relative);
    fs::create_directories(target.parent_path());
    writeTextFile(target, content);
}

std::string Sandbox::readFile(const std::string& relative) const
{
    return readPath(path(relative));
}

std::string Sandbox::readPath(const std::string& file)
{
    return readTextFile(file);
}

std::vector<std::string> Sandbox::environment() const
{
    // The map leaves one entry per name, so the child never sees both the inherited value and the
    // sandbox's.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives the
        // name A and the value "b=c".
        size_t equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : m_env) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

// ---------------------------------------------------------------- the daemon

bool Sandbox::start(const std::vector<std::string>& args, int timeoutMs)
{
    // m_pid is cleared only when isRunning() reaps the child, so a daemon that ended unnoticed
    // still counts here. Call stop() or waitForExit() before starting again.
    if (m_pid > 0)
        throw std::logic_error("Sandbox::start: the daemon is already running");
    writeConfigFiles();
    std::vector<std::string> all { "--fg", "--config=" + configFile() };
    all.insert(all.end(), args.begin(), args.end());
    // Remembered for waitForLog(), which must look where the daemon's messages go.
    m_toStdout = std::find(args.begin(), args.end(), "--stdout") != args.end();

    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Appending keeps the output of an earlier start in the same sandbox.
    int out = ::open(path("daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    m_exitStatus = -1;
    m_pid = spawn(binDir() + "/ZEDavuzov", all, environment(), in, out);
    ::close(in);
    ::close(out);
    if (m_pid < 0)
        return false;

    // Listening starts before the configuration reload; the server serves once its accept loop
    // runs, which it logs at level 5.
    bool announces = false;
    // The name is compared without regard to case, and the last matching item decides. Below level
    // 5 the message is not awaited and listening alone counts as ready.
    for (const auto& [name, value] : m_items)
        if (strcasecmp(name.c_str(), "logLevel") == 0)
            announces = std::atoi(value.c_str()) >= 5;
    auto begin = SteadyClock::now();
    while (millisSince(begin) < timeoutMs) {
        if (!isRunning())
            return false;
        if (isListening(m_port)) {
            if (!announces)
                return true;
            std::string current = m_toStdout ? output() : log();
            if (current.find("waiting for request...") != std::string::npos)
                return true;
        }
        shortPause();
    }
    // After a time-out the daemon is still running and m_pid still set, so the caller can read its
    // log and stop() or the destructor ends it.
    return false;
}

// Not a plain query: the call that finds the child ended also reaps it, stores its exit status and
// clears m_pid. The other methods learn of the end only through this one.
bool Sandbox::isRunning()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) {
        m_exitStatus = decodeStatus(status);
        // Once reaped, the pid may be given to another process, so it must not be signalled any
        // more.
        m_pid = -1;
        return false;
    }
    return true;
}

// Also returns at once for a daemon that was reaped earlier, with the status stored then.
int Sandbox::waitForExit(int timeoutMs)
{
    auto begin = SteadyClock::now();
    while (isRunning()) {
        if (millisSince(begin) >= timeoutMs)
            return -1;
        shortPause();
    }
    return m_exitStatus;
}

void Sandbox::signal(int signalNumber) const
{
    // The guard matters: kill() with pid -1 would signal every process this user may signal.
    if (m_pid > 0)
        ::kill(m_pid, signalNumber);
}

int Sandbox::stop(int timeoutMs)
{
    // Makes a repeated stop() harmless: it returns the stored status, or -1 when nothing was ever
    // started.
    if (!isRunning())
        return m_exitStatus;
    ::kill(m_pid, SIGTERM);
    int status = waitForExit(timeoutMs);
    // A negative status with m_pid still set means the wait timed out. The group is killed first
    // to take the daemon's children along, then the process itself in case it has not yet formed
    // its group.
    if (status < 0 && m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        status = waitForExit(5000);
    }
    return status;
}

bool Sandbox::waitForLog(const std::string& text, int timeoutMs)
{
    // The text is looked for before the clock is checked, so even a time-out of 0 gets one look. A
    // daemon that has ended is not noticed, and the wait then lasts its full time.
    auto begin = SteadyClock::now();
    for (;;) {
        std::string current = m_toStdout ? output() : log();
        if (current.find(text) != std::string::npos)
            return true;
        if (millisSince(begin) >= timeoutMs)
            return false;
        shortPause();
    }
}

Sandbox::Result Sandbox::run(const std::vector<std::string>& args, const std::string& input, const std::string& program, int timeoutMs)
{
    writeConfigFiles();
    Result result;
    // Close-on-exec keeps the write end out of the started program; if it held that end itself, it
    // would never see the end of its own input.
    int pipeIn[2];
    if (::pipe2(pipeIn, O_CLOEXEC) != 0)
        return result;
    // The address of the local result tells apart runs going on at the same time in several
    // threads of this process.
    std::string outPath = path("run-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&result)) + ".out");
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = spawn(binDir() + "/" + program, args, environment(), pipeIn[0], out);
    ::close(pipeIn[0]);
    ::close(out);
    if (pid < 0) {
        ::close(pipeIn[1]);
        return result;
    }
    // A program that does not read its input must not block the test: write what fits. One that
    // has already ended (an id refused before the password is asked) must not end the test with
    // a broken pipe either, so the signal is held for the write and a pending one taken back.
    ::fcntl(pipeIn[1], F_SETFL, O_NONBLOCK);
    // The signal is blocked only after spawn(), because a blocked signal mask survives execve and
    // the program would inherit it.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t ignored = ::write(pipeIn[1], input.data(), input.size());
    (void)ignored;
    const struct timespec noWait = { 0, 0 };
    // Takes back a pending SIGPIPE before the old mask returns; otherwise it would be delivered
    // the moment it is unblocked.
    while (::sigtimedwait(&pipeSignal, nullptr, &noWait) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(pipeIn[1]);

    auto begin = SteadyClock::now();
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.status = decodeStatus(status);
            break;
        }
        if (millisSince(begin) >= timeoutMs) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // Replaces whatever the kill produced, so a time-out reads as -1 and not as 137.
            // Output written up to then is still returned.
            result.status = -1;
            break;
        }
        shortPause();
    }
    result.output = readPath(outPath);
    ::unlink(outPath.c_str());
    return result;
}

// ---------------------------------------------------------------- ports

int Sandbox::freePort()
{
    // The kernel's own choice (port 0) comes from the ephemeral range, where the client side of
    // every connection the other tests open also takes its ports: one of them may hold the port
    // by the time the daemon binds it. Ports are picked below that range instead, from a point
    // of their own for each test process, and one that binds now and listens nowhere is taken.
    static const int first = 20000, count = 12000;
    // Process id and time give test processes running side by side different starting points.
    static const long start = (::getpid() * 7919L + ::time(nullptr)) % count;
    // Shared by all sandboxes of this process, and atomic, so each call moves on to another
    // candidate even from several threads.
    static std::atomic<long> taken { 0 };
    for (int tried = 0; tried < count; ++tried) {
        // With start at 100, the first candidate is 20100 and the next 20198; the remainder keeps
        // every port within 20000 to 31999.
        int port = first + static_cast<int>((start + taken++ * 98) % count);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        // The probe socket is closed again, so the port is free but not reserved until the daemon
        // binds it.
        if (bound && !isListening(port))
            return port;
    }
    throw std::runtime_error("Sandbox::freePort: no free port");
}

bool Sandbox::isListening(int port)
{
    // Reading the kernel's socket tables does not disturb the server with a test connection.
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // The local column looks like 0100007F:4E20, address and port in hexadecimal; 4E20 is
            // port 20000. State 0A is the listening state, so established connections on the same
            // port do not count.
            size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A")
                continue;
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}
