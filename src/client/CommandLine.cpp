/*
 * Turns a command word and its arguments into one line that can be split at blanks. build checks
 * the word and the argument count, has encodeArgument encode each argument for the protocol
 * version, and measures the length last, since encoding can make text longer. Input that breaks a
 * rule ends in an Exception.
 */
#include "client/CommandLine.h"

#include "core/Exception.h"

#include <cstdio>

namespace {

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The character of a two- or three-byte UTF-8 sequence at text[i] and its length; 0 when the
// bytes there are not such a sequence in its shortest form.
int utf8Sequence(std::string_view text, size_t i, unsigned& code)
{
    unsigned c = static_cast<unsigned char>(text[i]);
    // 0xC0 and 0xC1 could only begin overlong forms, so the range starts at 0xC2. The bytes C3 A9
    // give (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c < 0xE0 && i + 1 < text.size() && isContinuation(static_cast<unsigned char>(text[i + 1]))) {
        code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c < 0xF0 && i + 2 < text.size() && isContinuation(static_cast<unsigned char>(text[i + 1]))
        && isContinuation(static_cast<unsigned char>(text[i + 2]))) {
        code = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6)
            | (static_cast<unsigned char>(text[i + 2]) & 0x3F);
        bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        // A code below 0x800 would fit in two bytes, and surrogates are not characters; for both,
        // the caller encodes the bytes one by one.
        return code >= 0x800 && !surrogate ? 3 : 0;
    }
    // Four-byte sequences end here too, as their codes do not fit in four hex digits.
    return 0;
}

String encodePercent(std::string_view text)
{
    String out;
    char hex[8];
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The percent sign is encoded as well, so that each "%" in the output begins an escape. A
        // blank becomes "%20".
        if (c >= '!' && c <= '~' && c != '%') {
            out.append(static_cast<char>(c));
            i++;
            continue;
        }
        if (c == 0)
            throw Exception("An argument cannot carry a NUL byte");
        unsigned code = 0;
        if (int length = utf8Sequence(text, i, code)) {
            std::snprintf(hex, sizeof hex, "%%u%04X", code);
            i += static_cast<size_t>(length);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            i++;
        }
        out.append(hex);
    }
    return out;
}

String encodeBackslash(std::string_view text, int protocolVersion)
{
    String out;
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            throw Exception("An argument cannot carry control characters at protocol version %d", protocolVersion);
        if (c == ' ')
            out.append("\\_");
        else if (c == '\\')
            out.append("\\\\");
        else
            out.append(c);
    }
    return out;
}

} // namespace

namespace CommandLine {

String encodeArgument(std::string_view text, int protocolVersion)
{
    if (text.empty())
        throw Exception("An argument cannot be empty");
    return protocolVersion > 3 ? encodePercent(text) : encodeBackslash(text, protocolVersion);
}

String build(std::string_view command, const std::vector<String>& arguments, int protocolVersion)
{
    // The loop never runs for an empty word, so that case is settled here.
    bool printable = !command.empty();
    for (char c : command)
        printable = printable && c >= '!' && c <= '~';
    if (!printable)
        throw Exception("Invalid command word <" + String(command) + ">");
    if (arguments.size() > static_cast<size_t>(maxArguments))
        throw Exception("A command takes at most %d arguments", maxArguments);
    String line(command);
    for (const String& argument : arguments)
        line.append(' ').append(encodeArgument(argument.view(), protocolVersion));
    // Counts encoded bytes: at version 4, an argument of 3000 blanks takes 9000 bytes and is
    // refused.
    if (line.length() > maxLineLength)
        throw Exception("The command line is longer than %d bytes", maxLineLength);
    return line;
}

} // namespace CommandLine
