// DVDs, disc copies, reading discs into sessions and verification, through the protocol on the
// virtual drives of simulation mode with the real genisoimage: what was burnt, copied or read is
// read back with a real ISO reader (isoinfo) or compared byte for byte with its source.

#include "DiscFixture.h"
#include "JobLines.h"
#include "TestFiles.h"

#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The file set that most tests burn and read back. It mixes a nested executable, an empty file
// with mode 0600 and a file of 3 * 1024 * 1024 + 77 = 3145805 bytes, which ends 77 bytes into its
// last 2048-byte block, so that a wrong length or padding shows in the comparison. Tests pick
// entries by position (tree()[0] is readme.txt), so new files belong at the end.
const std::vector<Upload>& tree()
{
    // Built once at the first call and shared by the tests through a const reference, so the 3 MB
    // of bytes are not generated again for each comparison.
    static const std::vector<Upload> files = {
        { "readme.txt", "a DVD session\n", 0644 },
        { "bin/tool.sh", "#!/bin/sh\necho tool\n", 0755 },
        { "data/deep/large.bin", bytesOfSize(3 * 1024 * 1024 + 77, 3), 0644 },
        { "data/empty", "", 0600 },
    };
    return files;
}

// Adds to the fixture the two things several tests here need: a session made of a ready ISO image
// instead of files, and the start block of a session on a disc. The parameterized suites below
// derive from it as well.
class DiscTest : public DiscFixture {
protected:
    // A session whose one track is an ISO image of the files, made by genisoimage here.
    std::string uploadImage(ProtocolClient& client, const std::string& session, const std::vector<Upload>& files)
    {
        // The same directory serves every call of a test and is not emptied here, so a later image
        // also holds what an earlier call put there. Tests should compare with the returned bytes
        // and not with the list of files. The modes in the list are not applied either.
        std::string dir = box.path("image-source");
        for (const Upload& file : files)
            box.writeFile("image-source/" + file.name, file.contents);
        std::string image = box.path("source.iso");
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot
        // stand in a function that returns a string. Rock Ridge (-R) and Joliet (-J) names are
        // both written into the image.
        EXPECT_EQ(std::system(("genisoimage -quiet -R -J -V SOURCE -o " + shellQuoted(image) + " " + shellQuoted(dir)).c_str()), 0);
        std::string data = readTextFile(image);
        client.command("newSession", { String(session) }).requireOK();
        // The length goes ahead as an argument and the bytes follow, so both must come from the
        // same string. That string is also the return value, for comparison with the disc.
        client.commandWithData("putTrack", { "iso", String::valueOf(static_cast<long long>(data.size())) }, data).requireOK();
        return data;
    }

    // The start block of a session of a drive, from "vdrive show".
    long long sessionStart(int drive, int session)
    {
        // Asks the emulated drive and not the server, so that the server's idea of where a session
        // begins is not used to test itself.
        std::string text = show(drive);
        std::smatch match;
        // The comma behind the number keeps session 1 from matching session 12. The match points
        // into text, which therefore has to be a named string that lives as long as the match is
        // used.
        if (!std::regex_search(text, match, std::regex("session " + std::to_string(session) + ", start ([0-9]+)"))) {
            ADD_FAILURE() << text;
            // isoinfo() and expectOnDisc() take a negative start for "no start given" and would
            // then read without -T. Callers therefore check that the result is above 0 before they
            // pass it on.
            return -1;
        }
        return std::stoll(match[1]);
    }
};

} // namespace

// ---------------------------------------------------------------- DVD writing

class WriteOnceDVD : public DiscTest, public ::testing::WithParamInterface<const char*> {};

// Burns two directory sessions onto one write-once disc. The first has to start the disc, the
// second has to be appended and still show the files of the first. Each stage is checked three
// ways: in the reply lines, in the server's log and by reading the disc.
TEST_P(WriteOnceDVD, DirectorySessionReadsBackAndASecondOneIsAppended)
{
    const std::string type = GetParam();
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", type }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("setMedium", { String(type) }).requireOK();
    upload(client, "first", tree());
    client.command("setRockRidge").requireOK();
    Reply burn = client.command("burnSession");
    // texts() puts the final line last, so lines.back() is the outcome of the command and the
    // lines before it are its progress, in the order they came.
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    size_t started = indexOf(lines, "HINT growisofs started");
    size_t fixating = indexOf(lines, "HINT fixating");
    // indexOf() gives lines.size() for a missing line. Once fixating is known to be below that,
    // the two comparisons that follow also prove that the other two hints are there: detected <
    // started < fixating < lines.size().
    ASSERT_LT(fixating, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_LT(indexOf(lines, "HINT CD detected"), started);
    EXPECT_LT(started, fixating);
    EXPECT_EQ(indexOf(lines, "HINT dvd-format started"), lines.size()) << "a write-once DVD is not formatted";
    EXPECT_TRUE(anyMatches(lines, "HINT percentDone [0-9.]+"));
    EXPECT_TRUE(anyMatches(lines, "HINT KByte [0-9]+"));
    EXPECT_TRUE(anyMatches(lines, "HINT capacity [0-9]+ [0-9]+ [0-9]+"));
    EXPECT_TRUE(anyMatches(lines, "MKISOFS .*extents written.*"));
    expectOnDisc(tree());
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" D OK\n"))) << box.readFile("log/sessions");
    EXPECT_TRUE(logged("growisofs success"));
    // Has to come before the second burn, whose own command line puts "-M" into the same log. The
    // quotes are part of the text looked for, so that only a whole argument matches.
    EXPECT_FALSE(logged("\"-M\"")) << "a blank DVD starts with -Z";

    // The disc holds data now: the next directory session is appended with -M and carries the
    // first one's files.
    const std::vector<Upload> second = { { "second.txt", "the second session\n", 0644 }, { "readme.txt", "newer\n", 0644 } };
    // The second session brings its own readme.txt on purpose: the name exists in both sessions
    // with different contents, which tells them apart when the disc is read back.
    upload(client, "second", second);
    client.command("setRockRidge").requireOK();
    burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    EXPECT_TRUE(logged("\"-M\""));
    EXPECT_TRUE(logged("MB already in use"));
    long long start = sessionStart(0, 2);
    // A start of 0 would be the first session and -1 a failed lookup; with either, the checks
    // below would read something other than the appended session.
    ASSERT_GT(start, 0);
    expectOnDisc(second, start);
    // Files of the first session, found through the directory of the second. tree()[0] is left out
    // because the second session has replaced readme.txt.
    expectOnDisc({ tree()[1], tree()[2] }, start);
    // Start 0 is passed on as -T 0, unlike the default of -1, and selects the first session. Its
    // old readme.txt must still be there unchanged.
    expectOnDisc(tree(), 0);
}

