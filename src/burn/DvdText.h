#pragma once
// What the lines of the DVD tools and readcd's data mean, as plain functions: growisofs (with
// the mkisofs it runs), dvd+rw-mediainfo and the ISO 9660 primary volume descriptor read by the
// size probe. None runs a program or touches shared state; the steps decide what is an error.

#include "core/String.h"

#include <optional>
#include <utility>

// ---- growisofs ----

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
long long growisofsPercent(long long done, long long total);

// A mkisofs percentage against the share of the disc already in use before this session: the
// first value after a " -C" line becomes the baseline (baseline below 0 means "take the next").
double mkisofsPercent(double value, double& baseline);

// ---- dvd+rw-mediainfo ----

struct DvdMediaInfo {
    String mediumType; // "" while unknown
    bool blank = false;
    long long freeBlocks = 0;
    long long trackSize = 0; // the first track size above 0
    long long nextWritable = -1; // of the first track, -1 when not printed (overwritable media)
    long long readCapacity = 0; // blocks readable, from "READ CAPACITY"
    int trackStates = 0;
    long long trackStart = 0; // of the track being read
    long long lastAddress = 0; // the highest track start + free blocks: the medium's size
};
// A BD-R is told from a BD-R DL by its size alone: both are profile 41h.
void readMediaInfoLine(const String& line, DvdMediaInfo& info);
// The blocks a new session can take: the free blocks of the first track, or on overwritable
// media (which print none free once written) the track size less what is recorded.
long long dvdFreeBlocks(const DvdMediaInfo& info);

// ---- the ISO 9660 size probe ----

struct IsoVolume {
    long long sectors = 0; // in 2048-byte sectors
    String volumeID;
};
// The primary volume descriptor in a 2048-byte sector (type 1, "CD001"), or nothing.
std::optional<IsoVolume> parsePrimaryVolumeDescriptor(const unsigned char* sector);
