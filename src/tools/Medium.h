#pragma once
// What the verify tools read from: a disc in a drive, a disc image file, or a test's fake. Reads
// are addressed in 2048-byte blocks and made in large pieces; a failed read reports its errno, so
// a bad sector becomes one error line and not a crash.

#include "core/UniqueFd.h"

#include <memory>
#include <string>

namespace verify {

constexpr long long blockSize = 2048;

class Medium {
public:
    virtual ~Medium() = default;
    // Reads up to bytes from block on; fewer only at the end of the medium. A read error gives
    // -errno, and then nothing of this read may be used.
    virtual long long read(long long block, void* data, size_t bytes) = 0;
    // Bytes of the medium, -1 when the medium cannot tell.
    virtual long long size() const = 0;
    // Start block of the last session.
    virtual long long lastSessionStart() = 0;
};

// The ISO 9660 volume of the session starting at start: the first block after it, or 0 when no
// primary volume descriptor is at start + 16. genisoimage counts a session's blocks from the
// session's start, also when it is appended to earlier ones.
long long volumeEnd(Medium& medium, long long start);

// Where the session whose volume descriptors are at start + 16 was written. growisofs appends to
// a DVD+RW by writing a session after the data and copying its descriptors to block 16, while
// the session's block counts start where it was written; the copy is found again beside that
// session's path table. start when the descriptors are the session's own.
long long movedSessionStart(Medium& medium, long long start);

// A medium that is a file or a device. The device of a drive is opened without waiting for a
// disc; an empty drive is reported as such.
class FileMedium : public Medium {
public:
    enum class OpenResult { Opened, NoMedium, Failed };
    // error receives the reason when the result is Failed.
    static OpenResult open(const std::string& path, std::unique_ptr<FileMedium>& medium, std::string& error);
    ~FileMedium() override;
    FileMedium(const FileMedium&) = delete;
    FileMedium& operator=(const FileMedium&) = delete;

    long long read(long long block, void* data, size_t bytes) override;
    long long size() const override { return m_size; }
    // A drive answers from its table of contents; an image file is searched for sessions that
    // follow the first one (what a multisession disc's image holds).
    long long lastSessionStart() override;

    bool isDrive() const { return m_drive; }
    // Limits the drive's read speed to speed times the 1x rate of the loaded medium (set-speed
    // request, for DVD and BD the streaming request). Does nothing for a file or a block device
    // that is no optical drive. False with error when the drive refused.
    bool setReadSpeed(int speed, std::string& error);

private:
    FileMedium(int fd, bool drive, long long size);
    long long scanForLastSession();

    UniqueFd m_fd;
    bool m_drive;
    long long m_size;
};

} // namespace verify
