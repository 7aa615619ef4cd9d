#pragma once
// What the lines of growisofs (with the mkisofs it runs) and of dvd+rw-format mean. Plain
// functions of one line; none throws, and the steps decide what is an error.

#include "core/String.h"

#include <optional>
#include <utility>

// Everything one line of growisofs (or of its mkisofs) reports; several parts may be set.
struct GrowisofsLine {
    bool unableToOpen = false; // ":-( unable to open64(": the device cannot be opened
    std::optional<String> failure; // a line that ends the run at once (":-(... aborting...", "-Z")
    std::optional<String> errorText; // ":-( ", ":-[ " or "FATAL: " without its prefix
    bool reloadingTray = false;
    bool fixating = false; // "writing lead-out" or "closing session"
    std::optional<std::pair<long long, long long>> sessionOffsets; // " -C start,next"
    std::optional<std::pair<long long, long long>> bytes; // "done/total", total above 0
    std::optional<long long> extentsWritten; // "N extents written"
    std::optional<long long> kilobytes; // 2 × N of a line "N ..." (also with extentsWritten)
    std::optional<double> mkisofsPercent; // "12.34% done ..."
};
GrowisofsLine parseGrowisofsLine(const String& line);

// ((done / 1024) × 100) / (total / 1024) in integers; below 1 KB of total, done × 100 / total.
// Products past the range of long long stay at the limit, as does the kilobytes figure of a line.
long long growisofsPercent(long long done, long long total);

// A mkisofs percentage against the share of the disc already in use before this session: the
// first value after a " -C" line becomes the baseline (baseline below 0 means "take the next").
double mkisofsPercent(double value, double& baseline);

// The percentage of a dvd+rw-format progress line with -gui ("* formatting 12.3%"), or nothing.
std::optional<double> formatPercent(const String& line);
