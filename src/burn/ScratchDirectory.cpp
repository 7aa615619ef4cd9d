/*
 * Makes directories that belong to the effective user alone, and refuses those that fail the
 * ownership and mode checks. Both public functions use the same helper; the one for an empty
 * directory secures the parent first, then the child, and lists the child last.
 */
#include "burn/ScratchDirectory.h"

#include "core/Exception.h"
#include "core/File.h"
#include "core/UniqueFd.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens path as a directory of ours, mode 0700, making it when missing; never through a link.
bool ownPrivateDirectory(const String& path)
{
    // EEXIST is no failure here: whether a directory that already exists may be used is decided by
    // the checks on the opened descriptor.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // A mode of 0755 leaves 055 under the mask and is tightened to 0700; a mode of 0700 leaves 0
    // and needs no change.
    return (st.st_mode & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
}

} // namespace

String scratchDirectory()
{
    // A TMPDIR that is unset, empty or relative is passed over for /tmp, so the path is absolute.
    const char* tmp = ::getenv("TMPDIR");
    String path = String(tmp && *tmp == '/' ? tmp : "/tmp") + "/ZEDavuzov-" + String::valueOf(static_cast<long long>(::geteuid()));
    if (!ownPrivateDirectory(path))
        throw Exception(String("cannot make scratch directory ") + File(path).getName());
    return path;
}

String emptyScratchDirectory(const char* name)
{
    String path = scratchDirectory() + "/" + name;
    if (!ownPrivateDirectory(path))
        throw Exception(String("cannot make scratch directory ") + File(path).getName());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The directory stream takes over the descriptor, hence release(): closedir() closes both.
    DIR* dir = fd ? ::fdopendir(fd.release()) : nullptr;
    // A directory that could not be opened counts as not empty, so it is refused below.
    bool empty = dir != nullptr;
    while (dir) {
        struct dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        String entryName(entry->d_name);
        if (!(entryName == ".") && !(entryName == "..")) {
            empty = false;
            break;
        }
    }
    if (dir)
        ::closedir(dir);
    if (!empty)
        throw Exception(String("cannot make scratch directory ") + File(path).getName());
    return path;
}
