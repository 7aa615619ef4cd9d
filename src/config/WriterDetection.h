#pragma once
// Builds the writer table on every reload: finds the drives (IDE entries, "cdrecord -scanbus",
// the kernel's sr devices, or the explicit `devices` list), asks each for its identity and
// capabilities with cdrecord, gives it its stable key, number and speed items, and orders the
// table by number. Also the raw device check of the reload. Throws Exception with the message
// and help page of the failure; the reload records it.
//
// The system files it reads ("/proc/ide", "/proc/mounts", "/proc/version", "/sys/block", "/dev")
// are taken below a root directory, "" for the real system, so tests can lay out their own.

#include "config/WriterInfo.h"
#include "core/String.h"

#include <vector>

class Config;

// One entry of the `devices` list: the address cdrecord is given and the device file read from.
struct ListedDevice {
    String device;
    String rawDevice;
};
// The entries of a `devices` text. An entry is a device and its raw device, the raw device after
// blanks or in brackets ("1,0,0 /dev/sr0", "1,0,0(/dev/sr0)", "1,0,0 ( /dev/sr0 )"); entries are
// separated by blanks, ";" or a lone ","; a device at the very end without a raw device is left
// out. Throws "Cannot read the devices entry ..." naming the entry of any other form.
std::vector<ListedDevice> parseDeviceList(const String& devices);

class WriterDetection {
public:
    explicit WriterDetection(Config& config, const String& systemRoot = String());

    // Rebuilds the table from scratch (writerCount, rawDevice of every entry, canReadCD,
    // maxCDRSpeed, imageFile of every writer).
    void detectWriters();
    // 0 when added, -1 when skipped (table full or the raw device is mounted).
    int addWriter(const String& device, const String& rawDevice);
    // Runs "cdrecord -scanbus", adds every writer it lists; returns cdrecord's exit status.
    int cdrecordScanbus();
    // Adds each /dev/srN the kernel lists (under /sys/block) as a writer; returns how many.
    int addKernelDrives();
    // "Vendor Identification Revision" as "cdrecord dev=… -inq" reports them.
    String inquireWriter(const String& device);
    // True when /proc/mounts names rawDevice followed by a blank.
    bool isMounted(const String& rawDevice) const;
    // "/dev/scdN" when it exists, else "/dev/srN" when that exists, else "/dev/scdN".
    String scsiRawDevice(int n) const;
    // The raw device of every writer must exist and be readable and writable by the server
    // (nothing in simulation mode).
    void checkRawDevices();

    const String& getIdeScsiHint() const { return m_ideScsiHint; }

    // Whether a drive's identity (as inquireWriter gives it) names a Blu-ray writer, as
    // "HL-DT-ST BD-RE  WH16NS40" or "PIONEER BD-RW   BDR-209D" do; a BD-ROM reader is none.
    static bool namesBlurayWriter(const String& ident);
    // The stem of a writer's key: "device." and its identity without the revision (the last
    // word), blanks, control characters, bytes above 127 and "=".
    static String keyBase(const String& ident);
    // The media a writer writes, as "CD-R, CD-RW, DVD-R"; "" when it writes none.
    static String mediaList(const WriterInfo& writer);

private:
    String systemPath(const String& path) const { return m_root + path; }
    void ideScan(bool automatic);
    void addListedDevices(const String& devices);
    void sortByNumber();
    void setCapability(const String& key, const char* suffix, int value);
    // base-1, or base-2 and on when a writer among the first count has that key.
    String unusedKey(const String& base, int count) const;
    // The number and CD read speed items of a key that has none yet.
    void addKeyItems(const String& key);
    // Runs "cdrecord -prcap" and sets the key's capability items; true when it ignored -prcap.
    bool readCapabilities(const String& device, const String& ident, const String& key);
    // The table entry at index with the drive's names and the speed items of its key.
    WriterInfo writerEntry(int index, const String& device, const String& rawDevice, const String& key,
        const String& ident) const;

    Config& m_config;
    String m_root;
    String m_ideScsiHint;
    int m_scsiCount = 0;
};
