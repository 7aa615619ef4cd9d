// The comparison of the verify tools on images made by genisoimage at test time, with a medium
// that fails reads at a chosen block and records the size of every read.

#include "tools/Medium.h"
#include "tools/Verifier.h"

#include "IsoFixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <sys/stat.h>

namespace {

using verify::FileMedium;

// Throws when the open fails, with the path and the reason in the message, so the tests can use
// the returned medium without checking it for null.
std::unique_ptr<FileMedium> openMedium(const std::string& path)
{
    std::unique_ptr<FileMedium> medium;
    std::string error;
    if (FileMedium::open(path, medium, error) != FileMedium::OpenResult::Opened)
        throw std::runtime_error("cannot open " + path + ": " + error);
    return medium;
}

// A file's blocks, with a read error wherever a read covers the bad block.
class FlakyMedium : public verify::Medium {
public:
    // A badBlock of -1 turns the failures off, since it lies below the blocks a reader asks for;
    // the medium then only records read sizes.
    FlakyMedium(const std::string& path, long long badBlock)
        : m_file(openMedium(path))
        , m_badBlock(badBlock)
    {
    }
    long long read(long long block, void* data, size_t bytes) override
    {
        // Recorded before the check for the bad block, so reads that fail are counted as well.
        reads.push_back(bytes);
        // Rounds up, because a read that ends inside a block still touches it: blockSize + 1 bytes
        // cover 2 blocks.
        long long blocks = static_cast<long long>((bytes + verify::blockSize - 1) / verify::blockSize);
        // One bad block fails the whole read and nothing is copied. The caller learns only that
        // the range failed, not which block did, so it has to narrow the range itself to name the
        // block.
        if (m_badBlock >= block && m_badBlock < block + blocks)
            return -EIO;
        return m_file->read(block, data, bytes);
    }
    long long size() const override { return m_file->size(); }
    long long lastSessionStart() override { return m_file->lastSessionStart(); }

    std::vector<size_t> reads;

private:
    std::unique_ptr<FileMedium> m_file;
    long long m_badBlock;
};

// The same size and seed give the same bytes on each call, as std::mt19937 has a fixed sequence.
// The checksum test depends on this when it makes the content of big.bin a second time instead of
// reading it back.
std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

// GoogleTest builds a new fixture for each test, so the tests have their own directory and can
// reuse names such as one.iso or disc.img.
class VerifierTest : public ::testing::Test {
protected:
    ProgramResult run(const std::vector<std::string>& args) { return runProgram(args, dir.path()); }

    // genisoimage's image of tree with the given options.
    std::string makeImage(const std::string& tree, const std::string& name, std::vector<std::string> options)
    {
        std::string image = dir.file(name);
        std::vector<std::string> args { "genisoimage", "-quiet" };
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), { "-o", image, tree });
        ProgramResult r = run(args);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns a string. After a failure the path is still returned, and the
        // test goes on with it.
        EXPECT_EQ(r.rc, 0) << r.err;
        return image;
    }

    // The sizes cover different block layouts: big.bin fills 1536 blocks of 2048 bytes exactly,
    // last.txt takes two full blocks and 904 bytes of a third, small.txt has 6 bytes and empty has
    // none. Changing big.bin's size or seed also affects the read error and checksum tests.
    std::string makeTree(const std::string& name)
    {
        std::string tree = dir.file(name);
        std::filesystem::create_directories(tree + "/sub/deeper");
        writeTextFile(tree + "/big.bin", randomBytes(3 << 20, 1));
        writeTextFile(tree + "/small.txt", "small\n");
        writeTextFile(tree + "/sub/deeper/last.txt", randomBytes(5000, 2));
        writeTextFile(tree + "/empty", "");
        return tree;
    }

    // Runs one comparison and returns what it printed; errors receives the count.
    template <typename Compare>
    std::string captured(Compare compare, int& exitStatus)
    {
        ::testing::internal::CaptureStdout();
        // The callable has to include the call of finish(), because only what is printed between
        // the two capture calls ends up in the returned string.
        exitStatus = compare();
        return ::testing::internal::GetCapturedStdout();
    }

    // The tree compared with the disc's session at sessionStart: the verifier's output, and its
    // result in exitStatus.
    std::string treeAgainst(verify::Medium& disc, const std::string& tree, int& exitStatus, long long sessionStart = 0)
    {
        return captured(
            [&] {
                // A new verifier for each comparison keeps the counts of one run out of the next.
                // The status is what finish() returns; callers preset theirs to -1, which differs
                // from both expected results, 0 and 1.
                verify::Verifier verifier(disc, sessionStart);
                verifier.compareTree(tree);
                return verifier.finish();
            },
            exitStatus);
    }

    TempDir dir { "verifier" };
};

