// Blu-ray and double-layer media and files of 4 GiB or more, through the protocol on the virtual
// drives of simulation mode with the real genisoimage: what was burnt is read back with isoinfo.
// Files larger than a disc are sparse files linked into the session, never uploaded.

#include "DiscFixture.h"
#include "JobLines.h"
#include "TestFiles.h"

#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Built once and shared, so the tests can upload it and later compare the disc with the same
// bytes. The sizes are deliberately uneven: 2 MiB + 13 and 70001 bytes both end inside a 2048-byte
// sector, and one file has no data at all.
const std::vector<Upload>& tree()
{
    static const std::vector<Upload> files = {
        { "readme.txt", "a Blu-ray session\n" },
        { "photos/2026/one.jpg", bytesOfSize(2 * 1024 * 1024 + 13, 5) },
        { "photos/2026/two.jpg", bytesOfSize(70001, 6) },
        { "empty", "" },
    };
    return files;
}

// Adds files too large to upload to the helpers of the disc fixture. The tests keep one order:
// choose the drives, insert the medium, start the server, connect, then fill a session and burn
// it.
class BlurayTest : public DiscFixture {
protected:
    // A sparse file of the size in the export directory, linked into the open session.
    void linkSparse(ProtocolClient& client, const std::string& name, long long size)
    {
        std::filesystem::create_directories(box.exportDir());
        {
            // The stream only creates the file, empty, and the block closes it at once;
            // resize_file needs a file that exists. Growing it then sets the length without
            // writing the data.
            std::ofstream file(box.exportDir() + "/" + name);
        }
        std::filesystem::resize_file(box.exportDir() + "/" + name, static_cast<std::uintmax_t>(size));
        // The same name is given twice, so the file appears in the session under the name it has
        // in the export directory. requireOK stops a test from going on with a session that lacks
        // the large file.
        client.command("linkFile", { String(name), String(name) }).requireOK();
    }
};

} // namespace

TEST_F(BlurayTest, ABDRBurnOfATreeReadsBackWithoutASpareArea)
{
    drives({ "cdrw", "bdrw" });
    // Drives are numbered from 0 in the order given to drives(), so 1 is the BD writer; show(1)
    // below looks at the same drive.
    ASSERT_EQ(vdrive({ "insert", "1", "BD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    EXPECT_TRUE(logged("Config::probeLargeFiles(): UDF")) << "genisoimage holds large files in UDF";
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // The BD writer names what it writes; the list shows "_" as a blank.
    ASSERT_TRUE(client.hasFeature("media DVD-R, DVD-RW, DVD+R, DVD+RW, DVD+R DL, DVD-R DL, BD-R, BD-R DL, BD-RE"))
        << client.featureValue("media").value_or(String("none")).str();
    // Shows only that each of these media is accepted. The medium that counts is set again after
    // the upload, since the new session does not keep it.
    for (const char* medium : { "BD-R DL", "BD-RE", "DVD-R DL" })
        client.command("setMedium", { String(medium) }).requireOK();
    upload(client, "archive", tree());
    // A new session starts with no options.
    client.command("setMedium", { "BD-R" }).requireOK();
    client.command("setRockRidge").requireOK();

    Reply check = client.command("checkBurn");
    ASSERT_TRUE(check.ok) << check.finalLine().str();
    // The check reports on several media, not only the one chosen: BD-R DL gets its own line
    // although the session is set to BD-R.
    EXPECT_THAT(texts(check), Contains("INFO checkBurn on BD-R 25 GB: fits"));
    EXPECT_THAT(texts(check), Contains("INFO checkBurn on BD-R DL 50 GB: fits"));

    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // indexOf gives the number of lines when the text is not found, which is why a step that must
    // not occur is compared with lines.size().
    EXPECT_LT(indexOf(lines, "HINT growisofs started"), indexOf(lines, "HINT fixating"));
    EXPECT_THAT(lines, Contains("MKISOFS /dev/scd1: \"Current Write Speed\" is 12.0x4390KBps."));
    EXPECT_THAT(lines, Contains("MKISOFS /dev/scd1: closing session"));
    EXPECT_EQ(indexOf(lines, "HINT dvd-format started"), lines.size()) << "a BD-R is not formatted";
    // By default growisofs sets aside a spare area when it formats a blank BD-R; "spare:none"
    // turns that off. The log holds the arguments in quotes, so the quotes are part of the
    // searched text.
    EXPECT_TRUE(logged("\"-use-the-force-luke=notray,spare:none\""));
    expectOnDisc(tree(), -1, 1);
    EXPECT_THAT(show(1), HasSubstr("medium BD-R, written"));
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" D OK\n"))) << box.readFile("log/sessions");
    // The status feed lists the writer's media.
    Sandbox::Client web = box.connect();
    // The page request goes over the same kind of connection as the protocol commands, so the
    // server has to tell the two apart by what the client sends.
    web.send("GET /status.json HTTP/1.0\r\n\r\n");
    EXPECT_THAT(web.readAll(10000), HasSubstr("BD-R, BD-R DL, BD-RE"));
}

