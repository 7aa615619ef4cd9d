#pragma once
// Text as a sequence of bytes. A value type: copies are independent, nothing needs releasing.
// No character set is interpreted; case folding uses the POSIX upper-case table.

#include "core/Object.h"
#include "core/StringBuffer.h"

#include <string>
#include <string_view>

class String final : public Object {
public:
    String() = default;
    // A null pointer gives the text "<null>".
    String(const char* text);
    String(std::string_view text) : m_buffer(text) {}
    String(const std::string& text) : m_buffer(std::string_view(text)) {}
    String(const char* bytes, int count) : m_buffer(std::string_view(bytes, static_cast<size_t>(count))) {}
    explicit String(const StringBuffer& buffer) : m_buffer(buffer) {}
    explicit String(StringBuffer&& buffer) : m_buffer(std::move(buffer)) {}
    String(const String&) = default;
    String(String&&) noexcept = default;
    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;
    String& operator=(const char* text) { return *this = String(text); }
    ~String() override = default;

    bool instanceOf(const char* className) const override;
    String toString() const override { return *this; }
    std::unique_ptr<Object> clone() const override { return std::make_unique<String>(*this); }

    String& append(char byte);
    String& append(int value);
    String& append(unsigned value) { return append(static_cast<long long>(value)); }
    String& append(long value) { return append(static_cast<long long>(value)); }
    String& append(long long value);
    String& append(unsigned long value) { return append(static_cast<long long>(value)); }
    String& append(unsigned long long value) { return append(static_cast<long long>(value)); }
    String& append(const char* text);
    String& append(std::string_view text);
    String& append(const String& text) { return append(text.view()); }
    String& append(const std::string& text) { return append(std::string_view(text)); }
    template <typename T> String& operator+=(const T& value) { return append(value); }
    // The text replaced in place: no new buffer where the old one has the room.
    String& assign(std::string_view text)
    {
        m_buffer.assign(text);
        return *this;
    }
    void clear() { m_buffer.clear(); }

    // NUL-terminated bytes, valid until the next mutation or destruction.
    const char* toText() const { return m_buffer.data(); }
    const char* c_str() const { return m_buffer.data(); }
    std::string_view view() const { return m_buffer.view(); }
    std::string str() const { return std::string(view()); }
    const StringBuffer& buffer() const { return m_buffer; }

    int length() const { return m_buffer.length(); }
    bool isEmpty() const { return m_buffer.length() == 0; }
    int charAt(int index) const { return m_buffer.charAt(index); }
    bool equals(std::string_view text) const { return view() == text; }
    bool equals(const String& text) const { return view() == text.view(); }
    bool equalsIgnoreCase(std::string_view text) const { return m_buffer.equalsIgnoreCase(text); }
    int compareToIgnoreCase(const String& other) const;
    bool startsWith(std::string_view text) const { return m_buffer.startsWith(text); }
    bool startsWith(const String& text) const { return m_buffer.startsWith(text.view()); }
    bool startsWith(const char* text) const { return m_buffer.startsWith(text); }
    bool endsWith(std::string_view text) const { return m_buffer.endsWith(text); }
    bool endsWith(const String& text) const { return m_buffer.endsWith(text.view()); }
    bool endsWith(const char* text) const { return m_buffer.endsWith(text); }
    int indexOf(std::string_view text, int start = 0) const { return m_buffer.indexOf(text, start); }
    int indexOf(const String& text, int start = 0) const { return m_buffer.indexOf(text.view(), start); }
    int indexOf(const char* text, int start = 0) const { return m_buffer.indexOf(text, start); }
    int indexOf(char c, int start = 0) const { return m_buffer.indexOf(std::string_view(&c, 1), start); }
    int lastIndexOf(std::string_view text) const { return m_buffer.lastIndexOf(text); }
    int lastIndexOf(const String& text) const { return m_buffer.lastIndexOf(text.view()); }
    int lastIndexOf(const char* text) const { return m_buffer.lastIndexOf(text); }
    int lastIndexOf(char c) const { return m_buffer.lastIndexOf(std::string_view(&c, 1)); }

    // Throws the buffer's "StringBuffer::substring: …" exception on a bad range.
    String substring(int begin) const { return String(m_buffer.substring(begin, length())); }
    String substring(int begin, int end) const { return String(m_buffer.substring(begin, end)); }
    String toUpperCase() const { return String(m_buffer.toUpperCase()); }
    // Every occurrence of one byte replaced by another.
    String replace(char from, char to) const;
    // Every control character (a byte below 0x20, and 0x7F) replaced by one byte: for client
    // text in a line of a log or history file, which must stay one line.
    String replaceControlCharacters(char to) const;
    // Blanks and tabs removed at both ends.
    String trim() const;

    static String valueOf(int value) { return String().append(value); }
    static String valueOf(long long value) { return String().append(value); }

    bool operator==(const String& other) const { return view() == other.view(); }
    bool operator==(const char* other) const { return view() == std::string_view(other ? other : "<null>"); }
    bool operator<(const String& other) const { return view() < other.view(); }

private:
    StringBuffer m_buffer;
};

// Anchor of concatenation chains in older code; with value semantics it is only a handy empty text.
extern const String emptyString;

template <typename T> String operator+(String left, const T& right)
{
    left.append(right);
    return left;
}
inline String operator+(const char* left, const String& right)
{
    return String(left).append(right);
}

struct StringHash {
    size_t operator()(const String& text) const { return std::hash<std::string_view>()(text.view()); }
};