TEST_F(VerifierTest, AnImageAgainstItsCopyIsReadInLargePieces)
{
    std::string image = dir.file("image.bin");
    // 9 MiB and 4096 bytes, or 9441280 bytes. Read in pieces of at most 4 MiB this takes three
    // reads: 4 MiB, 4 MiB and the remaining 1052672 bytes. The odd 4096 bytes vanish in the
    // printed 9 MB.
    writeTextFile(image, randomBytes((9 << 20) + 4096, 3));
    std::filesystem::copy_file(image, dir.file("copy.bin"));
    FlakyMedium disc(dir.file("copy.bin"), -1);
    std::unique_ptr<FileMedium> source = openMedium(image);
    int rc = -1;
    std::string out = captured(
        [&] {
            verify::Verifier verifier(disc, 0);
            verifier.compareImage(*source, 0, source->size());
            return verifier.finish();
        },
        rc);
    EXPECT_EQ(rc, 0) << out;
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the total.
    EXPECT_EQ(out.rfind("9 MB total\n", 0), 0u) << out;
    EXPECT_NE(out.find("9 MB, 9 MB compared\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 10), "verify OK\n");
    // Has to stop the test on failure, since front() of an empty vector is undefined. Only the
    // disc side is counted; the source is a plain FileMedium.
    ASSERT_EQ(disc.reads.size(), 3u);
    EXPECT_EQ(disc.reads.front(), 4u << 20);
}

TEST_F(VerifierTest, AReadErrorIsOneErrorLineWithItsBlock)
{
    std::string tree = makeTree("tree");
    std::string image = makeImage(tree, "tree.iso", { "-R", "-J" });
    // Where big.bin's data lies: found by its content.
    std::string content = readTextFile(image);
    // The first 4096 bytes are enough to find the file, because a chance match of that many random
    // bytes is practically impossible.
    size_t at = content.find(readTextFile(tree + "/big.bin").substr(0, 4096));
    ASSERT_NE(at, std::string::npos);
    // The division leaves no remainder, as ISO 9660 starts a file's data on a block boundary.
    long long bigStart = static_cast<long long>(at) / 2048;
    // Keeps the cases apart: block 16, which fails in the last one, must not belong to big.bin.
    ASSERT_GT(bigStart, 16);

    struct Case {
        const char* what;
        bool tree;
        long long badBlock;
        std::string line;
    };
    // Block 1000 lies inside the image, since big.bin alone has 1536 blocks, and for the same
    // reason bigStart + 700 is still within that file. The path appears in the message only when
    // the failing block belongs to a file's data.
    const Case cases[] = {
        { "image data", false, 1000, "error: read error at block 1000: Input/output error" },
        { "file data", true, bigStart + 700, "error: /big.bin: read error at block " + std::to_string(bigStart + 700) + ": Input/output error" },
        { "volume descriptor", true, 16, "error: read error at block 16: Input/output error" },
    };
    for (const Case& c : cases) {
        FlakyMedium disc(image, c.badBlock);
        // Opened from the same image but without the bad block, so the two sides differ in nothing
        // but the failed read.
        std::unique_ptr<FileMedium> source = openMedium(image);
        int rc = -1;
        std::string out = captured(
            [&] {
                verify::Verifier verifier(disc, 0);
                if (c.tree)
                    verifier.compareTree(tree);
                else
                    verifier.compareImage(*source, 0, source->size());
                return verifier.finish();
            },
            rc);
        EXPECT_EQ(rc, 1) << c.what;
        // Comparing the whole list also catches a second line, such as one more error for each
        // retry or a "differs" after the read error.
        EXPECT_EQ(linesStartingWith(out, "error:"), std::vector<std::string> { c.line }) << c.what << "\n" << out;
        EXPECT_NE(out.find(" MB total\n"), std::string::npos) << c.what;
    }
}

TEST_F(VerifierTest, TheLastSessionOfAnImageFile)
{
    std::string first = makeImage(makeTree("one"), "one.iso", { "-R" });
    std::string disc = dir.file("disc.img");
    std::filesystem::copy_file(first, disc);
    // Leaves a gap of 11400 blocks after the first image and rounds up to a multiple of 16. An
    // image of 1801 blocks gives 13201, and (13201 + 15) / 16 * 16 = 13216.
    long long next = (static_cast<long long>(std::filesystem::file_size(first)) / 2048 + 11400 + 15) / 16 * 16;
    std::filesystem::create_directories(dir.file("two"));
    writeTextFile(dir.file("two/two.txt"), "two");
    // The disc must already hold the first session here, because -M reads its directory tree to
    // merge it. The second number of -C is the block at which the new image will lie, and the
    // block addresses inside the image count from there.
    std::string second = makeImage(dir.file("two"), "two.iso", { "-R", "-C", "0," + std::to_string(next), "-M", disc });
    // Has to be the same block as given to -C, or the addresses in the new session point to the
    // wrong data.
    writeAtBlock(disc, next, readTextFile(second));
    std::string padded = dir.file("padded.img");
    // The first image followed by 300 zero blocks and 1 MiB of noise. Data after the end of an
    // image must not be taken for another session, so the expected start stays 0.
    writeTextFile(padded, readTextFile(first) + std::string(300 * 2048, '\0') + randomBytes(1 << 20, 4));

    struct Case {
        std::string path;
        long long start;
    };
    for (const Case& c : { Case { first, 0 }, Case { disc, next }, Case { padded, 0 } })
        EXPECT_EQ(openMedium(c.path)->lastSessionStart(), c.start) << c.path;

    // The second session carries the first one's files: they are no extra entries.
    int rc = -1;
    std::unique_ptr<FileMedium> medium = openMedium(disc);
    std::string out = treeAgainst(*medium, dir.file("two"), rc, medium->lastSessionStart());
    EXPECT_EQ(rc, 0) << out;
}

TEST_F(VerifierTest, ASessionWhoseDescriptorsWereMovedToTheStart)
{
    // As growisofs appends to a DVD+RW: the new session is written after the old one and its
    // volume descriptors are copied to block 16; the drive reports one session at 0.
    std::string first = makeImage(makeTree("one"), "one.iso", { "-R", "-J" });
    std::string disc = dir.file("disc.img");
    std::filesystem::copy_file(first, disc);
    // Rounded up to a multiple of 16 with no further gap: an image of 1801 blocks puts the new
    // session at 1808.
    long long next = (static_cast<long long>(std::filesystem::file_size(first)) / 2048 + 15) / 16 * 16;
    std::string two = dir.file("two");
    std::filesystem::create_directories(two + "/new");
    writeTextFile(two + "/new/two.txt", randomBytes(100000, 6));
    writeTextFile(two + "/extra.txt", "only on the disc");
    std::string second = makeImage(two, "two.iso", { "-R", "-J", "-C", "16," + std::to_string(next), "-M", disc });
    std::string data = readTextFile(second);
    writeAtBlock(disc, next, data);
    // Copies 16 blocks, starting with block 16 of the new session, over the same blocks of the
    // disc. Without this step a reader starting at 0 would find the first image's descriptors and
    // see the old tree.
    writeAtBlock(disc, 16, data.substr(16 * 2048, 16 * 2048));
    // Removed only after the image was made, so the file is on the disc and missing in the source.
    std::filesystem::remove(two + "/extra.txt");

    std::unique_ptr<FileMedium> medium = openMedium(disc);
    int rc = -1;
    std::string out = treeAgainst(*medium, two, rc);
    EXPECT_EQ(rc, 1);
    // The files merged from the first image are missing in the source too, yet only extra.txt from
    // the new session is reported.
    EXPECT_EQ(linesStartingWith(out, "error:"), std::vector<std::string> { "error: /extra.txt not in the source" }) << out;
}

TEST_F(VerifierTest, ModesAsWrittenPlainlyOrRationalised)
{
    std::string tree = makeTree("modes");
    chmod((tree + "/small.txt").c_str(), 0640);
    chmod((tree + "/big.bin").c_str(), 0754);
    chmod((tree + "/sub").c_str(), 0700);
    chmod((tree + "/sub/deeper/last.txt").c_str(), 04755);
    // The image made with -R holds the modes as set above, the one made with -r holds simplified
    // ones, such as 0444 for 0640. Both must pass against the same tree.
    for (const char* option : { "-R", "-r" }) {
        std::string image = makeImage(tree, std::string("modes") + option + ".iso", { option });
        std::unique_ptr<FileMedium> disc = openMedium(image);
        int rc = -1;
        std::string out = treeAgainst(*disc, tree, rc);
        EXPECT_EQ(rc, 0) << option << "\n" << out;
    }
    // The -R image is needed here: with -r both 0640 and 0600 become 0444, and the change could
    // not be seen.
    std::unique_ptr<FileMedium> disc = openMedium(dir.file("modes-R.iso"));
    chmod((tree + "/small.txt").c_str(), 0600);
    int rc = -1;
    std::string out = treeAgainst(*disc, tree, rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(linesStartingWith(out, "error:"),
        std::vector<std::string> { "error: /small.txt mode differs (0640 on disc, 0600 in the source)" })
        << out;
}

TEST_F(VerifierTest, NamesAndLinksThroughRockRidgeOrJoliet)
{
    std::string tree = dir.file("names");
    std::filesystem::create_directories(tree + "/A Directory With A Long Name");
    writeTextFile(tree + "/caf\xc3\xa9 au lait.txt", "utf-8 name");
    // The byte 0xef followed by v is not valid UTF-8. The v also ends the hex escape; a letter
    // from a to f in its place would become part of it.
    writeTextFile(tree + "/na\xefve.txt", "latin-1 name");
    writeTextFile(tree + "/A Directory With A Long Name/MixedCase.Data", "data");
    struct Case {
        std::vector<std::string> options;
        bool link;
    };
    // Joliet cannot store symbolic links, so the second case compares a tree without one. Its
    // charset option maps each byte to one character, which lets both the UTF-8 and the Latin-1
    // name through.
    const Case cases[] = {
        { { "-R", "-J", "-input-charset", "iso8859-1" }, true },
        { { "-J", "-input-charset", "iso8859-1" }, false },
    };
    int n = 0;
    for (const Case& c : cases) {
        std::filesystem::remove(tree + "/link");
        if (c.link)
            std::filesystem::create_symlink("MixedCase.Data", tree + "/link");
        std::string image = makeImage(tree, "names" + std::to_string(n++) + ".iso", c.options);
        std::unique_ptr<FileMedium> disc = openMedium(image);
        int rc = -1;
        std::string out = treeAgainst(*disc, tree, rc);
        EXPECT_EQ(rc, 0) << c.options[0] << "\n" << out;
    }
    // A link that points elsewhere now.
    std::filesystem::create_symlink("MixedCase.Data", tree + "/link");
    std::unique_ptr<FileMedium> disc = openMedium(dir.file("names0.iso"));
    std::filesystem::remove(tree + "/link");
    // Neither target exists beside the link, so the difference can only come from the target text,
    // not from the content of a file.
    std::filesystem::create_symlink("other", tree + "/link");
    int rc = -1;
    std::string out = treeAgainst(*disc, tree, rc);
    EXPECT_EQ(linesStartingWith(out, "error:"), std::vector<std::string> { "error: /link differs" }) << out;
}

TEST(RationalMode, AsGenisoimageMakesIt)
{
    struct Case {
        unsigned mode;
        bool directory;
        unsigned rational;
    };
    // One execute bit is enough to give 0555, as 0700 shows; a file without any gets 0444. Write
    // bits and the set-user-ID bit of 04755 are dropped.
    const Case cases[] = {
        { 0640, false, 0444 },
        { 0700, false, 0555 },
        { 04755, false, 0555 },
        { 0700, true, 0555 },
        { 0666, false, 0444 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify::rationalMode(c.mode, c.directory), c.rational) << std::oct << c.mode;
}

} // namespace

namespace {

std::string sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating zero fill the buffer. The width of 2 keeps leading zeros,
        // so a byte of 10 becomes "0a" and the 32 bytes give 64 digits.
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

} // namespace

TEST_F(VerifierTest, ChecksumsOfTheUploadStandInForTheTreesContents)
{
    std::string tree = makeTree("sums");
    std::string image = makeImage(tree, "sums.iso", { "-R" });
    std::unique_ptr<FileMedium> disc = openMedium(image);
    std::string big = randomBytes(3 << 20, 1);
    // Keys are paths from the top of the tree with a leading slash. last.txt has no entry and is
    // still compared by content.
    std::map<std::string, std::string> checksums { { "/big.bin", sha256Hex(big) }, { "/small.txt", sha256Hex("small\n") } };
    // The tree's copy changes after the disc was written, keeping its size: only the checksum
    // is asked, so the disc still matches what was uploaded.
    writeTextFile(tree + "/big.bin", randomBytes(3 << 20, 9));
    auto compare = [&](const std::map<std::string, std::string>& sums, int& rc) {
        return captured(
            [&] {
                verify::Verifier verifier(*disc, 0);
                // Set before compareTree, which is where the sums are used.
                verifier.useChecksums(sums);
                verifier.compareTree(tree);
                return verifier.finish();
            },
            rc);
    };
    int rc = -1;
    std::string out = compare(checksums, rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("3 MB, 3 MB compared\n"), std::string::npos) << out;
    // Without the checksum the changed copy is read and differs; a wrong checksum differs too.
    out = compare({}, rc);
    EXPECT_EQ(linesStartingWith(out, "error:"), std::vector<std::string> { "error: /big.bin differs" }) << out;
    // The right sum for big.bin stays in the map, so its changed copy causes no error and
    // small.txt is the only file reported.
    checksums["/small.txt"] = std::string(64, '0');
    out = compare(checksums, rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(linesStartingWith(out, "error:"), std::vector<std::string> { "error: /small.txt differs" }) << out;
}

TEST(ChecksumFileTest, ReadsTheLinesOfSha256sum)
{
    TempDir dir("checksums");
    std::string sha(64, 'a');
    // The three forms of a line: two spaces before the name, a leading backslash for a name with
    // escapes, and an asterisk for binary mode. The blank line at the end must be skipped rather
    // than rejected.
    writeTextFile(dir.file("sums"), sha + "  plain.txt\n" + "\\" + sha + "  new\\nline\n" + sha + " *binary.iso\n\n");
    std::map<std::string, std::string> checksums;
    ASSERT_TRUE(verify::readChecksumFile(dir.file("sums"), checksums));
    // The names gain a leading slash, which makes them fit the keys that useChecksums takes. The
    // escaped \n has become a real line break.
    EXPECT_EQ(checksums, (std::map<std::string, std::string> { { "/plain.txt", sha }, { "/new\nline", sha }, { "/binary.iso", sha } }));
    writeTextFile(dir.file("bad"), "not a checksum line\n");
    EXPECT_FALSE(verify::readChecksumFile(dir.file("bad"), checksums));
    EXPECT_FALSE(verify::readChecksumFile(dir.file("missing"), checksums));
}

#include "tools/UdfTree.h"

TEST_F(VerifierTest, FilesFoundThroughTheUdfTreeBesideISO9660)
{
    std::string tree = makeTree("udf");
    std::string image = makeImage(tree, "udf.iso", { "-R", "-J", "-udf" });
    std::unique_ptr<FileMedium> disc = openMedium(image);
    std::optional<verify::UdfTree> udf = verify::UdfTree::open(*disc, 0);
    ASSERT_TRUE(udf);
    for (const char* path : { "/big.bin", "/small.txt", "/sub/deeper/last.txt" }) {
        SCOPED_TRACE(path);
        std::string expected = readTextFile(tree + path);
        std::optional<verify::UdfFile> file = udf->find(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size, static_cast<long long>(expected.size()));
        std::string data;
        // Joined in order, the extents must give the file exactly. Their byte counts are not
        // rounded to blocks: the 6 bytes of small.txt come back as 6.
        for (const verify::UdfExtent& extent : file->extents) {
            std::string piece(static_cast<size_t>(extent.bytes), '\0');
            ASSERT_EQ(disc->read(extent.block, piece.data(), piece.size()), extent.bytes);
            data += piece;
        }
        // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing 3 MiB of random bytes.
        EXPECT_TRUE(data == expected) << "the extents hold the file's bytes";
    }
    // find() gives files only: a directory, an absent name and a path that leads through a file
    // all yield nothing.
    for (const char* missing : { "/sub", "/nothing", "/sub/deeper/none.txt", "/small.txt/x" })
        EXPECT_FALSE(udf->find(missing)) << missing;
    EXPECT_TRUE(udf->find("/empty")) << "an empty file is a file";

    // Plain ISO 9660 has no UDF tree.
    std::string plain = makeImage(tree, "plain.iso", { "-R" });
    std::unique_ptr<FileMedium> plainDisc = openMedium(plain);
    EXPECT_FALSE(verify::UdfTree::open(*plainDisc, 0));
    // The tree still compares equal through ISO 9660.
    int status = -1;
    std::string output = treeAgainst(*disc, tree, status);
    EXPECT_EQ(status, 0) << output;
}