// gtest allows only letters, digits and underscores in the name of a parameterized test, so the
// "+" and "-" of the types are spelled out.
INSTANTIATE_TEST_SUITE_P(Types, WriteOnceDVD, ::testing::Values("DVD+R", "DVD-R"),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param) == "DVD+R" ? "plusR" : "minusR"; });

// Burns a ready image onto a rewritable DVD twice: first blank, where the server formats by itself
// and without force, then with a format asked for. In between it compares the disc with the image
// and reads the byte count from the metrics page.
TEST_F(DiscTest, ImageOntoABlankDVDplusRWIsFormattedFirstAndStartsTheDisc)
{
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "DVD+RW" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("setMedium", { "DVD+RW" }).requireOK();
    std::string image = uploadImage(client, "image", tree());
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    size_t format = indexOf(lines, "HINT dvd-format started");
    // The format hint must be proved present by itself: the comparison below would also need it,
    // but a missing line would then show up only as two puzzling numbers.
    ASSERT_LT(format, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_LT(format, indexOf(lines, "HINT growisofs started"));
    EXPECT_FALSE(logged("\"-force\"")) << "a blank medium is formatted without force";
    // The part after the device and "=" is the source growisofs writes from. [^"]* keeps the match
    // inside one quoted argument, so that the device and the track file cannot come from two
    // different ones.
    EXPECT_TRUE(std::regex_search(box.log(), std::regex("/dev/scd0=[^\"]*track001\\.iso\""))) << "growisofs writes the image file";
    std::string written = readTextFile(disc(0));
    // The disc may be longer than the image, so only its beginning is compared.
    ASSERT_GE(written.size(), image.size());
    // Comparing inside EXPECT_TRUE keeps gtest from printing megabytes of binary data when the two
    // differ; the same form is used for the other large comparisons.
    EXPECT_TRUE(written.compare(0, image.size(), image) == 0) << "the disc starts with the image's bytes";
    // A second connection to the daemon's own port: the metrics are served over HTTP there, while
    // the protocol connection stays open for the burns that follow.
    Sandbox::Client web(box.port());
    web.send("GET /metrics HTTP/1.0\r\n\r\n");
    std::smatch counted;
    std::string metrics = web.readAll();
    // The writer label counts from 1 while the virtual drives count from 0, so writer 1 is drive
    // 0. The newlines around the pattern pin it to one whole line of the page, and [^}]* leaves
    // room for further labels.
    ASSERT_TRUE(std::regex_search(metrics, counted, std::regex("\nzedavuzov_written_bytes_total\\{writer=\"1\"[^}]*\\} ([0-9]+)\n"))) << metrics;
    EXPECT_GE(std::stoll(counted[1]), static_cast<long long>(image.size())) << "the statistics count what growisofs wrote";

    // Format requested: "-force", whatever the medium holds.
    uploadImage(client, "again", { tree()[0] });
    // Sent after the new session is made and before its burn, like the other options in these
    // tests.
    client.command("setFormat").requireOK();
    burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // The log still holds the first burn, which is why the absence of "-force" had to be checked
    // before this point. The line below looks at the reply of this burn alone.
    EXPECT_TRUE(logged("\"-force\""));
    EXPECT_TRUE(anyMatches(texts(burn), "HINT dvd-format started"));
}

// ---------------------------------------------------------------- verification

TEST_F(DiscTest, VerifiedDirectoryBurnAndACorruptedByteOnTheDisc)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "verified", tree());
    client.command("setRockRidge").requireOK();
    client.command("setVerify").requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << ::testing::PrintToString(lines);
    size_t verifying = indexOf(lines, "HINT verifying");
    // Proves that verification took place at all; the comparisons around it then fix its position
    // between the end of the writing and the reload of the medium.
    ASSERT_LT(verifying, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_LT(indexOf(lines, "HINT fixating"), verifying);
    EXPECT_LT(verifying, indexOf(lines, "HINT reload medium"));
    EXPECT_LT(indexOf(lines, "HINT reload medium"), indexOf(lines, "HINT reload medium done"));
    EXPECT_TRUE(anyMatches(lines, "DAZovudaz [0-9]+ MB total"));
    EXPECT_TRUE(anyMatches(lines, "HINT percentDone [0-9]+"));
    EXPECT_TRUE(logged("sectors=0-1")) << "the readiness read runs before the verify tool";

    // The next data track written gets a flipped byte: the tree no longer matches the disc.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    // The fault is set after the new disc is in and before the burn, so that it falls on this disc
    // and not on the one verified above.
    ASSERT_EQ(vdrive({ "fault", "0", "corrupt" }), 0);
    upload(client, "corrupted", tree());
    client.command("setRockRidge").requireOK();
    client.command("setVerify").requireOK();
    burn = client.command("burnSession");
    lines = texts(burn);
    // The reason comes twice in the reply, behind "ERR " in the final line and behind "401 " in a
    // line of its own. Both are checked, here and in the other tests of failures.
    EXPECT_EQ(lines.back(), "ERR 1 verify errors") << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains("401 1 verify errors"));
    std::vector<std::string> tool;
    // rfind with position 0 tests for a prefix without searching the rest of the line. Keeping
    // only the verify tool's lines makes the message of a failed check short enough to read.
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(tool), [](const std::string& l) { return l.rfind("DAZovudaz ", 0) == 0; });
    EXPECT_TRUE(anyMatches(tool, "DAZovudaz error: /.* differs")) << ::testing::PrintToString(tool);
    // The dots in the pattern stand for whatever character the session log puts between the words
    // of a reason, so the test does not depend on it.
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" S 1.verify.errors\n"))) << box.readFile("log/sessions");

    // The writer is free again: the next burn gets it without waiting.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    upload(client, "after", { tree()[0] });
    burn = client.command("burnSession");
    EXPECT_TRUE(burn.ok) << burn.finalLine().str();
    EXPECT_FALSE(anyMatches(texts(burn), "HINT rank .*"));
}

