/*
 * Runs one external program as a child over pipes and turns its end into one result number.
 * start() makes the pipes, works out a plan, forks and keeps the parent's pipe ends; the child
 * rewires its descriptors and tries the candidate paths. Output comes back through the line reader
 * or raw through readOutput, and getResult() reaps the child once and stores the result. m_pid and
 * m_result together hold the state: a pid above 0 with a result below 0 means not yet reaped, the
 * only time a signal is sent.
 */
#include "process/Process.h"

#include "core/Exception.h"
#include "core/File.h"
#include "log/Log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

String cut(const String& text)
{
    return text.length() > Process::maxArgLength ? text.substring(0, Process::maxArgLength) : text;
}

// What the child needs, prepared before the fork so that the child only makes system calls.
struct ChildPlan {
    // Points into m_args, whose strings must stay unchanged until the fork has copied the memory.
    std::vector<char*> argv;
    std::vector<std::string> envStrings; // the changed environment, when there are changes
    std::vector<char*> envp;
    char** environment = nullptr;
    std::vector<std::string> candidates; // the program, or each PATH entry joined with it
    std::vector<const char*> candidatePointers;
    std::string dir;
    bool hasDir = false;
    std::string tracePrefix; // "<logDir>/childs/", empty when the trace is off
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Upper bound of the fallback loop that marks descriptors one by one when close_range fails.
    int highestFd = 1024;
    int ownFds[6] = { -1, -1, -1, -1, -1, -1 };
};

// Writes exactly two bytes, so a mark is one character and a line feed. The last mark in a trace
// file shows how far that child got.
void traceMark(int fd, const char* mark)
{
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, mark, 2);
        (void)ignored;
    }
}

// Runs in the child between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void runChild(const ChildPlan& plan)
{
    int traceFd = -1;
    if (!plan.tracePrefix.empty()) {
        char path[1200];
        size_t length = plan.tracePrefix.size();
        // Keeps 24 bytes free behind the prefix: up to 23 digits of the pid and the closing NUL.
        if (length > sizeof path - 24)
            length = sizeof path - 24;
        memcpy(path, plan.tracePrefix.data(), length);
        char digits[24];
        // The digits come out last first, so pid 4711 is stored as "1174" and the next loop copies
        // it backwards. snprintf is avoided because it is not async-signal-safe.
        int count = 0;
        for (long pid = static_cast<long>(getpid()); pid > 0 && count < 23; pid /= 10)
            digits[count++] = static_cast<char>('0' + pid % 10);
        while (count > 0)
            path[length++] = digits[--count];
        path[length] = '\0';
        traceFd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        traceMark(traceFd, "1\n");
    }

    // A server may block or ignore signals for its own threads; the tool gets the defaults so
    // that SIGTERM ends it and a closed pipe stops it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    // Ctrl-C on the terminal of a server in the foreground reaches its tools too: a write must
    // not be cut before the server's stop can wait for it. The server cancels with SIGTERM.
    signal(SIGINT, SIG_IGN);

    // Lift the three sources above the standard numbers first, so that none of them is
    // overwritten by another's dup2 when the server itself runs without standard streams.
    int in = fcntl(plan.stdinFd, F_DUPFD_CLOEXEC, 3);
    int out = fcntl(plan.stdoutFd, F_DUPFD_CLOEXEC, 3);
    int err = fcntl(plan.stderrFd, F_DUPFD_CLOEXEC, 3);
    // dup2 leaves close-on-exec off on its copies, so 0, 1 and 2 survive the exec although the
    // lifted sources carry the flag.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(128);
    traceMark(traceFd, "2\n");

    for (int fd : plan.ownFds)
        if (fd >= 0)
            ::close(fd);
    ::close(in);
    ::close(out);
    ::close(err);
    // Whatever else is open (descriptors of other code, opened without close-on-exec) must not
    // reach the tool either; the trace file stays usable until the exec.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd <= plan.highestFd; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    traceMark(traceFd, "3\n");

    if (plan.hasDir && chdir(plan.dir.c_str()) != 0)
        _exit(129);
    traceMark(traceFd, "4\n");

    // execve returns only when it fails, so the loop moves on to the next candidate after any
    // error, and the first one that can be executed ends this code.
    for (const char* candidate : plan.candidatePointers)
        execve(candidate, plan.argv.data(), plan.environment);
    traceMark(traceFd, "5\n");
    if (traceFd >= 0)
        ::close(traceFd);
    // Reached when no candidate could be executed, or when there was none because the program name
    // is empty.
    _exit(128);
}

