// readcd-dummy: readom 1.1.11 reading sectors of a virtual drive's disc.

#include "core/SystemCall.h"
#include "tools/ToolOutput.h"
#include "tools/VirtualDrive.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vdrive;

// Copies a range of sectors from a drive's disc image to a file or to standard output, at the pace
// of the requested speed. Options are parsed first, then the drive, the medium and the output are
// checked, and the copy loop runs in chunks of 512 sectors. A chunk goes to a pipe by splice where
// possible and otherwise through a buffer, with zeros for sectors the image lacks. Messages go
// through err, so standard output can carry the data alone.
int main(int argc, char** argv)
{
    unbufferStreams();
    std::string dev, file;
    // The range is half open: sectors=0-100 reads 0 to 99. A negative last stands for the end of
    // the data, so sectors=100 reads from there to the end.
    long long first = 0, last = -1;
    int speed = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.compare(0, 4, "dev=") == 0)
            dev = a.substr(4);
        else if (a.compare(0, 2, "f=") == 0)
            file = a.substr(2);
        else if (a.compare(0, 8, "sectors=") == 0)
            sscanf(a.c_str() + 8, "%lld-%lld", &first, &last);
        else if (a.compare(0, 6, "speed=") == 0)
            speed = atoi(a.c_str() + 6);
        else if (a == "-help" || a == "-h") {
            err("Usage:\treadom [options]\noptions:\n\t-version\tprint version information and exit\n");
            err("\tdev=target\tSCSI target to use\n\tf=filename\tName of file to read/write\n");
            err("\tsectors=range\tRange of sectors to read/write\n\tspeed=#\t\tset speed of drive (MMC only)\n");
            err("\t-noerror\tdo not abort on error\n\tretries=#\tset retry count (default is 128)\n");
            return 0;
        }
    }
    try {
        DriveStore store;
        int index = store.resolve(dev);
        if (index < 0) {
            err("readom: No such file or directory. Cannot open '%s'. Cannot open SCSI driver.\n", dev.c_str());
            return 2;
        }
        Drive d = store.load(index);
        if (!d.hasMedium() || d.trayOpen || d.hideMedium) {
            err("readom: No disk / Wrong disk!\n");
            return 255;
        }
        if (last < 0)
            last = d.endOfData();
        if (file.empty()) {
            err("readom: Need filename.\n");
            return 255;
        }
        // "-" selects standard output, which is descriptor 1 and is left open at the end.
        int fd = file == "-" ? 1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            err("readom: Cannot open '%s'.\n", file.c_str());
            return 255;
        }
        // Without a speed option 48 is assumed, here and in the pacing: 48 * 176 = 8448 kB/s.
        err("Read  speed: %5d kB/s (CD %3dx, DVD %2dx).\n", (speed > 0 ? speed : 48) * 176, speed > 0 ? speed : 48, 0);
        err("Capacity: %lld Blocks = %lld kBytes = %lld MBytes = %lld prMB\n", d.endOfData(), d.endOfData() * 2,
            d.endOfData() * 2 / 1024, d.endOfData() * 2048 / 1000000);
        err("Sectorsize: 2048 Bytes\n");
        err("Copy from SCSI (1,%d,0) disk to file '%s'\n", index, file.c_str());
        err("end:  %8lld\n", last);
        auto started = std::chrono::steady_clock::now();
        // Large reads from one descriptor: a reader of the output sees a drive, not the
        // stand-in's own file handling.
        constexpr long long chunk = 512;
        std::vector<char> buffer(chunk * 2048);
        // A failed open is tolerated: disc stays negative and the range is delivered as zeros.
        int disc = ::open(store.discPath(index).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat outStat;
        // Splice needs a pipe on one side, so the kind of output is found out once, before the
        // loop.
        bool pipeOut = fstat(fd, &outStat) == 0 && S_ISFIFO(outStat.st_mode);
        if (pipeOut)
            fcntl(fd, F_SETPIPE_SZ, 1024 * 1024);
        long long addr = first;
        // An empty or reversed range copies nothing and still prints the closing lines.
        while (addr < last) {
            long long count = std::min<long long>(chunk, last - addr);
            size_t bytes = static_cast<size_t>(count * 2048);
            size_t got = 0;
            // Into a pipe the disc's pages move without a copy; what splice cannot move (the
            // part past the end of the disc file, or another kind of output) is read and written.
            if (pipeOut && disc >= 0) {
                loff_t offset = static_cast<loff_t>(addr) * 2048;
                while (got < bytes) {
                    // Splice advances offset itself and may move less than asked, hence the loop.
                    // Zero means the image has ended, a negative value that splice failed.
                    ssize_t n = ::splice(disc, &offset, fd, nullptr, bytes - got, SPLICE_F_MOVE);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
                if (got == bytes) {
                    err("addr: %8lld cnt: %lld\r", addr, count);
                    // At 1x, 75 sectors pass per second, so a full chunk at 48x takes 512 / 3600,
                    // about 0.14 seconds.
                    emulate(store, static_cast<double>(count) / (75.0 * (speed > 0 ? speed : 48)));
                    addr += count;
                    continue;
                }
                // Part of the chunk is already in the pipe and must not be sent twice. If 150 of
                // 512 sectors went through, addr moves on by 150, count drops to 362 and bytes to
                // 741376. Resetting got lets the rest fill the buffer from its start.
                bytes -= got;
                addr += static_cast<long long>(got / 2048);
                count -= static_cast<long long>(got / 2048);
                got = 0;
            }
            while (disc >= 0 && got < bytes) {
                // The offset is given explicitly, so a short read simply continues at addr plus
                // what has arrived.
                ssize_t n = ::pread(disc, buffer.data() + got, bytes - got, static_cast<off_t>(addr * 2048 + static_cast<long long>(got)));
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got < bytes)
                memset(buffer.data() + got, 0, bytes - got);
            err("addr: %8lld cnt: %lld\r", addr, count);
            // An output that takes less than the whole chunk ends the run with 255.
            if (writeAll(fd, buffer.data(), bytes) != bytes)
                return 255;
            emulate(store, static_cast<double>(count) / (75.0 * (speed > 0 ? speed : 48)));
            addr += count;
        }
        if (disc >= 0)
            ::close(disc);
        err("addr: %8lld\n", addr);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        double kb = static_cast<double>(last - first) * 2.0;
        // Guards the division when no measurable time has passed.
        err("Read %.2f kB at %.1f kB/sec.\n", kb, seconds > 0 ? kb / seconds : kb);
        long ms = static_cast<long>(seconds * 1000);
        // 12045 ms prints as 12.045sec; the zero padding keeps the fraction right.
        err("Time total: %ld.%03ldsec\n", ms / 1000, ms % 1000);
        if (fd != 1)
            ::close(fd);
    } catch (const std::exception& e) {
        err("readom: %s\n", e.what());
        return 255;
    }
    return 0;
}
