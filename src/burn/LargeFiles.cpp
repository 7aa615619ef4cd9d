/*
 * Walks a session's directory tree for a regular file too large for one ISO 9660 extent and turns
 * the answer into mkisofs arguments or a refusal. Both callers use findLargeFile, which stops at
 * its first hit, so an error names one such file even if there are more.
 */
#include "burn/LargeFiles.h"

#include "burn/JobContext.h"
#include "config/Config.h"
#include "core/Exception.h"

#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <utility>

namespace {

// The largest size ISO 9660 holds in one extent.
constexpr long long largestExtent = 0xffffffffLL;

// Rounds up to whole megabytes: 4294967296 bytes give 4096, one byte more gives 4097.
String megabytes(long long bytes) { return String::valueOf((bytes + 1048575) / 1048576); }

// Searches depth first, in the order readdir returns. A directory that cannot be opened counts as
// holding no large file.
bool findBelow(const String& dir, const String& shown, std::set<std::pair<dev_t, ino_t>>& seen, LargeFile& found)
{
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return false;
    bool hit = false;
    while (!hit) {
        struct dirent* entry = ::readdir(handle);
        if (!entry)
            break;
        String name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        String path = dir + "/" + name;
        struct stat st;
        // stat follows links, so a link to a large file is a hit; an entry it cannot resolve is
        // skipped.
        if (::stat(path.c_str(), &st) != 0)
            continue;
        // 4294967295 bytes still pass, 4294967296 (4 GiB) is a hit.
        if (S_ISREG(st.st_mode) && st.st_size > largestExtent) {
            found = LargeFile { shown + "/" + name, static_cast<long long>(st.st_size) };
            hit = true;
        } else if (S_ISDIR(st.st_mode) && seen.insert({ st.st_dev, st.st_ino }).second) {
            // A link back up is followed once only.
            hit = findBelow(path, shown + "/" + name, seen, found);
        }
    }
    ::closedir(handle);
    return hit;
}

} // namespace

std::optional<LargeFile> findLargeFile(const String& root)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    // The root goes in first, so a link back to it is not walked again.
    seen.insert({ st.st_dev, st.st_ino });
    LargeFile found;
    if (!findBelow(root, "", seen, found))
        return std::nullopt;
    return found;
}

std::vector<String> largeFileArgs(const String& root, Config::LargeFiles form)
{
    std::optional<LargeFile> large = findLargeFile(root);
    if (!large)
        return {};
    switch (form) {
    case Config::LargeFiles::isoLevel3:
        return { "-iso-level", "3" };
    case Config::LargeFiles::udf:
        return { "-udf", "-allow-limited-size" };
    case Config::LargeFiles::none:
        break;
    }
    throw Exception(large->path + " is " + megabytes(large->size) + " MB: mkisofs can write no file of 4 GiB or more");
}

void refuseLargeFileOnCD(const BurnSource& source)
{
    if (!source.isDirectory)
        return;
    if (std::optional<LargeFile> large = findLargeFile(source.topEntry))
        throw Exception("session does not fit on a CD: " + large->path + " is " + megabytes(large->size)
            + " MB, a file of 4 GiB or more needs a DVD or BD");
}
