/*
 * Checks that a file cache hands out what is on disk now, whether it reads the file afresh or
 * answers from memory. Each test writes to one path in a temporary directory, reads it through the
 * cache and compares the text. The file's modification time and the clock passed to the cache are
 * set by hand, as they decide whether a file counts as settled.
 */
#include "web/FileCache.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives the file whole seconds with zero nanoseconds, so two writes can carry exactly the same
// time. A failed ASSERT_EQ returns only from this helper; the calling test goes on.
void writeWithTime(const std::string& path, const std::string& text, time_t mtime)
{
    writeTextFile(path, text);
    struct timespec times[2] = { { mtime, 0 }, { mtime, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileCacheTest : public ::testing::Test {
protected:
    TempDir temp { "zed-cache" };
    std::string path = temp.path() + "/part";
};

TEST_F(FileCacheTest, AFileChangedJustNowIsReadEveryTime)
{
    FileCache cache;
    writeTextFile(path, "aaaa");
    String text;
    ASSERT_TRUE(cache.read(String(path), text));
    EXPECT_EQ(text.str(), "aaaa");
    // Same size, same tick of the file system's clock, perhaps: nothing of it may be trusted.
    writeTextFile(path, "bbbb");
    ASSERT_TRUE(cache.read(String(path), text));
    EXPECT_EQ(text.str(), "bbbb");
}

TEST_F(FileCacheTest, ASettledFileIsKeptUntilItChanges)
{
    // The clock runs a minute ahead: files written now are settled.
    FileCache cache([] {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        now.tv_sec += 60;
        return now;
    });
    writeWithTime(path, "first", 1000000000);
    String text;
    ASSERT_TRUE(cache.read(String(path), text));
    EXPECT_EQ(text.str(), "first");
    struct Change {
        const char* what;
        std::string content;
        time_t mtime;
    } changes[] = {
        { "same size, other time", "other", 1000000100 },
        { "other size, same time", "longer text", 1000000100 },
        { "back to an earlier time", "again", 1000000000 },
    };
    // The order matters, as each change is measured against the file before it: "other" has the
    // five bytes of "first", while "longer text" keeps the time 1000000100.
    for (const Change& c : changes) {
        writeWithTime(path, c.content, c.mtime);
        ASSERT_TRUE(cache.read(String(path), text)) << c.what;
        EXPECT_EQ(text.str(), c.content) << c.what;
        ASSERT_TRUE(cache.read(String(path), text)) << c.what;
        EXPECT_EQ(text.str(), c.content) << c.what << ", from memory";
    }
    // Replaced by another file with the same time and size.
    std::string other = path + ".new";
    // "AGAIN" matches "again" in time and length, so those two alone cannot tell the files apart.
    writeWithTime(other, "AGAIN", 1000000000);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    ASSERT_TRUE(cache.read(String(path), text));
    EXPECT_EQ(text.str(), "AGAIN");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_FALSE(cache.read(String(path), text)) << "a file that is gone is gone from memory too";
}

} // namespace
