/*
 * Formats, filters and stores the server's messages. The printf-style and category entries end in
 * write, which under m_lock escapes the text, counts repeats, starts a new file when the day
 * changes, and sends the line to the stream, the memory log or both. Settings are atomics that
 * configure can change without m_lock. writeCrashLine stands apart: it takes no lock and depends
 * on m_crashFd and m_utcOffset, which the other methods must keep current whenever the file or the
 * local time changes.
 */
#include "log/Log.h"

#include "core/SystemCall.h"
#include "core/Thread.h"

#include <cstdarg>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int secondsPerDay = 24 * 60 * 60;
constexpr size_t keptLineRoom = 64 * 1024;

bool fileExists(const String& path)
{
    // Any failure of stat counts as absent, not just a missing file.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Digits of value into out, at least `width` of them; returns the count written.
int putNumber(char* out, long value, int width)
{
    char digits[24];
    int count = 0;
    if (value < 0)
        value = 0;
    // Digits come out lowest first and are reversed at the end: 42 with width 5 collects "24", is
    // padded to "24000" and is written as "00042". The loop runs at least once, so 0 gives a
    // digit. No terminator is written.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < static_cast<int>(sizeof digits));
    while (count < width)
        digits[count++] = '0';
    for (int i = 0; i < count; ++i)
        out[i] = digits[count - 1 - i];
    return count;
}

// The one formatter of the printf-style entries: at most 1023 characters.
String formatted(const char* format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    return String(text);
}

} // namespace

Log& Log::instance()
{
    static Log* log = new Log();
    return *log;
}

Log::Log()
    : m_timeSource([] { return ::time(nullptr); })
{
}

// The caller holds m_lock. If fopen fails, m_crashFd becomes -1 and crash lines are dropped like
// the others.
void Log::openFile()
{
    m_file.reset(fopen(m_path.c_str(), "ae"));
    m_crashFd = m_file ? fileno(m_file.get()) : -1;
}

void Log::open(bool toStdout, const String& logDir)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_file.reset();
    m_toStdout = toStdout;
    m_logDir = logDir;
    time_t now = m_timeSource();
    struct tm local;
    localtime_r(&now, &local);
    // Worked out here because writeCrashLine cannot call localtime_r inside a signal handler.
    m_utcOffset = local.tm_gmtoff;
    if (toStdout) {
        m_path = String();
        m_crashFd = STDOUT_FILENO;
        return;
    }
    String dir = logDir;
    while (dir.length() > 1 && dir.endsWith("/"))
        dir = dir.substring(0, dir.length() - 1);
    m_path = dir + "/log";
    openFile();
}

void Log::reopen()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_file)
        return;
    // Cleared before the file closes, so that a crash meanwhile does not write to a closed
    // descriptor, or to another file that has been given the same number.
    m_crashFd = -1;
    m_file.reset();
    openFile();
}

void Log::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_crashFd = -1;
    m_file.reset();
    // Otherwise stream() would still return stdout and the log would count as open.
    m_toStdout = false;
}

bool Log::isOpen()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return stream() != nullptr;
}

void Log::configure(int logLevel, bool supportForm, const String& debug)
{
    m_logLevel = logLevel;
    m_supportForm = supportForm;
    std::lock_guard<std::mutex> guard(m_debugLock);
    m_debug = debug;
    m_hasDebug = !debug.isEmpty();
}

bool Log::isCategoryEnabled(const char* category) const
{
    if (m_logLevel.load() > 8)
        return true;
    // Spares the lock and the search in the usual case of an empty debug text.
    if (!m_hasDebug.load())
        return false;
    std::lock_guard<std::mutex> guard(m_debugLock);
    return m_debug.indexOf(category) >= 0;
}

void Log::escapeInto(std::string_view message, std::string& escaped)
{
    escaped.clear();
    size_t plain = 0;
    // The leading run without control characters is copied in one piece, and only the rest goes
    // byte by byte: "ab\tc\n" copies "ab", then adds "_c<br>" and the closing newline.
    while (plain < message.size() && static_cast<unsigned char>(message[plain]) >= 0x20 && message[plain] != 0x7f)
        ++plain;
    escaped.append(message.substr(0, plain));
    for (size_t i = plain; i < message.size(); ++i) {
        auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n')
            escaped.append("<br>");
        else if (c < 0x20 || c == 0x7f)
            escaped.push_back('_');
        else
            escaped.push_back(static_cast<char>(c));
    }
    escaped.push_back('\n');
}

String historyField(const String& text)
{
    if (text.isEmpty())
        return "_";
    return text.replaceControlCharacters('_').replace(' ', '_');
}

