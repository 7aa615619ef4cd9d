/*
 * Runs scratchDirectory() and emptyScratchDirectory() on the real file system. The fixture points
 * TMPDIR at a fresh directory for each test, which makes the resulting path predictable, and
 * restores the environment afterwards. The tests check the path, the owner-only mode, and that a
 * symbolic link or a leftover file ends in an exception.
 */
#include "burn/ScratchDirectory.h"

#include "core/Exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ScratchDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zed-scratch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        const char* old = ::getenv("TMPDIR");
        m_oldTmp = old ? old : "";
        // An unset TMPDIR and an empty one both leave m_oldTmp empty; this flag lets TearDown()
        // tell them apart.
        m_hadTmp = old != nullptr;
        ::setenv("TMPDIR", m_root.c_str(), 1);
        m_expected = m_root + "/ZEDavuzov-" + std::to_string(::geteuid());
    }
    void TearDown() override
    {
        if (m_hadTmp)
            ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        // With an error_code a failed removal does not throw out of TearDown().
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    std::string m_root;
    std::string m_oldTmp;
    bool m_hadTmp = false;
    std::string m_expected;
};

TEST_F(ScratchDirectoryTest, MadeForTheServerAlone)
{
    EXPECT_EQ(scratchDirectory().str(), m_expected);
    struct stat st;
    // lstat() does not follow links, so S_ISDIR below also shows that the path itself is no link.
    ASSERT_EQ(::lstat(m_expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A directory left open to others is closed again.
    ASSERT_EQ(::chmod(m_expected.c_str(), 0777), 0);
    EXPECT_EQ(scratchDirectory().str(), m_expected);
    ASSERT_EQ(::lstat(m_expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(emptyScratchDirectory("blank").str(), m_expected + "/blank");
    EXPECT_TRUE(fs::is_empty(m_expected + "/blank"));
}

TEST_F(ScratchDirectoryTest, APreparedLinkOrAFilledTreeIsRefused)
{
    fs::create_directories(m_root + "/elsewhere");
    fs::create_directory_symlink(m_root + "/elsewhere", m_expected);
    EXPECT_THROW(scratchDirectory(), Exception) << "never through a link";
    // Removes the link and not its target, which frees the path for a real directory.
    fs::remove(m_expected);

    fs::create_directories(m_expected + "/blank");
    std::ofstream(m_expected + "/blank/planted") << "x";
    EXPECT_THROW(emptyScratchDirectory("blank"), Exception) << "an empty tree must be empty";
}

} // namespace