// The counterpart of the test above for a session that is an image. Here there is no tree to
// compare file by file, so the outcome is worded differently: a number of differences instead of a
// number of verify errors.
TEST_F(DiscTest, VerifiedImageBurnOntoADVDAndACorruptedByte)
{
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "DVD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    uploadImage(client, "image", tree());
    client.command("setVerify").requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << ::testing::PrintToString(lines);
    EXPECT_LT(indexOf(lines, "HINT verifying"), lines.size());
    EXPECT_TRUE(anyMatches(lines, "DAZovudaz [0-9]+ MB total"));

    // Every burn in this test gets a fresh disc: a DVD-R cannot be overwritten, and an image
    // always starts a disc.
    ASSERT_EQ(vdrive({ "insert", "0", "DVD-R" }), 0);
    ASSERT_EQ(vdrive({ "fault", "0", "corrupt", "40000" }), 0);
    uploadImage(client, "corrupted", tree());
    client.command("setVerify").requireOK();
    burn = client.command("burnSession");
    lines = texts(burn);
    ASSERT_FALSE(burn.ok) << ::testing::PrintToString(lines);
    // An image's differences are the tool's to tell: its last message is the error.
    std::smatch match;
    std::string final = lines.back();
    // The number of differences is left open, but the captured text has to return in the 401 line.
    // A final line "ERR 1 differences found", for example, demands "401 1 differences found".
    ASSERT_TRUE(std::regex_match(final, match, std::regex("ERR ([0-9]+ differences found)"))) << final;
    EXPECT_THAT(lines, Contains("401 " + match[1].str()));
    EXPECT_TRUE(anyMatches(lines, "DAZovudaz error:.*"));
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" D [0-9]+.differences.found\n"))) << box.readFile("log/sessions");

    // The writer is free again.
    ASSERT_EQ(vdrive({ "insert", "0", "DVD-R" }), 0);
    uploadImage(client, "after", { tree()[0] });
    burn = client.command("burnSession");
    EXPECT_TRUE(burn.ok) << burn.finalLine().str();
    EXPECT_FALSE(anyMatches(texts(burn), "HINT rank .*"));
}

// ---------------------------------------------------------------- reading discs

namespace {

// Searches a directory and everything below it for files whose bare name matches the whole
// pattern, and returns their full paths in no particular order. Tests use it to find track images
// without knowing how the spool directory is laid out.
std::vector<std::string> filesNamed(const std::string& dir, const std::regex& name)
{
    std::vector<std::string> found;
    std::error_code error;
    // With the error code a directory that cannot be opened gives an empty range instead of an
    // exception. An empty result therefore means "nothing found" only where the directory is known
    // to exist.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error))
        if (std::regex_match(entry.path().filename().string(), name))
            found.push_back(entry.path().string());
    return found;
}

} // namespace

// Takes a disc round the whole circle: files are burnt, the disc is read into a new session as an
// image, and that session is burnt again. The master is cut to its ISO volume first, because the
// disc's bytes may go on behind the size its descriptor states.
TEST_F(DiscTest, ReadImageOfAWrittenCDThenBurnsAnEqualDisc)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "master", tree());
    client.command("setRockRidge").requireOK();
    client.command("setCloseCD").requireOK();
    ASSERT_TRUE(client.command("burnSession").ok) << box.log();
    std::string master = isoVolume(readTextFile(disc(0)));
    // The large file alone has 3145805 bytes, above the 3145728 compared with here. A master
    // without a volume descriptor would be the empty string and would fail here, before it could
    // be compared with anything.
    ASSERT_GT(master.size(), 3u * 1024 * 1024);

    client.command("newSession", { "read" }).requireOK();
    Reply read = client.command("readImage");
    std::vector<std::string> lines = texts(read);
    ASSERT_TRUE(read.ok) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "OK readcd success");
    // One readImage runs readcd twice, and each run announces itself.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "HINT readcd started"), 2);
    // The volume is a whole number of 2048-byte blocks, so dividing by 1024 loses nothing.
    EXPECT_THAT(lines, Contains("HINT size/KB " + std::to_string(master.size() / 1024)));
    EXPECT_TRUE(anyMatches(lines, "HINT volumeID .*"));
    EXPECT_TRUE(anyMatches(lines, "READCD arg 1: \"dev=.*\""));
    EXPECT_THAT(lines, Contains("HINT percentDone 100"));
    EXPECT_THAT(show(0), HasSubstr("tray open")) << "the tray opens after the read";

    std::vector<std::string> tracks = filesNamed(box.spoolDir(), std::regex("track[0-9]+\\.iso"));
    // The master was uploaded as files, so the only track image in the spool must be the one just
    // read.
    ASSERT_EQ(tracks.size(), 1u);
    std::string track = readTextFile(tracks[0]);
    EXPECT_EQ(track.size(), master.size());
    EXPECT_TRUE(track == master) << "the session's track is the disc's volume";

    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    // No newSession comes in between: the session that received the track is still the current
    // one, and it is what gets burnt.
    Reply burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str();
    EXPECT_TRUE(isoVolume(readTextFile(disc(0))) == master) << "the second disc equals the first";
    expectOnDisc(tree());
}

// A disc with data but no ISO 9660 file system must be refused with a clear reason, and the
// refusal must release the drive.
TEST_F(DiscTest, ReadImageOfADiscWithoutAVolumeDescriptor)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // 300 blocks reach well past block 16, where a volume descriptor would be. The read therefore
    // fails because the descriptor is not there and not because the disc is too short.
    std::string raw = bytesOfSize(300 * 2048, 11);
    client.command("newSession", { "raw" }).requireOK();
    client.commandWithData("putTrack", { "image", String::valueOf(static_cast<long long>(raw.size())) }, raw).requireOK();
    ASSERT_TRUE(client.command("burnSession").ok) << box.log();

    client.command("newSession", { "read" }).requireOK();
    Reply read = client.command("readImage");
    EXPECT_EQ(read.finalLine().str(), "ERR No ISO 9660 image");
    // The drive is free again.
    EXPECT_EQ(client.command("readImage").finalLine().str(), "ERR No ISO 9660 image");
}

// ---------------------------------------------------------------- copies

class CopyTool : public DiscTest, public ::testing::WithParamInterface<bool> {};