// Both ends are close-on-exec from the moment they exist. Otherwise a child forked by another
// thread could inherit a write end and keep the reader from ever seeing the end of the output.
void makePipe(int& readEnd, int& writeEnd, const char* message)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw Exception("%s", message);
    readEnd = fds[0];
    writeEnd = fds[1];
}

// The flag belongs to the open pipe end, not to the whole pipe: the child's opposite end stays
// blocking, as ordinary tools expect.
void setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}

Process::Process(const String& program)
{
    m_args.push_back(cut(program));
}

Process::~Process()
{
    // SIGKILL cannot be caught or ignored, so the wait in getResult() does not depend on the
    // child's cooperation.
    if (m_pid.load() > 0 && m_result.load() < 0) {
        ::kill(m_pid.load(), SIGKILL);
        getResult();
    }
    Log::instance().logCategory("Process", "~Process() %s %d result = %d", getProgram().c_str(),
        static_cast<int>(m_pid.load()), m_result.load());
    if (m_logFile)
        fclose(m_logFile);
    m_reader.reset();
    closeFd(m_stdinRead);
    closeFd(m_stdinWrite);
    closeFd(m_stdoutRead);
    closeFd(m_stdoutWrite);
    closeFd(m_stderrRead);
    closeFd(m_stderrWrite);
}

void Process::closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        // A second call then does nothing; closing the old number again could hit a descriptor
        // opened since.
        fd = -1;
    }
}

int Process::addArg(const char* format, ...)
{
    // The program counts as an argument, so 254 more fit behind it.
    if (getArgCount() >= maxArgs)
        throw Exception("Process::addArg: to many args");
    char text[maxArgLength + 1];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 1023 bytes plus the NUL, the same limit that cut() applies.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_args.push_back(String(text));
    return getArgCount();
}

int Process::addArg(const String& arg)
{
    if (getArgCount() >= maxArgs)
        throw Exception("Process::addArg: to many args");
    m_args.push_back(cut(arg));
    return getArgCount();
}

// Quotes and backslashes have no meaning here: -V "a b" gives the three arguments -V, "a and b",
// quotes included. Runs of blanks yield no empty arguments.
void Process::addArgs(const String& text)
{
    std::string_view rest = text.view();
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        addArg(String(word));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
}

void Process::setStdin(int fd)
{
    // A descriptor given earlier is owned here, so it is closed before being replaced.
    closeFd(m_stdinRead);
    m_stdinRead = fd;
    m_stdinGiven = true;
}

void Process::setLogFile(const String& path)
{
    if (m_logFile) {
        fclose(m_logFile);
        m_logFile = nullptr;
    }
    // Set first, so that every early return and a failed fopen leave the main log as the target.
    m_logTarget = LogTarget::mainLog;
    if (path.isEmpty() || Log::instance().getLogLevel() <= 9)
        return;
    makeParentDirs(path);
    m_logFile = fopen(path.c_str(), "we");
    if (m_logFile)
        m_logTarget = LogTarget::ownFile;
}

void Process::logArgs() const
{
    Log& log = Log::instance();
    log.write(4, String("Process: \"") + getProgram() + "\"");
    for (int i = 1; i < getArgCount(); ++i) {
        char number[16];
        snprintf(number, sizeof number, "%8d", i);
        log.write(4, String(number) + ": \"" + getArg(i) + "\"");
    }
}

