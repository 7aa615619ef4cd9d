#include "daemon/Daemon.h"

#include "burn/ServerStop.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/SystemCall.h"
#include "core/Thread.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "daemon/Signals.h"
#include "process/Process.h"
#include "protocol/ServerSocket.h"
#include "protocol/StartingConnections.h"
#include "protocol/ZEDavuzov.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Making the String creates another buffer and so re-enters the counting that led here; the
// warning threshold has already been raised by then, which keeps this from recursing.
void logBufferWarning(const char* message)
{
    Log::instance().write(1, String(message));
}

const char* pidFilePath()
{
    const char* path = ::getenv("pidFile");
    return path != nullptr ? path : Daemon::defaultPidFile;
}

void writePidFile()
{
    const char* path = pidFilePath();
    // Written with root rights, perhaps where others may write: a planted link, device or pipe
    // must not be written through, so only a plain file is truncated.
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd.get(), 0) != 0)
        return;
    char text[32];
    int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    writeAll(fd.get(), text, static_cast<size_t>(length));
}

// At a clean stop: a pid file left behind would name whatever process gets that number next,
// and logrotate would signal it. Only a file that still names this server is removed (a second
// server may have taken over the name).
void removePidFile()
{
    const char* path = pidFilePath();
    UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return;
    char text[32] = {};
    ssize_t length = readSome(fd.get(), text, sizeof text - 1);
    char expected[32];
    snprintf(expected, sizeof expected, "%d\n", static_cast<int>(::getpid()));
    if (length > 0 && std::strcmp(text, expected) == 0)
        (void)::unlink(path);
}

// Failures are ignored here: the reload compares the effective ids with the configured ones
// and records a configuration error when they differ.
void dropPrivileges(const Config& config)
{
    int gid = config.getGid();
    int uid = config.getUid();
    if (gid >= 0) {
        // Root's supplementary groups would otherwise stay with the server; the user's own
        // (cdrom for the writers' device nodes) come with it, as under the service's unit.
        if (::geteuid() == 0) {
            String user = config.getUser();
            gid_t only = static_cast<gid_t>(gid);
            if (uid < 0 || user.isEmpty() || ::initgroups(user.c_str(), only) != 0)
                (void)::setgroups(1, &only);
        }
        (void)::setgid(static_cast<gid_t>(gid));
    }
    if (uid >= 0)
        (void)::setuid(static_cast<uid_t>(uid));
    ::umask(077);
    ::unsetenv("HOME");
    ::unsetenv("SUDO_COMMAND");
}

// A hang-up during the start-up's own reload must not start a second one beside it: it is
// remembered and carried out once the start-up has ended.
std::mutex startUpLock;
bool serving = false;
bool reloadWanted = false;
void (*hangUpReload)() = nullptr;
void (*writeBeforeTermination)() = nullptr;
std::atomic<bool> wrotePidFile { false };

void terminate()
{
    if (writeBeforeTermination != nullptr)
        writeBeforeTermination();
    if (wrotePidFile)
        removePidFile();
}

// A hang-up's reload runs on a thread of its own: the signal thread must stay free for the
// termination, which must not wait behind the checks of a reload. Hang-ups that come while one
// runs give one more reload after it.
std::mutex reloadLock;
bool reloadRunning = false;
bool reloadAgain = false;

class ReloadThread : public Thread {
public:
    void run() override
    {
        for (;;) {
            hangUpReload();
            std::lock_guard<std::mutex> guard(reloadLock);
            if (!reloadAgain) {
                reloadRunning = false;
                return;
            }
            reloadAgain = false;
        }
    }
};

void reloadInBackground()
{
    {
        std::lock_guard<std::mutex> guard(reloadLock);
        if (reloadRunning) {
            reloadAgain = true;
            return;
        }
        reloadRunning = true;
    }
    auto thread = std::make_unique<ReloadThread>();
    if (thread->start()) {
        thread.release();
        return;
    }
    Log::instance().write(1, "cannot start a thread for the reload; reloading on the signal thread");
    hangUpReload();
    std::lock_guard<std::mutex> guard(reloadLock);
    reloadRunning = false;
}

void reloadOnHangUp()
{
    {
        std::lock_guard<std::mutex> guard(startUpLock);
        if (!serving) {
            reloadWanted = true;
            Log::instance().write(1, "the configuration is reloaded once the start-up has ended");
            return;
        }
    }
    reloadInBackground();
}

void startUpEnded()
{
    bool wanted;
    {
        std::lock_guard<std::mutex> guard(startUpLock);
        serving = true;
        wanted = reloadWanted;
    }
    if (wanted && hangUpReload)
        reloadInBackground();
}

