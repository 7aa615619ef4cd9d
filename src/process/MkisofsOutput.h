#pragma once
// What mkisofs's (or genisoimage's) message lines mean: the size it schedules, what it wrote, its
// percentage and the line that says why it gives up. Plain functions of one line; none throws,
// so each is tested from a table of real lines.

#include "core/String.h"

#include <optional>
#include <variant>

// What one line of mkisofs's messages reports.
struct MkisofsLine {
    enum Kind { none, totalExtents, extentsWritten, kilobytes, percent };
    Kind kind = none;
    long long number = 0; // extents, or kilobytes (for extentsWritten and kilobytes: already × 2)
    long long printed = 0; // the number as the line gives it (extents or sectors)
    double percentDone = 0; // for percent
};
// "Total extents scheduled to be written = N", "N extents written (M MB)", "N ..." (a size in
// sectors), " 12.34% done, estimate finish ...".
MkisofsLine parseMkisofsLine(const String& line);

// Whether a line of mkisofs says why it gives up ("genisoimage: ..." other than a warning,
// "Incorrectly encoded string ...", "Unknown charset").
bool isMkisofsError(const String& line);

// One line as an event; the kinds never overlap.
struct MkisofsTotalExtents {
    long long extents = 0;
};
struct MkisofsWritten {
    long long kilobytes = 0;
};
struct MkisofsSize {
    long long kilobytes = 0;
};
struct MkisofsPercent {
    double percent = 0; // 0 to 100
};
struct MkisofsError {
    String line;
};
using MkisofsEvent = std::variant<std::monostate, MkisofsTotalExtents, MkisofsWritten, MkisofsSize, MkisofsPercent, MkisofsError>;
MkisofsEvent interpretMkisofsLine(const String& line);
