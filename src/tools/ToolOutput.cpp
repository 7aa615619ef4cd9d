/*
 * Formats what the tools print and parses what they are given. Text goes through out and err, so
 * the two streams stay apart until a caller joins them. The SCSI functions print a trace in
 * pieces: the header before a command, the error block when it fails, the time it took. Their
 * status, Lun and timeout are fixed text, while the command bytes, sense values and seconds come
 * from the caller.
 */
#include "tools/ToolOutput.h"

#include "core/SystemCall.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vdrive {

// Call this before anything is printed: setvbuf has to come before other operations on a stream.
void unbufferStreams()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void out(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void err(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

// Both numbers must match an entry; a known code with an unlisted qualifier gives "" too. The
// result is a string literal, so it is never null and needs no freeing.
const char* senseText(int code, int qualifier)
{
    struct Entry {
        int code, qualifier;
        const char* text;
    };
    static const Entry table[] = {
        { 0x04, 0x01, "logical unit is in process of becoming ready" },
        { 0x04, 0x08, "logical unit not ready, long write in progress" },
        { 0x0C, 0x00, "write error" },
        { 0x21, 0x00, "logical block address out of range" },
        { 0x21, 0x02, "invalid address for write" },
        { 0x24, 0x00, "invalid field in cdb" },
        { 0x28, 0x00, "not ready to ready change, medium may have changed" },
        { 0x29, 0x00, "power on, reset, or bus device reset occurred" },
        { 0x30, 0x00, "incompatible medium installed" },
        { 0x30, 0x05, "cannot write medium - incompatible format" },
        { 0x3A, 0x00, "medium not present" },
        { 0x3A, 0x01, "medium not present - tray closed" },
        { 0x3A, 0x02, "medium not present - tray open" },
        { 0x64, 0x00, "illegal mode for this track" },
        { 0x73, 0x03, "power calibration area error" },
    };
    for (const Entry& entry : table)
        if (entry.code == code && entry.qualifier == qualifier)
            return entry.text;
    return "";
}

namespace {

const char* senseKeyName(int key)
{
    static const char* names[] = { "No Additional Sense", "Recovered Error", "Not Ready", "Medium Error",
        "Hardware Error", "Illegal Request", "Unit Attention", "Data Protect", "Blank Check" };
    // The bounds test keeps the key inside the nine names; a key outside 0 to 8 gets the fallback.
    return key >= 0 && key < 9 ? names[key] : "Vendor Unique";
}

void cdbLine(const std::vector<int>& cdb)
{
    err("CDB: ");
    for (int byte : cdb)
        err(" %02X", byte);
    err("\n");
}

} // namespace

void scsiCommandHeader(const char* name, const std::vector<int>& cdb, int bus, int target)
{
    err("\nExecuting '%s' command on Bus %d Target %d, Lun 0 timeout 40s\n", name, bus, target);
    cdbLine(cdb);
}

void scsiErrorBlock(const char* name, const std::vector<int>& cdb, const Sense& sense)
{
    err("Errno: 5 (Input/output error), %s scsi sendcmd: no error\n", name);
    cdbLine(cdb);
    err("status: 0x2 (CHECK CONDITION)\n");
    // Fixed-format sense data of 18 bytes: the key in byte 2, code and qualifier in bytes 12 and
    // 13. The 0A in byte 7 counts the ten bytes after it.
    err("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00 00 00\n", sense.key, sense.code,
        sense.qualifier);
    err("Sense Key: 0x%X %s, Segment 0\n", sense.key, senseKeyName(sense.key));
    const char* text = senseText(sense.code, sense.qualifier);
    // An unknown code leaves out the parentheses instead of printing them empty.
    if (*text)
        err("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense.code, sense.qualifier, text);
    else
        err("Sense Code: 0x%02X Qual 0x%02X Fru 0x0\n", sense.code, sense.qualifier);
    err("Sense flags: Blk 0 (not valid) \n");
}

void scsiFinished(double seconds)
{
    // Cuts off fractions of a millisecond: 2.0625 becomes 2062 and prints as 2.062s. The %03ld
    // keeps the leading zero.
    long milliseconds = static_cast<long>(seconds * 1000);
    err("cmd finished after %ld.%03lds timeout 40s\n", milliseconds / 1000, milliseconds % 1000);
}

long long parseSize(const std::string& text)
{
    if (text.empty())
        return -1;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    // end still at the beginning means no digits were found.
    if (end == text.c_str() || value < 0)
        return -1;
    // The whole rest must be one known unit: "10f" gives 23520 and "14837s" gives 30386176, but
    // "12kb" gives -1.
    std::string unit(end);
    if (unit.empty() || unit == "b")
        return value;
    if (unit == "k" || unit == "K")
        return value * 1024;
    if (unit == "m" || unit == "M")
        return value * 1024 * 1024;
    if (unit == "s")
        return value * 2048;
    if (unit == "f")
        return value * 2352;
    return -1;
}

long long readFull(int fd, char* buffer, long long want)
{
    long long done = 0;
    while (done < want) {
        ssize_t n = readSome(fd, buffer + done, static_cast<size_t>(want - done));
        // The end of input and an error both stop here, and the caller sees just a count below
        // want.
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

} // namespace vdrive
