#pragma once
// One external program run as a child process, connected by pipes: its argument list, the line
// reader over its output, an optional copy of the output lines to a log, and its exit result.
// Owned by one caller and used by one thread. The destructor never leaves a running or
// unreaped child behind: a child still running is killed and waited for.
//
// Results (getResult): the exit status 0-255; 128 the program could not be executed; 129 the
// working directory could not be entered; 1000 + signal number when a signal ended it; 256 the
// wait failed; 257 anything else the wait reported; -1 never started.

#include "core/String.h"
#include "process/LineReader.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

class Process {
public:
    static constexpr int maxArgs = 255; // including the program
    static constexpr int maxArgLength = 1023;

    // program: a path, or a name searched on PATH; it becomes argument 0.
    explicit Process(const String& program);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    virtual ~Process();

    // printf-style; returns the new argument count. Throws "Process::addArg: to many args" when
    // the list is full. Never pass outside text as the format: use addArg(String) for it.
    int addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The text as it is (cut to maxArgLength).
    int addArg(const String& arg);
    // Every word separated by blanks or tabs becomes one argument, taken literally.
    void addArgs(const String& text);

    // The child's standard input will be fd (ownership passes here; closed in the parent after
    // the fork, or by the destructor when the child never starts). No stdin pipe is made then.
    void setStdin(int fd);
    // With a path and logLevel above 9 the output lines go to that file (parent directories are
    // created); otherwise (empty path, lower level, open failed) to the main log.
    void setLogFile(const String& path);
    // The argument list to the log at level 4, one line per argument.
    void logArgs() const;
    // The child's environment: the server's, with name set to value (replacing an earlier value).
    // The server's own environment is never changed (setenv would race with every getenv).
    void setEnv(const String& name, const String& value);

    // Starts the child. dir: working directory of the child (null: keep ours). With readStderr
    // false standard error joins standard output and the reader reads that; with true standard
    // error has a pipe of its own, the reader reads it and stdoutReadFd() stays to the caller.
    // Throws "outPipe failed", "inPipe failed", "errPipe failed", "fork failed".
    void start(const char* dir = nullptr, bool readStderr = false);
    void start(const String& dir, bool readStderr) { start(dir.c_str(), readStderr); }

    // Next output line, or nothing at the end of the output (see LineReader). Copies the line to
    // the log file. Throws Exception "timeout".
    std::optional<String> readLine(int timeoutSeconds);
    // The same without the exception: silence is a status (LineReader::next). End when the
    // output is closed or was never opened.
    LineReader::Status nextLine(int timeoutSeconds, String& line);
    bool hasBufferedLine() const;
    // The descriptor the line reader reads (see start); -1 before start and after getResult.
    int lineDescriptor() const { return m_reader ? m_reader->getDescriptor() : -1; }

    // start(), every line read, then getResult().
    int run();
    // Waits for the child (once) and returns its result; -1 when it never started.
    int getResult();
    // SIGTERM to a running child, then getResult().
    void terminate();
    // User cancel: SIGTERM and the marker file "/tmp/ORVcancel-<pid>"; does not wait. The
    // marker stays while the child runs and is removed when getResult has reaped it.
    void cancel();
    void closeStdin();

    int stdinWriteFd() const { return m_stdinWrite; }
    int stdoutReadFd() const { return m_stdoutRead; }
    int stderrReadFd() const { return m_stderrRead; }

    // Blocks until standard output is readable or standard input is writable.
    void waitIO();
    // Non-blocking read from standard output / write to standard input; the system call's return.
    ssize_t readOutput(void* buffer, size_t count);
    ssize_t writeInput(const void* buffer, size_t count);

    pid_t getPid() const { return m_pid.load(); }
    int getArgCount() const { return static_cast<int>(m_args.size()); }
    const String& getArg(int index) const { return m_args[static_cast<size_t>(index)]; }
    const String& getProgram() const { return m_args[0]; }

protected:
    // The reader of the chosen output pipe; null before start and after getResult.
    LineReader* reader() const { return m_reader.get(); }
    // Every line read, after its copy to the log: where a program's interpreter hooks in.
    virtual void lineRead(const String&) {}

private:
    enum class LogTarget { none, mainLog, ownFile };

    void copyToLog(const String& line);
    void closeFd(int& fd);

    std::vector<String> m_args;
    std::vector<std::pair<String, String>> m_env; // changes to the inherited environment
    std::atomic<pid_t> m_pid { -1 };
    std::atomic<int> m_result { -1 };
    int m_stdinRead = -1;
    int m_stdinWrite = -1;
    int m_stdoutRead = -1;
    int m_stdoutWrite = -1;
    int m_stderrRead = -1;
    int m_stderrWrite = -1;
    bool m_stdinGiven = false;
    // readOutput and writeInput have made their pipe end non-blocking (once, not at each call).
    bool m_outputNonBlocking = false;
    bool m_inputNonBlocking = false;
    std::unique_ptr<LineReader> m_reader;
    LogTarget m_logTarget = LogTarget::none;
    FILE* m_logFile = nullptr;
    String m_cancelMarker; // the marker cancel made, until the child is reaped
};

// The marker a user cancel leaves for the child: "/tmp/ORVcancel-<pid>", or the same name in
// directory.
String cancelMarkerPath(pid_t pid, const String& directory = "/tmp");
// Removes the markers in directory that belong to this user and name a process that has ended
// (left by a server stopped before it reaped its child, whose number a new process may get);
// returns how many. A marker of a running process is left alone.
int removeStaleCancelMarkers(const String& directory = "/tmp");
