/*
 * Records the checksums of uploaded files and replays them into a sorted list. Each record is one
 * escaped line appended to the session's file; read goes through the lines in order, applies them
 * to a map by path, and then compares the result with the disk. DeferredManifest puts that reading
 * off until the entries are first asked for and shares it among its copies.
 */
#include "store/Manifest.h"

#include "core/File.h"
#include "core/UniqueFd.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Undoes appendEscaped: a backslash followed by n or r gives the control character, and before any
// other character it is just dropped. A lone backslash at the end stays.
String unescaped(const String& text)
{
    String out;
    for (int i = 0; i < text.length(); ++i) {
        char c = text.charAt(i);
        if (c == '\\' && i + 1 < text.length()) {
            char next = text.charAt(++i);
            out.append(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        } else {
            out.append(c);
        }
    }
    return out;
}

// Drops the names below top ("top/…"): in the sorted map they are one run, from "top/" up to
// "top0" ('0' follows '/'), so a removal costs its own names and not the whole map.
template <typename Map> void eraseBelow(Map& files, std::string_view top)
{
    // For top "a" the range runs from "a/" to "a0": "a/b" goes, while "a", "a.txt" and "a0" stay.
    std::string first(top);
    first += '/';
    std::string end(top);
    end += '0';
    files.erase(files.lower_bound(first), files.lower_bound(end));
}

// Text as the records and checksum lines hold it: backslash, line feed and carriage return
// escaped, at the end of out.
void appendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        if (c == '\\')
            out.append("\\\\");
        else if (c == '\n')
            out.append("\\n");
        else if (c == '\r')
            out.append("\\r");
        else
            out.push_back(c);
    }
}

} // namespace

String Manifest::escapedPath(const String& path)
{
    // Most names need no escaping and come back as they are.
    if (path.view().find_first_of("\\\n\r") == std::string_view::npos)
        return path;
    std::string out;
    appendEscaped(out, path.view());
    return String(std::string_view(out));
}

String Manifest::fileRecord(const String& sha256, long long size, const String& track, const String& path)
{
    // One record per upload: put together in one piece.
    std::string record;
    // The 32 covers the fixed characters and the digits of the size; escapes may still make the
    // string grow.
    record.reserve(static_cast<size_t>(sha256.length() + track.length() + path.length()) + 32);
    record.append("F ").append(sha256.view()).push_back(' ');
    record.append(std::to_string(size)).push_back(' ');
    // Track and path are escaped apart here and together in removalRecord; the slash is never
    // escaped, so both give the same name.
    appendEscaped(record, track.view());
    record.push_back('/');
    appendEscaped(record, path.view());
    record.push_back('\n');
    return String(std::string_view(record));
}

String Manifest::removalRecord(const String& track, const String& path)
{
    return String("R ") + escapedPath(track + "/" + path) + "\n";
}

bool Manifest::append(UniqueFd& recordFile, int sessionDirFd, const String& record)
{
    // The descriptor stays open between records. O_NOFOLLOW makes the open fail if the name is a
    // symbolic link.
    if (!recordFile)
        recordFile.reset(::openat(sessionDirFd, recordFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!recordFile)
        return false;
    // One write per record: O_APPEND keeps records whole.
    if (::write(recordFile.get(), record.c_str(), static_cast<size_t>(record.length())) == record.length())
        return true;
    // Closing it makes the next append open the file anew.
    recordFile.reset();
    return false;
}

std::vector<ManifestEntry> Manifest::read(const String& sessionDir, const String& track, const String& trackDir)
{
    struct Hashed {
        String sha256;
        long long size;
    };
    std::map<std::string, Hashed> files;
    String records;
    std::vector<ManifestEntry> entries;
    if (!readWholeFile(sessionDir + "/" + recordFileName, records))
        return entries;
    String prefix = track + "/";
    int start = 0;
    while (start < records.length()) {
        int end = records.indexOf("\n", start);
        if (end < 0)
            break; // a record cut short by a crash is no record
        String line = records.substring(start, end);
        start = end + 1;
        if (line.startsWith("F ")) {
            // In "F ab 12 t/x y" the blanks are at 4 and 7; everything after the second is the
            // name, so a name may hold blanks itself.
            int blank1 = line.indexOf(" ", 2);
            int blank2 = blank1 < 0 ? -1 : line.indexOf(" ", blank1 + 1);
            if (blank2 < 0)
                continue;
            // Unescaped only after the lines were split, so a line feed in a name cannot end its
            // record.
            String name = unescaped(line.substring(blank2 + 1));
            if (!name.startsWith(prefix.view()))
                continue;
            String path = name.substring(prefix.length());
            // A file in the place of a directory takes what was below it.
            eraseBelow(files, path.view());
            long long size = atoll(line.substring(blank1 + 1, blank2).c_str());
            files.insert_or_assign(path.str(), Hashed { line.substring(2, blank1), size });
        } else if (line.startsWith("R ")) {
            String name = unescaped(line.substring(2));
            if (!name.startsWith(prefix.view()))
                continue;
            String path = name.substring(prefix.length());
            // Removing "d" takes a file "d" as well as "d/x", since the record does not tell a
            // file from a directory.
            files.erase(path.str());
            eraseBelow(files, path.view());
        }
    }
    for (const auto& [path, hashed] : files) {
        struct stat st;
        String onDisk = trackDir + "/" + String(path);
        // lstat does not follow links, so a symbolic link in the file's place is left out, as is a
        // directory or a missing file. A change that keeps the size is not noticed here.
        if (::lstat(onDisk.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != hashed.size)
            continue;
        entries.push_back(ManifestEntry { hashed.sha256, String(path) });
    }
    return entries;
}

String Manifest::lineForPath(const ManifestEntry& entry)
{
    String escaped = escapedPath(entry.path);
    // The mark depends on whether escaping changed the path: a\b is written as a\\b, and its line
    // starts with a backslash.
    bool marked = !escaped.equals(entry.path.view());
    return String(marked ? "\\" : "") + entry.sha256 + "  " + escaped + "\n";
}

String Manifest::text(const std::vector<ManifestEntry>& entries)
{
    String out;
    for (const ManifestEntry& entry : entries)
        out.append(lineForPath(entry));
    return out;
}

DeferredManifest::DeferredManifest(const String& sessionDir, const String& track, const String& trackDir)
    : m_reading(std::make_shared<Reading>())
{
    m_reading->sessionDir = sessionDir;
    m_reading->track = track;
    m_reading->trackDir = trackDir;
}

const std::vector<ManifestEntry>& DeferredManifest::entries() const
{
    static const std::vector<ManifestEntry> none;
    if (!m_reading)
        return none;
    Reading& reading = *m_reading;
    // Threads that come during the reading wait for it to end. If it throws, the flag stays unset
    // and the next call reads again.
    std::call_once(reading.once, [&reading] { reading.entries = Manifest::read(reading.sessionDir, reading.track, reading.trackDir); });
    return reading.entries;
}
