/*
 * Exercises the path, tree, directory and atomic-write helpers on real files, then the escaping of
 * text into a single path component. The fixture supplies a temporary directory, and the tests set
 * up and inspect files there mostly with standard library and system calls, apart from the helpers
 * being checked. The name tests touch no files: they check the escaped spelling, the way back, and
 * that different texts keep different names.
 */
#include "TestFiles.h"
#include "core/Exception.h"
#include "core/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    String path(const char* name) const { return String(temp.file(name)); }
    TempDir temp { "zcore-file" };
    // Refers into temp, so it has to stay declared after it: members are initialized in the order
    // of declaration.
    const std::string& dir = temp.path();
};

TEST_F(FileTest, TrailingSlashesGoButRootStays)
{
    EXPECT_EQ(File("/var/spool//").getPath(), "/var/spool");
    EXPECT_EQ(File("/").getPath(), "/");
    EXPECT_EQ(File("//").getPath(), "/");
    EXPECT_EQ(File("/a/b").getName(), "b");
    EXPECT_EQ(File("/a/b").getParent(), "/a");
    EXPECT_EQ(File("/a").getParent(), "/");
}

TEST_F(FileTest, MakeParentDirsStopsBeforeLastComponent)
{
    makeParentDirs(path("one/two/three"));
    EXPECT_TRUE(fs::is_directory(dir + "/one/two"));
    EXPECT_FALSE(fs::exists(dir + "/one/two/three"));
    struct stat st;
    ASSERT_EQ(stat((dir + "/one").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileTest, TreeChecks)
{
    fs::create_directories(dir + "/t/sub");
    writeTextFile(dir + "/t/sub/f", "x");
    chmod((dir + "/t/sub/f").c_str(), 0600);
    EXPECT_EQ(isTreeOwnedBy(path("t"), getuid(), 5), 0);
    EXPECT_EQ(isTreeOwnedBy(path("t"), getuid() + 1, 5), -1);
    EXPECT_EQ(isTreeOwnedBy(path("missing"), getuid(), 5), -1);
    EXPECT_EQ(isTreeAccessible(path("t"), getuid(), getgid(), 5), 0);
    // A file its owner may read but not write is enough to fail the check. It lies two levels
    // below t, within the depth of 5.
    chmod((dir + "/t/sub/f").c_str(), 0400);
    EXPECT_EQ(isTreeAccessible(path("t"), getuid(), getgid(), 5), -1);
    // Too shallow to reach the read-only file.
    EXPECT_EQ(isTreeAccessible(path("t"), getuid(), getgid(), 1), 0);
}

TEST_F(FileTest, DirectoryEntriesLeaveOutTheDotNames)
{
    fs::create_directories(dir + "/d/sub");
    std::ofstream(dir + "/d/.hidden") << "x";
    std::ofstream(dir + "/d/f") << "x";
    auto names = directoryEntries(path("d"));
    ASSERT_TRUE(names.has_value());
    std::vector<std::string> sorted;
    for (const String& name : *names)
        sorted.push_back(name.str());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string> { ".hidden", "f", "sub" }));
    EXPECT_FALSE(directoryEntries(path("missing")).has_value());
    EXPECT_FALSE(directoryEntries(path("d/f")).has_value());
}

TEST_F(FileTest, ReadInt32LittleEndian)
{
    // The first four bytes, lowest first, make 0x84030201. The top byte sets the sign bit, hence
    // the cast to unsigned. The fifth byte is too little for a second number, so that read throws.
    writeTextFile(dir + "/n", std::string("\x01\x02\x03\x84\x05", 5));
    FILE* f = fopen((dir + "/n").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    UniqueFile owner(f);
    EXPECT_EQ(static_cast<unsigned>(readInt32LE(f)), 0x84030201u);
    try {
        readInt32LE(f);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "Unexpected end of input stream");
    }
}

TEST_F(FileTest, AtomicWriteReplacesAndKeepsMode)
{
    String target = path("password");
    writeFileAtomically(target, "first\n", 0600);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The mode now differs from the 0600 passed to the second write, which shows that an existing
    // file's mode wins over the argument.
    chmod(target.c_str(), 0640);
    writeFileAtomically(target, "second\n", 0600);
    String content;
    ASSERT_TRUE(readWholeFile(target, content));
    EXPECT_EQ(content, "second\n");
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left behind.
    int entries = 0;
    for (auto& e : fs::directory_iterator(dir))
        (void)e, ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_THROW(writeFileAtomically(path("no/such/dir/file"), "x"), Exception);
}

TEST(NameComponentTest, EscapesWhatAPathOrTheSeparatorCouldMisread)
{
    struct Case {
        std::string text;
        const char* reserved;
        std::string name;
    };
    // A slash, a percent sign and control bytes become % and two uppercase hex digits, as '/'
    // (0x2F) becomes %2F. Dots are escaped only when the whole text is "." or "..", so "../.."
    // keeps them. A '-' is escaped only when the caller reserves it.
    const Case cases[] = {
        { "alice", "", "alice" },
        { "a b_c.d:e~\xc3\xa4", "", "a b_c.d:e~\xc3\xa4" },
        { "a/b", "", "a%2Fb" },
        { "50%", "", "50%25" },
        { "tab\tnl\n\x7f", "", "tab%09nl%0A%7F" },
        { std::string("nul\0x", 5), "", "nul%00x" },
        { ".", "", "%2E" },
        { "..", "", "%2E%2E" },
        { "...", "", "..." },
        { "../..", "", "..%2F.." },
        { "a-b", "", "a-b" },
        { "a-b", "-", "a%2Db" },
        { "", "", "" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeNameComponent(c.text, c.reserved).str(), c.name) << c.text;
        auto back = unescapeNameComponent(c.name, c.reserved);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->str(), c.text);
    }
}

TEST(NameComponentTest, TextsThatOnceSharedANameNoLongerDo)
{
    // These pairs would collide if unsafe bytes were all replaced by '_', if '%' itself went
    // unescaped, or if long texts were cut at 64 characters.
    const std::pair<std::string, std::string> pairs[] = {
        { "a-b", "a_b" },
        { "a/b", "a_b" },
        { "a%2Db", "a-b" },
        { "a%2Fb", "a/b" },
        { "%", "%25" },
        { ".", "%2E" },
        { std::string(64, 'u') + "1", std::string(64, 'u') + "2" },
        { "a\nb", "a_b" },
    };
    for (const auto& [one, other] : pairs)
        for (const char* reserved : { "", "-" })
            EXPECT_NE(escapeNameComponent(one, reserved), escapeNameComponent(other, reserved)) << one << " / " << other;
}

TEST(NameComponentTest, OnlyTheOneSpellingReadsBack)
{
    // Escaping yields none of these: they have cut-off or lowercase escapes, escapes for
    // characters that need none, bad digits, or bare characters that need escaping. "%2E." would
    // stand for "..", whose one spelling is "%2E%2E".
    for (const char* name : { "a%", "a%2", "a%2f", "%41", "%G0", "%2E.", "a%2Db", "a/b", "a-b" }) {
        std::string_view reserved = std::string_view(name) == "a-b" ? "-" : "";
        EXPECT_FALSE(unescapeNameComponent(name, reserved)) << name;
    }
}
