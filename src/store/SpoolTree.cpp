/*
 * Splits spool names into components, opens directories one component at a time without following
 * symbolic links, and deletes entries with all they hold. Deletion is a recursion between
 * deleteAt, which handles one entry, and deleteEntries, which empties a directory before deleteAt
 * removes it. Its failures are not reported: an entry that cannot be removed stays, and so do the
 * directories above it.
 */
#include "store/SpoolTree.h"

#include "core/UniqueFd.h"
#include "store/WriterState.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void deleteEntries(int dirFd, const WriterTable* writers);

// Deletes the entry name of the directory parentFd.
void deleteAt(int parentFd, const char* name, const WriterTable* writers)
{
    // Called before each entry and not once per tree, so a deletion can be held up between two
    // entries; null leaves the waiting out.
    if (writers)
        writers->waitWhileWriting();
    struct stat st;
    // Looks at the entry itself, so a link to a directory is unlinked below and the tree it points
    // to stays.
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(parentFd, name, 0);
        return;
    }
    UniqueFd child(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child)
        deleteEntries(child.get(), writers);
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

void deleteEntries(int dirFd, const WriterTable* writers)
{
    // Names are collected first: deleting while reading a directory may skip entries.
    std::vector<std::string> names;
    // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
    // dirFd stays usable for the deletions below.
    int readFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (readFd < 0)
        return;
    DIR* dir = ::fdopendir(readFd);
    if (!dir) {
        ::close(readFd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const std::string& name : names)
        deleteAt(dirFd, name.c_str(), writers);
}

} // namespace

// Drops empty and "." parts: "a//./b/" gives "a" and "b". A ".." is kept, and openSpoolDirectory
// refuses it.
std::vector<std::string> splitSpoolName(std::string_view name)
{
    std::vector<std::string> components;
    size_t i = 0;
    while (i < name.size()) {
        size_t end = name.find('/', i);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(i, end - i);
        if (!part.empty() && part != ".")
            components.emplace_back(part);
        i = end + 1;
    }
    return components;
}

UniqueFd openSpoolDirectory(int dirFd, const std::vector<std::string>& components, bool create)
{
    // A duplicate, so the caller keeps its own descriptor; with no components it is the result.
    UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (const std::string& part : components) {
        if (!current)
            return current;
        if (part == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        struct stat st;
        if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create)
                return UniqueFd();
            // Another creator may win the race; the open below decides.
            ::mkdirat(current.get(), part.c_str(), 0700);
        } else if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return UniqueFd();
        }
        UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            // A link put in place since the test above is still a link.
            int error = errno;
            if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                error = ELOOP;
            errno = error;
            return UniqueFd();
        }
        current = std::move(next);
    }
    return current;
}

void deleteSpoolEntry(int dirFd, const char* name, const WriterTable* writers)
{
    std::string_view text(name);
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos)
        return;
    deleteAt(dirFd, name, writers);
}

// Splits path at its last slash: "/spool/s1" gives "/spool" and "s1", "/s1" gives "/" and "s1",
// and "s1" alone is looked up in the working directory.
void deleteSpoolTree(const String& path, const WriterTable* writers)
{
    String parent = ".";
    String name = path;
    int slash = path.lastIndexOf('/');
    if (slash == 0) {
        parent = "/";
        name = path.substring(1);
    } else if (slash > 0) {
        parent = path.substring(0, slash);
        name = path.substring(slash + 1);
    }
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd)
        return;
    deleteSpoolEntry(parentFd.get(), name.c_str(), writers);
}
