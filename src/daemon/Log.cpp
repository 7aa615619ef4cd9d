/*
 * Turns messages into single lines on standard output or in a file named log, filtered by a
 * numeric level. The printf-style entries format into a fixed buffer and the category entries
 * first look in the debug text; both then go through write, which escapes the message, takes
 * m_lock and prints. open has to run first, because write drops messages while m_file is null.
 * m_debug has its own lock, so a category check does not wait for file output.
 */
#include "daemon/Log.h"

#include "core/Thread.h"

#include <cstdarg>
#include <ctime>

// First cut: file, levels, categories and line layout. Repeats, the daily archive and the memory
// log are still to come.

Log& Log::instance()
{
    static Log log;
    return log;
}

Log::Log()
    : m_timeSource([] { return ::time(nullptr); })
{
}

void Log::open(bool toStdout, const String& logDir)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_toStdout = toStdout;
    m_logDir = logDir;
    if (toStdout) {
        m_file = stdout;
        return;
    }
    // Trailing slashes go first, so "logs//" gives "logs/log". The length test keeps a lone "/"
    // from shrinking to an empty string.
    String dir = logDir;
    while (dir.length() > 1 && dir.endsWith("/"))
        dir = dir.substring(0, dir.length() - 1);
    m_path = dir + "/log";
    m_file = fopen(m_path.c_str(), "ae");
}

void Log::reopen()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file == nullptr || m_toStdout)
        return;
    fclose(m_file);
    m_file = fopen(m_path.c_str(), "ae");
}

void Log::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Standard output belongs to the whole process, so it is let go here but not closed.
    if (m_file != nullptr && !m_toStdout)
        fclose(m_file);
    m_file = nullptr;
}

void Log::configure(int logLevel, bool supportForm, const String& debug)
{
    m_logLevel = logLevel;
    m_supportForm = supportForm;
    std::lock_guard<std::mutex> guard(m_debugLock);
    m_debug = debug;
}

bool Log::isCategoryEnabled(const char* category) const
{
    if (m_logLevel.load() > 8)
        return true;
    std::lock_guard<std::mutex> guard(m_debugLock);
    return m_debug.indexOf(category) >= 0;
}

void Log::write(int level, const String& message)
{
    if (level > m_logLevel.load())
        return;
    Thread* self = Thread::currentThread();
    // A message this thread produces while already inside write is dropped, as waiting for m_lock
    // again would deadlock. Outside a Thread, self is null and the test does not apply.
    if (self != nullptr && m_writer.load() == self)
        return;
    String escaped;
    for (int i = 0; i < message.length(); ++i) {
        char c = static_cast<char>(message.charAt(i));
        if (c == '\n')
            escaped.append("<br>");
        else if (static_cast<unsigned char>(c) < 0x20)
            escaped.append('_');
        else
            escaped.append(c);
    }
    escaped.append('\n');
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file == nullptr)
        return;
    m_writer = self;
    time_t now = m_timeSource();
    struct tm local;
    localtime_r(&now, &local);
    // At 09:05:07, thread 42 and level 3 put "090507 T00042 L3 " before the text.
    fprintf(m_file, "%02d%02d%02d T%05d L%d %s", local.tm_hour, local.tm_min, local.tm_sec, self ? self->getNumber() : 0, level, escaped.c_str());
    m_lastText = escaped;
    m_lastLevel = level;
    m_writer = nullptr;
    fflush(m_file);
}

void Log::logf(int level, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write(level, String(text));
}

void Log::log3(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write(3, String(text));
}

void Log::log4(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write(4, String(text));
}

void Log::logCategory(const char* category, const char* format, ...)
{
    if (!isCategoryEnabled(category))
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Sent at the current logLevel, so an enabled category passes the level test in write.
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
    // Taken only after write has released it: m_lock is not recursive.
    std::lock_guard<std::mutex> guard(m_lock);
    m_memoryLog.append("--> error\n");
}

String Log::takeMemoryLog()
{
    std::lock_guard<std::mutex> guard(m_lock);
    String result(m_memoryLog);
    m_memoryLog.deleteRange(m_startupEnd, m_memoryLog.length());
    return result;
}

void Log::archive(time_t) {}
void Log::addToMemoryLog(const String&, const String&) {}
