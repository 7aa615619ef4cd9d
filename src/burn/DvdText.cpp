/*
 * Turns the text of a DVD or Blu-ray media report, and the raw bytes of an ISO 9660 descriptor,
 * into values. The report is fed line by line into one DvdMediaInfo, where some fields keep the
 * first value and others the latest or largest, so the lines must come in their printed order.
 * dvdFreeBlocks is meaningful only after the last line. Nothing here touches a drive.
 */
#include "burn/DvdText.h"

#include "burn/MediumType.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool contains(const String& text, const char* part, int from = 0)
{
    return text.indexOf(std::string_view(part), from) >= 0;
}

// The integer after a label, as in " Free Blocks:           1234*2KB".
long long numberAfter(const String& line, const char* label)
{
    int at = line.indexOf(std::string_view(label));
    if (at < 0)
        return 0;
    // atoll skips the leading blanks and stops at the first character that is no digit, so
    // "1234*2KB" gives 1234.
    return atoll(line.c_str() + at + strlen(label));
}

} // namespace

void readMediaInfoLine(const String& line, DvdMediaInfo& info)
{
    if (contains(line, "non-DVD media mounted")) {
        info.mediumType = "CD-R";
    } else if (contains(line, "Mounted Media:")) {
        // The order matters: "DVD-R" is also the start of "DVD-RAM", "DVD-RW" and "DVD-R Dual
        // Layer", so these are tested before it.
        if (contains(line, "1Ah, DVD+RW"))
            info.mediumType = "DVD+RW";
        else if (contains(line, "1Bh, DVD+R"))
            info.mediumType = "DVD+R";
        else if (contains(line, "2Bh, DVD+R D"))
            info.mediumType = "DVD+R_DL";
        else if (contains(line, "DVD-RAM"))
            info.mediumType = "DVD-RAM";
        else if (contains(line, "DVD-RW"))
            info.mediumType = "DVD-RW";
        else if (contains(line, "DVD-R Dual Layer"))
            info.mediumType = "DVD-R_DL";
        else if (contains(line, "DVD-R"))
            info.mediumType = "DVD-R";
        else if (contains(line, "43h, BD-RE"))
            info.mediumType = "BD-RE";
        else if (contains(line, "h, BD-R "))
            info.mediumType = info.lastAddress > mediumCapacity("BD-R") ? "BD-R_DL" : "BD-R";
    } else if (contains(line, "Disc status:")) {
        if (contains(line, "blank"))
            info.blank = true;
    } else if (contains(line, "Track State:")) {
        // Only the first track's state can mark the disc blank; on a later track it says nothing
        // about the whole disc.
        if (info.trackStates++ == 0 && contains(line, "blank"))
            info.blank = true;
    } else if (contains(line, "Track Size:")) {
        if (info.trackSize <= 0)
            info.trackSize = numberAfter(line, "Track Size:");
    } else if (contains(line, "Track Start Address:")) {
        // Overwritten by each track, because the free blocks that follow are added to the start of
        // their own track.
        info.trackStart = numberAfter(line, "Track Start Address:");
    } else if (contains(line, "Free Blocks:")) {
        long long free = numberAfter(line, "Free Blocks:");
        if (info.freeBlocks == 0)
            info.freeBlocks = free;
        // A track starting at 1000 with 5000 free blocks reaches 6000; the largest such end over
        // all tracks is kept.
        info.lastAddress = std::max(info.lastAddress, info.trackStart + free);
        // The type may have been set before the addresses were known, so a BD-R is raised to two
        // layers here once an end lies beyond one layer.
        if (info.mediumType == "BD-R" && info.lastAddress > mediumCapacity("BD-R"))
            info.mediumType = "BD-R_DL";
    } else if (contains(line, "Next Writable Address:")) {
        // The first address stands; a negative value means none has been read yet.
        if (info.nextWritable < 0)
            info.nextWritable = numberAfter(line, "Next Writable Address:");
    } else if (contains(line, "READ CAPACITY:")) {
        info.readCapacity = numberAfter(line, "READ CAPACITY:");
    }
}

long long dvdFreeBlocks(const DvdMediaInfo& info)
{
    if (info.freeBlocks > 0)
        return info.freeBlocks;
    // Without free blocks, the unrecorded rest of the track counts: size 2000000 and read capacity
    // 500000 leave 1500000. The clamp keeps a capacity above the track size from giving a negative
    // rest.
    long long recorded = std::clamp(info.readCapacity, 0LL, info.trackSize);
    return info.trackSize > 0 ? info.trackSize - recorded : 0;
}

std::optional<IsoVolume> parsePrimaryVolumeDescriptor(const unsigned char* sector)
{
    if (sector[0] != 1 || memcmp(sector + 1, "CD001", 5) != 0)
        return std::nullopt;
    // The volume's block count, lowest byte first. Each byte is widened before the shift, as a top
    // byte of 128 or more would not fit an int.
    long long space = static_cast<long long>(sector[80]) | (static_cast<long long>(sector[81]) << 8)
        | (static_cast<long long>(sector[82]) << 16) | (static_cast<long long>(sector[83]) << 24);
    long long blockSize = static_cast<long long>(sector[128]) | (static_cast<long long>(sector[129]) << 8);
    IsoVolume volume;
    // Converted to 2048-byte sectors: 10000 blocks of 512 bytes are 2500 sectors.
    volume.sectors = space * blockSize / 2048;
    // The field has 32 bytes and need not end in a zero, so the length is bounded. Trailing blanks
    // stay in the name.
    size_t length = strnlen(reinterpret_cast<const char*>(sector + 40), 32);
    volume.volumeID = String(std::string_view(reinterpret_cast<const char*>(sector + 40), length));
    return volume;
}
