/*
 * Sorts a mkisofs line by its leading number and the text right after it. parseMkisofsLine yields
 * the raw figures, and interpretMkisofsLine wraps them in an event after ruling out error
 * messages. Sector counts are doubled into kilobytes, except the scheduled total, which stays in
 * extents.
 */
#include "process/MkisofsOutput.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Twice a count of sectors a tool printed (as kilobytes); a count too large for that stays at the
// largest number instead of overflowing.
long long twice(long long sectors)
{
    return sectors > LLONG_MAX / 2 ? LLONG_MAX : sectors * 2;
}

} // namespace

MkisofsLine parseMkisofsLine(const String& line)
{
    MkisofsLine result;
    const char* text = line.c_str();
    long long value = 0;
    if (sscanf(text, "Total extents scheduled to be written = %lld", &value) == 1) {
        result.kind = MkisofsLine::totalExtents;
        result.number = value;
        return result;
    }
    const char* p = text;
    while (*p == ' ')
        p++;
    // Keeps out signs, which strtoll would accept, so the count is never negative and twice needs
    // no lower limit.
    if (*p < '0' || *p > '9')
        return result;
    char* end = nullptr;
    value = strtoll(p, &end, 10);
    result.printed = value;
    // Must come before the test for a plain space, which this text would also pass. "1000 extents
    // written" gives printed 1000 and number 2000.
    if (strncmp(end, " extents written", 16) == 0) {
        result.kind = MkisofsLine::extentsWritten;
        result.number = twice(value);
    } else if (*end == '.') {
        result.kind = MkisofsLine::percent;
        // Reads the number again from its first digit, as strtoll stopped at the point: "12.34%
        // done" gives 12.34, while printed stays 12.
        result.percentDone = atof(p);
    } else if (*end == ' ') {
        result.kind = MkisofsLine::kilobytes;
        result.number = twice(value);
    }
    return result;
}

// A line with a program prefix counts as an error unless it mentions a warning; the two character
// set messages count without a prefix.
bool isMkisofsError(const String& line)
{
    if (line.indexOf("Incorrectly encoded string") >= 0 || line.startsWith("Unknown charset"))
        return true;
    if (!line.startsWith("genisoimage: ") && !line.startsWith("mkisofs: "))
        return false;
    return line.indexOf("Warning") < 0 && line.indexOf("warning") < 0;
}

MkisofsEvent interpretMkisofsLine(const String& line)
{
    if (isMkisofsError(line))
        return MkisofsError { line };
    MkisofsLine meaning = parseMkisofsLine(line);
    switch (meaning.kind) {
    case MkisofsLine::totalExtents:
        return MkisofsTotalExtents { meaning.number };
    case MkisofsLine::extentsWritten:
        return MkisofsWritten { meaning.number };
    case MkisofsLine::kilobytes:
        return MkisofsSize { meaning.number };
    case MkisofsLine::percent:
        // Only the event is limited to 0 to 100; direct callers of parseMkisofsLine get the figure
        // as printed.
        return MkisofsPercent { std::clamp(meaning.percentDone, 0.0, 100.0) };
    case MkisofsLine::none:
        break;
    }
    return std::monostate {};
}
