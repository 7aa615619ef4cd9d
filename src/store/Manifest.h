#pragma once
// The checksums of a session's uploaded files, kept while they are uploaded so that nothing is
// read twice: the session appends one record per file it has written (or removed) to
// "ZEDavuzov.sha256" in its directory, which survives the connection like the info file. A
// burn replays the records into the list of the data track's files, in the text that
// "sha256sum -c" reads.

#include "core/String.h"
#include "core/UniqueFd.h"

#include <memory>
#include <mutex>
#include <vector>

struct ManifestEntry {
    String sha256; // 64 lower-case hexadecimal digits
    String path; // relative to the data track, components joined by "/"
    bool operator==(const ManifestEntry&) const = default;
};

class Manifest {
public:
    static constexpr const char* recordFileName = "ZEDavuzov.sha256";

    // Record lines, appended by the session: a file written whole ("F <sha256> <size> <track>/<path>")
    // and a name removed with all below it ("R <track>/<path>"). Names are escaped as in
    // lineForPath, so every record is one line.
    static String fileRecord(const String& sha256, long long size, const String& track, const String& path);
    static String removalRecord(const String& track, const String& path);
    // Appends a record to the session directory's record file (descriptor of the directory)
    // through the caller's descriptor of that file, opened at the first record (and again after
    // a failed write). False when it cannot be written; the manifest then lacks the file, it
    // never lies.
    static bool append(UniqueFd& recordFile, int sessionDirFd, const String& record);

    // The files of one track as the records leave them, sorted by path: the last record of a
    // name wins, a removal takes the names below it, and a file whose size on disk (under
    // trackDir) is no longer the size that was hashed is left out.
    static std::vector<ManifestEntry> read(const String& sessionDir, const String& track, const String& trackDir);

    // One line of the checksum file: "<sha256>  <path>\n"; a path with a backslash, a line feed
    // or a carriage return is written with those escaped ("\\", "\n", "\r") and the line starts
    // with "\", as sha256sum writes it.
    static String lineForPath(const ManifestEntry& entry);
    static String text(const std::vector<ManifestEntry>& entries);
    // The path as the INFO line shows it: escaped the same way, without the leading "\".
    static String escapedPath(const String& path);
};

// The files of one track as Manifest::read gives them, read at the first use and then kept: a
// burn reaches its first lines before the records of a large session are read. Copies share one
// reading; entries() may be called from several threads.
class DeferredManifest {
public:
    // No track: no entries.
    DeferredManifest() = default;
    DeferredManifest(const String& sessionDir, const String& track, const String& trackDir);

    const std::vector<ManifestEntry>& entries() const;
    bool empty() const { return entries().empty(); }

private:
    struct Reading {
        std::once_flag once;
        String sessionDir, track, trackDir;
        std::vector<ManifestEntry> entries; // written once, under `once`
    };
    std::shared_ptr<Reading> m_reading;
};