// Runs the same copy once with cdrdao and once with cdrecord. The command stops halfway to ask for
// the master, so the test sends it without waiting for its end, plays the operator at the drives,
// and then reads on to the final line.
TEST_P(CopyTool, CopyOfAWrittenCDEqualsTheMaster)
{
    const bool cdrdao = GetParam();
    box.setConfig("cdrdao", cdrdao ? "true" : "false");
    drives({ "cdrw", "cdrw" });
    // Only drive 0 has a medium, so the master is burnt there; drive 1 stays empty until the copy
    // asks for its discs.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "master", tree());
    client.command("setRockRidge").requireOK();
    client.command("setCloseCD").requireOK();
    ASSERT_TRUE(client.command("burnSession").ok) << box.log();
    std::string master = isoVolume(readTextFile(disc(0)));
    ASSERT_GT(master.size(), 3u * 1024 * 1024);

    client.command("setVerify").requireOK();
    // sendLine() and not command(): the final reply cannot come before the test has dealt with the
    // two drives, which it has to do while the command is running.
    client.sendLine("burnCopy");
    std::vector<std::string> lines;
    // readUntil() returns the line that matched and adds the lines it passes to the vector, so the
    // checks further down see both halves of the conversation.
    std::string info = readUntil(client, "INFO Please insert the master CD.*", &lines);
    // The reader is the first drive that reads CDs; its tray was opened for the master.
    EXPECT_EQ(info, "INFO Please insert the master CD into the drive No.1 (LITE-ON LTR-52327S QS0C)!") << ::testing::PrintToString(lines);
    EXPECT_THAT(show(0), HasSubstr("tray open"));
    // The master still lies in the open tray of drive 0, so closing the tray is all it takes to
    // insert it. Both discs are in place before the client confirms.
    ASSERT_EQ(vdrive({ "close", "0" }), 0);
    ASSERT_EQ(vdrive({ "insert", "1", "CD-R" }), 0);
    client.sendLine("setAcceptEmptyCD");
    // No line of the reply is empty, so this pattern does not stop early and the call returns the
    // final line.
    std::string final = readUntil(client, "^$", &lines);
    ASSERT_EQ(final, "OK cdrecord success") << ::testing::PrintToString(lines);
    EXPECT_TRUE(anyMatches(lines, "HINT Track 01: [0-9]+ of [0-9]+")) << ::testing::PrintToString(lines);
    EXPECT_LT(indexOf(lines, "HINT verifying"), lines.size()) << "the copy is verified against the master";
    // The final line says "cdrecord success" for either tool. Only the log tells which one did the
    // copy, so it is what shows that the setting took effect.
    EXPECT_TRUE(logged(cdrdao ? "cdrdao success" : "cdrecord success"));
    EXPECT_TRUE(logged(cdrdao ? "Server::run_cdrdaoCopy" : "Server::run_cdrecordCopy"));
    // Both sides go through isoVolume(), so that bytes behind the volume on either disc do not
    // count as a difference.
    std::string copy = isoVolume(readTextFile(disc(1)));
    EXPECT_EQ(copy.size(), master.size());
    EXPECT_TRUE(copy == master) << "the copy's bytes equal the master's";
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" C OK\n"))) << box.readFile("log/sessions");

    // Both drives are free again: a burn gets one at once.
    EXPECT_THAT(show(0), HasSubstr("tray open")) << "the reader is ejected at the end";
    // Either drive may be chosen for the next burn, so both get a blank disc. A drive still
    // reserved by the copy would otherwise not be told apart from an empty one.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_EQ(vdrive({ "insert", "1", "CD-R" }), 0);
    upload(client, "after", { tree()[0] });
    Reply burn = client.command("burnSession");
    EXPECT_TRUE(burn.ok) << burn.finalLine().str();
    EXPECT_FALSE(anyMatches(texts(burn), "HINT rank .*"));
}

// The name generator turns the flag into the tool's name, so that a failure shows which tool it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Tools, CopyTool, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "cdrdao" : "cdrecord"; });

// cdrecord copies the ISO volume of the master's first track: of a multisession CD only the
// first session would reach the copy, and the copy would still be a success.
// A copy whose master holds nothing readable (here a blank CD-R, once waitForCD has run out) is
// refused before anything is written, whichever of the two drives reads.
TEST_F(DiscTest, ACopyWithoutAReadableMasterIsRefusedBeforeWriting)
{
    // Replaces the one second set in SetUp(), and has to be set before the daemon starts.
    box.setConfig("waitForCD", "0");
    drives({ "cdrw", "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_EQ(vdrive({ "insert", "1", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // Both discs are kept for comparison, because the server is free to choose which drive reads
    // and which writes. For the same reason the message below may name drive 1 or 2.
    std::string before[2] = { readTextFile(disc(0)), readTextFile(disc(1)) };
    client.sendLine("burnCopy");
    std::vector<std::string> lines;
    std::string final = readUntil(client, "^$", &lines);
    EXPECT_TRUE(std::regex_match(final, std::regex("ERR No master CD can be read in the drive No\\.[12]"))) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Not(Contains("HINT cdrecord started")));
    EXPECT_TRUE(readTextFile(disc(0)) == before[0] && readTextFile(disc(1)) == before[1]) << "nothing is written";
}

// The refusal must come after the master has been looked at but before anything happens to the
// target. The test therefore asks for a blanking of a written CD-RW and checks that its bytes, its
// tray and the session log show no trace of a copy. A copy of a single-session master on the same
// connection then shows that the server goes on working.
TEST_F(DiscTest, AMultisessionMasterIsRefusedBeforeTheTargetIsTouched)
{
    drives({ "cdrw", "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "first", { tree()[0] });
    client.command("setRockRidge").requireOK();
    // Burnt without setCloseCD, so that the disc stays open for the second session. The masters of
    // the other copy tests are closed.
    ASSERT_TRUE(client.command("burnSession").ok) << box.log();
    upload(client, "second", { { "second.txt", "the second session\n", 0644 } });
    client.command("setRockRidge").requireOK();
    ASSERT_TRUE(client.command("burnSession").ok) << box.log();
    // Without a second session on the disc the refusal below would be tested against the wrong
    // kind of master.
    ASSERT_GT(sessionStart(0, 2), 0) << "the master holds two sessions";

    // Blanking the target's TOC is writing as well: it is asked for and must not happen.
    ASSERT_EQ(vdrive({ "insert", "1", "CD-RW", "written" }), 0);
    std::string target = readTextFile(disc(1));
    client.command("setBlankTOC").requireOK();
    client.sendLine("burnCopy");
    std::vector<std::string> lines;
    // The first 32 characters are the fixed part of the message, up to "CD"; the drive's number
    // and model follow. If the copy ends early, the comparison fails and prints the final line
    // instead.
    ASSERT_EQ(readUntil(client, "INFO Please insert the master CD.*", &lines).substr(0, 32), "INFO Please insert the master CD");
    ASSERT_EQ(vdrive({ "close", "0" }), 0);
    std::string final = readUntil(client, "^$", &lines);
    const std::string reason = "Cannot copy the master CD: it holds 2 tracks or sessions, and cdrecord copies only the first";
    EXPECT_EQ(final, "ERR " + reason) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Not(Contains("HINT cdrecord started")));
    EXPECT_THAT(lines, Not(Contains("HINT blanking TOC")));
    EXPECT_FALSE(logged("Server::run_cdrecordCopy"));
    EXPECT_TRUE(readTextFile(disc(1)) == target) << "the target is as it was";
    EXPECT_THAT(show(1), Not(HasSubstr("tray open")));
    EXPECT_THAT(box.readFile("log/sessions"), Not(HasSubstr(" C OK\n")));

    // A master of one session is still copied whole.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    upload(client, "single", tree());
    client.command("setRockRidge").requireOK();
    client.command("setCloseCD").requireOK();
    ASSERT_TRUE(client.command("burnSession").ok) << box.log();
    // Replaces the written CD-RW by a blank CD-R, so that this copy needs no blanking.
    ASSERT_EQ(vdrive({ "insert", "1", "CD-R" }), 0);
    client.sendLine("burnCopy");
    // readUntil() appends, so the lines of the refused copy are dropped first.
    lines.clear();
    ASSERT_EQ(readUntil(client, "INFO Please insert the master CD.*", &lines).substr(0, 32), "INFO Please insert the master CD");
    ASSERT_EQ(vdrive({ "close", "0" }), 0);
    client.sendLine("setAcceptEmptyCD");
    ASSERT_EQ(readUntil(client, "^$", &lines), "OK cdrecord success") << ::testing::PrintToString(lines);
    // -1 means no session start; the files are looked for on drive 1, the target, and not on the
    // master.
    expectOnDisc(tree(), -1, 1);
}

// ---------------------------------------------------------------- DVD blanking and DVD types

class RewritableDVD : public DiscTest, public ::testing::WithParamInterface<const char*> {};

// Walks through the three answers of the blank command on one written DVD: without a mode it is
// refused and the disc keeps its files, "fast" puts an empty file system in place of the old one,
// and "all" overwrites the whole disc with zeros.
TEST_P(RewritableDVD, BlankFastThenAll)
{
    const std::string type = GetParam();
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", type, "written" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // Makes sure the file is there to begin with; otherwise its absence after the blanking would
    // prove nothing.
    ASSERT_THAT(isoinfo("-R -l"), HasSubstr("README.TXT"));
    // Without a mode a CD writer lists its modes; a DVD is left as it is.
    client.command("setMedium", { String(type) }).requireOK();
    EXPECT_EQ(client.command("blank").finalLine().str(), "ERR DVD blanking modes: all fast");
    EXPECT_THAT(isoinfo("-R -l"), HasSubstr("README.TXT"));
    client.command("setMedium", { String(type) }).requireOK();
    Reply blank = client.command("blank", { "fast" });
    std::vector<std::string> lines = texts(blank);
    ASSERT_TRUE(blank.ok) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    // The server announces cdrecord as for a CD, and then hands the work to growisofs.
    EXPECT_LT(indexOf(lines, "HINT cdrecord started"), indexOf(lines, "HINT growisofs started"));
    EXPECT_TRUE(logged("DVDplusRW::run_cdrecordBlankfast"));
    EXPECT_TRUE(std::regex_search(box.log(), std::regex("\"/tmp/ZEDavuzov-[0-9]+/blank\""))) << "an empty tree of the server's own";
    EXPECT_THAT(isoinfo("-R -l"), Not(HasSubstr("README.TXT"))) << "an empty file system replaces the old one";

    client.command("setMedium", { String(type) }).requireOK();
    blank = client.command("blank", { "all" });
    ASSERT_TRUE(blank.ok) << ::testing::PrintToString(texts(blank));
    // The argument has growisofs write the disc from an endless source of zeros, which is what the
    // byte check below confirms.
    EXPECT_TRUE(logged("\"/dev/scd0=/dev/zero\""));
    EXPECT_THAT(show(0), HasSubstr(", blank,"));
    std::string zeros = readTextFile(disc(0));
    EXPECT_EQ(zeros.find_first_not_of('\0'), std::string::npos) << "every byte of the disc is zero";
}

INSTANTIATE_TEST_SUITE_P(Types, RewritableDVD, ::testing::Values("DVD-RW", "DVD+RW"),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param) == "DVD+RW" ? "plusRW" : "minusRW"; });

