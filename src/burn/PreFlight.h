#pragma once
// The pre-flight check of a session (checkBurn): before anything is built or written, the size
// of its image, whether that fits on the usual media, and for each writer that could take the
// job with the client's options the medium it holds, the room left on it, the multisession
// position and the estimated writing time. Busy writers are named, not touched; a free one is
// taken for a moment (as any job takes it) to look at its disc.

#include "burn/BurnText.h"
#include "core/String.h"

#include <optional>

class JobContext;
struct BurnSettings;
struct BurnSource;
struct WriterJob;

// What the pre-flight found out about a disc in a writer.
struct DiscRoom {
    bool disc = false;
    bool known = false; // the capacity could be read (ATIP of a CD, dvd+rw-mediainfo of a DVD)
    bool dvd = false; // cdrecord handed the disc to its DVD driver
    String medium; // the DVD's type as dvd+rw-mediainfo names it; "" for a CD
    bool erasable = false;
    long long leadOut = 0; // sectors
    long long sessionStart = 0;
    long long nextWritable = 0;
    long long freeSectors = 0;
};

class PreFlight {
public:
    // Sectors of 2048 bytes the session's image will take: mkisofs -print-size for a directory,
    // the file for an image, the audio tracks in 2352-byte sectors. Throws "empty session" and
    // "can't make CD-image".
    static long long imageSectors(JobContext& context, const BurnSettings& settings, const BurnSource& source);
    // The whole check, as INFO lines "checkBurn ..."; the count of writers it fits on now.
    static int check(JobContext& context, const BurnSource& source);
    // Before the image of a CD burn is built: throws "session does not fit: image <n> MB, <m> MB
    // free on the disc" when the disc's ATIP shows that it cannot take the session (not with
    // overburn, nor when the capacity is unknown).
    // A DVD or BD is measured against what its medium reports free, else against the capacity
    // of its type, in the same words.
    static void refuseIfTooBig(WriterJob& job);
    // Before an image of a directory is built: throws "file name cannot go on the disc: <path>
    // <reason>" for the first name in the tree that the image would change (not UTF-8 where
    // names are read as UTF-8, beyond what Joliet holds).
    static void refuseUnholdableNames(const String& root, const NameRules& rules);

    // The room left, from ATIP's lead-out and the next writable address: a first session needs
    // 11250 sectors of lead-in and lead-out, a later one 6750.
    static long long freeSectors(long long leadOut, long long nextWritable);
    // The room on a DVD or BD of the type: the free blocks its medium reports (0: not known, or
    // a medium written from its start), else the capacity of the type; 0 for a type of no known
    // capacity.
    static long long roomOnMedium(const String& type, long long freeBlocks);
    // "hh:mm:ss" for writing the sectors at the speed (CD: 75 sectors a second at 1x, DVD: 676,
    // BD: 2195).
    static String estimate(long long sectors, int speed, bool dvd, bool bluray = false);
    static String megabytes(long long sectors);

private:
    static void refuseIfTooBigForType(WriterJob& job, const String& type);
};
