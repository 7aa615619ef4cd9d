#pragma once
// What the lines of the DVD tools and readcd's data mean, as plain functions: growisofs (with
// the mkisofs it runs), dvd+rw-mediainfo and the ISO 9660 primary volume descriptor read by the
// size probe. None runs a program or touches shared state; the steps decide what is an error.

#include "core/String.h"
#include "process/GrowisofsOutput.h"

#include <optional>
#include <utility>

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