void Log::write(int level, const String& message)
{
    // Both settings are read once, so one line is judged by the same values throughout even if
    // configure runs meanwhile.
    int logLevel = m_logLevel.load();
    bool supportForm = m_supportForm.load();
    // With the support form, levels up to 5 continue for the memory log: at logLevel 1 a level 4
    // message is kept there but not written to the file.
    if (level > logLevel && (!supportForm || level > 5))
        return;
    std::thread::id self = std::this_thread::get_id();
    // Has to come before the lock, which this thread would otherwise wait for while holding it.
    if (m_writer.load() == self)
        return;

    // Locking is deferred into the try block, so a failing lock loses the message instead of
    // throwing at the caller.
    std::unique_lock<std::mutex> guard(m_lock, std::defer_lock);
    try {
        guard.lock();
    } catch (...) {
        return;
    }
    FILE* out = stream();
    if (out == nullptr)
        return;
    // Into a buffer kept from line to line, and swapped with the last text at the end: a line
    // costs no allocation once the buffers have grown to the usual length.
    try {
        escapeInto(message.view(), m_escaped);
    } catch (...) {
        return;
    }
    const std::string& escaped = m_escaped;
    // Set only once escaping has succeeded; the early return above would otherwise leave this
    // thread marked as writing and silence its later messages.
    m_writer = self;

    bool wrote = false;
    // Only the text is compared, not the level or time. Four equal messages in a row print one
    // line, and "repeated 3 times" follows when a different one arrives.
    if (escaped == m_lastText) {
        ++m_repeatCount;
    } else {
        if (m_repeatCount > 0) {
            if (m_lastLevel <= logLevel) {
                fprintf(out, "repeated %d times\n", m_repeatCount);
                wrote = true;
            }
            m_repeatCount = 0;
        }
        time_t now = m_timeSource();
        // Local time is converted only when the second changes; lines within the same second share
        // the stamp.
        if (now != m_stampSecond) {
            struct tm local;
            localtime_r(&now, &local);
            m_utcOffset = local.tm_gmtoff;
            snprintf(m_stamp, sizeof m_stamp, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
            time_t dayAgo = now - secondsPerDay;
            localtime_r(&dayAgo, &m_stampDayAgo);
            m_stampSecond = now;
        }
        if (logLevel >= 2) {
            // An hour lower than the last one means midnight has passed: after a line at 23:50,
            // one at 00:10 compares 0 with 23 and archives under the date of the day before. The
            // initial -1 prevents this on the first line.
            if (m_stampDayAgo.tm_hour < m_lastHour && !m_toStdout) {
                archive(m_stampDayAgo);
                // archive closed the stream that out pointed to. The new one may be null if the
                // file could not be opened, hence the checks on out below.
                out = stream();
            }
            m_lastHour = m_stampDayAgo.tm_hour;
        }
        Thread* thread = Thread::currentThread();
        char prefix[64];
        int number = thread ? thread->getNumber() : 0;
        // putNumber turns negative values into 0, so those take the snprintf path, which keeps the
        // sign. The longest prefix built by hand is 31 characters.
        if (number >= 0 && level >= 0) {
            // Every line has this prefix: put together by hand, as the format below would.
            int n = 0;
            for (const char* p = m_stamp; *p; ++p)
                prefix[n++] = *p;
            prefix[n++] = ' ';
            prefix[n++] = 'T';
            n += putNumber(prefix + n, number, 5);
            prefix[n++] = ' ';
            prefix[n++] = 'L';
            n += putNumber(prefix + n, level, 1);
            prefix[n++] = ' ';
            prefix[n] = '\0';
        } else {
            snprintf(prefix, sizeof prefix, "%s T%05d L%d ", m_stamp, number, level);
        }
        if (level <= logLevel && out != nullptr) {
            fputs(prefix, out);
            fputs(escaped.c_str(), out);
            wrote = true;
        }
        if (supportForm)
            addToMemoryLog(prefix, escaped);
    }

    // From here the reference escaped names the old text, so it must not be used below.
    m_lastText.swap(m_escaped);
    // One very long line does not keep its room for good.
    if (m_escaped.capacity() > keptLineRoom)
        std::string().swap(m_escaped);
    m_lastLevel = level;
    m_writer = std::thread::id();
    // A line for the memory log alone leaves nothing to flush.
    if (wrote && out != nullptr)
        fflush(out);
}

// Called from write with m_lock held. The closing line goes into the old file before it is
// renamed.
void Log::archive(const struct tm& yesterday)
{
    char date[32];
    snprintf(date, sizeof date, "-%04d%02d%02d", yesterday.tm_year + 1900, yesterday.tm_mon + 1, yesterday.tm_mday);
    String base = m_path + date;
    String name = base + ".txt";
    if (m_file) {
        fprintf(m_file.get(), "End of %s\n", name.c_str());
        m_crashFd = -1;
        m_file.reset();
    }
    // With "log-20240504.txt" taken, "log-20240504_2.txt" is tried next, then _3 and so on up to
    // _999.
    String chosen = name;
    for (int number = 2; fileExists(chosen) && number <= 999; ++number)
        chosen = base + "_" + number + ".txt";
    ::rename(m_path.c_str(), chosen.c_str());
    // Opens for appending, so if the rename failed, lines simply continue in the old file.
    openFile();
}

void Log::addToMemoryLog(std::string_view prefix, std::string_view message)
{
    m_memoryLog.append(prefix);
    m_memoryLog.append(message);
    ++m_memoryLines;
    int end = m_memoryLog.length();
    // During start-up all three positions move along with the end of the text. The accept loop's
    // first message raises the count to startupLines, which closes this section early.
    if (m_memoryLines <= startupLines) {
        m_startupEnd = m_cutStart = m_cutEnd = end;
        if (message.starts_with("waiting for request..."))
            m_memoryLines = startupLines;
    }
    if (m_memoryLines == cutMarkLines)
        m_cutEnd = end;
    if (m_memoryLines == cutLines) {
        m_memoryLog.deleteRange(m_cutStart, m_cutEnd);
        m_memoryLog.insert(m_cutStart, cutMarker);
        m_cutEnd = m_memoryLog.length();
        m_memoryLines = cutMarkLines;
    }
}

void Log::logv(int level, const char* format, va_list args)
{
    // Tested before formatting, so an unwanted message costs no vsnprintf.
    if (isWanted(level))
        write(level, formatted(format, args));
}

void Log::logf(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logv(level, format, args);
    va_end(args);
}

void Log::log3(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logv(3, format, args);
    va_end(args);
}

void Log::log4(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    logv(4, format, args);
    va_end(args);
}

void Log::logCategory(const char* category, const char* format, ...)
{
    if (!isCategoryEnabled(category))
        return;
    va_list args;
    va_start(args, format);
    String text = formatted(format, args);
    va_end(args);
    write(m_logLevel.load(), String(category) + " " + text);
}

void Log::logCategoryText(const String& message, const char* category)
{
    if (isCategoryEnabled(category))
        write(m_logLevel.load(), String(category) + " " + message);
}

void Log::logError(const String& message)
{
    write(1, message);
    // write has released m_lock by now; holding it across that call would deadlock.
    std::lock_guard<std::mutex> guard(m_lock);
    // The memory log only exists for the support form; without it the marker would pile up.
    if (m_supportForm.load())
        m_memoryLog.append(errorMarker);
}

String Log::takeMemoryLog()
{
    std::lock_guard<std::mutex> guard(m_lock);
    String result(m_memoryLog);
    m_memoryLog.deleteRange(m_startupEnd, m_memoryLog.length());
    // The cut positions pointed into the text just dropped: start the recent part afresh, or a
    // later cut would remove a piece of some line.
    if (m_memoryLines > startupLines) {
        m_memoryLines = startupLines;
        m_cutStart = m_cutEnd = m_startupEnd;
    }
    return result;
}

void Log::writeCrashLine(const char* message) noexcept
{
    int fd = m_crashFd.load();
    if (fd < 0 || m_logLevel.load() < 1)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Uses the offset saved by the last conversion, so only atomics and system calls are needed
    // here.
    long local = static_cast<long>(now.tv_sec) + m_utcOffset.load();
    // The second modulo keeps the result from 0 to 86399 even for a negative time: -3600 becomes
    // 82800, which is 23:00:00.
    long second = ((local % secondsPerDay) + secondsPerDay) % secondsPerDay;
    char line[512];
    int n = 0;
    n += putNumber(line + n, second / 3600, 2);
    n += putNumber(line + n, second / 60 % 60, 2);
    n += putNumber(line + n, second % 60, 2);
    line[n++] = ' ';
    line[n++] = 'T';
    // Thread numbers are the system's thread ids (the main thread's is the process id).
    n += putNumber(line + n, static_cast<long>(::syscall(SYS_gettid)), 5);
    for (const char* p = " L1 "; *p; ++p)
        line[n++] = *p;
    // An overlong message is cut so that one byte remains for the newline.
    for (const char* p = message; *p && n < static_cast<int>(sizeof line) - 1; ++p)
        line[n++] = *p;
    line[n++] = '\n';
    writeAll(fd, line, static_cast<size_t>(n));
}
