// The verify tools as programs on files, without a server: trees and images made by genisoimage
// at test time, differences made on purpose, and a virtual drive whose written track gets a
// corrupted byte.

#include "IsoFixtures.h"
#include "StandInDrives.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

std::vector<std::string> lines(const std::string& text) { return linesStartingWith(text, ""); }

class VerifyTool : public ::testing::Test {
protected:
    ProgramResult run(const std::vector<std::string>& args) { return runProgram(args, dir.path()); }

    std::string makeTree(const std::string& name)
    {
        std::string tree = dir.file(name);
        std::filesystem::create_directories(tree + "/sub/deeper");
        writeTextFile(tree + "/big.bin", randomBytes((2 << 20) + 777, 1));
        writeTextFile(tree + "/small.txt", "small\n");
        writeTextFile(tree + "/sub/deeper/last.txt", randomBytes(5000, 2));
        writeTextFile(tree + "/sub/Long Name With Spaces.txt", "spaces");
        return tree;
    }

    // The image as the server makes it for a directory session (Joliet and Rock Ridge on).
    std::string makeImage(const std::string& tree, const std::string& name, std::vector<std::string> more = {})
    {
        std::string image = dir.file(name);
        std::vector<std::string> args { "genisoimage", "-quiet", "-disable-deep-relocation", "-joliet-long",
            "-follow-links", "-full-iso9660-filenames", "-rational-rock", "-input-charset", "iso8859-1" };
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), { "-o", image, tree });
        ProgramResult r = run(args);
        EXPECT_EQ(r.rc, 0) << r.err;
        return image;
    }

    TempDir dir { "verifytool" };
};