void Process::setEnv(const String& name, const String& value)
{
    // One entry per name is kept, so the child's environment never gets two of our values for the
    // same name.
    for (auto& entry : m_env)
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    m_env.emplace_back(name, value);
}

void Process::start(const char* dir, bool readStderr)
{
    // m_pid is never set back, so an object runs one child at most, even after that child was
    // reaped.
    if (m_pid.load() != -1)
        throw Exception("Process::start: already started");
    if (!m_stdinGiven)
        makePipe(m_stdinRead, m_stdinWrite, "outPipe failed");
    makePipe(m_stdoutRead, m_stdoutWrite, "inPipe failed");
    m_outputNonBlocking = m_inputNonBlocking = false;
    if (readStderr)
        makePipe(m_stderrRead, m_stderrWrite, "errPipe failed");

    ChildPlan plan;
    Log& log = Log::instance();
    if (log.isCategoryEnabled("Process::start")) {
        String logDir = log.getLogDir();
        if (logDir.length() > 1023)
            logDir = logDir.substring(0, 1023);
        if (!logDir.isEmpty()) {
            plan.tracePrefix = logDir.str() + "/childs/";
            // The "0" is a dummy file name: it makes childs itself count as a parent directory to
            // create.
            makeParentDirs(String(plan.tracePrefix + "0"));
        }
    }
    for (const String& arg : m_args)
        plan.argv.push_back(const_cast<char*>(arg.c_str()));
    plan.argv.push_back(nullptr);
    const std::string program = getProgram().str();
    // A name with a slash is used as it is; PATH is searched only for a bare name.
    if (program.find('/') != std::string::npos) {
        plan.candidates.push_back(program);
    } else if (!program.empty()) {
        const char* pathVariable = getenv("PATH");
        std::string_view path = pathVariable ? pathVariable : "/bin:/usr/bin";
        while (true) {
            size_t colon = path.find(':');
            std::string_view entry = path.substr(0, colon);
            // An empty PATH entry means the current directory: "/usr/bin::/opt" and readcd give
            // /usr/bin/readcd, ./readcd and /opt/readcd. Relative candidates are resolved after
            // the child's chdir, so against dir when one is given.
            plan.candidates.push_back((entry.empty() ? std::string(".") : std::string(entry)) + "/" + program);
            if (colon == std::string_view::npos)
                break;
            path.remove_prefix(colon + 1);
        }
    }
    // Pointers are taken only once the list is complete, because a growing vector moves its
    // strings.
    for (const std::string& candidate : plan.candidates)
        plan.candidatePointers.push_back(candidate.c_str());
    plan.environment = environ;
    if (!m_env.empty()) {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            // The name must be followed directly by "=", so setting PATH drops "PATH=/bin" but
            // keeps "PATHX=1".
            bool replaced = false;
            for (const auto& [name, value] : m_env)
                replaced = replaced || (text.size() > name.view().size() && text.substr(0, name.view().size()) == name.view() && text[name.view().size()] == '=');
            if (!replaced)
                plan.envStrings.emplace_back(text);
        }
        for (const auto& [name, value] : m_env)
            plan.envStrings.push_back(name.str() + "=" + value.str());
        // As with the candidates, envStrings must not grow any more once these pointers exist.
        for (std::string& entry : plan.envStrings)
            plan.envp.push_back(entry.data());
        plan.envp.push_back(nullptr);
        plan.environment = plan.envp.data();
    }
    if (dir) {
        plan.hasDir = true;
        plan.dir = dir;
    }
    plan.stdinFd = m_stdinRead;
    plan.stdoutFd = m_stdoutWrite;
    // Sharing one write end keeps output and error lines in the order the child wrote them.
    plan.stderrFd = readStderr ? m_stderrWrite : m_stdoutWrite;
    long openMax = sysconf(_SC_OPEN_MAX);
    // A limit of 1024 stays 1024; an unlimited (-1) or huge one becomes 65536, which bounds the
    // time the fallback loop takes.
    plan.highestFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    int own[] = { m_stdinRead, m_stdinWrite, m_stdoutRead, m_stdoutWrite, m_stderrRead, m_stderrWrite };
    std::copy(std::begin(own), std::end(own), plan.ownFds);

    pid_t pid = fork();
    if (pid < 0)
        throw Exception("fork failed");
    if (pid == 0)
        runChild(plan);

    m_pid = pid;
    log.logCategory("Process", "start() %s %d", getProgram().c_str(), static_cast<int>(pid));
    // The child's ends must be closed here: the output ends only when no write end is open any
    // more, and a copy left in the parent would make readLine wait forever.
    closeFd(m_stdinRead);
    closeFd(m_stdoutWrite);
    closeFd(m_stderrWrite);
    // With readStderr the caller has to drain standard output itself, or the child blocks once
    // that pipe is full.
    m_reader = std::make_unique<LineReader>(readStderr ? m_stderrRead : m_stdoutRead);
}

