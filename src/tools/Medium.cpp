/*
 * Gives block-addressed reads over a file descriptor and works out where the sessions on a medium
 * begin. FileMedium::open settles once whether it has a drive or a file, and that choice steers
 * the later calls: a drive is asked through ioctls, while a file is scanned for ISO 9660 volume
 * descriptors. The session functions go through Medium::read and look 16 blocks past a session's
 * start, where its primary volume descriptor belongs. Setting the speed tries SCSI commands first
 * and falls back to a CD-ROM ioctl.
 */
#include "tools/Medium.h"

#include "core/SystemCall.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace verify {

namespace {

// 1 MiB is 512 blocks, so a full piece holds no partial block.
constexpr size_t scanPiece = 1 << 20;
// How far past the end of a session the next one may start: the lead-out and lead-in of a CD
// take 11400 blocks, a DVD-R's border zone can take more.
constexpr long long sessionGapLimit = 65536;

// Type 1 together with the standard identifier marks a primary descriptor; the caller must supply
// at least six readable bytes.
bool isPrimaryDescriptor(const unsigned char* block)
{
    return block[0] == 1 && memcmp(block + 1, "CD001", 5) == 0;
}

// One SCSI command through SG_IO; false with the reason when it failed.
bool scsiCommand(int fd, const unsigned char* cdb, unsigned char cdbLength, void* data, unsigned length,
    int direction, std::string& error)
{
    unsigned char sense[32] = {};
    sg_io_hdr_t io {};
    io.interface_id = 'S';
    io.cmd_len = cdbLength;
    io.cmdp = const_cast<unsigned char*>(cdb);
    io.dxfer_direction = direction;
    io.dxferp = data;
    io.dxfer_len = length;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    // Milliseconds, so a command gets 20 seconds.
    io.timeout = 20000;
    if (ioctl(fd, SG_IO, &io) < 0) {
        error = strerror(errno);
        return false;
    }
    // A successful ioctl only means the request was handed over; whether the drive accepted the
    // command shows in info.
    if ((io.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
        char text[64];
        // Sense key, additional code and qualifier, at their places in fixed-format sense data. An
        // illegal request for an invalid CDB field reads "sense 5/24/00".
        snprintf(text, sizeof text, "sense %X/%02X/%02X", sense[2] & 0x0f, sense[12], sense[13]);
        error = text;
        return false;
    }
    return true;
}

// SCSI fields put the high byte first: 1000 becomes 00 00 03 E8.
void putBigEndian32(unsigned char* p, uint32_t value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

} // namespace

long long volumeEnd(Medium& medium, long long start)
{
    unsigned char pvd[blockSize];
    if (medium.read(start + 16, pvd, sizeof pvd) != blockSize || !isPrimaryDescriptor(pvd))
        return 0;
    // The volume's size in logical blocks, from the little-endian half of the field. The top byte
    // is widened before the shift so that it cannot reach the sign bit of an int.
    long long blocks = pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<long long>(pvd[83]) << 24);
    long long logicalBlock = pvd[128] | (pvd[129] << 8);
    // Converts to 2048-byte blocks: 1000 logical blocks of 512 bytes become 250. A logical block
    // size of zero leaves the count as it is.
    if (logicalBlock > 0 && logicalBlock != blockSize)
        blocks = blocks * logicalBlock / blockSize;
    return start + blocks;
}

long long movedSessionStart(Medium& medium, long long start)
{
    unsigned char pvd[blockSize];
    if (medium.read(start + 16, pvd, sizeof pvd) != blockSize || !isPrimaryDescriptor(pvd))
        return start;
    // The path table follows the session's volume descriptor set.
    long long pathTable = pvd[140] | (pvd[141] << 8) | (pvd[142] << 16) | (static_cast<long long>(pvd[143]) << 24);
    // Looks at no more than 32 blocks before the path table, and starts past block start + 16 so
    // that the descriptor does not find itself. With start 0 and the path table at 5020, the
    // search begins at 4988; a match at i = 12 is block 5000, which gives session start 4984.
    long long from = std::max(start + 17, pathTable - 32);
    if (pathTable <= from)
        return start;
    std::vector<unsigned char> blocks(static_cast<size_t>((pathTable - from) * blockSize));
    // A negative errno divided by the block size truncates to 0, so a failed read skips the loop
    // and start is returned.
    long long got = medium.read(from, blocks.data(), blocks.size()) / blockSize;
    for (long long i = 0; i < got; i++)
        if (memcmp(blocks.data() + i * blockSize, pvd, blockSize) == 0)
            return from + i - 16;
    return start;
}

FileMedium::FileMedium(int fd, bool drive, long long size)
    : m_fd(fd)
    , m_drive(drive)
    , m_size(size)
{
}

FileMedium::~FileMedium() = default;

FileMedium::OpenResult FileMedium::open(const std::string& path, std::unique_ptr<FileMedium>& medium, std::string& error)
{
    // Without O_NONBLOCK, opening a drive without a disc fails or waits for the tray.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOMEDIUM)
            return OpenResult::NoMedium;
        error = strerror(errno);
        return OpenResult::Failed;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || S_ISDIR(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "Is a directory" : strerror(errno);
        ::close(fd);
        return OpenResult::Failed;
    }
    bool drive = S_ISBLK(st.st_mode);
    // Devices and other non-regular files begin with -1, meaning unknown; a block device may still
    // learn its size below.
    long long size = S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
    if (drive) {
        // A block device that does not know this ioctl returns -1, which matches neither status,
        // so it goes on as a medium that is present.
        int status = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
        if (status == CDS_NO_DISC || status == CDS_TRAY_OPEN) {
            ::close(fd);
            return OpenResult::NoMedium;
        }
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            size = static_cast<long long>(bytes);
        // The flag was needed only for opening; reads should block as usual.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // The constructor is private, which rules out std::make_unique here.
    medium.reset(new FileMedium(fd, drive, size));
    return OpenResult::Opened;
}

// Loops until the request is filled, since pread may return less than asked. An error discards the
// count gathered so far and returns -errno, whereas the end of the medium returns the shorter
// count. The offset is passed on each call, so the lseek in scanForLastSession does not disturb
// it.
long long FileMedium::read(long long block, void* data, size_t bytes)
{
    char* p = static_cast<char*>(data);
    size_t done = 0;
    off_t offset = static_cast<off_t>(block * blockSize);
    while (done < bytes) {
        ssize_t n = retryOnInterrupt([&] { return ::pread(m_fd.get(), p + done, bytes - done, offset + static_cast<off_t>(done)); });
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}

long long FileMedium::lastSessionStart()
{
    if (!m_drive)
        return scanForLastSession();
    cdrom_multisession ms {};
    ms.addr_format = CDROM_LBA;
    // Falls through to 0, the first session, when the ioctl fails or reports neither a
    // multisession disc nor a later start.
    if (ioctl(m_fd.get(), CDROMMULTISESSION, &ms) == 0 && (ms.xa_flag || ms.addr.lba > 0))
        return ms.addr.lba;
    return 0;
}

// An image file carries no table of contents: after each session's volume, the next session is
// the first primary volume descriptor found within the gap a recorder leaves. Holes of a sparse
// file are skipped without reading them.
long long FileMedium::scanForLastSession()
{
    long long start = 0;
    long long end = volumeEnd(*this, 0);
    long long fileBlocks = m_size / blockSize;
    std::vector<unsigned char> buffer(scanPiece);
    // volumeEnd gives 0 when there is no volume at block 0, so the loop is skipped and 0 returned.
    // Each session found starts at or after the previous end, so start keeps growing and the loop
    // ends.
    while (end > start) {
        long long found = -1;
        long long block = end + 16;
        // With end at 10000, descriptors are looked for in blocks 10016 to 75551, or up to the end
        // of the file if that comes first. An unknown size makes fileBlocks 0 and nothing is
        // scanned.
        long long limit = std::min(end + sessionGapLimit + 16, fileBlocks);
        while (block < limit && found < 0) {
            // Fails when just a hole remains up to the end of the file, which ends the search.
            off_t data = lseek(m_fd.get(), static_cast<off_t>(block * blockSize), SEEK_DATA);
            if (data < 0)
                break;
            // Data may begin inside a block, so the offset is rounded down to that block; max
            // keeps the scan from moving backwards.
            block = std::max(block, static_cast<long long>(data) / blockSize);
            if (block >= limit)
                break;
            size_t want = static_cast<size_t>(std::min<long long>(scanPiece, (limit - block) * blockSize));
            long long got = read(block, buffer.data(), want) / blockSize;
            if (got <= 0)
                break;
            for (long long i = 0; i < got && found < 0; i++) {
                long long candidate = block + i - 16;
                // The volume must also have a size above zero, or the outer loop would stop on it
                // as its new session.
                if (isPrimaryDescriptor(buffer.data() + i * blockSize) && volumeEnd(*this, candidate) > candidate)
                    found = candidate;
            }
            block += got;
        }
        if (found < 0)
            break;
        start = found;
        end = volumeEnd(*this, start);
    }
    return start;
}

// Tries the streaming request for DVD and BD, then the set-speed request, then the ioctl; the
// first success ends it. error may hold the text of an earlier attempt even when the result is
// true, so look at it only after false.
bool FileMedium::setReadSpeed(int speed, std::string& error)
{
    // Only optical drives have a read speed to set.
    if (!m_drive || speed <= 0 || ioctl(m_fd.get(), CDROM_GET_CAPABILITY, 0) < 0)
        return true;
    // The current profile tells the 1x rate: CD 176 kB/s, DVD 1385 kB/s, BD 4496 kB/s.
    const unsigned char getConfiguration[10] = { 0x46, 0x02, 0, 0, 0, 0, 0, 0, 8, 0 };
    unsigned char header[8] = {};
    int profile = 0;
    // If the profile cannot be read it stays 0, and the CD rate is used.
    if (scsiCommand(m_fd.get(), getConfiguration, sizeof getConfiguration, header, sizeof header, SG_DXFER_FROM_DEV, error))
        profile = header[6] << 8 | header[7];
    long long rate = profile >= 0x40 ? 4496 : profile >= 0x10 ? 1385 : 176;
    // The set-speed command has 16 bits for the rate. DVD at 8x is 11080 kB/s, sent as 2B 48; BD
    // at 16x would be 71936 and is capped.
    long long kilobytes = std::min<long long>(rate * speed, 0xfffe);
    if (profile >= 0x10) {
        unsigned char descriptor[28] = {};
        // The request covers block 0 to the last one; an unknown size takes a large end block
        // instead.
        long long lastBlock = m_size > 0 ? m_size / blockSize - 1 : 0x7fffffff;
        putBigEndian32(descriptor + 8, static_cast<uint32_t>(lastBlock));
        // The rate is given as kilobytes per 1000 ms, in 32 bits, so the cap above is not needed
        // here.
        putBigEndian32(descriptor + 12, static_cast<uint32_t>(rate * speed));
        putBigEndian32(descriptor + 16, 1000);
        putBigEndian32(descriptor + 20, static_cast<uint32_t>(rate * speed));
        putBigEndian32(descriptor + 24, 1000);
        const unsigned char setStreaming[12] = { 0xb6, 0, 0, 0, 0, 0, 0, 0, 0, 0, sizeof descriptor, 0 };
        if (scsiCommand(m_fd.get(), setStreaming, sizeof setStreaming, descriptor, sizeof descriptor, SG_DXFER_TO_DEV, error))
            return true;
    }
    // The second pair of bytes is the write speed; FF FF leaves that at the drive's maximum.
    const unsigned char setSpeed[12] = { 0xbb, 0, static_cast<unsigned char>(kilobytes >> 8),
        static_cast<unsigned char>(kilobytes), 0xff, 0xff, 0, 0, 0, 0, 0, 0 };
    if (scsiCommand(m_fd.get(), setSpeed, sizeof setSpeed, nullptr, 0, SG_DXFER_NONE, error))
        return true;
    // Drives behind a driver without SG_IO still take the speed through the CD-ROM ioctl.
    if (ioctl(m_fd.get(), CDROM_SELECT_SPEED, speed) == 0)
        return true;
    error = strerror(errno);
    return false;
}

} // namespace verify