TEST_F(VerifyTool, ATreeAgainstItsImageHolds)
{
    std::string tree = makeTree("tree");
    std::string image = makeImage(tree, "tree.iso");
    ProgramResult r = run({ "DAZovudaz", "maxSpeed=8", tree, image });
    EXPECT_EQ(r.rc, 0) << r.out;
    std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_EQ(out.front(), "2 MB total");
    // A progress line as the server reads it: the second number is the megabytes done.
    int mb = 0, done = 0;
    EXPECT_EQ(sscanf(out[out.size() - 2].c_str(), "%d MB, %d", &mb, &done), 2) << r.out;
    EXPECT_EQ(done, 2);
    EXPECT_EQ(out.back(), "verify OK");
    EXPECT_TRUE(linesStartingWith(r.out, "error:").empty()) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(VerifyTool, EachDifferenceIsOneErrorLine)
{
    struct Case {
        const char* what;
        bool againstCopy; // the image against a copy of itself, else the tree against the image
        std::function<void(const std::string& tree, const std::string& image)> change;
        std::string error;
    };
    // Where a file's data lies in an image: found by its content.
    auto offsetOf = [](const std::string& image, const std::string& file) {
        std::string content = readTextFile(file);
        size_t at = readTextFile(image).find(content.substr(0, 256));
        if (at == std::string::npos)
            throw std::runtime_error("no data of " + file + " in " + image);
        return static_cast<long long>(at);
    };
    long long flippedBlock = -1;
    const Case cases[] = {
        { "changed file", false, [](const std::string& tree, const std::string&) { writeTextFile(tree + "/small.txt", "SMALL\n"); },
            "error: /small.txt differs" },
        { "missing file", false, [](const std::string& tree, const std::string&) { writeTextFile(tree + "/sub/new.txt", "new"); },
            "error: /sub/new.txt missing on disc" },
        { "extra file", false, [](const std::string& tree, const std::string&) { std::filesystem::remove(tree + "/sub/deeper/last.txt"); },
            "error: /sub/deeper/last.txt not in the source" },
        { "flipped byte in a file's data", false,
            [&](const std::string& tree, const std::string& image) { flipByte(image, offsetOf(image, tree + "/big.bin") + 1000000); },
            "error: /big.bin differs" },
        { "flipped byte in the image", true,
            [&](const std::string& tree, const std::string& image) {
                long long at = offsetOf(image, tree + "/sub/deeper/last.txt") + 100;
                flippedBlock = at / 2048;
                flipByte(image, at);
            },
            "" },
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string tree = makeTree("tree" + std::to_string(n));
        std::string image = makeImage(tree, "tree" + std::to_string(n) + ".iso");
        std::string copy = dir.file("copy" + std::to_string(n++) + ".iso");
        std::filesystem::copy_file(image, copy);
        c.change(tree, copy);
        ProgramResult r = run({ "DAZovudaz", c.againstCopy ? image : tree, copy });
        std::string expected = c.againstCopy ? "error: block " + std::to_string(flippedBlock) + " differs" : c.error;
        EXPECT_NE(r.rc, 0) << c.what;
        EXPECT_EQ(linesStartingWith(r.out, "error:"), std::vector<std::string> { expected }) << c.what << "\n" << r.out;
        EXPECT_EQ(lines(r.out).back(), "1 differences found") << c.what;
    }
}

TEST_F(VerifyTool, AnImageAgainstAPaddedCopyOfItselfHolds)
{
    std::string image = makeImage(makeTree("tree"), "tree.iso");
    std::string padded = dir.file("padded.img");
    writeTextFile(padded, readTextFile(image) + std::string(150 * 2048, '\0') + randomBytes(100000, 5));
    ProgramResult r = run({ "DAZovudaz", image, padded });
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(lines(r.out).back(), "verify OK");

    // A disc that ends before the image does differ.
    std::string cut = dir.file("cut.img");
    std::string content = readTextFile(image);
    writeTextFile(cut, content.substr(0, content.size() - 10 * 2048));
    ProgramResult shorter = run({ "DAZovudaz", image, cut });
    EXPECT_EQ(shorter.rc, 1);
    EXPECT_EQ(linesStartingWith(shorter.out, "error:"),
        std::vector<std::string> { "error: block " + std::to_string(content.size() / 2048 - 10) + " is past the end of the disc" })
        << shorter.out;
}

TEST_F(VerifyTool, ReadISOHeaderPrintsThePreparerOfEachSession)
{
    std::string first = makeImage(makeTree("one"), "one.iso", { "-p", "Key: abc, first session" });
    std::string disc = dir.file("disc.img");
    std::filesystem::copy_file(first, disc);
    long long next = (static_cast<long long>(std::filesystem::file_size(first)) / 2048 + 11402 + 15) / 16 * 16;
    std::string two = dir.file("two");
    std::filesystem::create_directories(two);
    writeTextFile(two + "/two.txt", "the second session");
    std::string second = makeImage(two, "two.iso", { "-p", "second session", "-C", "0," + std::to_string(next), "-M", disc });
    writeAtBlock(disc, next, readTextFile(second));

    struct Case {
        long long start;
        std::string preparer;
    };
    for (const Case& c : { Case { 0, "Key: abc, first session" }, Case { next, "second session" } }) {
        ProgramResult r = run({ "DAZovudaz", "readISOHeader", disc, std::to_string(c.start) });
        EXPECT_EQ(r.rc, 0) << r.out;
        EXPECT_EQ(linesStartingWith(r.out, "preparer ID = "), std::vector<std::string> { "preparer ID = " + c.preparer })
            << r.out;
    }
    ProgramResult none = run({ "DAZovudaz", "readISOHeader", disc, "100" });
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(linesStartingWith(none.out, "error:").size(), 1u) << none.out;
    EXPECT_TRUE(linesStartingWith(none.out, "preparer ID = ").empty());

    // The disc is verified from its last session, which holds the earlier files too.
    ProgramResult verified = run({ "DAZovudaz", two, disc });
    EXPECT_EQ(verified.rc, 0) << verified.out;
}

TEST_F(VerifyTool, ACorruptedByteOnAVirtualDiscFailsTheVerification)
{
    StandInDrives drives("verifytool-drives");
    std::string tree = makeTree("tree");
    std::string image = makeImage(tree, "tree.iso");
    std::string device = "/dev/scd0";
    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-R" }).rc, 0);
    ProgramResult blank = run({ "DAZovudaz-dummy", image, device });
    EXPECT_EQ(blank.rc, 1);
    EXPECT_EQ(lines(blank.out), std::vector<std::string> { "No medium found" });

    ASSERT_EQ(run({ "vdrive", "fault", "0", "corrupt" }).rc, 0);
    EXPECT_NE(run({ "vdrive", "show", "0" }).out.find("  fault corrupt\n"), std::string::npos);
    ProgramResult burn = run({ "cdrecord-dummy", "dev=" + device, "-data", image });
    ASSERT_EQ(burn.rc, 0) << burn.err;
    EXPECT_EQ(run({ "vdrive", "show", "0" }).out.find("fault corrupt"), std::string::npos);

    ProgramResult asImage = run({ "DAZovudaz-dummy", "maxSpeed=16", image, device });
    EXPECT_EQ(asImage.rc, 1);
    ASSERT_EQ(linesStartingWith(asImage.out, "error: block ").size(), 1u) << asImage.out;
    EXPECT_EQ(linesStartingWith(asImage.out, "error:").size(), 1u) << asImage.out;
    EXPECT_EQ(lines(asImage.out).back(), "1 differences found");
    // The last file's data ends the session: the byte flipped is one of it.
    ProgramResult asTree = run({ "DAZovudaz-dummy", tree, device });
    EXPECT_EQ(asTree.rc, 1);
    EXPECT_EQ(linesStartingWith(asTree.out, "error:").size(), 1u) << asTree.out;
    // The real tool on the drive's disc image sees the same.
    std::string disc = drives.root() + "/vdrives/0/disc.img";
    EXPECT_EQ(linesStartingWith(run({ "DAZovudaz", image, disc }).out, "error:"), linesStartingWith(asImage.out, "error:"));

    // The fault is used up: the next disc written holds.
    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-R" }).rc, 0);
    ASSERT_EQ(run({ "cdrecord-dummy", "dev=" + device, "-data", image }).rc, 0);
    ProgramResult good = run({ "DAZovudaz-dummy", image, device });
    EXPECT_EQ(good.rc, 0) << good.out;
    EXPECT_EQ(run({ "DAZovudaz-dummy", tree, device }).rc, 0);
}

TEST_F(VerifyTool, ACorruptFaultAtAGivenByte)
{
    StandInDrives drives("verifytool-drives");
    std::string image = makeImage(makeTree("tree"), "tree.iso");
    ASSERT_EQ(run({ "vdrive", "insert", "1", "DVD+R" }).rc, 0);
    ASSERT_EQ(run({ "vdrive", "fault", "1", "corrupt", std::to_string(40 * 2048 + 5) }).rc, 0);
    ProgramResult burn = run({ "growisofs-dummy", "-Z", "/dev/scd1=" + image, "-use-the-force-luke=notray" });
    ASSERT_EQ(burn.rc, 0) << burn.err;
    ProgramResult r = run({ "DAZovudaz-dummy", image, "/dev/scd1" });
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(linesStartingWith(r.out, "error:"), std::vector<std::string> { "error: block 40 differs" }) << r.out;
    EXPECT_NE(run({ "vdrive", "fault", "1", "corrupt", "x" }).rc, 0);
}

TEST_F(VerifyTool, SetUserIdRootItReadsTheDiscButNothingElseAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a set-user-id root copy of the verify tool needs root";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0)
        GTEST_SKIP() << "no unprivileged account nobody to run the copy as";
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed to run the copy as nobody";
    struct statvfs fs {};
    if (statvfs(dir.path().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID))
        GTEST_SKIP() << dir.path() << " is mounted nosuid: a set-user-id copy cannot run there";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    // The disc and one file of the tree only root may read; the rest of the tree is anybody's.
    std::string tree = makeTree("tree");
    std::string secret = tree + "/secret.txt";
    writeTextFile(secret, "root's only\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string disc = makeImage(tree, "disc.img", { "-p", "the preparer" });
    ASSERT_EQ(chmod(disc.c_str(), 0600), 0);
    std::string open = makeTree("open");
    std::string openDisc = makeImage(open, "open.img");
    std::string rootsImage = dir.file("roots.img");
    std::filesystem::copy_file(openDisc, rootsImage);
    ASSERT_EQ(chmod(rootsImage.c_str(), 0600), 0);
    ASSERT_EQ(chmod(openDisc.c_str(), 0600), 0);
    std::string checksums = dir.file("checksums");
    writeTextFile(checksums, "");
    ASSERT_EQ(chmod(checksums.c_str(), 0600), 0);

    std::string setUserId = dir.file("DAZovudaz-setuid");
    std::string plain = dir.file("DAZovudaz-plain");
    for (const std::string& copy : { setUserId, plain }) {
        std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/DAZovudaz", copy);
        ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(setUserId.c_str(), 04755), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::string tool;
        std::vector<std::string> args;
        int rc;
        std::vector<std::string> errors;
        std::string last;
    };
    const Case cases[] = {
        { "the tree with a file of root's", setUserId, { tree, disc }, 1,
            { "error: /secret.txt cannot be read in the source (Permission denied)" }, "1 differences found" },
        { "a tree it may read", setUserId, { open, openDisc }, 0, {}, "verify OK" },
        { "the ISO header", setUserId, { "readISOHeader", disc, "0" }, 0, {}, "preparer ID = the preparer" },
        { "an image of root's as the source", setUserId, { rootsImage, openDisc }, 1,
            { "error: cannot open " + rootsImage + ": Permission denied" }, "error: cannot open " + rootsImage + ": Permission denied" },
        { "checksums of root's", setUserId, { "manifest=" + checksums, open, openDisc }, 1,
            { "error: cannot read the checksums " + checksums }, "error: cannot read the checksums " + checksums },
        { "without the set-user-id bit", plain, { open, openDisc }, 1,
            { "error: cannot open " + openDisc + ": Permission denied" }, "error: cannot open " + openDisc + ": Permission denied" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args { "setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", c.tool };
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = run(args);
        EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(linesStartingWith(r.out, "error:"), c.errors) << c.what << "\n" << r.out;
        ASSERT_FALSE(lines(r.out).empty()) << c.what;
        EXPECT_EQ(lines(r.out).back(), c.last) << c.what << "\n" << r.out;
    }
}

} // namespace

// A file drive ("stdio:PATH", the server's name for cdrskin's pseudo-drive) is its file, as
// disc and as the source disc of a copy.
TEST_F(VerifyTool, AFileDriveIsReadAsItsFile)
{
    std::string tree = makeTree("tree");
    std::string image = makeImage(tree, "tree.iso", { "-p", "Key: k, file drive" });
    std::string drive = "stdio:" + image;
    ProgramResult r = run({ "DAZovudaz", tree, drive });
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(lines(r.out).back(), "verify OK") << r.out;
    ProgramResult header = run({ "DAZovudaz", "readISOHeader", drive, "0" });
    EXPECT_EQ(linesStartingWith(header.out, "preparer ID = "), std::vector<std::string> { "preparer ID = Key: k, file drive" })
        << header.out;

    // A copy on a second file drive, padded as cdrskin pads a track; then one byte of it spoilt.
    std::string copy = dir.file("copy.iso");
    writeTextFile(copy, readTextFile(image) + std::string(15 * 2048, '\0'));
    ProgramResult copied = run({ "DAZovudaz", drive, "stdio:" + copy });
    EXPECT_EQ(copied.rc, 0) << copied.out;
    std::string spoilt = readTextFile(copy);
    spoilt[spoilt.size() / 2] = static_cast<char>(~spoilt[spoilt.size() / 2]);
    writeTextFile(copy, spoilt);
    ProgramResult differs = run({ "DAZovudaz", drive, "stdio:" + copy });
    EXPECT_NE(differs.rc, 0) << differs.out;
    EXPECT_FALSE(linesStartingWith(differs.out, "error:").empty()) << differs.out;
}