// Checks which medium types are accepted when there is a CD writer and a DVD writer. The last two
// commands show that the valid types still pass after the refusals on the same connection.
TEST_F(DiscTest, DVDTypesTheServerCannotWriteAreRefused)
{
    drives({ "cdrw", "dvdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    ASSERT_TRUE(client.hasFeature("media DVD-R, DVD-RW, DVD+R, DVD+RW")) << ::testing::PrintToString(client.features());
    EXPECT_EQ(client.command("setMedium", { "DVD-RAM" }).finalLine().str(), "ERR No DVD-RAM writer available!");
    // Only whole type names are types.
    EXPECT_EQ(client.command("setMedium", { "RW" }).finalLine().str(), "ERR No RW writer available!");
    // Like "RW" above, this is a piece of a valid name such as "DVD+RW", so a mere substring
    // search would accept it.
    EXPECT_EQ(client.command("setMedium", { "+R" }).finalLine().str(), "ERR No +R writer available!");
    client.command("setMedium", { "DVD+RW" }).requireOK();
    client.command("setMedium", { "CD-RW" }).requireOK();
}

// A DVD has no ATIP: the pre-flight reads its room from dvd+rw-mediainfo, as the burn does, for
// a blank and a written disc of each kind.
TEST_F(DiscTest, CheckBurnReadsTheRoomOfEachKindOfDVD)
{
    struct Case {
        const char* type;
        bool written;
        long long capacity; // blocks of 2 KB of the virtual medium
    };
    // The position in this table is also the drive number. The server numbers its writers from 1,
    // so case i is reported as writer i + 1.
    const Case cases[] = {
        { "DVD+R", false, 2295104 },
        { "DVD-R", true, 2298496 },
        { "DVD+RW", false, 2295104 },
        { "DVD+RW", true, 2295104 },
    };
    drives({ "dvdrw", "dvdrw", "dvdrw", "dvdrw" });
    for (size_t i = 0; i < std::size(cases); i++) {
        std::vector<std::string> args { "insert", std::to_string(i), cases[i].type };
        if (cases[i].written)
            args.push_back("written");
        ASSERT_EQ(vdrive(args), 0);
    }
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("setMedium", { "DVD+R" }).requireOK();
    upload(client, "dvd", tree());
    Reply check = client.command("checkBurn");
    std::vector<std::string> lines = texts(check);
    SCOPED_TRACE(::testing::PrintToString(lines));
    ASSERT_TRUE(check.ok) << check.finalLine().str() << "\n" << box.log();
    // All four drives count although the session asks for DVD+R: the check reports each writer
    // with the disc that lies in it.
    EXPECT_EQ(lines.back(), "OK fits on 4 writers");
    EXPECT_FALSE(anyMatches(lines, ".*unknown capacity.*"));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.type) + (c.written ? " written" : " blank"));
        // The three groups are the medium type, the free space in MB and the block where the next
        // session would start. The text between the writer number and the colon is skipped, and so
        // is the estimate at the end.
        std::regex pattern("INFO checkBurn writer " + std::to_string(i + 1) + " [^:]+: ([^,]+), ([0-9]+) MB free, fits, multisession 0,([0-9]+), about .*");
        std::smatch match;
        // The line must be taken by reference: match keeps iterators into it, and these would
        // dangle if the lambda had a copy. find_if stops at the first hit, so match still holds
        // that line's groups afterwards.
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, match, pattern); });
        ASSERT_NE(line, lines.end());
        EXPECT_EQ(match[1].str(), c.type);
        long long next = std::stoll(match[3]);
        EXPECT_EQ(next > 0, c.written) << "a written disc's next session starts after its data";
        // The room is what lies behind the next session's start, rounded up to whole MB. A blank
        // DVD+R gives 2295104 * 2048 = 4700372992 bytes, which is 4482.625 MB and is reported as
        // 4483.
        EXPECT_EQ(std::stoll(match[2]), ((c.capacity - next) * 2048 + 1048575) / 1048576);
    }
    EXPECT_THAT(show(0), HasSubstr("blank")) << "the check writes nothing";
}

