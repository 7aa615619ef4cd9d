#pragma once
// One detected CD/DVD/BD writer: how to reach it, its stable configuration key, what it can write
// and at which speeds. Config holds 20 of them; writer detection fills the first writerCount.

#include "core/String.h"

struct WriterInfo {
    // Value after "dev=" for cdrecord: a SCSI triple "b,t,l" or an IDE device file.
    String device;
    // "device." + compacted identity + "-" + N; prefix of the writer's per-writer items.
    String key;
    // Device file for raw access; never empty for a detected writer.
    String rawDevice;
    // spoolDir + "/cdimage" + table index + ".iso".
    String imageFile;
    // Vendor, identification and revision as the drive reports them, blank-separated.
    String ident;
    // Writable media, for example "CD-R, CD-RW, DVD-R", or "-".
    String mediaList;
    // The writer's number; 0 = none.
    int number = 1;
    // Read speeds ("CD", "DVD") and writing speeds of the per-writer items.
    int speedCD = 0;
    int speedCDR = 0;
    int speedCDRW = 0;
    int speedDVD = 0;
    int speedDVDR = 0;
    int speedDVDRW = 0;
    int speedDVDplusR = 0;
    int speedDVDplusRW = 0;
    int speedDVDRAM = 0;
    int speedDVDplusRDL = 0;
    int speedDVDRDL = 0;
    int speedBDR = 0;
    int speedBDRDL = 0;
    int speedBDRE = 0;
    // Permission bits of rawDevice when the writer was added; 0 when it did not exist.
    int rawDeviceMode = 0;
};

// The speeds a writer reads CDs and DVDs (a BD at its DVD speed) at; 0 leaves it to the drive.
struct ReadSpeeds {
    int cd = 0;
    int dvd = 0;
};
