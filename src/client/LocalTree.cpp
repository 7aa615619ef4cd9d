/*
 * Turns the paths given for a disc into one flat list of entries, directories before their
 * contents. scan derives the name each path gets at the root, then Scanner::add recurses with the
 * disc name and the chain of directories above. An empty chain marks a path the user gave, whose
 * faults can become WrongPath instead of a plain Exception. After each path scan compares the new
 * root names with the earlier ones.
 */
#include "client/LocalTree.h"

#include "core/Exception.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using Identity = std::pair<dev_t, ino_t>;

std::string reason(int error)
{
    return error == ENOENT ? "no such file or directory" : std::string(std::strerror(error));
}

class Scanner {
public:
    explicit Scanner(LocalTree& tree) : m_tree(tree) {}

    void add(const std::string& localPath, const std::string& name, std::vector<Identity>& ancestors)
    {
        // What the command line named itself is wrong usage; what lies within it is not.
        bool given = ancestors.empty();
        struct stat info;
        if (::stat(localPath.c_str(), &info) != 0) {
            // Saved first, since the lstat below may change errno.
            int error = errno;
            struct stat link;
            // stat follows links and lstat does not: a link found here, although stat failed, is
            // one that cannot be followed.
            bool dangling = ::lstat(localPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
            std::string message = localPath + ": " + (dangling ? "the link points to nothing" : reason(error));
            if (given && (dangling || error == ENOENT || error == ENOTDIR))
                throw LocalTree::WrongPath(message);
            throw Exception(message);
        }
        if (S_ISDIR(info.st_mode)) {
            // Device and inode identify a directory however it was reached, so a loop is noticed
            // although its path grows longer. Only the ancestors are compared: a directory linked
            // twice side by side is walked twice.
            Identity self { info.st_dev, info.st_ino };
            if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end())
                throw Exception(localPath + ": the link leads back into a directory that contains it");
            // The name is empty for DIR/. and for the root directory. They get no entry, and their
            // children use bare names: "a" instead of "docs/a".
            if (!name.empty())
                m_tree.entries.push_back({ name, localPath, true, info.st_mode & 07777, info.st_mtime, 0 });
            std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(localPath.c_str()), ::closedir);
            if (!dir)
                throw Exception(localPath + ": cannot read the directory: " + reason(errno));
            // readdir promises no order, so the names are collected and sorted before the
            // recursion; the same tree then gives the same list.
            std::vector<std::string> names;
            while (struct dirent* entry = ::readdir(dir.get())) {
                std::string child = entry->d_name;
                if (child != "." && child != "..")
                    names.push_back(child);
            }
            std::sort(names.begin(), names.end());
            ancestors.push_back(self);
            for (const std::string& child : names)
                add(localPath + "/" + child, name.empty() ? child : name + "/" + child, ancestors);
            ancestors.pop_back();
            return;
        }
        if (!S_ISREG(info.st_mode)) {
            if (given)
                throw LocalTree::WrongPath(localPath + ": neither a file nor a directory");
            throw Exception(localPath + ": neither a file nor a directory");
        }
        if (name.empty())
            throw LocalTree::WrongPath(localPath + ": only a directory can be given with /.");
        // Opened once now: an unreadable file must stop the job before anything is sent.
        UniqueFd probe(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!probe)
            throw Exception(localPath + ": cannot read the file: " + reason(errno));
        m_tree.entries.push_back({ name, localPath, false, info.st_mode & 07777, info.st_mtime, static_cast<long long>(info.st_size) });
        m_tree.totalBytes += info.st_size;
        m_tree.fileCount++;
    }

private:
    LocalTree& m_tree;
};

// "docs/" and "a/docs" both give "docs", and "docs/." gives ".". The loop leaves one character, so
// "/" stays "/".
std::string lastComponent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

} // namespace

LocalTree LocalTree::scan(const std::vector<std::string>& paths)
{
    LocalTree tree;
    Scanner scanner(tree);
    std::map<std::string, std::string> roots;
    for (const std::string& path : paths) {
        if (path.empty())
            throw WrongPath("an empty path was given");
        std::string name = lastComponent(path);
        if (name == "." || name == "/")
            name.clear();
        else if (name == "..")
            throw WrongPath(path + ": name the directory itself, or DIR/. for its contents");
        size_t before = tree.entries.size();
        std::vector<Identity> ancestors;
        scanner.add(path, name, ancestors);
        // The check follows the scan because DIR/. can add many root names at once. Names with a
        // slash lie deeper and are passed over. Given a/x.txt and b/x.txt, the second stops here,
        // since both would be x.txt.
        for (size_t i = before; i < tree.entries.size(); i++) {
            const TreeEntry& entry = tree.entries[i];
            if (entry.name.find('/') != std::string::npos)
                continue;
            auto [at, inserted] = roots.emplace(entry.name, entry.localPath);
            if (!inserted && !entry.isDirectory)
                throw WrongPath(entry.localPath + " and " + at->second + " would both be " + entry.name + " on the disc");
        }
    }
    return tree;
}