// With DVD support switched off the same drive must still serve CDs. The refusal then names the
// setting instead of a missing writer.
TEST_F(DiscTest, DVDTypesWithDVDSupportOff)
{
    box.setConfig("DVDSupport", "false");
    drives({ "dvdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    EXPECT_FALSE(client.featureValue("media")) << "no DVD types are offered";
    EXPECT_EQ(client.command("setMedium", { "DVD+R" }).finalLine().str(), "ERR DVD+R support disabled!");
    client.command("setMedium", { "CD-R" }).requireOK();
}

// With the DVD writer listed first it would be the first free drive for the master: the only
// drive that can write the copy must still not be taken for reading.
class CopyOntoADVD : public DiscTest, public ::testing::WithParamInterface<bool> {};

// Copies a CD onto a DVD with the two drives in either order. With dvdFirst the drives are DVD
// writer 0 and CD drive 1, so reader is 1 and writer is 0; otherwise it is the other way round. In
// both cases the server must ask for the master in the CD drive.
TEST_P(CopyOntoADVD, CopiesACDWithGrowisofsFromTheOtherDrive)
{
    const bool dvdFirst = GetParam();
    const int reader = dvdFirst ? 1 : 0;
    const int writer = 1 - reader;
    const std::string readerText = std::to_string(reader);
    drives(dvdFirst ? std::vector<std::string> { "dvdrw", "cdrw" } : std::vector<std::string> { "cdrw", "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", readerText, "CD-R", "written" }), 0);
    ASSERT_EQ(vdrive({ "insert", std::to_string(writer), "DVD+R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    // The disc was put in as already written, so the master can be taken from the emulated drive
    // before the copy starts.
    std::string master = isoVolume(readTextFile(disc(reader)));
    ASSERT_FALSE(master.empty());
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("setMedium", { "DVD+R" }).requireOK();
    client.sendLine("burnCopy");
    std::vector<std::string> lines;
    // 52 characters reach just past "No." and take in the one digit of the drive, which counts
    // from 1 in messages. The model behind it depends on the kind of drive and is left out.
    ASSERT_EQ(readUntil(client, "INFO Please insert the master CD.*", &lines).substr(0, 52),
        "INFO Please insert the master CD into the drive No." + std::to_string(reader + 1));
    ASSERT_EQ(vdrive({ "close", readerText }), 0);
    client.sendLine("setAcceptEmptyCD");
    ASSERT_EQ(readUntil(client, "^$", &lines), "OK cdrecord success") << ::testing::PrintToString(lines);
    // Device files count from 0, unlike the number in the message above. The target stands before
    // the "=" and the source behind it, so this also fixes the direction of the copy.
    EXPECT_TRUE(logged("\"/dev/scd" + std::to_string(writer) + "=/dev/scd" + readerText + "\"")) << "growisofs copies the reader's disc";
    EXPECT_TRUE(logged("growisofs success"));
    EXPECT_TRUE(isoVolume(readTextFile(disc(writer))) == master);
    EXPECT_THAT(isoinfo("-R -l", -1, writer), HasSubstr("README.TXT"));
}

INSTANTIATE_TEST_SUITE_P(DriveOrders, CopyOntoADVD, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? std::string("dvdWriterFirst") : std::string("cdDriveFirst"); });

// command() is enough here: the refusal comes before any request for discs, so there is nothing to
// do while it runs.
TEST_F(DiscTest, ACopyOnAServerWithOneDriveIsRefusedAtOnce)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    Reply copy = client.command("burnCopy");
    EXPECT_EQ(copy.finalLine().str(), "ERR A copy needs a second drive: this server has only one");
    EXPECT_THAT(show(0), Not(HasSubstr("tray open"))) << "no drive was reserved";
}

TEST_F(DiscTest, AVolumeIDGrowisofsWouldTakeForAnOptionIsRefused)
{
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "DVD+R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "hostile", { tree()[0] });
    // The ID is accepted when it is set and only refused by the burn. growisofs takes -Z for its
    // own option that names the device, wherever the argument came from.
    client.command("setVolumeID", { "-Z" }).requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    EXPECT_EQ(lines.back(), "ERR invalid volume ID");
    EXPECT_THAT(lines, Contains("401 invalid volume ID"));
    EXPECT_THAT(show(0), HasSubstr(", blank,")) << "nothing was written";
}

// Runs both faults against one daemon, so the second case also shows that a failed burn releases
// the writer. The session log is read after the loop, so that its checks cover both burns.
TEST_F(DiscTest, AFailedDVDWriteIsAFailureWhateverGrowisofsEndsWith)
{
    drives({ "dvdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    struct Case {
        const char* fault;
        const char* reply; // a regular expression
    };
    // A write error ends growisofs with an errno after an error line; a growisofs that dies ends
    // with no line at all, which is no success either.
    const Case cases[] = {
        { "writeerror", "ERR growisofs \\[WRITE@LBA=[0-9a-f]+h failed with SK=3h/ASC=0Ch/ACQ=00h\\]: Input/output error\\]" },
        { "die", "ERR growisofs failed" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case needs a fresh disc, since a DVD+R cannot be used again after a failed write.
        // The fault is set once the disc is in.
        ASSERT_EQ(vdrive({ "insert", "0", "DVD+R" }), 0);
        ASSERT_EQ(vdrive({ "fault", "0", c.fault, "50" }), 0);
        upload(client, c.fault, tree());
        Reply burn = client.command("burnSession");
        std::vector<std::string> lines = texts(burn);
        ASSERT_FALSE(burn.ok) << ::testing::PrintToString(lines);
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.reply))) << lines.back();
        // substr(4) cuts off "ERR ", so "ERR growisofs failed" has to come back as "401 growisofs
        // failed".
        EXPECT_THAT(lines, Contains("401 " + lines.back().substr(4)));
    }
    std::string sessions = box.readFile("log/sessions");
    EXPECT_TRUE(std::regex_search(sessions, std::regex(" D growisofs.failed\n"))) << sessions;
    EXPECT_EQ(sessions.find(" D OK"), std::string::npos) << sessions;
}

TEST_F(DiscTest, GrowisofsIsRetriedWhenTheDeviceCannotBeOpenedAndItsOwnTrayReloadIsTrusted)
{
    // A growisofs in front of the stand-in: its first runs find the device busy (as many as the
    // file "busy" says), and it reports the tray reload that the stand-in leaves out.
    std::string script = box.path("growisofs-busy");
    // The number of runs that are to fail. The script counts its runs in the file "runs" and
    // compares the two each time, so the test can change the behaviour while the daemon is
    // running.
    box.writeFile("busy", "2\n");
    box.writeFile("growisofs-busy",
        "#!/bin/sh\n"
        "case \"$1\" in -version|--version) exec " + box.binDir() + "/growisofs-dummy \"$@\";; esac\n"
        "runs=$(cat " + box.path("runs") + " 2>/dev/null || echo 0); runs=$((runs + 1)); echo $runs > " + box.path("runs") + "\n"
        "echo \"MKISOFS=$MKISOFS\" >> " + box.path("environment") + "\n"
        "if [ $runs -le $(cat " + box.path("busy") + ") ]; then\n"
        "  echo ':-( unable to open64(\"/dev/scd0\",O_RDONLY): Device or resource busy' >&2; exit 144\n"
        "fi\n"
        + box.binDir() + "/growisofs-dummy \"$@\"; result=$?\n"
        "echo '/dev/scd0: reloading tray' >&2\n"
        "exit $result\n");
    // The server starts this file as a program, so it needs the execute bit before the setting
    // below is of any use.
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    box.setConfig("growisofsSimulationPath", script);
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "DVD+R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "retried", tree());
    client.command("setRockRidge").requireOK();
    client.command("setVerify").requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "HINT growisofs started"), 3) << "two busy runs, then the write";
    EXPECT_LT(indexOf(lines, "HINT verifying"), lines.size());
    // When the server reloads the medium before verifying it says so with this hint; here the tray
    // message printed by the script must make it unnecessary.
    EXPECT_EQ(indexOf(lines, "HINT reload medium"), lines.size()) << "growisofs reloaded the tray itself";
    expectOnDisc(tree());
    // Every run had the mkisofs to start in its environment (that the server's own is left
    // alone is the Process test's to show).
    std::string environment = box.readFile("environment");
    std::string expected = "MKISOFS=" + box.path("tools/mkisofs") + "\n";
    // One line for each counted run, including the two that failed: the variable has to be set
    // again for every retry and not just for the first start.
    EXPECT_EQ(environment, expected + expected + expected);

    // Three busy runs are the end.
    box.writeFile("runs", "0\n");
    // With the counter back at 0, runs 1, 2 and 3 now all fail. Exactly three start hints below
    // then show that there is no fourth attempt.
    box.writeFile("busy", "3\n");
    ASSERT_EQ(vdrive({ "insert", "0", "DVD+R" }), 0);
    upload(client, "busy", tree());
    burn = client.command("burnSession");
    lines = texts(burn);
    EXPECT_EQ(lines.back(), "ERR unable to open /dev/scd0") << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "HINT growisofs started"), 3);
}

