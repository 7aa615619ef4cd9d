#pragma once
// Output helpers shared by the stand-ins: unbuffered printing to the two standard streams (their
// order matters when a caller joins them), the SCSI trace and error blocks of the verbose
// burning tools, size arguments with unit suffixes, and the reading of track data.

#include <cstdarg>
#include <string>
#include <vector>

namespace vdrive {

// Both streams unbuffered, so joined output keeps its order.
void unbufferStreams();
void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct Sense {
    int key = 0;
    int code = 0;
    int qualifier = 0;
};
// The text of an additional sense code and qualifier, "" when unknown.
const char* senseText(int code, int qualifier);

// "\nExecuting '<name>' command on Bus b Target t, Lun 0 timeout 40s" and the CDB line.
void scsiCommandHeader(const char* name, const std::vector<int>& cdb, int bus, int target);
// The block printed for a command that ended with CHECK CONDITION.
void scsiErrorBlock(const char* name, const std::vector<int>& cdb, const Sense& sense);
void scsiFinished(double seconds);

// "123", "12k", "3m", "14837s" (2048-byte sectors), "10f" (2352-byte frames) as bytes; -1 when
// the text is not a size.
long long parseSize(const std::string& text);

// Reads up to want bytes, retrying short reads and interruptions; fewer only at the end of the
// input or on a read error.
long long readFull(int fd, char* buffer, long long want);

} // namespace vdrive