// A start that fails says why in the log as well, where an administrator of a service looks;
// before the log is open that is only possible once the configuration has named its directory.
void logStartFailure(const DaemonOptions& options, const String& message)
{
    Log& log = Log::instance();
    if (!log.isOpen()) {
        if (options.toStdout || !Config::exists())
            return;
        log.open(false, Config::instance().getActiveValue("logDir"));
    }
    log.write(1, "start-up failed: " + message);
}

String beginStop()
{
    ServerStop& stop = ServerStop::instance();
    stop.begin();
    stop.sweep();
    return ServerStop::untilText(stop.writersWriting());
}

bool stopPending()
{
    return ServerStop::instance().sweep() > 0;
}

void cutStop()
{
    ServerStop& stop = ServerStop::instance();
    std::vector<int> writers = stop.writersWriting();
    int seconds = Config::instance().getActiveInt("stopTimeout");
    if (writers.empty())
        Log::instance().logf(1, "stopTimeout (%d s): the jobs still running are cancelled", seconds);
    else
        Log::instance().logf(1, "stopTimeout (%d s): the %s on %s %s cut", seconds, writers.size() == 1 ? "write" : "writes",
            ServerStop::writersText(writers).c_str(), writers.size() == 1 ? "is" : "are");
    stop.cancelAll();
}

int stopTimeout()
{
    return Config::instance().getActiveInt("stopTimeout");
}

} // namespace

bool Daemon::parseOptions(int argc, char** argv, DaemonOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        String argument(argv[i]);
        if (argument.startsWith("--config="))
            options.configFile = argument.substring(9);
        else if (argument == "--fg")
            options.foreground = true;
        else if (argument == "--stdout")
            options.toStdout = true;
        else if (argument == "--check-config")
            options.checkConfig = true;
        else
            return false;
    }
    return true;
}

void Daemon::printUsage(FILE* out, const char* programName)
{
    fprintf(out, "%s%s %s\n", name, edition, version);
    fprintf(out, "%s %s\n", "Network CD and DVD writing server;", "serves web pages and the command protocol on one port.");
    fprintf(out, "Usage: %s [options]\n", programName);
    fprintf(out, "\t--config=FILE\tthe configuration file to use\n");
    fprintf(out, "\t--fg\t\tdo not go to the background\n");
    fprintf(out, "\t--stdout\twrite the log to stdout\n");
    fprintf(out, "\t--check-config\tcheck the configuration files and exit\n");
    fprintf(out, "\t--help\t\tthis text\n");
    fprintf(out, "\n");
    fflush(out);
}

String Daemon::bannerText(time_t now)
{
    struct tm local;
    localtime_r(&now, &local);
    char date[64];
    // tm counts years from 1900 and months from 0: 124 and 0 print as 2024-01.
    snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return String("*** ") + name + edition + " " + version + ", " + date;
}

String Daemon::idText()
{
    return String("uid = ") + static_cast<long long>(::getuid()) + ", euid = " + static_cast<long long>(::geteuid())
        + ", gid = " + static_cast<long long>(::getgid()) + ", egid = " + static_cast<long long>(::getegid());
}

// Tests the end of the name, so a leading directory path does not matter.
bool Daemon::isAccountToolName(const char* programName)
{
    String program(programName);
    return program.endsWith("VEVuruzad") || program.endsWith("VUDezizare");
}

int Daemon::main(int argc, char** argv, const DaemonHooks& hooks)
{
    const char* programName = argc > 0 && argv[0] ? argv[0] : name;
    Thread::initialize();
    if (isAccountToolName(programName)) {
        if (hooks.runAccountTool == nullptr) {
            printf("%s: the account tools are not available in this build\n", programName);
            return 1;
        }
        return hooks.runAccountTool(argc, argv);
    }
    if (argc == 2 && String(argv[1]) == "--help") {
        printUsage(stdout, programName);
        return 0;
    }
    // Wrong usage is told apart from a server that could not start (1) by its status, as usual.
    DaemonOptions options;
    if (!parseOptions(argc, argv, options)) {
        printUsage(stderr, programName);
        return 2;
    }
    try {
        if (options.checkConfig)
            return checkConfiguration(options.configFile);
        return runServer(options, hooks);
    } catch (const Exception& e) {
        printf("%s\n", e.getMessage().c_str());
        fflush(stdout);
        logStartFailure(options, e.getMessage());
        return 1;
    }
}