// Only the writer gets a disc, so the copy fails while the master is read. The test then checks
// that the target stayed blank and that neither drive is still reserved.
TEST_F(DiscTest, AFailingCdrdaoCopyIsAnErrorAndFreesBothDrives)
{
    box.setConfig("cdrdao", "true");
    drives({ "cdrw", "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "1", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // The reader's tray stays open and empty: cdrdao cannot read a master.
    client.sendLine("burnCopy");
    std::vector<std::string> lines;
    // The client confirms nothing here; it only reads until the command ends by itself.
    std::string final = readUntil(client, "^$", &lines);
    EXPECT_EQ(final, "ERR Unit not ready, giving up.") << ::testing::PrintToString(lines);
    EXPECT_TRUE(anyMatches(lines, "CDRECORD ERROR: Unit not ready, giving up\\."));
    EXPECT_FALSE(logged("cdrdao success"));
    EXPECT_THAT(show(1), HasSubstr(", blank,")) << "nothing was written";

    // Both drives are free again: the next copy reserves them without waiting (and then waits
    // for a medium in the writer).
    ASSERT_EQ(vdrive({ "remove", "1" }), 0);
    client.sendLine("burnCopy");
    // Cleared so that the search for rank hints looks only at the second copy.
    lines.clear();
    EXPECT_EQ(readUntil(client, "INFO Please insert the master CD.*", &lines).substr(0, 32), "INFO Please insert the master CD");
    EXPECT_FALSE(anyMatches(lines, "HINT rank .*")) << ::testing::PrintToString(lines);
    client.sendLine("cancel");
    EXPECT_EQ(readUntil(client, "^$", &lines), "ERR reservation cancelled");
}

// Cancels a read that is under way and checks that nothing of it stays behind: no track file, no
// track in the session's data and no gap in the numbering of the read that follows.
TEST_F(DiscTest, ACancelledReadLeavesNoPartOfTheDiscInTheSession)
{
    // The drive's timing comes from its directory, so that the burn is quick and the read slow.
    box.setEnv("VDRIVE_TIMESCALE", "");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "timescale", "0" }), 0);
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // At the slow timing 8 MB give the read enough length for the cancel to arrive before its end.
    upload(client, "master", { { "big.bin", bytesOfSize(8 * 1024 * 1024, 7), 0644 } });
    client.command("setCloseCD").requireOK();
    ASSERT_TRUE(client.command("burnSession").ok) << box.log();

    ASSERT_EQ(vdrive({ "timescale", "1" }), 0);
    client.command("newSession", { "read" }).requireOK();
    client.sendLine("readImage");
    std::vector<std::string> lines;
    // Matches 1 to 99 but neither 0 nor 100. The cancel is therefore sent when part of the disc
    // has been read, which is the case that could leave half an image behind.
    ASSERT_EQ(readUntil(client, "HINT percentDone [1-9][0-9]?", &lines).substr(0, 16), "HINT percentDone") << ::testing::PrintToString(lines);
    client.sendLine("cancel");
    EXPECT_EQ(readUntil(client, "^$", &lines), "ERR reading cancelled") << ::testing::PrintToString(lines);
    EXPECT_TRUE(filesNamed(box.spoolDir(), std::regex("track[0-9]+\\.iso")).empty()) << "the part read is not kept as the session's image";
    Reply info = client.command("getSessionInfo", { "read" });
    ASSERT_TRUE(info.ok) << info.finalLine().str();
    // The file may be gone while the session still counts it, so the session's own figure is
    // checked as well.
    EXPECT_THAT(texts(info), Contains("HINT tracks 0")) << ::testing::PrintToString(texts(info));

    // The next read takes the track number again and holds the whole disc.
    ASSERT_EQ(vdrive({ "timescale", "0" }), 0);
    ASSERT_EQ(vdrive({ "close", "0" }), 0);
    ASSERT_TRUE(client.command("readImage").ok) << box.log();
    std::vector<std::string> tracks = filesNamed(box.spoolDir(), std::regex("track[0-9]+\\.iso"));
    ASSERT_EQ(tracks.size(), 1u);
    // The number 001 is free again only if the cancelled read gave it back completely.
    EXPECT_EQ(std::filesystem::path(tracks[0]).filename().string(), "track001.iso");
    EXPECT_TRUE(readTextFile(tracks[0]) == isoVolume(readTextFile(disc(0))));
}

