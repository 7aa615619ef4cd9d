// The local tree read before an upload: order, names, modes, links followed, and the refusals.

#include "client/LocalTree.h"
#include "core/Exception.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Writes the entries in the order of the tree, each followed by a blank and directories with a
// slash, so one comparison checks names, kinds and order.
std::string names(const LocalTree& tree)
{
    std::string text;
    for (const TreeEntry& entry : tree.entries)
        text += entry.name + (entry.isDirectory ? "/" : "") + " ";
    return text;
}

// The message of the refusal, "usage: " in front when it is about a path as given.
std::string failure(const std::vector<std::string>& paths)
{
    try {
        // The tree is thrown away; only the way the scan ends matters. WrongPath is caught ahead
        // of the general Exception so that the prefix tells the two apart.
        LocalTree::scan(paths);
    } catch (const LocalTree::WrongPath& e) {
        return "usage: " + e.getMessage().str();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    // An empty string stands for a scan that refused nothing.
    return "";
}

} // namespace

// Builds a tree with a linked file and a linked directory and scans it beside a single file.
TEST(LocalTreeTest, WalksDirectoriesBeforeTheirContentsAndFollowsLinks)
{
    TempDir dir("plinth-tree");
    fs::create_directories(dir.file("photos/2026"));
    std::ofstream(dir.file("photos/b.jpg")) << "bb";
    std::ofstream(dir.file("photos/2026/a.jpg")) << "a";
    std::ofstream(dir.file("notes.txt")) << "notes";
    ::chmod(dir.file("notes.txt").c_str(), 0640);
    // A relative target counts from the directory of the link, so this one leads to photos/b.jpg.
    fs::create_symlink("b.jpg", dir.file("photos/link.jpg"));
    fs::create_directory_symlink("2026", dir.file("photos/latest"));

    LocalTree tree = LocalTree::scan({ dir.file("photos"), dir.file("notes.txt") });
    // Within a directory the entries are in order of name, "2026" before "b.jpg", while the paths
    // given keep their own order, so notes.txt comes last. A link appears under its own name with
    // what it leads to.
    EXPECT_EQ(names(tree), "photos/ photos/2026/ photos/2026/a.jpg photos/b.jpg photos/latest/ photos/latest/a.jpg photos/link.jpg notes.txt ");
    // Linked files count like others: a.jpg and b.jpg twice each, and notes.txt, make 5 files with
    // 1 + 2 + 1 + 2 + 5 = 11 bytes.
    EXPECT_EQ(tree.fileCount, 5);
    EXPECT_EQ(tree.totalBytes, 1 + 2 + 1 + 2 + 5);
    EXPECT_EQ(tree.entries.back().mode, 0640u);

    // DIR/. gives the contents of DIR at the root.
    EXPECT_EQ(names(LocalTree::scan({ dir.file("photos/2026/.") })), "a.jpg ");
}

TEST(LocalTreeTest, RefusesWhatCannotBeUploaded)
{
    TempDir dir("plinth-tree-bad");
    fs::create_directories(dir.file("a/b"));
    std::ofstream(dir.file("a/file")) << "x";
    // Leads from a/b back to a, so following it would go round for ever.
    fs::create_directory_symlink("..", dir.file("a/b/up"));
    fs::create_symlink("nowhere", dir.file("dangling"));
    ::mkfifo(dir.file("fifo").c_str(), 0600);
    fs::create_directories(dir.file("other"));
    std::ofstream(dir.file("other/file")) << "y";

    fs::create_symlink("../nowhere", dir.file("a/dangling"));
    struct Case {
        std::vector<std::string> paths;
        std::string message;
    };
    // For two paths that end in the same name the message puts the later one first. A path ending
    // in ".." is refused because it gives no name for the disc.
    const Case cases[] = {
        { { dir.file("missing") }, "usage: " + dir.file("missing") + ": no such file or directory" },
        { { dir.file("dangling") }, "usage: " + dir.file("dangling") + ": the link points to nothing" },
        { { dir.file("fifo") }, "usage: " + dir.file("fifo") + ": neither a file nor a directory" },
        { { dir.file("a/file") + "/." }, "usage: " + dir.file("a/file") + "/.: Not a directory" },
        { { dir.file("a/file"), dir.file("other/file") }, "usage: " + dir.file("other/file") + " and " + dir.file("a/file") + " would both be file on the disc" },
        { { dir.file("other"), dir.file("a/..") }, "usage: " + dir.file("a/..") + ": name the directory itself, or DIR/. for its contents" },
        // Found within a directory given: the tree, not the command line, is at fault.
        { { dir.file("a") }, dir.file("a/b/up") + ": the link leads back into a directory that contains it" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(c.paths), c.message) << c.paths[0];
    // The scan of a stops at its first refusal, the loop. With that link gone it gets as far as
    // the dangling one, which lies inside the directory given and so has no "usage: " in front.
    fs::remove(dir.file("a/b/up"));
    EXPECT_EQ(failure({ dir.file("a") }), dir.file("a/dangling") + ": the link points to nothing");
    // Root may read a file whatever its mode, so the refusal can only be provoked as another user.
    if (::geteuid() != 0) {
        ::chmod(dir.file("other/file").c_str(), 0);
        EXPECT_EQ(failure({ dir.file("other") }), dir.file("other/file") + ": cannot read the file: Permission denied");
    }
}