TEST_F(BlurayTest, ABlankBDREIsFormattedThenWritten)
{
    drives({ "bdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "BD-RE" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "rewritable", tree());
    client.command("setMedium", { "BD-RE" }).requireOK();
    client.command("setRockRidge").requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    size_t format = indexOf(lines, "HINT dvd-format started");
    // Has to be an ASSERT: a missing format line would give lines.size(), and the order check
    // after it would then say nothing useful.
    ASSERT_LT(format, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_LT(format, indexOf(lines, "HINT growisofs started"));
    EXPECT_THAT(lines, Contains("MKISOFS * 25.0GB BD media detected."));
    EXPECT_FALSE(logged("\"-force\"")) << "a blank medium is formatted without force";
    // growisofs formats a blank BD-RE by itself and says so. The absence of that message shows
    // that the separate format step had already done the work.
    EXPECT_FALSE(logged("pre-formatting blank BD-RE")) << "growisofs finds it formatted";
    expectOnDisc(tree());

    // Written over whole the next time: no second format.
    const std::vector<Upload> second = { { "second.txt", "the second session\n" } };
    upload(client, "again", second);
    client.command("setMedium", { "BD-RE" }).requireOK();
    client.command("setRockRidge").requireOK();
    client.command("setBlankTOC").requireOK();
    burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // The disc still carries the format of the first burn, so the second goes straight to
    // growisofs. The medium and the options had to be set again because they belong to the
    // session, not to the connection.
    EXPECT_EQ(indexOf(texts(burn), "HINT dvd-format started"), texts(burn).size());
    expectOnDisc(second);
}

TEST_F(BlurayTest, ABDInAWriterThatCannotWriteItGetsTheRefusalOfADVD)
{
    drives({ "cdrw", "dvdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    EXPECT_EQ(client.command("setMedium", { "BD-R" }).finalLine().str(), "ERR No BD-R writer available!");
    // The request has a blank, "BD-R DL", while the refusal shows the name with an underscore,
    // "BD-R_DL".
    EXPECT_EQ(client.command("setMedium", { "BD-R DL" }).finalLine().str(), "ERR No BD-R_DL writer available!");
    EXPECT_EQ(client.command("setMedium", { "DVD-RAM" }).finalLine().str(), "ERR No DVD-RAM writer available!");

    // Put into a drive that cannot read it, a BD fares as a DVD in a CD drive.
    Reply writers = client.command("listWriters");
    std::vector<std::string> names;
    for (const std::string& line : texts(writers))
        if (line.rfind("HINT ", 0) == 0)
            names.push_back(line.substr(5));
    // Stops here if a writer is missing, because burnOn uses the drive number as an index into
    // these names.
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(texts(writers));
    // Picks the writer by name and never calls setMedium, which would refuse a medium that no
    // drive can write before the burn is tried. The checks inside are EXPECTs because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    auto burnOn = [&](int drive, const char* medium) {
        EXPECT_EQ(vdrive({ "insert", std::to_string(drive), medium }), 0);
        upload(client, std::string("into-") + std::to_string(drive), tree());
        client.command("setWriter", { String(names[static_cast<size_t>(drive)]) }).requireOK();
        Reply burn = client.command("burnSession");
        EXPECT_FALSE(burn.ok);
        EXPECT_THAT(show(drive), HasSubstr(", blank,")) << "nothing was written";
        return burn.finalLine().str();
    };
    std::string dvdInCdDrive = burnOn(0, "DVD+R");
    std::string bdInDvdDrive = burnOn(1, "BD-R");
    // Compares the two refusals with each other and not with a fixed text, so the wording may
    // change as long as both cases share it.
    EXPECT_EQ(bdInDvdDrive, dvdInCdDrive) << box.log();
}

// The fit check of each new medium: a session a little larger than the medium is refused before
// anything is formatted or written, in the words of the CD refusal; the next smaller medium is
// no refusal of the check.
struct FitCase {
    const char* drive;
    // The name the virtual drive takes, with an underscore for double layer; request is the same
    // medium as a client names it, with a blank.
    const char* medium;
    const char* request;
    long long bytes;
    // Counted in units of 1048576 bytes and kept as text because it is pasted into the expected
    // message.
    const char* freeMB;
};

// BlurayTest is already a gtest test class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BlurayFit : public BlurayTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(BlurayFit, ASessionLargerThanTheMediumIsRefusedBeforeWriting)
{
    const FitCase& c = GetParam();
    drives({ c.drive });
    ASSERT_EQ(vdrive({ "insert", "0", c.medium }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // The small upload comes first because it opens the session that the sparse file is then
    // linked into.
    upload(client, "toolarge", { tree()[0] });
    linkSparse(client, "huge.img", c.bytes);
    client.command("setMedium", { String(c.request) }).requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    // The image size is left open, as it includes what the file system adds to the files, while
    // the free space must match exactly. regex_match has to cover the whole line.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(std::string("ERR session does not fit: image [0-9]+ MB, ") + c.freeMB + " MB free on the disc")))
        << lines.back() << "\n" << box.log();
    EXPECT_EQ(indexOf(lines, "HINT growisofs started"), lines.size());
    EXPECT_EQ(indexOf(lines, "HINT dvd-format started"), lines.size());
    EXPECT_THAT(show(0), HasSubstr(", blank,")) << "nothing was written";
}

// Each size is just over the free space: 25100000000 bytes are about 23937 MB against 23866,
// 50100000000 about 47779 against 47732, and 8600000000 about 8201 against 8152.
INSTANTIATE_TEST_SUITE_P(Media, BlurayFit,
    ::testing::Values(FitCase { "bdrw", "BD-R", "BD-R", 25100000000LL, "23866" },
        FitCase { "bdrw", "BD-R_DL", "BD-R DL", 50100000000LL, "47732" },
        FitCase { "bdrw", "BD-RE", "BD-RE", 25100000000LL, "23866" },
        FitCase { "bdrw", "DVD-R_DL", "DVD-R DL", 8600000000LL, "8152" }),
    [](const ::testing::TestParamInfo<FitCase>& info) {
        std::string name = info.param.medium;
        // Keeps letters and digits only, as gtest requires: "BD-R_DL" becomes "BDRDL" and stays
        // distinct from "BDR". The cast is needed because isalnum is undefined for negative char
        // values.
        name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }), name.end());
        return name;
    });

TEST_F(BlurayTest, AFileOf4GiBOnACDIsRefusedWithTheReason)
{
    drives({ "cdrw", "bdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "video", { tree()[0] });
    // 4 GiB + 1 MiB is 4097 MB, the number in the refusal below: past the 4 GiB mark, yet small
    // enough for a 4.7 GB DVD.
    linkSparse(client, "film.mkv", (4LL << 30) + (1 << 20));

    Reply check = client.command("checkBurn");
    std::vector<std::string> lines = texts(check);
    // A medium that is too small does not fail the check; it only gets a "does not fit" line, and
    // the reply as a whole is still OK.
    ASSERT_TRUE(check.ok) << check.finalLine().str() << "\n" << box.log();
    EXPECT_THAT(lines, Contains("INFO checkBurn on CD-R 700 MB: does not fit"));
    EXPECT_THAT(lines, Contains("INFO checkBurn on DVD 4.7 GB: fits"));
    EXPECT_THAT(lines, Contains("INFO checkBurn on BD-R 25 GB: fits"));
    EXPECT_TRUE(logged("\"-allow-limited-size\"")) << "the size is taken with the large-file form";

    // The first line of the list is the first drive, the CD writer; substr(5) cuts off the leading
    // "HINT ".
    client.command("setWriter", { String(texts(client.command("listWriters")).front().substr(5)) }).requireOK();
    Reply burn = client.command("burnSession");
    lines = texts(burn);
    // The refusal names the file and the 4 GiB rule, not just the lack of space, so the user
    // learns that another CD would not help.
    EXPECT_EQ(lines.back(), "ERR session does not fit on a CD: /film.mkv is 4097 MB, a file of 4 GiB or more needs a DVD or BD");
    EXPECT_EQ(indexOf(lines, "HINT making image"), lines.size()) << "no image was built";
    EXPECT_THAT(show(0), HasSubstr(", blank,")) << "nothing was written";
}
