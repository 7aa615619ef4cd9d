#pragma once
// A growable array of bytes: the storage behind every String. Counts its instances so that
// a leak of buffers shows up in the log and on the status pages.

#include <atomic>
#include <string>
#include <string_view>

class String;

class StringBuffer {
public:
    static constexpr int defaultCapacity = 16;
    explicit StringBuffer(int capacity = defaultCapacity, int increment = 16);
    StringBuffer(const char* text);
    StringBuffer(std::string_view text);
    StringBuffer(const StringBuffer& other);
    StringBuffer(StringBuffer&& other) noexcept;
    explicit StringBuffer(const String& text);
    StringBuffer& operator=(const StringBuffer& other);
    StringBuffer& operator=(StringBuffer&& other) noexcept;
    ~StringBuffer();

    int length() const { return static_cast<int>(m_chars.size()); }
    int capacity() const { return m_capacity; }
    int increment() const { return m_increment; }

    // The byte at index, sign-extended (bytes above 0x7F are negative).
    // Throws Exception "StringBuffer::charAt: index = …, len = …" outside the text.
    int charAt(int index) const;
    void setCharAt(int index, int byte);
    // Throws Exception "StringBuffer::substring: beginIndex = …" on a bad range.
    StringBuffer substring(int begin, int end) const;

    void insert(int index, char byte);
    void insert(int index, int value);
    void insert(int index, long long value);
    void insert(int index, const char* text);
    void insert(int index, const char* bytes, int offset, int count);
    void append(char byte) { insert(length(), byte); }
    void append(std::string_view text);
    // Removes [start, end); an end beyond the text removes everything from start on.
    void deleteRange(int start, int end);
    void ensureCapacity(int extra);
    void clear() { m_chars.clear(); }
    // The text replaced, in the room the buffer already has.
    void assign(std::string_view text);

    bool equals(std::string_view text) const { return view() == text; }
    bool equalsIgnoreCase(std::string_view text) const;
    bool startsWith(std::string_view text) const;
    bool endsWith(std::string_view text) const;
    int indexOf(std::string_view text, int start = 0) const;
    int lastIndexOf(std::string_view text) const;
    StringBuffer toUpperCase() const;

    std::string_view view() const { return m_chars; }
    const char* data() const { return m_chars.c_str(); }

    // Process-wide accounting: every buffer ever constructed, and those alive now. Each thread
    // counts its own (a buffer may die on another thread than its own), so a construction
    // touches no shared counter; these sums take a lock and read every thread's counts.
    static long long createdCount();
    static long long liveCount();
    // Installed by the program entry once the log exists; receives the warning text.
    using WarningSink = void (*)(const char* message);
    static void setWarningSink(WarningSink sink) { s_sink.store(sink); }

private:
    static void counted();
    static void uncounted();

    std::string m_chars;
    int m_capacity;
    int m_increment;

    static std::atomic<WarningSink> s_sink;
};
