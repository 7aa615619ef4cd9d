// A file of 4 GiB and 1 MiB, sparse where the client keeps it, uploaded whole into the spool and
// burnt onto a virtual BD-R, where it reads back equal. It needs about 9 GB
// of disk (the spool's copy and the disc's), so it has a label of its own (large): CI runs it,
// make test leaves it out.

#include "DiscFixture.h"
#include "TestFiles.h"

#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

constexpr long long largeFileSize = (4LL << 30) + (1 << 20);
// The spool's copy, the disc image and room to spare.
constexpr long long diskNeeded = 10LL << 30;

// Data where the file's size needs more than 32 bits, and around the 4 GiB boundary; holes between.
void writeSparseFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, largeFileSize), 0);
    std::mt19937 generator(27);
    for (long long offset : { 0LL, (4LL << 30) - 4096, largeFileSize - 65536 }) {
        std::string piece(65536, '\0');
        for (char& c : piece)
            c = static_cast<char>(generator());
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), offset), static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);
}

// Whether length bytes of a from offsetA on equal those of b from offsetB on.
bool sameBytes(const std::string& a, long long offsetA, const std::string& b, long long offsetB, long long length)
{
    int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    std::vector<char> bufferA(8 << 20), bufferB(8 << 20);
    for (long long done = 0; same && done < length;) {
        size_t want = static_cast<size_t>(std::min<long long>(length - done, static_cast<long long>(bufferA.size())));
        same = ::pread(fa, bufferA.data(), want, offsetA + done) == static_cast<ssize_t>(want)
            && ::pread(fb, bufferB.data(), want, offsetB + done) == static_cast<ssize_t>(want)
            && std::memcmp(bufferA.data(), bufferB.data(), want) == 0;
        done += static_cast<long long>(want);
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

class LargeFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("which isoinfo >/dev/null 2>&1") != 0 || std::system("which genisoimage >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "isoinfo and genisoimage are not installed (scripts/install-deps)";
        struct statvfs fs;
        if (::statvfs(box.root().c_str(), &fs) != 0 || static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) < diskNeeded)
            GTEST_SKIP() << "fewer than " << (diskNeeded >> 30) << " GiB free under " << box.root()
                         << ": the file of 4 GiB + 1 MiB is held twice (spool and disc)";
        box.setConfig("ejectOnReservation", "false");
        box.setConfig("ejectOnDone", "false");
        box.setConfig("imageOnTheFly", "false");
        box.setConfig("waitForCD", "1");
        box.setConfig("maxMBytesPerSession", "6000");
        box.setConfig("maxMBytesInSpoolDir", "8000");
    }

    Sandbox box;
};

} // namespace

TEST_F(LargeFileTest, AFileOver4GiBReadsBackEqualFromABD)
{
    ASSERT_EQ(box.run({ "init", "bdrw" }, "", "vdrive").status, 0);
    ASSERT_EQ(box.run({ "insert", "0", "BD-R" }, "", "vdrive").status, 0);
    ASSERT_TRUE(box.start()) << box.output();
    std::filesystem::create_directories(box.path("client"));
    std::string big = box.path("client/film.bin");
    writeSparseFile(big);
    struct stat st;
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    ASSERT_LT(st.st_blocks * 512, largeFileSize / 2) << "the client's file is sparse";
    box.writeFile("client/notes.txt", "a film of more than 4 GiB\n");

    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    client.open().requireOK();
    client.setProtocol(4).requireOK();
    client.command("newSession", { "film" }).requireOK();
    client.putFile("film.bin", String(big)).requireOK();
    client.putFile("notes.txt", String(box.path("client/notes.txt"))).requireOK();
    std::string spooled;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.spoolDir()))
        if (entry.path().filename() == "film.bin")
            spooled = entry.path().string();
    ASSERT_FALSE(spooled.empty());
    ASSERT_EQ(::stat(spooled.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, largeFileSize);
    EXPECT_GE(st.st_blocks * 512, largeFileSize) << "the spool holds the file whole";

    // A BD-R, verified by the server's verify tool. (A CD is refused for such a file before
    // anything is written: BlurayTest shows that with a sparse file linked into a session.)
    client.command("setMedium", { "BD-R" }).requireOK();
    client.command("setRockRidge").requireOK();
    client.command("setVerify").requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    EXPECT_THAT(box.log(), HasSubstr("\"-allow-limited-size\""));
    EXPECT_THAT(lines, ::testing::Contains("DAZovudaz verify OK")) << ::testing::PrintToString(lines);

    // Read back: isoinfo tells where the file starts; only UDF carries its whole size, and the
    // data lies there in one run.
    std::string disc = box.vdriveDir() + "/0/disc.img";
    std::string listing = capture("isoinfo -i '" + disc + "' -R -l 2>/dev/null");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(listing, match, std::regex("\\[ *([0-9]+) [0-9]+\\] +film\\.bin"))) << listing;
    long long start = std::stoll(match[1]);
    EXPECT_TRUE(sameBytes(big, 0, disc, start * 2048, largeFileSize)) << "the disc holds the file from block " << start;
    EXPECT_EQ(capture("isoinfo -i '" + disc + "' -R -x /notes.txt 2>/dev/null"), "a film of more than 4 GiB\n");

    // The verify tool compares past the 32 bits ISO 9660 holds: the client's tree (the same
    // two files) against the disc, then with a byte changed 4 GiB and 512 KiB into the file.
    Sandbox::Result same = box.run({ box.path("client"), "/dev/scd0" }, "", "DAZovudaz-dummy", 600000);
    EXPECT_EQ(same.status, 0) << same.output;
    int fd = ::open(disc.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char changed = 1;
    ASSERT_EQ(::pwrite(fd, &changed, 1, start * 2048 + (4LL << 30) + (512 << 10)), 1);
    ::close(fd);
    Sandbox::Result differs = box.run({ box.path("client"), "/dev/scd0" }, "", "DAZovudaz-dummy", 600000);
    EXPECT_EQ(differs.status, 1) << differs.output;
    EXPECT_THAT(differs.output, HasSubstr("error: /film.bin differs"));
}