std::optional<String> Process::readLine(int timeoutSeconds)
{
    String line;
    LineReader::Status status = nextLine(timeoutSeconds, line);
    if (status == LineReader::Status::silence)
        throw Exception("timeout");
    if (status == LineReader::Status::end)
        return std::nullopt;
    return line;
}

LineReader::Status Process::nextLine(int timeoutSeconds, String& line)
{
    if (!m_reader)
        return LineReader::Status::end;
    LineReader::Status status = m_reader->next(timeoutSeconds, line);
    if (status == LineReader::Status::line) {
        // Logged before the hook runs, so the line is in the log even if an override throws.
        copyToLog(line);
        lineRead(line);
    }
    return status;
}

bool Process::hasBufferedLine() const
{
    return m_reader && m_reader->hasBufferedLine();
}

void Process::copyToLog(const String& line)
{
    if (m_logTarget == LogTarget::none)
        return;
    // readcd counts sectors line by line; only every 5120th makes it to the log.
    int address;
    // Sector 10240 is logged, 10241 is not; lines without an address do not match and pass.
    if (sscanf(line.c_str(), "addr: %d", &address) == 1 && address % 5120 != 0)
        return;
    if (m_logTarget == LogTarget::mainLog) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "S%05d ", static_cast<int>(m_pid.load()));
        Log::instance().write(5, String(prefix) + line);
    } else {
        fwrite(line.c_str(), 1, static_cast<size_t>(line.length()), m_logFile);
        fputc('\n', m_logFile);
        // Flushed per line so that the file can be followed while the child runs.
        fflush(m_logFile);
    }
}

int Process::run()
{
    // Reading to the end before waiting matters: a child blocked on a full pipe would never exit.
    start(nullptr, false);
    while (readLine(0)) {
    }
    return getResult();
}

// Reaps once; later calls return the stored result, since the freed pid may already belong to
// another process. Callers should have read the output to its end, because the wait has no time
// limit.
int Process::getResult()
{
    pid_t pid = m_pid.load();
    Log::instance().logCategory("Process", "getResult() %d %d", static_cast<int>(pid), m_result.load());
    if (pid <= 0 || m_result.load() >= 0)
        return m_result.load();
    m_reader.reset();
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    // Exit status 2 stays 2, while an end by SIGTERM (15) becomes 1015, so signals never collide
    // with exit statuses.
    int result;
    if (waited < 0)
        result = 256;
    else if (WIFEXITED(status))
        result = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result = 1000 + WTERMSIG(status);
    else
        result = 257;
    m_result = result;
    // The marker tells a cancelled child why it was stopped; once the pid is free again it would
    // tell the next process of that number the same.
    if (!m_cancelMarker.isEmpty()) {
        ::unlink(m_cancelMarker.c_str());
        m_cancelMarker = String();
    }
    return result;
}

void Process::terminate()
{
    if (m_pid.load() > 0 && m_result.load() < 0) {
        ::kill(m_pid.load(), SIGTERM);
        getResult();
    }
}

