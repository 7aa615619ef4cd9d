/*
 * Checks how spool paths are split, and how directories below the spool root are opened, created
 * and deleted from without following symbolic links. The fixture builds a small tree whose links
 * lead out of it. The tests hand an open descriptor of that tree to the functions and then look at
 * the disk to see what was touched.
 */
#include "TestFiles.h"
#include "core/UniqueFd.h"
#include "store/SpoolTree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

TEST(SpoolTreeTest, NamesSplitIntoComponents)
{
    // Empty parts and "." disappear, but ".." is kept, which leaves it to openSpoolDirectory to
    // refuse it with EINVAL.
    EXPECT_EQ(splitSpoolName("a//b/./c/"), (Names { "a", "b", "c" }));
    EXPECT_EQ(splitSpoolName("/x/../y"), (Names { "x", "..", "y" }));
    EXPECT_EQ(splitSpoolName("//."), Names {});
}

// A tree with a link to a directory outside, a link to a file and a plain file.
class OpenSpoolDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(temp.file("outside").c_str(), 0700);
        ::mkdir(temp.file("root").c_str(), 0700);
        ::mkdir(temp.file("root/dir").c_str(), 0700);
        writeTextFile(temp.file("root/dir/file"), "f");
        ASSERT_EQ(::symlink(temp.file("outside").c_str(), temp.file("root/dir/lnk").c_str()), 0);
        // This link points to the parent of root, so root/up/outside would reach the outside
        // directory if the link were followed.
        ASSERT_EQ(::symlink("..", temp.file("root/up").c_str()), 0);
        rootFd = UniqueFd(::open(temp.file("root").c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(rootFd);
    }

    TempDir temp { "spooltree" };
    UniqueFd rootFd;
};

TEST_F(OpenSpoolDirectoryTest, NeverLeavesTheTreeThroughALink)
{
    struct Case {
        Names components;
        bool create;
        int error; // 0: opened
    } cases[] = {
        { {}, false, 0 },
        { { "dir" }, false, 0 },
        { { "dir", "new", "deeper" }, true, 0 },
        { { "dir", "missing" }, false, ENOENT },
        { { "dir", "lnk" }, true, ELOOP },
        { { "dir", "lnk", "made" }, true, ELOOP },
        { { "up", "outside" }, true, ELOOP },
        { { "dir", "..", "dir" }, true, EINVAL },
        { { "dir", "file", "x" }, true, ENOTDIR },
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& part : c.components)
            name += "/" + part;
        // Cleared so that a failure is judged by the errno of this call and not by one left from
        // an earlier case.
        errno = 0;
        UniqueFd fd = openSpoolDirectory(rootFd.get(), c.components, c.create);
        if (c.error == 0) {
            EXPECT_TRUE(fd) << name << ": " << std::strerror(errno);
        } else {
            EXPECT_FALSE(fd) << name;
            EXPECT_EQ(errno, c.error) << name;
        }
    }
    struct stat st;
    EXPECT_EQ(::stat(temp.file("root/dir/new/deeper").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Created directories are for the owner alone; the mask also covers the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(::stat(temp.file("outside/made").c_str(), &st), 0) << "nothing is created through the link";
}

TEST_F(OpenSpoolDirectoryTest, DeletingAnEntryRemovesLinksNotTheirTargets)
{
    writeTextFile(temp.file("outside/precious"), "keep");
    UniqueFd dir = openSpoolDirectory(rootFd.get(), { "dir" }, false);
    ASSERT_TRUE(dir);
    deleteSpoolEntry(dir.get(), "lnk", nullptr);
    // Seen from dir, ".." is root itself. Deleting it must do nothing, and the last check finds
    // root/dir/file still in place.
    deleteSpoolEntry(dir.get(), "..", nullptr);
    deleteSpoolEntry(rootFd.get(), "up", nullptr);
    struct stat st;
    EXPECT_NE(::lstat(temp.file("root/dir/lnk").c_str(), &st), 0);
    EXPECT_NE(::lstat(temp.file("root/up").c_str(), &st), 0);
    EXPECT_EQ(readTextFileIfAny(temp.file("outside/precious")), std::optional<std::string>("keep"));
    EXPECT_EQ(readTextFileIfAny(temp.file("root/dir/file")), std::optional<std::string>("f"));
}

} // namespace
