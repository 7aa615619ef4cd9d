/*
 * Follows a checksum from the server's manifest line into a line of a checksum file and back. The
 * ChecksumLine in between holds the path unescaped, while both text forms escape a backslash and a
 * line feed.
 */
#include "client/DiscChecksums.h"

#include <gtest/gtest.h>

TEST(DiscChecksumsTest, LinesFromTheServerToTheFileAndBack)
{
    const std::string sha(64, 'a');
    // A backslash before the digest says that the path after it is escaped, as sha256sum does it;
    // other paths get no mark.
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
        // The parser is given the line without its line feed, so the last character is cut off.
        std::optional<ChecksumLine> back = DiscChecksums::parseFileLine(line.substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->path, c.path);
        EXPECT_EQ(back->sha256, sha);
    }
    // Refused are a digest that is too short, a missing blank after it, and "g", which is no
    // hexadecimal digit.
    for (const std::string& bad : { std::string("short docs/a.txt"), sha + "docs", std::string(64, 'g') + " x" })
        EXPECT_FALSE(DiscChecksums::fromManifestInfo(bad)) << bad;
    // The binary-mode marker and upper-case digits of other tools are read too.
    std::optional<ChecksumLine> binary = DiscChecksums::parseFileLine(std::string(64, 'A') + " *disc.iso");
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->sha256, sha);
    EXPECT_EQ(binary->path, "disc.iso");
    // One blank is not enough: two blanks, or a blank and an asterisk, separate digest and path.
    EXPECT_FALSE(DiscChecksums::parseFileLine(sha + " x"));
}