// The cancel has to meet a running growisofs and not the preparation before it, hence the slow
// drive, the 12 MB file and the wait for the start hint.
TEST_F(DiscTest, CancelWhileGrowisofsWrites)
{
    // The emulated drive takes its time, so that the cancel meets the write; the writer named
    // by its device file spares every cdrecord call the pause of a SCSI triple.
    box.setEnv("VDRIVE_TIMESCALE", "1");
    // Like the environment above, this is set before the daemon starts.
    box.setConfig("devices", "/dev/scd0(/dev/scd0)");
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "DVD+R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "cancelled", { { "big.bin", bytesOfSize(12 * 1024 * 1024, 5), 0644 } });
    client.sendLine("burnSession");
    std::vector<std::string> lines;
    ASSERT_EQ(readUntil(client, "HINT growisofs started", &lines), "HINT growisofs started") << ::testing::PrintToString(lines);
    client.sendLine("cancel");
    // The wording names the stage that was interrupted; a cancelled read or verification is
    // reported with its own.
    EXPECT_EQ(readUntil(client, "^$", &lines), "ERR writing cancelled") << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains("401 writing cancelled"));
    EXPECT_TRUE(logged("cancelling"));
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" D writing.cancelled\n"))) << box.readFile("log/sessions");
}

namespace {

// The shell script that stands in for the verify tool: its answer to readISOHeader is empty, its
// verification prints lines.
std::string verifyScript(const std::string& lines)
{
    // The given lines are shell code that follows the header directly, so they bring their own
    // newlines. The early exit keeps the header query from running the scripted verification.
    return "#!/bin/sh\n[ \"$1\" = readISOHeader ] && exit 0\n" + lines;
}

} // namespace

// For outcomes of the verification that the virtual drives do not produce by themselves: the
// verify tool is replaced by a small script, while the burn before it runs as usual. A test passes
// the script to startVerifiedBurn() and then sends the burn itself, waiting for it or not.
class ScriptedVerify : public DiscTest {
protected:
    // Starts the server with the script as its verify tool and a blank CD-R in the one writer,
    // then uploads a file and asks for verification.
    ProtocolClient& startVerifiedBurn(const std::string& script)
    {
        box.writeFile("verify-tool", script);
        // EXPECT again, because the function returns a reference. It therefore goes on after a
        // failure, and the first message is the one to look at.
        EXPECT_EQ(::chmod(box.path("verify-tool").c_str(), 0755), 0);
        box.setConfig("verifySimulationPath", box.path("verify-tool"));
        drives({ "cdrw" });
        EXPECT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
        EXPECT_TRUE(box.start()) << box.output();
        // There is nothing to connect to before the daemon runs. The connection is kept in the
        // fixture because the returned client belongs to it and would not outlive a local
        // variable.
        connection.emplace(box.connect());
        ProtocolClient& client = open(*connection);
        upload(client, "verified", { tree()[0] });
        client.command("setVerify").requireOK();
        return client;
    }

    // Empty until startVerifiedBurn() fills it. As a member of the derived class it is destroyed
    // before the sandbox in the base class, so the connection closes first.
    std::optional<Sandbox::Client> connection;
};

// The disc is already written when the cancel comes, but it has not been checked, so the burn must
// not be reported or recorded as a success.
TEST_F(ScriptedVerify, ACancelledVerificationIsNoSuccess)
{
    // A verify tool that reports its size and then takes its time.
    ProtocolClient& client = startVerifiedBurn(verifyScript("echo '3 MB total'\nexec sleep 30\n"));
    client.sendLine("burnSession");
    std::vector<std::string> lines;
    ASSERT_EQ(readUntil(client, "DAZovudaz 3 MB total", &lines), "DAZovudaz 3 MB total") << ::testing::PrintToString(lines);
    client.sendLine("cancel");
    EXPECT_EQ(readUntil(client, "^$", &lines), "ERR verifying cancelled") << ::testing::PrintToString(lines);
    EXPECT_THAT(lines, Contains("401 verifying cancelled"));
    EXPECT_EQ(box.readFile("log/sessions").find(" S OK"), std::string::npos) << "an unverified disc is not recorded as verified";
}

TEST_F(ScriptedVerify, AVerificationThatFindsNoDiscIsNoSuccess)
{
    // The script ends with status 0, so the exit status alone would pass for a success. The server
    // has to go by the missing result and hand on the tool's message as the reason.
    ProtocolClient& client = startVerifiedBurn(verifyScript("echo 'No medium found'\nexit 0\n"));
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    EXPECT_EQ(lines.back(), "ERR verifying failed: No medium found");
    EXPECT_THAT(lines, Contains("401 verifying failed: No medium found"));
    EXPECT_EQ(box.readFile("log/sessions").find(" S OK"), std::string::npos) << "an unverified disc is not recorded as verified";
}

TEST_F(DiscTest, ABlankDVDminusRWIsFormattedBeforeADirectorySession)
{
    drives({ "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "DVD-RW" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("setMedium", { "DVD-RW" }).requireOK();
    upload(client, "rw", tree());
    client.command("setRockRidge").requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << ::testing::PrintToString(lines);
    // The format hint has to be present for this to hold, because a missing line would have the
    // index lines.size(), which is never less than another index.
    EXPECT_LT(indexOf(lines, "HINT dvd-format started"), indexOf(lines, "HINT growisofs started"));
    EXPECT_TRUE(anyMatches(lines, "HINT percentDone 100\\.0+")) << "the format's progress";
    EXPECT_FALSE(logged("\"-force\""));
    // Asks the media tool about the drive directly. Restricted Overwrite is the mode a formatted
    // DVD-RW is in, so this shows that the format reached the disc and was not merely announced.
    EXPECT_THAT(box.run({ "/dev/scd0" }, "", "dvd+rw-mediainfo-dummy").output, HasSubstr("DVD-RW Restricted Overwrite"));
    expectOnDisc(tree());
}

// With the laser off nothing is on the disc to compare with, so the request for verification is
// passed over and the burn still counts as a success.
TEST_F(DiscTest, NothingIsVerifiedWithTheLaserOff)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "dry", { tree()[0] });
    client.command("setVerify").requireOK();
    client.command("setLaserOff").requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << ::testing::PrintToString(lines);
    // An index equal to lines.size() means that the hint is absent.
    EXPECT_EQ(indexOf(lines, "HINT verifying"), lines.size());
    EXPECT_FALSE(anyMatches(lines, "DAZovudaz .*"));
    EXPECT_FALSE(logged("sectors=0-1")) << "not even the readiness read";
}
