/*
 * Tells the value types apart by class name and parses their text. The two parsers report bad
 * input by exception, hexDigitValue by -1.
 */
#include "core/Values.h"

#include "core/Exception.h"

#include <climits>
#include <cstring>
#include <strings.h>

bool Integer::instanceOf(const char* className) const
{
    return strcmp(className, "Integer") == 0 || strcmp(className, "Object") == 0;
}

bool Boolean::instanceOf(const char* className) const
{
    return strcmp(className, "Boolean") == 0 || strcmp(className, "Object") == 0;
}

int hexDigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseBoolean(std::string_view text)
{
    // The copy also gives strcasecmp the terminating NUL that a string_view need not have.
    String trimmed = String(text).trim();
    for (const char* word : { "1", "on", "true" })
        if (strcasecmp(trimmed.c_str(), word) == 0)
            return true;
    for (const char* word : { "0", "off", "false" })
        if (strcasecmp(trimmed.c_str(), word) == 0)
            return false;
    throw Exception("invalid boolean");
}

int parseInt(std::string_view text)
{
    auto invalid = [&] { return Exception(String("invalid integer <") + text + ">"); };
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        // The word may follow digits, and what comes after it is not looked at: "12off" gives 0
        // and "3on" gives 1.
        if (c == 'o') {
            char next = i + 1 < text.size() ? text[i + 1] : '\0';
            if (next == 'f')
                return 0;
            if (next == 'n')
                return 1;
            throw invalid();
        }
        if (c < '0' || c > '9')
            throw invalid();
        value = value * 10 + (c - '0');
        // One above INT_MAX is let through for the sake of -2147483648. Checking after each digit
        // keeps value far from overflowing a long long.
        if (value > static_cast<long long>(INT_MAX) + 1)
            throw invalid();
    }
    if (negative)
        value = -value;
    // Catches 2147483648 without a minus sign, which the check in the loop let pass.
    if (value > INT_MAX || value < INT_MIN)
        throw invalid();
    return static_cast<int>(value);
}
