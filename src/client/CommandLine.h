#pragma once
// Builds command lines the server splits and decodes back into the words the caller meant.
// Arguments are separated by blanks, so every blank inside an argument is encoded: from
// protocol version 4 on as "%" and two hex digits (a character of UTF-8 text as "%u" and four
// hex digits, which the server stores in the character set of its image tool), up to version 3
// with a backslash ("\_" for a blank, "\\" for a backslash).

#include "core/String.h"

#include <string_view>
#include <vector>

namespace CommandLine {

// Longest line the server reads as one, without the line feed.
constexpr int maxLineLength = 8191;
// The server reads the command word and up to five arguments.
constexpr int maxArguments = 5;

// One argument for the given protocol version. Throws an Exception for an argument the server
// could not get back: an empty one, a NUL byte, or up to version 3 any control character.
String encodeArgument(std::string_view text, int protocolVersion);

// The command word and the encoded arguments joined by blanks, without a line feed. Throws an
// Exception for a command word that is empty or holds anything but printable ASCII, more than
// five arguments, or a line longer than maxLineLength.
String build(std::string_view command, const std::vector<String>& arguments, int protocolVersion);

} // namespace CommandLine