int Daemon::checkConfiguration(const String& configFile)
{
    Config config(configFile, Config::Construction::itemsOnly);
    std::vector<Config::FileError> errors = config.checkFiles();
    for (const Config::FileError& error : errors)
        fprintf(stderr, "%s\n", error.describe().c_str());
    struct stat info;
    const String& path = config.getConfigFile();
    if (::stat(path.c_str(), &info) != 0)
        printf("%s: not there; the server writes it with every setting at its default\n", path.c_str());
    else if (errors.empty())
        printf("%s: no errors\n", path.c_str());
    fflush(stdout);
    fflush(stderr);
    return errors.empty() ? 0 : 1;
}

int Daemon::runServer(const DaemonOptions& options, const DaemonHooks& hooks)
{
    // Until the handlers are in place (their thread cannot outlive the fork), a hang-up or a
    // broken pipe must not end the server that is still loading its configuration.
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // Every load hands the log its settings (logLevel, supportForm, debug).
    Config& config = Config::create(options.configFile);
    // Started as root, a root file that another user could have written or put in place would
    // decide whom the server becomes; the construction has printed why it was refused.
    if (config.isRootFileRefused())
        return 1;
    // Serving on the default port instead of the one the file names could take another
    // server's port, or leave clients knocking at the wrong one.
    for (const Config::FileError& error : config.getFileErrors())
        if (error.name.equalsIgnoreCase("portNo"))
            throw Exception(error.describe());
    StringBuffer::setWarningSink(logBufferWarning);

    if (!options.foreground) {
        fflush(stdout);
        pid_t child = ::fork();
        if (child > 0)
            ::_exit(0);
        if (child == 0)
            Thread::adoptMainThread(static_cast<int>(::getpid()));
    }
    // The handlers serve the whole start-up: the bind may wait for minutes and the first reload
    // runs every tool check and the writer detection.
    Signals::recordMainThread();
    hangUpReload = hooks.reloadConfiguration;
    writeBeforeTermination = hooks.beforeTermination;
    SignalHooks signalHooks;
    signalHooks.beforeTermination = terminate;
    signalHooks.reload = hooks.reloadConfiguration ? reloadOnHangUp : nullptr;
    signalHooks.beginStop = beginStop;
    signalHooks.stopPending = stopPending;
    signalHooks.cutStop = cutStop;
    signalHooks.stopTimeout = stopTimeout;
    // Ctrl-C reaches a server in the foreground; in the background an interrupt ends it as
    // it always did.
    signalHooks.interruptStops = options.foreground;
    Signals::install(signalHooks);
    config.chownLogFiles();

    ServerSocket server(config.getActiveInt("portNo"), config.getActiveValue("listenAddress"));
    // Only the server that holds the port names itself in the pid file; one that is still
    // waiting for it must not replace the pid of the one that serves.
    writePidFile();
    wrotePidFile = true;
    dropPrivileges(config);

    Log& log = Log::instance();
    log.open(options.toStdout, config.getActiveValue("logDir"));
    log.write(1, bannerText(Clock::instance().now()));
    log.write(1, idText());
    String address = config.getActiveValue("listenAddress");
    if (address.trim().isEmpty() || address.trim() == "*")
        log.logf(1, "listening on port %d", server.getPort());
    else
        log.logf(1, "listening on port %d at %s", server.getPort(), address.c_str());

    config.reload();
    // A server stopped while a cancelled child still ran could not remove that child's marker.
    if (int stale = removeStaleCancelMarkers())
        log.logf(3, "removed %d stale cancel markers", stale);
    if (hooks.initServer != nullptr)
        hooks.initServer();
    if (hooks.startStatus != nullptr)
        hooks.startStatus();
    startUpEnded();

    for (long counter = 1;; ++counter) {
        log.write(5, "waiting for request...");
        std::unique_ptr<Socket> socket = server.accept();
        log.logf(4, "Connection %ld accepted", counter);
        // Idle connections of one machine would each hold a thread: over its share of
        // connections still waiting for their first line, a new one is closed at once.
        int hostLimit = config.getActiveInt("maxConnectionsPerHost");
        const String& peer = socket->getPeerAddress();
        StartingPlace place = StartingConnections::instance().enter(peer, hostLimit);
        if (!place) {
            log.logf(1, "maxConnectionsPerHost (%d): %s has that many connections waiting for their first line, connection closed",
                hostLimit, peer.c_str());
            socket->closeAtOnce();
            continue;
        }
        auto thread = std::make_unique<ZEDavuzov>(std::move(socket), std::move(place));
        if (thread->start())
            thread.release();
        else
            log.write(1, "cannot start a connection thread");
    }
}
