#include "process/VerifyOutput.h"

#include <climits>
#include <cstdio>

VerifyLine parseVerifyLine(const String& line)
{
    VerifyLine result;
    long long a = 0, b = 0;
    if (line.indexOf(" MB total", 1) >= 0) {
        result.kind = VerifyLine::total;
        result.number = sscanf(line.c_str(), "%lld", &a) == 1 ? a : 0;
    } else if (sscanf(line.c_str(), "%lld MB, %lld", &a, &b) == 2) {
        result.kind = VerifyLine::progress;
        result.number = b;
    } else if (line.startsWith("error:")) {
        result.kind = VerifyLine::difference;
    }
    return result;
}

int verifyPercent(long long value, long long expectedKB)
{
    long long p = value;
    if (expectedKB > 0) {
        // A product past the range stays at its limit: it is halved down to 100 anyway.
        long long scaled;
        if (__builtin_mul_overflow(p, 102400LL, &scaled))
            scaled = p > 0 ? LLONG_MAX : LLONG_MIN;
        p = scaled / expectedKB;
    }
    while (p > 100)
        p /= 2;
    // Only a broken progress line gives a negative value; cut to int it could read as any
    // percentage.
    return p < 0 ? 0 : static_cast<int>(p);
}

VerifyEvent interpretVerifyLine(const String& line)
{
    VerifyLine meaning = parseVerifyLine(line);
    switch (meaning.kind) {
    case VerifyLine::total:
        return VerifyTotal { meaning.number };
    case VerifyLine::progress:
        return VerifyProgress { meaning.number };
    case VerifyLine::difference:
        return VerifyDifference { line };
    case VerifyLine::other:
        break;
    }
    return VerifyMessage { line };
}
