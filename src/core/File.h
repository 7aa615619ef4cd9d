#pragma once
// Path helpers: a normalised path object, parent creation, ownership and access checks of trees,
// little-endian reads, and the atomic replacement that every durable file of the server uses.

#include "core/String.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

class File {
public:
    // Trailing "/" characters are removed, but never the first character ("/" stays "/").
    explicit File(const String& path);
    const String& getPath() const { return m_path; }
    // The last component, and everything before it ("" when there is no "/").
    String getName() const;
    String getParent() const;
    bool exists() const;
    bool isDirectory() const;

private:
    String m_path;
};

// Creates each directory named before the last component of path, mode 0700; errors ignored.
void makeParentDirs(const String& path);

// 0 when path (a top-level link followed) and everything below it, to `depth` levels, belongs
// to uid; -1 at the first failure.
int isTreeOwnedBy(const String& path, uid_t uid, int depth);
// 0 when path and its entries to `depth` levels are readable and writable for uid/gid by their
// mode bits; -1 otherwise.
int isTreeAccessible(const String& path, uid_t uid, gid_t gid, int depth);

// Four bytes, least significant first. Throws "Unexpected end of input stream" on a short file.
int readInt32LE(FILE* file);

// Replaces path with content atomically: writes a new file in the same directory, flushes it to
// disk and renames it over the old one. Keeps an existing file's mode and owner; a new file gets
// `mode`. Throws an Exception naming the failed step.
void writeFileAtomically(const String& path, std::string_view content, mode_t mode = 0644);

// The names in a directory, "." and ".." left out, in the order the system lists them;
// nullopt when it cannot be opened.
std::optional<std::vector<String>> directoryEntries(const String& path);

// Text as one directory entry name that stands for that text alone: "%", "/", bytes below 0x20
// and 0x7f, every byte of `reserved`, and the dots of a text "." or "..", become "%" and two
// upper-case hex digits; every other byte stays. Two texts never give the same name, and a
// non-empty text never gives "", "." or "..". Nothing is cut: the caller checks the length.
String escapeNameComponent(std::string_view text, std::string_view reserved = {});
// The text a name stands for; nullopt for a name that escapeNameComponent never makes (a stray
// "%", lower-case hex, a byte escaped that needs no escape), so that every text has one name only.
std::optional<String> unescapeNameComponent(std::string_view name, std::string_view reserved = {});

// Reads a whole file; returns false when it cannot be opened.
bool readWholeFile(const String& path, String& content);

struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            fclose(f);
    }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
