/*
 * Holds the text operations that are not inline in the class. The append overloads change the
 * string in place at the end of m_buffer and return it for chaining; replace,
 * replaceControlCharacters and trim leave it alone and return a new String.
 */
#include "core/String.h"

#include <cstring>
#include <strings.h>

const String emptyString;

String::String(const char* text)
    : m_buffer(std::string_view(text ? text : "<null>"))
{
}

bool String::instanceOf(const char* className) const
{
    return strcmp(className, "String") == 0 || strcmp(className, "Object") == 0;
}

String& String::append(char byte)
{
    m_buffer.append(byte);
    return *this;
}

String& String::append(int value)
{
    m_buffer.insert(m_buffer.length(), value);
    return *this;
}

String& String::append(long long value)
{
    m_buffer.insert(m_buffer.length(), value);
    return *this;
}

String& String::append(const char* text)
{
    m_buffer.append(text ? std::string_view(text) : std::string_view("<null>"));
    return *this;
}

String& String::append(std::string_view text)
{
    m_buffer.append(text);
    return *this;
}

int String::compareToIgnoreCase(const String& other) const
{
    return strcasecmp(c_str(), other.c_str());
}

String String::replace(char from, char to) const
{
    String result(*this);
    // charAt is sign-extended, so the byte looked for must be too: 0xE9 is -23 on both sides.
    for (int i = 0; i < result.length(); ++i)
        if (result.m_buffer.charAt(i) == static_cast<signed char>(from))
            result.m_buffer.setCharAt(i, to);
    return result;
}

String String::replaceControlCharacters(char to) const
{
    String result(*this);
    for (int i = 0; i < result.length(); ++i) {
        // Back to 0..255 first: as the negative number charAt returns, 0xE9 would pass for a
        // control character.
        auto c = static_cast<unsigned char>(result.m_buffer.charAt(i));
        if (c < 0x20 || c == 0x7f)
            result.m_buffer.setCharAt(i, to);
    }
    return result;
}

String String::trim() const
{
    size_t begin = 0, end = view().size();
    // In text of blanks alone begin runs up to end, the second loop does nothing and the result is
    // empty.
    while (begin < end && (view()[begin] == ' ' || view()[begin] == '\t'))
        ++begin;
    while (end > begin && (view()[end - 1] == ' ' || view()[end - 1] == '\t'))
        --end;
    return String(view().substr(begin, end - begin));
}
