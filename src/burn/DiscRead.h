#pragma once
// Reading the disc in the reserved drive with readcd (or readom): a two-sector read that shows
// a freshly loaded medium can be read, the size probe of its ISO 9660 volume, and the read of
// the whole volume into a session's current track. A file drive's disc ("stdio:PATH") is read
// from its file, without readcd. Only the lease's thread uses it.

#include "core/String.h"

#include <cstddef>
#include <vector>

class CancelSource;
class JobContext;
class Process;
class Session;
class WriterLease;

// readcd's arguments: sectors 0 to lastSector of the device at the speed, into the output file
// ("-" for its standard output).
std::vector<String> buildReadcdArgs(const String& device, int speed, long long lastSector, const String& output);

// The size probe's search of the first sectors for the ISO 9660 primary volume descriptor, fed
// the bytes as they come; the first one found is reported to the client ("size/KB", "volumeID").
class VolumeProbe {
public:
    explicit VolumeProbe(JobContext& context) : m_context(context) {}

    void add(const char* data, size_t length);
    bool found() const { return m_found; }
    // In 2048-byte sectors; 0 until found.
    long long size() const { return m_size; }

private:
    JobContext& m_context;
    unsigned char m_sector[2048];
    size_t m_fill = 0;
    bool m_found = false;
    long long m_size = 0;
};

class DiscRead {
public:
    DiscRead(CancelSource& cancel, WriterLease& lease) : m_cancel(cancel), m_lease(lease) {}

    // Throws "readcd failed", "readcd timeout".
    void run_readcd();
    // count 0: the size probe, returning the volume size in 2048-byte sectors (0 when sectors 0
    // to 31 hold no primary volume descriptor). count above 0: sectors 0 to start + count are
    // appended to the session's current track; returns 0. Throws "readcd failed", "readcd
    // timeout", "reading cancelled" and the session's write errors.
    long long run_readcd(long long start, long long count, Session* session = nullptr);

private:
    int readSpeed();
    void readTrack(Process& readcd, long long endSector, Session* session);
    long long probeVolume(Process& readcd);
    long long readFileDrive(const String& file, long long endSector, long long count, Session* session);

    CancelSource& m_cancel;
    WriterLease& m_lease;
};
