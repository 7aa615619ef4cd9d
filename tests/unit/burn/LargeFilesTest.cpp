/*
 * Builds a directory tree on disk and checks how a file of 4 GiB or more is found, which mkisofs
 * arguments it calls for, and when it rules out a CD. The single test takes the tree through two
 * stages, first with nothing too large and then with a sparse film added, and the later
 * expectations all rest on that film.
 */
#include "burn/LargeFiles.h"

#include "burn/JobContext.h"
#include "core/Exception.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

std::vector<std::string> strings(const std::vector<String>& values)
{
    std::vector<std::string> out;
    for (const String& v : values)
        out.push_back(v.str());
    return out;
}

// A sparse file of the size: no disk is spent on it.
void sparse(const std::string& path, long long size)
{
    // The file has to exist before resize_file() can set its length.
    writeTextFile(path, "");
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

} // namespace

TEST(LargeFilesTest, TheFirstFileOf4GiBOrMoreAndTheArgumentsForIt)
{
    TempDir dir("largefiles");
    std::string root = dir.file("session");
    std::filesystem::create_directories(root + "/films/2026");
    // 0xffffffff is 4294967295, one byte below 4 GiB, so this file must not count as large.
    sparse(root + "/films/2026/edge.bin", 0xffffffffLL); // the largest size ISO 9660 holds
    writeTextFile(root + "/notes.txt", "notes\n");
    // A link back up is followed once, not for ever.
    ASSERT_EQ(::symlink("../..", (root + "/films/2026/up").c_str()), 0);
    // The link "up" leads back to the root, so the search returning at all shows that it does not
    // loop.
    EXPECT_FALSE(findLargeFile(String(root)));
    for (Config::LargeFiles form : { Config::LargeFiles::none, Config::LargeFiles::udf, Config::LargeFiles::isoLevel3 })
        EXPECT_TRUE(largeFileArgs(String(root), form).empty()) << "a tree without a large file needs nothing";

    // 4 GiB plus 1 MiB, which the messages below give as 4097 MB (4096 + 1).
    sparse(root + "/films/2026/film.mkv", (4LL << 30) + (1 << 20));
    std::optional<LargeFile> large = findLargeFile(String(root));
    ASSERT_TRUE(large);
    // The path starts at the searched root and keeps its leading slash.
    EXPECT_EQ(large->path.str(), "/films/2026/film.mkv");
    EXPECT_EQ(large->size, (4LL << 30) + (1 << 20));
    EXPECT_EQ(strings(largeFileArgs(String(root), Config::LargeFiles::udf)), (std::vector<std::string> { "-udf", "-allow-limited-size" }));
    EXPECT_EQ(strings(largeFileArgs(String(root), Config::LargeFiles::isoLevel3)), (std::vector<std::string> { "-iso-level", "3" }));
    try {
        largeFileArgs(String(root), Config::LargeFiles::none);
        ADD_FAILURE() << "a mkisofs without a form took the file";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "/films/2026/film.mkv is 4097 MB: mkisofs can write no file of 4 GiB or more");
    }

    BurnSource source;
    source.topEntry = String(root);
    source.isDirectory = true;
    try {
        refuseLargeFileOnCD(source);
        ADD_FAILURE() << "a CD took the file";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "session does not fit on a CD: /films/2026/film.mkv is 4097 MB, a file of 4 GiB or more needs a DVD or BD");
    }
    source.isDirectory = false; // an image is measured against the disc like any other
    EXPECT_NO_THROW(refuseLargeFileOnCD(source));
}
