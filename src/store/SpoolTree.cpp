#include "store/SpoolTree.h"

#include "core/UniqueFd.h"
#include "store/WriterState.h"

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
    if (writers)
        writers->waitWhileWriting();
    struct stat st;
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
    if (name.isEmpty() || name == "." || name == "..")
        return;
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd)
        return;
    deleteAt(parentFd.get(), name.c_str(), writers);
}
