#pragma once
// The server's one log: numeric levels (1 most important; a message is written when its level
// is at most logLevel), named categories enabled through the `debug` setting, collapsing of
// repeated messages, a daily archive, and a memory copy of recent lines for the support page.
// Thread-safe: every writer serialises on one lock. Never call it from a signal handler or
// between fork and exec; the one exception is writeCrashLine.

#include "core/File.h"
#include "core/String.h"
#include "core/StringBuffer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

class Log {
public:
    static constexpr int memoryLogStep = 8192;
    // Memory log: the first lines (until the accept loop starts) are kept for good; of the rest,
    // 400 to 800 recent lines stay, behind one cut marker.
    static constexpr int startupLines = 200;
    static constexpr int cutMarkLines = 600;
    static constexpr int cutLines = 1000;
    static constexpr const char* cutMarker = "<-- cut -->\n";
    static constexpr const char* errorMarker = "--> error\n";

    // The process-wide log. It is never destroyed, so threads may still log while the
    // process exits.
    static Log& instance();
    // A log of its own, for tests; the server uses instance().
    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens standard output, or "log" under logDir for appending. A file that cannot be opened
    // leaves the log closed and every message is dropped.
    void open(bool toStdout, const String& logDir);
    // Closes and opens the same file again (after SIGHUP); nothing for standard output.
    void reopen();
    void close();

    // Settings the configuration pushes after every load.
    void configure(int logLevel, bool supportForm, const String& debug);
    int getLogLevel() const { return m_logLevel.load(); }
    bool isSupportForm() const { return m_supportForm.load(); }
    // True when the category name occurs in the `debug` text, or logLevel is above 8.
    bool isCategoryEnabled(const char* category) const;
    const String& getLogDir() const { return m_logDir; }
    // True once open has found its file or standard output.
    bool isOpen();
    // The path of the log file ("" for standard output or before open).
    const String& getPath() const { return m_path; }

    // True when a message of the level goes anywhere: to the file (level up to logLevel) or to
    // the memory log (up to 5, with the support form). Callers skip their formatting otherwise.
    bool isWanted(int level) const
    {
        return level <= m_logLevel.load(std::memory_order_relaxed) || (level <= 5 && m_supportForm.load(std::memory_order_relaxed));
    }
    void write(int level, const String& message);
    void logText(int level, const char* text) { write(level, String(text)); }
    // printf-style, at most 1023 characters.
    void logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void log3(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void log4(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Category messages: written as "<category> <message>" at level logLevel when enabled.
    void logCategory(const char* category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logCategoryText(const String& message, const char* category);
    // Level 1, then marks the memory log with "--> error".
    void logError(const String& message);
    // The whole memory log; everything after the start-up section is then dropped.
    String takeMemoryLog();

    // Async-signal-safe: writes one level-1 line with plain write calls, outside the lock, for
    // handlers of fatal signals. Nothing else of the log may be used there.
    void writeCrashLine(const char* message) noexcept;

    // The time source of line stamps and of the daily archive; tests replace it.
    using TimeSource = time_t (*)();
    void setTimeSource(TimeSource source) { m_timeSource = source; }

private:
    void archive(const struct tm& yesterday);
    void addToMemoryLog(std::string_view prefix, std::string_view message);
    void openFile();
    // The stream lines go to: standard output or the file; null while the log is closed.
    FILE* stream() const { return m_toStdout ? stdout : m_file.get(); }
    void logv(int level, const char* format, va_list args);
    // The message as one line: control characters made visible, a newline at the end.
    static void escapeInto(std::string_view message, std::string& escaped);

    std::mutex m_lock;
    // Guarded by m_lock.
    int m_repeatCount = 0;
    std::string m_lastText;
    std::string m_escaped; // the line being written
    int m_lastLevel = 0;
    int m_lastHour = -1;
    // The local time of the second of the last line, worked out once for all its lines.
    time_t m_stampSecond = -1;
    char m_stamp[8] = {};
    struct tm m_stampDayAgo = {};
    UniqueFile m_file; // the log file; none for standard output
    bool m_toStdout = false;
    String m_path;
    String m_logDir;
    StringBuffer m_memoryLog { memoryLogStep, memoryLogStep };
    int m_startupEnd = 0;
    int m_cutStart = 0;
    int m_cutEnd = 0;
    int m_memoryLines = 0;
    TimeSource m_timeSource;

    // The thread inside write, so that a message it produces meanwhile is dropped.
    std::atomic<std::thread::id> m_writer {};
    std::atomic<int> m_logLevel { 1 };
    std::atomic<bool> m_supportForm { true };
    // For writeCrashLine: the descriptor of the open file and the local offset from UTC.
    std::atomic<int> m_crashFd { -1 };
    std::atomic<long> m_utcOffset { 0 };
    String m_debug;
    std::atomic<bool> m_hasDebug { false }; // m_debug is not empty: categories need a look
    mutable std::mutex m_debugLock;
};

// One field of a line of the history files (connects, sessions, CDinfos): read back by splitting
// at blanks and tabs, so every blank and control character becomes "_", and an empty text "_",
// lest a client's text add or move fields or forge a line.
String historyField(const String& text);

// Short forms for the common calls.
inline void logMessage(int level, const String& message)
{
    Log::instance().write(level, message);
}
