#pragma once
// What the verify tool's lines mean: the size it will compare, how far it got, a difference it
// found. Plain functions of one line; none throws.

#include "core/String.h"

#include <variant>

struct VerifyLine {
    enum Kind { other, total, progress, difference };
    Kind kind = other;
    long long number = 0; // MB total, or the second number of a progress line
};
// "<n> MB total", "<a> MB, <b> ...", "error: ...".
VerifyLine parseVerifyLine(const String& line);
// The percentage of a progress value against the expected kilobytes: value × 102400 / expected,
// halved while above 100 (the value itself when nothing is expected).
int verifyPercent(long long value, long long expectedKB);

// One line as an event; any other line is VerifyMessage (the tool's last one names its failure).
struct VerifyTotal {
    long long megabytes = 0;
};
struct VerifyProgress {
    long long value = 0;
};
struct VerifyDifference {
    String line;
};
struct VerifyMessage {
    String line;
};
using VerifyEvent = std::variant<VerifyMessage, VerifyTotal, VerifyProgress, VerifyDifference>;
VerifyEvent interpretVerifyLine(const String& line);