void Process::cancel()
{
    pid_t pid = m_pid.load();
    if (pid <= 0 || m_result.load() >= 0)
        return;
    Log& log = Log::instance();
    log.logf(5, "kill %d", static_cast<int>(pid));
    int sent = ::kill(pid, SIGTERM);
    // Saved at once, because the logging that follows may change errno.
    int error = errno;
    log.logf(5, "kill %d = %d", static_cast<int>(pid), sent);
    if (sent != 0) {
        log.logf(5, "kill %d %s", error, strerror(error));
        return;
    }
    // A fixed name in a shared directory: never follow a planted link, never truncate a file.
    String marker = cancelMarkerPath(pid);
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        // Remembered only when this call created the file, so getResult() never removes a marker
        // it does not own.
        m_cancelMarker = marker;
    } else {
        log.logf(5, "Process::cancel: cannot create %s: %s", marker.c_str(), strerror(errno));
    }
}

String cancelMarkerPath(pid_t pid, const String& directory)
{
    return directory + "/ORVcancel-" + static_cast<int>(pid);
}

int removeStaleCancelMarkers(const String& directory)
{
    // Read entry by entry: /tmp may hold thousands, and only a few are markers.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir)
        return 0;
    constexpr std::string_view prefix = "ORVcancel-";
    int removed = 0;
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        // At most nine digits keep the number within both long and pid_t.
        if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9)
            continue;
        std::string_view digits = name.substr(prefix.size());
        // A leading zero is refused: "012" would be read as 12 and name another file, and pid 0
        // would make kill address our own process group.
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) || digits[0] == '0')
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
        String path = cancelMarkerPath(pid, directory);
        struct stat info;
        // lstat does not follow links, so a symbolic link fails the regular file test and is left
        // alone.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        // Signal 0 only asks: a process of another user answers EPERM, and is alive as well.
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink(path.c_str()) == 0)
            removed++;
    }
    return removed;
}

void Process::closeStdin()
{
    // Lets the child see the end of its input; waitIO then stops polling for writability.
    closeFd(m_stdinWrite);
}

void Process::waitIO()
{
    pollfd fds[2];
    nfds_t count = 0;
    if (m_stdoutRead >= 0)
        fds[count++] = { m_stdoutRead, POLLIN, 0 };
    if (m_stdinWrite >= 0)
        fds[count++] = { m_stdinWrite, POLLOUT, 0 };
    if (count == 0)
        return;
    // poll also returns on hangup or error, so the read or write that follows must expect an end
    // or EPIPE.
    int ready;
    do
        ready = ::poll(fds, count, -1);
    while (ready < 0 && errno == EINTR);
}

// Returns 0 at the end of the output and -1 with EAGAIN when nothing is there yet. Without
// readStderr the line reader uses this same pipe, and bytes taken here are lost to it.
ssize_t Process::readOutput(void* buffer, size_t count)
{
    if (m_stdoutRead < 0) {
        errno = EBADF;
        return -1;
    }
    if (!m_outputNonBlocking) {
        setNonBlocking(m_stdoutRead);
        m_outputNonBlocking = true;
    }
    return ::read(m_stdoutRead, buffer, count);
}

ssize_t Process::writeInput(const void* buffer, size_t count)
{
    if (m_stdinWrite < 0) {
        errno = EBADF;
        return -1;
    }
    if (!m_inputNonBlocking) {
        setNonBlocking(m_stdinWrite);
        m_inputNonBlocking = true;
    }
    // A child that quits early must not take the server down with SIGPIPE: the signal is held
    // back in this thread for the write, and one it caused is taken off again.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written = ::write(m_stdinWrite, buffer, count);
    if (written < 0 && errno == EPIPE) {
        // A zero timeout only collects a signal that is already pending and never waits.
        timespec noWait {};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
        // sigtimedwait may have changed errno, and the caller needs the reason the write failed.
        errno = EPIPE;
    }
    // Restored only after the pending signal is gone, since unblocking it earlier would deliver
    // it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}
