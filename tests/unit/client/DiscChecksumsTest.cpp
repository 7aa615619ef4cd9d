/*
 * Checks the list of checksums that goes with a disc. One test takes entries from the server's
 * manifest text to a line of the list and back. The other builds a directory with symbolic links
 * into and out of it and checks the outcome of each listed path, then that the list itself may not
 * be a link to the outside.
 */
#include "client/DiscChecksums.h"
#include "core/Exception.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

TEST(DiscChecksumsTest, LinesFromTheServerToTheFileAndBack)
{
    const std::string sha(64, 'a');
    // The manifest text has one blank between digest and path, the line of the list has two. A
    // backslash or line feed in the path is written as two characters in both, and the line of the
    // list then begins with a backslash to mark it.
    struct Case {
        std::string info; // after "INFO manifest "
        std::string path;
        std::string line;
    } cases[] = {
        { sha + " docs/a.txt", "docs/a.txt", sha + "  docs/a.txt\n" },
        { sha + " with blank", "with blank", sha + "  with blank\n" },
        { sha + " back\\\\slash", "back\\slash", "\\" + sha + "  back\\\\slash\n" },
        { sha + " line\\nfeed", "line\nfeed", "\\" + sha + "  line\\nfeed\n" },
    };
    for (const Case& c : cases) {
        std::optional<ChecksumLine> entry = DiscChecksums::fromManifestInfo(c.info);
        ASSERT_TRUE(entry) << c.info;
        EXPECT_EQ(entry->path, c.path);
        std::string line = DiscChecksums::fileLine(*entry);
        EXPECT_EQ(line, c.line);
        // parseFileLine is given the line without its final line feed, so that is cut off.
        std::optional<ChecksumLine> back = DiscChecksums::parseFileLine(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->path, c.path);
        EXPECT_EQ(back->sha256, sha);
    }
    // A digest that is too short, one with no blank after it, and one of the right length whose g
    // is no hexadecimal digit.
    for (const std::string& bad : { std::string("short docs/a.txt"), sha + "docs", std::string(64, 'g') + " x" })
        EXPECT_FALSE(DiscChecksums::fromManifestInfo(bad)) << bad;
    // The binary-mode marker and upper-case digits of other tools are read too.
    std::optional<ChecksumLine> binary = DiscChecksums::parseFileLine(std::string(64, 'A') + " *disc.iso");
    ASSERT_TRUE(binary);
    // The 64 upper-case digits come back in lower case, so digests can be compared as plain
    // strings.
    EXPECT_EQ(binary->sha256, sha);
    EXPECT_EQ(binary->path, "disc.iso");
    // One blank is not enough here: a second blank or the * has to follow it.
    EXPECT_FALSE(DiscChecksums::parseFileLine(sha + " x"));
}

namespace {

// A directory of the test's own, removed at the end.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer
        // ending in a null. If it fails the path stays empty, which a test has to check before
        // using it.
        std::string pattern = ::testing::TempDir() + "checksumsXXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()))
            m_path = name.data();
    }
    // remove_all removes symbolic links without following them, so a link that leads out of the
    // directory does no harm to its target. The error code keeps a failure from throwing out of
    // the destructor.
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void write(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

} // namespace

TEST(DiscChecksumsTest, FollowsLinksOnlyWhileTheyStayOnTheDisc)
{
    TemporaryDirectory place;
    ASSERT_FALSE(place.path().empty());
    namespace fs = std::filesystem;
    const std::string outside = place.path() + "/secret";
    const std::string disc = place.path() + "/disc";
    fs::create_directories(disc + "/sub/deeper");
    write(outside, "the machine's own file\n");
    write(disc + "/a.txt", "on the disc\n");
    write(disc + "/sub/inner.txt", "further in\n");
    fs::create_symlink("a.txt", disc + "/in-link");
    fs::create_symlink("sub", disc + "/dir-link");
    fs::create_symlink("../a.txt", disc + "/sub/back");
    // From here to the parent link the targets lie outside the disc: by an absolute path, by
    // climbing with .., or as a directory through which the outer file is then named.
    fs::create_symlink(outside, disc + "/absolute");
    fs::create_symlink("../secret", disc + "/up");
    fs::create_symlink("../../../secret", disc + "/sub/deeper/far-up");
    fs::create_symlink(place.path(), disc + "/outer-dir");
    fs::create_symlink("..", disc + "/parent");
    fs::create_symlink("nowhere", disc + "/dangling");
    fs::create_symlink("loop", disc + "/loop");

    using Outcome = ChecksumResult::Outcome;
    const std::string onDisc = *DiscChecksums::fileSha256(disc + "/a.txt");
    const std::string inner = *DiscChecksums::fileSha256(disc + "/sub/inner.txt");
    // The links that lead out are listed with the outer file's true digest, so a check that simply
    // followed them would find a match. Only the place of the file can turn them down.
    const std::string secret = *DiscChecksums::fileSha256(outside);
    // The path with .. in it is refused although it leads to a.txt and its digest is right. A link
    // to nothing and a link to itself both count as missing.
    struct Case {
        std::string path;
        std::string sha256;
        Outcome outcome;
    } cases[] = {
        { "a.txt", onDisc, Outcome::Ok },
        { "in-link", onDisc, Outcome::Ok },
        { "dir-link/inner.txt", inner, Outcome::Ok },
        { "sub/back", onDisc, Outcome::Ok },
        { "sub/deeper/../../a.txt", onDisc, Outcome::Refused },
        { "absolute", secret, Outcome::LinkOutside },
        { "up", secret, Outcome::LinkOutside },
        { "sub/deeper/far-up", secret, Outcome::LinkOutside },
        { "outer-dir/secret", secret, Outcome::LinkOutside },
        { "parent/secret", secret, Outcome::LinkOutside },
        { "dangling", secret, Outcome::Missing },
        { "loop", secret, Outcome::Missing },
    };
    std::string sums;
    for (const Case& c : cases)
        sums += c.sha256 + "  " + c.path + "\n";
    write(disc + "/SHA256SUMS", sums);

    std::vector<ChecksumResult> results = DiscChecksums::checkDirectory(disc);
    // Results come in the order of the list, one for each line, and are matched to the cases by
    // index, so a different count must stop the test here.
    ASSERT_EQ(results.size(), std::size(cases));
    for (size_t i = 0; i < results.size(); i++) {
        EXPECT_EQ(results[i].path, cases[i].path);
        EXPECT_EQ(static_cast<int>(results[i].outcome), static_cast<int>(cases[i].outcome)) << cases[i].path;
    }

    // The list itself is not taken from outside the disc either.
    write(outside, secret + "  a.txt\n");
    // The old list has to go first, as create_symlink fails on an existing name. The new one holds
    // a well-formed line, so the exception is due to where it lies.
    fs::remove(disc + "/SHA256SUMS");
    fs::create_symlink(outside, disc + "/SHA256SUMS");
    EXPECT_THROW(DiscChecksums::checkDirectory(disc), Exception);
}
