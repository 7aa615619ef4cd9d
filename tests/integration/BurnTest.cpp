// Burns through the protocol on the virtual writers of simulation mode, with the real
// genisoimage: a session becomes a disc image that a real ISO reader (isoinfo) reads back and
// compares with what was uploaded; the reservation and its waits, the medium checks, blanking,
// the image download, audio CDs and the faults of a drive.

#include "DiscFixture.h"
#include "JobLines.h"
#include "TestFiles.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// No progress line of a job claims more than all: "Track 01: a of b" with a at most b, no
// percentage above 100.
void expectNoProgressBeyondAll(const std::vector<std::string>& lines)
{
    // regex_match wants the pattern to cover the whole line, so a line marked for one writer, such
    // as "W1 HINT Track 01: 1 of 2", is passed over. The tests that call this helper run jobs
    // whose lines carry no such mark.
    std::regex track("HINT Track 01: ([0-9]+) of ([0-9]+)");
    std::regex percent("HINT percentDone ([0-9.]+)");
    std::smatch match;
    for (const std::string& line : lines) {
        if (std::regex_match(line, match, track)) {
            // Both captures are compared as numbers, not as text: as strings "10" would sort
            // before "2". For "HINT Track 01: 1 of 2" the check is 1 <= 2.
            EXPECT_LE(std::stoll(match[1]), std::stoll(match[2])) << line;
        }
        if (std::regex_match(line, match, percent)) {
            // The limit is inclusive, since a finished job reports "100.000000".
            EXPECT_LE(std::stod(match[1]), 100.0) << line;
        }
    }
}

// Shared fixture of the burn tests. A test first sets up the configuration, the environment and
// the virtual drives, then starts the daemon through box, and then talks to it over one or more
// client connections. Discs are changed from outside with vdrive, also while a job runs.
class BurnTest : public DiscFixture {
protected:
    void SetUp() override
    {
        // Two probes are joined by "and": a nonzero exit of "isoinfo -h" alone does not count as a
        // missing tool, because "which" may still find it. The test is skipped when both fail.
        if (std::system("isoinfo -h >/dev/null 2>&1") != 0 && std::system("which isoinfo >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "isoinfo is not installed (scripts/install-deps)";
        // GTEST_SKIP returns from SetUp, so these settings are reached only when isoinfo was
        // found. They come before the test body, which may still override single values until it
        // calls box.start().
        discSettings();
    }
};

// Returns one shared tree, built on the first call. Tests pick entries by position, [0] for
// readme.txt and [1] for bin/run.sh, so new files belong at the end. Code that needs a different
// order or more files has to work on a copy.
const std::vector<Upload>& dataTree()
{
    // The entries cover edge cases: a file that is not world readable, an executable, an empty
    // file and one that does not end on a sector boundary. 2 MiB fill exactly 1024 sectors of 2048
    // bytes, and the extra 123 bytes need one more. That size also gives the "of 2" in the
    // progress lines, which count in MB.
    static const std::vector<Upload> files = {
        { "readme.txt", "hello from the session\n", 0640 },
        { "bin/run.sh", "#!/bin/sh\necho run\n", 0755 },
        { "sub/deep/big.bin", bytesOfSize(2 * 1024 * 1024 + 123, 7), 0644 },
        { "sub/empty.dat", "", 0600 },
    };
    return files;
}

} // namespace

// Follows one burn from an image file through all its traces: the order of the progress lines, the
// files read back from the disc, the Rock Ridge modes and the two history logs.
TEST_F(BurnTest, DirectorySessionBurntFromAnImageFileReadsBack)
{
    // The disc is inserted before the daemon starts, so the job finds it at once and does not have
    // to wait for a medium.
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "data", dataTree());
    client.command("setRockRidge").requireOK();

    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    // indexOf yields lines.size() for a line that is not there. The positions can therefore be
    // compared directly, and a missing line shows up as the largest possible index.
    size_t reserved = indexOf(lines, "HINT writer reserved");
    size_t detected = indexOf(lines, "HINT CD detected");
    size_t making = indexOf(lines, "HINT making image");
    size_t ready = indexOf(lines, "HINT image ready");
    size_t started = indexOf(lines, "HINT cdrecord started");
    size_t fixating = indexOf(lines, "HINT fixating");
    // Checking the last position is enough for the whole chain below: once fixating was found, a
    // missing earlier line would have the index lines.size() and break one of the "less than"
    // checks. It is an ASSERT because the comparisons mean nothing without it.
    ASSERT_LT(fixating, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_LT(reserved, detected);
    EXPECT_LT(detected, making);
    EXPECT_LT(making, ready);
    EXPECT_LT(ready, started);
    EXPECT_LT(started, fixating);
    EXPECT_TRUE(anyMatches(lines, "HINT Track 01: [0-9]+ of 2")) << ::testing::PrintToString(lines);
    // The line above accepts any intermediate count; this one wants the final count as well, so
    // progress has to reach its end.
    EXPECT_TRUE(anyMatches(lines, "HINT Track 01: 2 of 2")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(anyMatches(lines, "HINT percentDone [0-9.]+"));
    expectNoProgressBeyondAll(lines);
    EXPECT_TRUE(anyMatches(lines, "HINT capacity [0-9]+ [0-9]+ [0-9]+"));
    // Protocol versions above 1 ask for the tools' own lines.
    EXPECT_TRUE(anyMatches(lines, "CDRECORD Starting to write CD/DVD at speed.*"));
    EXPECT_TRUE(anyMatches(lines, "MKISOFS .*extents written.*"));

    expectOnDisc(dataTree());
    std::string listing = isoinfo("-R -l");
    EXPECT_THAT(listing, HasSubstr("run.sh"));
    EXPECT_THAT(listing, HasSubstr("big.bin"));
    // Rock Ridge modes, rationalised: read for all, execute kept, write dropped.
    EXPECT_TRUE(std::regex_search(listing, std::regex("-r-xr-xr-x[^\n]*run\\.sh")));
    // readme.txt was uploaded with mode 0640, and on the disc group and others may read it too,
    // but nobody may write.
    EXPECT_TRUE(std::regex_search(listing, std::regex("-r--r--r--[^\n]*readme\\.txt")));
    // Either day passes, since the same moment can fall on neighbouring dates in different time
    // zones.
    EXPECT_TRUE(std::regex_search(listing, std::regex("Jul 1[34] 2017[^\n]*readme\\.txt"))) << listing;

    // The burn history: date, user in 20 columns, the time since the session opened and since
    // the reservation, the bytes written, the session type and the result; the medium data.
    std::string sessions = box.readFile("log/sessions");
    // "unknown" has 7 letters and is followed by 14 spaces: 13 fill the column of 20, the last one
    // separates it from the next field. The byte count must start with a digit from 1 to 9, so a
    // burn recorded with 0 bytes fails here.
    EXPECT_TRUE(std::regex_match(sessions, std::regex("[0-9]{8} [0-9]{2}:[0-9]{2}:[0-9]{2} unknown {14}[0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} [1-9][0-9]* S OK\n")))
        << sessions;
    std::string infos = box.readFile("log/CDinfos");
    // The whole file has to match, so exactly one medium record may have been written. 359849 is
    // the size of the virtual CD-R in sectors, the figure from which the free space in the
    // checkBurn test is derived.
    EXPECT_TRUE(std::regex_match(infos, std::regex("3      -1   -1        unknown  R 359849 359849 +[0-9]+ +[0-9]+ OK\n"))) << infos;
}

// The configuration holds as many writers as the server allows (each brings items of its own
// into the configuration's table), and the last of them burns.
TEST_F(BurnTest, TwentyWritersAreDetectedAndTheLastOneBurns)
{
    drives(std::vector<std::string>(20, "cdrw"));
    // vdrive counts drives from 0, so 19 is the twentieth. The other nineteen stay empty.
    ASSERT_EQ(vdrive({ "insert", "19", "CD-R" }), 0);
    // Every writer's image file is counted against the spool (800 MB each).
    box.setConfig("maxMBytesInSpoolDir", "20000");
    // Twenty image files of 800 MB come to 16000 MB, which the 20000 set above leaves room for.
    // The value has to be in the configuration before the daemon reads it at the start.
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    Reply writers = client.command("listWriters");
    ASSERT_TRUE(writers.ok) << writers.finalLine().str() << "\n" << box.log();
    std::vector<std::string> lines = texts(writers);
    // rfind with start position 0 can match only at the beginning, so this counts the lines that
    // start with "HINT ". The final reply line is in the vector too and is left out by the prefix.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("HINT ", 0) == 0; }), 20)
        << ::testing::PrintToString(lines);
    // A full table would show up as a log message; checking for it gives a clearer reason than a
    // wrong number of writers.
    EXPECT_THAT(box.log(), Not(HasSubstr("the item table is full")));
    upload(client, "last", dataTree());
    client.command("setRockRidge").requireOK();
    // The protocol numbers writers from 1 while vdrive and the vector count from 0: entry 19 is
    // writer "20" and drive 19. The check guards the substr below against a list in another order.
    ASSERT_EQ(lines.at(19).rfind("HINT 20 ", 0), 0u);
    // Dropping the 5 characters of "HINT " leaves the number and name of the writer, the form that
    // setWriter takes.
    client.command("setWriter", { String(lines.at(19).substr(5)) }).requireOK();
    Reply burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // The third argument picks the drive to read. Without it the check would look at drive 0,
    // which is empty here.
    expectOnDisc(dataTree(), -1, 19);
}

// Here mkisofs feeds cdrecord directly. The test checks the same result on the disc as with an
// image file, and that no such file was left in the spool directory.
TEST_F(BurnTest, DirectorySessionBurntOnTheFlyReadsBack)
{
    box.setConfig("imageOnTheFly", "true");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    // Protocol version 1 is chosen on purpose: it is the version whose clients do not get the
    // lines of the tools, which is checked further down.
    ProtocolClient& client = open(connection, 1);
    upload(client, "fly", dataTree());

    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // Just the presence of the lines is checked, not their order as in the test with an image
    // file: on the fly, making the image and writing it overlap.
    for (const char* hint : { "HINT writer reserved", "HINT CD detected", "HINT making image", "HINT image ready", "HINT cdrecord started",
             "HINT fixating", "HINT CD was closed" })
        EXPECT_LT(indexOf(lines, hint), lines.size()) << hint;
    EXPECT_TRUE(anyMatches(lines, "HINT Track 01: [0-9]+ of 2"));
    expectNoProgressBeyondAll(lines);
    EXPECT_FALSE(anyMatches(lines, "(CDRECORD|MKISOFS) .*")) << "the tools' lines only go to clients that ask for them";
    // A pipe has no length that cdrecord could look up, so the size of the track has to be given
    // as tsize= on its command line. Its presence in the log therefore shows that the image was
    // piped.
    EXPECT_THAT(box.log(), HasSubstr("tsize=")) << "cdrecord reads the image from mkisofs";
    expectOnDisc(dataTree());
    EXPECT_FALSE(std::ifstream(box.spoolDir() + "/cdimage0.iso").good()) << "no image file on the fly";
}

// Burns two sessions on one disc and reads it from both starting points, to show that the second
// directory tree includes the files of the first without changing what the first session holds.
TEST_F(BurnTest, SecondSessionAppendedCarriesTheFirst)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection, 1);
    // shared.txt is in both sessions with different contents and lengths, while first/one.txt is
    // in the first alone. The one shows which version wins, the other that old files are carried
    // over.
    const std::vector<Upload> first = { { "first/one.txt", "session one\n", 0644 }, { "shared.txt", "old version\n", 0644 } };
    const std::vector<Upload> second = { { "second/two.txt", "session two\n", 0644 }, { "shared.txt", "the newer version\n", 0644 } };
    upload(client, "one", first);
    Reply burn = client.command("burnSession", { "multi" });
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // An index equal to the size means the line is absent. Had the disc been closed, the second
    // burn could not append to it.
    EXPECT_EQ(indexOf(texts(burn), "HINT CD was closed"), texts(burn).size()) << "the disc stays open";

    upload(client, "two", second);
    // The same disc is still in the drive. The new session was opened by the upload above, so this
    // burn writes new files and not the first ones again.
    burn = client.command("burnSession", { "multi" });
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // The two numbers are the start of the last session, 0 here, and the address where the next
    // one begins. The second must not be 0, otherwise the new session would be treated as the
    // first on a blank disc.
    EXPECT_TRUE(anyMatches(texts(burn), "HINT msinfo 0 [1-9][0-9]*"));

    std::string show = box.run({ "show", "0" }, "", "vdrive").output;
    std::smatch match;
    // The start sector is taken from the virtual drive itself, not from the server's own lines, so
    // the check does not rest on the code under test.
    ASSERT_TRUE(std::regex_search(show, match, std::regex("session 2, start ([0-9]+)"))) << show;
    long long start = std::stoll(match[1]);
    // Read from the second session's start, shared.txt has to be the newer version.
    expectOnDisc(second, start);
    // Just first/one.txt is expected of the first upload here, because its shared.txt is hidden by
    // the newer one in this session.
    expectOnDisc({ first[0] }, start);
    // With -1 no session start is given and the first session is read, where shared.txt still has
    // its old contents.
    expectOnDisc(first, -1);
    // mkisofs takes the start of the old session and of the new one with -C and needs both to
    // merge the directories and to place the new files.
    EXPECT_THAT(box.log(), HasSubstr("-C")) << "the second image is placed after the first";
}


// Spreads the copies of one session over two writers. Three copies for two writers mean that one
// of them has to burn twice, so the test also covers a worker that takes up another copy after its
// first.
TEST_F(BurnTest, ThreeCopiesOnTwoWritersRunTwoWorkers)
{
    // Writing takes a few seconds, so that one worker cannot burn every copy before the other has
    // its writer, even on a loaded machine under the sanitizers.
    box.setEnv("VDRIVE_TIMESCALE", "0.3");
    drives({ "cdrw", "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_EQ(vdrive({ "insert", "1", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    // Opened with protocol version 6, like the other test that uses several writers; there the
    // lines of a job carry the mark of their writer, such as "W1 ".
    ProtocolClient& client = open(connection, 6);
    upload(client, "copies", { dataTree()[0], dataTree()[1] });
    client.command("setRockRidge").requireOK();
    client.command("setCopies", { "3" }).requireOK();
    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    std::vector<std::string> copies;
    for (const std::string& line : lines) {
        std::smatch match;
        // The writer may be 1 or 2, as it is not fixed which of them is faster. Only the copy
        // number, the second group, is kept.
        if (std::regex_match(line, match, std::regex("W([12]) 101 cdrecord success \\(copy ([0-9])\\)")))
            copies.push_back(match[2]);
    }
    // ElementsAre checks number and order: each copy succeeds exactly once, and the numbers rise
    // in the order in which the copies are finished.
    EXPECT_THAT(copies, ::testing::ElementsAre("1", "2", "3")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(anyMatches(lines, "W1 HINT writer reserved"));
    EXPECT_TRUE(anyMatches(lines, "W2 HINT writer reserved"));
    // The log is polled rather than read once, because the workers write to it independently of
    // the reply to the client.
    EXPECT_TRUE(box.waitForLog("worker 100 ready") || box.waitForLog("worker 101 ready"));
    EXPECT_THAT(box.log(), HasSubstr("worker 101 ready"));
    // One small file is enough to show that both discs were written. The second argument stays -1,
    // so the first session of each disc is read, whichever drive took the third copy.
    expectOnDisc({ dataTree()[0] }, -1, 0);
    expectOnDisc({ dataTree()[0] }, -1, 1);
}

// Lets two connections compete for one writer. The drive starts out empty, so that the first job
// holds its reservation for as long as the test wants and the second surely has to queue.
TEST_F(BurnTest, SecondConnectionWaitsWithItsRankUntilTheWriterIsFree)
{
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client firstConnection = box.connect();
    ProtocolClient& first = open(firstConnection);
    upload(first, "first", { dataTree()[0] });
    // sendLine returns without waiting for the reply. command() would block until the job ends,
    // and this job cannot end before the test inserts a disc.
    first.sendLine("burnSession");
    // The second connection must not start before this line was seen; otherwise it could get the
    // writer first and the roles would be swapped.
    ASSERT_EQ(readUntil(first, "HINT writer reserved"), "HINT writer reserved");

    Sandbox::Client secondConnection = box.connect();
    ProtocolClient& second = open(secondConnection);
    upload(second, "second", { dataTree()[1] });
    second.sendLine("burnSession");
    std::vector<std::string> waiting;
    // The optional vector collects the lines that were read on the way, so that later checks can
    // look at what came before the awaited line.
    ASSERT_EQ(readUntil(second, "HINT rank 1", &waiting), "HINT rank 1");
    // While it waits it hears how the writers stand.
    EXPECT_EQ(readUntil(second, "199 1 .*", &waiting).substr(0, 6), "199 1 ");
    // The time of the reservation may be anything up to 00:01:59, which leaves a slow machine
    // almost two minutes.
    EXPECT_TRUE(anyMatches(waiting, "199 1 .* reserved by unknown@127\\.0\\.0\\.1 00:0[01]:[0-9][0-9]")) << ::testing::PrintToString(waiting);

    // The first job gets its medium (a line wakes its medium wait at once) and burns.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    // The disc has to be in the drive before this line is sent: the line ends the current wait,
    // and the job then looks at the drive.
    first.sendLine("setAcceptEmptyCD");
    // "^$" matches no line with text in it, so readUntil goes on to the final reply and returns
    // that.
    EXPECT_EQ(readUntil(first, "^$"), "OK cdrecord success") << box.log();

    // Now the second holds the writer and appends to the disc left open.
    EXPECT_EQ(readUntil(second, "HINT writer reserved", &waiting), "HINT writer reserved");
    // No second disc is inserted: the same CD-R takes both sessions.
    EXPECT_EQ(readUntil(second, "^$", &waiting), "OK cdrecord success") << ::testing::PrintToString(waiting);
}

// A look before a burn leaves a writer another job holds alone, and says what that writer does.
TEST_F(BurnTest, CheckBurnNamesWhatAHeldWriterDoes)
{
    // No disc is inserted, which keeps the first job waiting with its reservation while the second
    // client asks.
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client firstConnection = box.connect();
    ProtocolClient& first = open(firstConnection);
    upload(first, "first", { dataTree()[0] });
    first.sendLine("burnSession");
    ASSERT_EQ(readUntil(first, "HINT writer reserved"), "HINT writer reserved");

    Sandbox::Client secondConnection = box.connect();
    ProtocolClient& second = open(secondConnection);
    upload(second, "second", { dataTree()[1] });
    // checkBurn can be sent with command(), as it answers although the writer is held and does not
    // join the queue.
    Reply check = second.command("checkBurn");
    // "[^:]+" stands for the name of the drive, up to the colon. An estimate of the time is given
    // even for a writer that was not looked at.
    EXPECT_TRUE(anyMatches(texts(check), "INFO checkBurn writer 1 [^:]+: reserved, not looked at, about .*"))
        << ::testing::PrintToString(texts(check));
    // Ends the first job in an orderly way, so that no reservation is pending when the test is
    // torn down.
    first.sendLine("cancel");
    EXPECT_THAT(readUntil(first, "^$"), HasSubstr("cancelled"));
}

// A job can be cancelled at two points before it writes: while it queues for a writer and while it
// holds one without a disc. Both end with a message of their own, and both must leave the writer
// usable for the next job.
TEST_F(BurnTest, CancelWhileWaitingForTheWriterAndForTheMedium)
{
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client firstConnection = box.connect();
    ProtocolClient& first = open(firstConnection);
    upload(first, "first", { dataTree()[0] });
    first.sendLine("burnSession");
    ASSERT_EQ(readUntil(first, "HINT writer reserved"), "HINT writer reserved");

    Sandbox::Client secondConnection = box.connect();
    ProtocolClient& second = open(secondConnection);
    upload(second, "second", { dataTree()[1] });
    second.sendLine("burnSession");
    // Waiting for the rank makes sure that the cancel reaches a job that is already in the queue.
    ASSERT_EQ(readUntil(second, "HINT rank 1"), "HINT rank 1");
    second.sendLine("cancel");
    std::vector<std::string> lines;
    EXPECT_EQ(readUntil(second, "^$", &lines), "ERR waiting for writer cancelled");
    // The code line tells that the cancel was received; the ERR line checked above is the end of
    // the job.
    EXPECT_THAT(lines, Contains("300 cancelled"));

    first.sendLine("cancel");
    // Cleared so that the "300 cancelled" and other lines of the second client cannot satisfy the
    // checks for the first.
    lines.clear();
    EXPECT_EQ(readUntil(first, "^$", &lines), "ERR reservation cancelled");
    EXPECT_THAT(lines, Contains("401 reservation cancelled"));
    // The history shows the message with underscores for blanks, which keeps the result one word
    // in a line whose fields are separated by blanks.
    EXPECT_THAT(box.readFile("log/sessions"), HasSubstr(" S reservation_cancelled\n"));

    // The writer is free again: a new job gets it at once.
    upload(second, "again", { dataTree()[1] });
    second.sendLine("burnSession");
    lines.clear();
    EXPECT_EQ(readUntil(second, "HINT writer reserved", &lines), "HINT writer reserved");
    // A rank line would mean that the job had to queue, that is, that one of the two cancelled
    // jobs still held the writer.
    EXPECT_FALSE(anyMatches(lines, "HINT rank .*"));
    second.sendLine("cancel");
    EXPECT_EQ(readUntil(second, "^$"), "ERR reservation cancelled");
}

// Covers the end of the medium wait through its deadline, without a cancel from the client.
TEST_F(BurnTest, ReservationTimesOutAfterTheConfiguredWait)
{
    // A wait of 0 makes the deadline pass as soon as the writer is reserved, so the test does not
    // have to sleep.
    box.setConfig("waitForCD", "0");
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "late", { dataTree()[0] });
    client.sendLine("burnSession");
    std::vector<std::string> lines;
    ASSERT_EQ(readUntil(client, "HINT writer reserved", &lines), "HINT writer reserved");
    EXPECT_THAT(lines, Contains("INFO Please insert a CD-R!"));
    // Any line ends the poll of the wait; the deadline has passed by then.
    client.sendLine("setAcceptEmptyCD");
    // The command sent above serves as a wake-up; the drive is still empty, so the job finds no
    // disc, sees the deadline passed and gives up.
    EXPECT_EQ(readUntil(client, "^$"), "ERR reservation timeout");
}

// Collects the requests that are turned down before a writer is reserved, each with its own
// message.
TEST_F(BurnTest, RequestsNoWriterCanServe)
{
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // The session is opened without an upload, so burnSession has nothing to write and is refused.
    client.command("newSession", { "empty" }).requireOK();
    EXPECT_EQ(client.command("burnSession").finalLine().str(), "ERR empty session");
    // The medium is checked against the writers when it is set, not at the burn: the one drive
    // here is a CD writer.
    EXPECT_EQ(client.command("setMedium", { "DVD-R" }).finalLine().str(), "ERR No DVD-R writer available!");
    upload(client, "full", { dataTree()[0] });
    // A writer that does not exist is accepted here and refused by burnSession, so the OK of
    // setWriter says nothing about the writer being there.
    client.command("setWriter", { "2 none" }).requireOK();
    EXPECT_EQ(client.command("burnSession").finalLine().str(), "ERR Writer \"2 none\" not available!");
    // The history gets a line once a job has reserved a writer, so requests refused earlier leave
    // it empty.
    EXPECT_EQ(box.readFile("log/sessions"), "") << "nothing was reserved";
}

namespace {

// One row of a medium test: the commands that set the condition, the disc to insert and the lines
// the server should answer with. runCases does the rest, so a new rule needs just a new row.
struct MediumCase {
    const char* name;
    // Each inner vector is one command: the word first, its arguments after it. It must not be
    // empty, as runCases reads element 0 without a check.
    std::vector<std::vector<String>> commands;
    std::vector<std::string> insert; // vdrive arguments after "insert 0"
    // For a rejected disc the last entry is the line runCases waits for, so it has to be the one
    // the server sends last, and the list may not be empty. For an accepted disc the order does
    // not matter and the list may be empty.
    std::vector<std::string> expected; // lines before the medium is ejected (or accepted)
    bool accepted; // the burn goes on with this medium
};

} // namespace

// Runs a table of medium cases against one daemon. It derives from BurnTest for its checks in
// SetUp and its drive helpers.
class MediumCheckTest : public BurnTest {
protected:
    // Each case on a fresh medium and a fresh connection of one daemon.
    void runCases(const std::vector<MediumCase>& cases)
    {
        // The daemon is started in here, so settings such as writeProtection have to be made
        // before runCases is called. An ASSERT that fails leaves this function and thereby skips
        // the remaining cases.
        drives({ "cdrw" });
        ASSERT_TRUE(box.start()) << box.output();
        for (const MediumCase& c : cases) {
            // Adds the name of the case to the failure messages, which otherwise would point to
            // the same lines for every row.
            SCOPED_TRACE(c.name);
            std::vector<std::string> insert { "insert", "0" };
            insert.insert(insert.end(), c.insert.begin(), c.insert.end());
            ASSERT_EQ(vdrive(insert), 0);
            // Declared inside the loop, so the connection, and with it the settings made by the
            // commands of the case, does not carry over to the next one.
            Sandbox::Client connection = box.connect();
            ProtocolClient& client = open(connection);
            upload(client, "check", { dataTree()[0] });
            client.command("setRockRidge").requireOK();
            for (const std::vector<String>& command : c.commands)
                client.command(command[0].view(), std::vector<String>(command.begin() + 1, command.end())).requireOK();
            client.sendLine("burnSession");
            std::vector<std::string> lines;
            if (c.accepted) {
                EXPECT_EQ(readUntil(client, "^$", &lines), "OK cdrecord success") << box.log();
                for (const std::string& line : c.expected)
                    EXPECT_THAT(lines, Contains(line));
                std::smatch match;
                std::string show = box.run({ "show", "0" }, "", "vdrive").output;
                // An accepted disc is expected to hold one session already, so the new one is
                // number 2. A row with a blank disc and accepted set to true would fail here.
                ASSERT_TRUE(std::regex_search(show, match, std::regex("session 2, start ([0-9]+)"))) << show;
                expectOnDisc({ dataTree()[0] }, std::stoll(match[1]));
                // Skips the part below, which is for discs that were rejected.
                continue;
            }
            ASSERT_EQ(readUntil(client, c.expected.back(), &lines), c.expected.back()) << box.log();
            for (const std::string& line : c.expected)
                EXPECT_THAT(lines, Contains(line));
            // The reply comes before the tray opens.
            bool open = false;
            // Polls at most 100 times with 20 ms between the looks, which gives the drive at least
            // 2 seconds before the test fails.
            for (int i = 0; i < 100 && !open; i++) {
                open = box.run({ "show", "0" }, "", "vdrive").output.find("tray open") != std::string::npos;
                if (!open)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_TRUE(open) << "the rejected medium is ejected";
            // After a rejection the job keeps its writer and waits for another disc. Without the
            // cancel the next case would find the writer reserved.
            client.sendLine("cancel");
            EXPECT_EQ(readUntil(client, "^$"), "ERR reservation cancelled");
        }
    }
};

TEST_F(MediumCheckTest, TypeAndEmptinessWithoutWriteProtection)
{
    // In the first row the server names the type it found before it gives its verdict. The third
    // row sets no condition, and there a written CD-R is accepted and gets a second session.
    runCases({
        { "wrong type", { { "setMedium", "CD-R" } }, { "CD-RW" }, { "901 CD-RW", "901 CD-R expected, CD-RW found -> eject" }, false },
        { "written, empty wanted", { { "setWaitForEmptyCD" } }, { "CD-R", "written" }, { "900 not empty -> eject" }, false },
        { "written, appended", {}, { "CD-R", "written" }, {}, true },
    });
}

TEST_F(MediumCheckTest, UserIdsWithWriteProtection)
{
    // The rows below depend on user IDs being looked at, which this setting turns on; it has to
    // come before runCases starts the daemon.
    box.setConfig("writeProtection", "true");
    // In the second row the key and the ID on the disc differ in case alone and still match. The
    // third shows the two lines of a refusal: first the ID that was found, then the verdict. The
    // last one is a written disc without an ID.
    runCases({
        { "blank rejected", { { "setRejectEmptyCD" } }, { "CD-R" }, { "902 medium is blank -> eject" }, false },
        { "key accepted", { { "setAcceptKey", "SeCrEt" } }, { "CD-R", "written", "secret" }, { "903 secret" }, true },
        { "key refused", { { "setAcceptKey", "other" } }, { "CD-R", "written", "secret" },
            { "903 secret", "905 invalid user ID \"secret\" -> eject" }, false },
        { "no key refused", { { "setRejectWithoutUserID" } }, { "CD-R", "written" }, { "904 no user ID -> eject" }, false },
    });
}

// A rejected disc must not end the job: it goes on waiting and burns on the next disc that meets
// the condition.
TEST_F(BurnTest, WaitForAnEmptyMediumTakesTheBlankOneInsertedNext)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R", "written" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "empty", { dataTree()[0] });
    client.command("setRockRidge").requireOK();
    client.command("setWaitForEmptyCD").requireOK();
    client.sendLine("burnSession");
    ASSERT_EQ(readUntil(client, "900 not empty -> eject"), "900 not empty -> eject");
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    // Ends the current wait, so that the job looks at the new disc at once.
    client.sendLine("setAcceptEmptyCD");
    EXPECT_EQ(readUntil(client, "^$"), "OK cdrecord success") << box.log();
    // Reading without a session start is right here, because the disc that was inserted second was
    // blank and holds this one session.
    expectOnDisc({ dataTree()[0] });
}

// Blanking is a job without a session: nothing is uploaded, but a writer is reserved and cdrecord
// runs as for a burn.
TEST_F(BurnTest, BlankingARewritableMedium)
{
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    for (const char* mode : { "fast", "all" }) {
        SCOPED_TRACE(mode);
        // A written disc is inserted anew for each mode. Otherwise the second round would start
        // with the disc blanked by the first and prove nothing.
        ASSERT_EQ(vdrive({ "insert", "0", "CD-RW", "written" }), 0);
        Reply blank = client.command("blank", { mode });
        std::vector<std::string> lines = texts(blank);
        EXPECT_EQ(lines.back(), "OK cdrecord success") << box.log();
        EXPECT_THAT(lines, Contains("HINT cdrecord started"));
        EXPECT_THAT(lines, Contains("HINT percentDone 100.000000"));
        EXPECT_TRUE(anyMatches(lines, std::string("CDRECORD Starting to write CD/DVD at speed .* in real BLANK mode.*")));
        // The state is asked from the virtual drive, so a success message without a blanked disc
        // does not pass.
        EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, HasSubstr("medium CD-RW, blank"));
    }
    // Without a mode word cdrecord lists its blanking modes.
    Reply help = client.command("blank");
    EXPECT_EQ(help.finalLine().str(), "OK cdrecord success");
    EXPECT_THAT(texts(help), Contains("CDRECORD Blanking options:"));
    EXPECT_TRUE(anyMatches(texts(help), "CDRECORD \tfast\t.*"));
    // The arguments of a command appear in the log in double quotes, so the quotes in the pattern
    // make sure that the whole argument is matched.
    EXPECT_THAT(box.log(), HasSubstr("\"blank=help\""));

    // A CD-R cannot be blanked: the error of the drive, the writer free again.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R", "written" }), 0);
    Reply refused = client.command("blank", { "fast" });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.finalLine().str(), "ERR cannot write medium - incompatible format") << box.log();
    // The same request once more: if the failed job had kept its reservation, this one would have
    // to queue instead of getting the error of the drive.
    EXPECT_EQ(client.command("blank", { "fast" }).finalLine().str(), "ERR cannot write medium - incompatible format") << "not left reserved";
}

// Downloads the image instead of burning it. No disc is inserted in this test: the job reserves
// the writer but writes nothing to it.
TEST_F(BurnTest, CreateImageStreamsTheSessionToTheClient)
{
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "image", dataTree());
    client.command("setRockRidge").requireOK();
    // A file the client keeps itself: its sectors are not sent, a 702 line stands for them.
    client.command("putDummy", { "own/huge.iso", "10000", "644", "1500000000", "huge.iso" }).requireOK();

    std::string path = box.path("download.iso");
    long long sectors = 0;
    // This form of createImage stores the sectors in a file. The second argument receives the
    // lines of the server and is empty, since the test reads them from the reply afterwards.
    Reply image = client.createImage(String(path), [](const String&) {});
    ASSERT_TRUE(image.ok) << image.finalLine().str() << "\n" << box.log();
    // The text of the reply comes without the leading "OK " that finalLine() includes.
    EXPECT_EQ(image.text.str(), "cdrecord success");
    std::vector<std::string> lines = texts(image);
    for (const char* hint : { "HINT writer reserved", "HINT CD detected", "HINT making image" })
        EXPECT_THAT(lines, Contains(hint));
    // The size and the name are those given to putDummy, which tells the client which of its own
    // files to put in this place.
    EXPECT_THAT(lines, Contains("702 10000 huge.iso"));
    EXPECT_THAT(lines, Contains(::testing::MatchesRegex("MKISOFS [0-9]+ extents written.*")));
    expectNoProgressBeyondAll(lines);
    EXPECT_FALSE(anyMatches(lines, "701 .*")) << "the sectors went to the file";
    sectors = static_cast<long long>(Sandbox::readPath(path).size()) / 2048;
    // big.bin alone takes 1025 sectors, so an image of 1024 or fewer cannot hold the tree.
    EXPECT_GT(sectors, 1024);
    EXPECT_EQ(Sandbox::readPath(path).size() % 2048, 0u);
    std::string listing = capture("isoinfo -R -l -i " + shellQuoted(path));
    EXPECT_THAT(listing, HasSubstr("huge.iso"));
    for (const Upload& file : dataTree()) {
        std::string data = capture("isoinfo -R -i " + shellQuoted(path) + " -x " + shellQuoted("/" + file.name));
        EXPECT_TRUE(data == file.contents) << file.name;
    }
    // The file is in the directory of the image with its full length, and where no data was sent
    // the client wrote zeros. That keeps the files behind it at the positions the directory gives
    // for them.
    EXPECT_EQ(capture("isoinfo -R -i " + shellQuoted(path) + " -x /own/huge.iso"), std::string(10000, '\0'))
        << "the client's own file keeps its place";
    // The writer was only borrowed for the image.
    EXPECT_EQ(client.command("listWriters").finalLine().str(), "OK ");
}

TEST_F(BurnTest, CreateImageRespectsTheTransferLimit)
{
    // A limit of 0 MB makes any image too large, so a tiny session is enough to run into it.
    box.setConfig("transferLimitMB", "0");
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "limited", { dataTree()[0] });
    long long received = 0;
    // This form of createImage hands over the sectors one by one, so the test can count what
    // arrives without a file.
    Reply image = client.createImage([&](std::string_view sector) { received += static_cast<long long>(sector.size()); });
    EXPECT_EQ(image.finalLine().str(),
        "ERR The transfer of image files is currently limited by the owner of the server to 0 MB!");
    EXPECT_EQ(received, 0);
    // If some image data had been sent after the refusal, it would be read as the reply to this
    // command.
    EXPECT_EQ(client.command("noop").finalLine().str(), "OK ") << "the stream stays in step";
}

namespace {

// The sample bytes of a WAV file (its data chunk).
std::string wavData(const std::string& wav)
{
    // Skips the 12 bytes at the start of the file: "RIFF", a length and "WAVE". The chunks follow,
    // each with a name of 4 bytes and a length of 4 bytes.
    size_t at = 12;
    while (at + 8 <= wav.size()) {
        // The length is stored with its lowest byte first: the bytes 10 02 00 00 in hex mean
        // 0x210, which is 528. The casts to unsigned char keep bytes from 0x80 up from becoming
        // negative, and the highest byte is widened to uint32_t so that the shift by 24 does not
        // run into the sign bit of an int.
        uint32_t size = static_cast<unsigned char>(wav[at + 4]) | static_cast<unsigned char>(wav[at + 5]) << 8
            | static_cast<unsigned char>(wav[at + 6]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(wav[at + 7])) << 24;
        // substr stops at the end of the file, so a length that claims more than is there yields
        // just the bytes present.
        if (wav.compare(at, 4, "data") == 0)
            return wav.substr(at + 8, size);
        // Chunks start at even positions, so an odd length is followed by a filler byte: a chunk
        // of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    // A file without a data chunk gives an empty string. Two such files would compare as equal, so
    // callers also have to check the size, as the audio test does before it compares the tracks.
    return "";
}

} // namespace

// Sends three tones in three formats and follows the samples: from the upload to the decoded WAV
// in the spool and from there to the track on the disc.
TEST_F(BurnTest, AudioSessionBecomesAnAudioCDWithTheDecodedSamples)
{
    if (std::system("sox --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is not installed (scripts/install-deps)";
    for (const char* tool : { "sox", "mpg123", "ogg123" })
        box.setConfig(std::string(tool) + "Path", std::string("/usr/bin/") + tool);
    box.setConfig("MP3decoding", "true");
    box.setConfig("oggDecoding", "true");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    // The type is the word for putTrack. The ending of the file name tells sox which format to
    // write.
    struct Source {
        const char* type;
        const char* file;
        const char* synth;
    };
    const Source sources[] = {
        { "wav", "a.wav", "sine 440" },
        { "mp3", "b.mp3", "sine 660" },
        { "ogg", "c.ogg", "square 220" },
    };
    // Stereo with 16 bits at 44100 Hz is the format of an audio CD. 1.3 seconds are 57330 samples
    // of 4 bytes, 229320 bytes.
    for (const Source& s : sources)
        ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + shellQuoted(box.path(s.file)) + " synth 1.3 " + s.synth + " 2>/dev/null").c_str()), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("newSession", { "audio" }).requireOK();
    for (const Source& s : sources) {
        std::string data = Sandbox::readPath(box.path(s.file));
        // The length goes with the command, because the server needs it to know where the raw data
        // ends and the next command begins.
        client.commandWithData("putTrack", { s.type, String::valueOf(static_cast<long long>(data.size())) }, data).requireOK();
    }
    // A track of type "inf" carries text about the CD rather than sound. It is why "-text" and
    // "-useinfo" are expected among the arguments further down.
    std::string text = "TITLE=\"Three tones\"\n";
    client.commandWithData("putTrack", { "inf", String::valueOf(static_cast<long long>(text.size())) }, text).requireOK();
    client.command("setDAO").requireOK();
    // The decoded tracks of the session, before the burn closes (and removes) it.
    std::string session;
    // Relies on the spool holding one directory, that of the session opened above; with several
    // the last one found would be taken.
    for (const auto& entry : std::filesystem::directory_iterator(box.spoolDir()))
        if (entry.is_directory())
            session = entry.path().string();
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(wavData(Sandbox::readPath(session + "/track001.wav")), wavData(Sandbox::readPath(box.path("a.wav"))))
        << "a CD-format WAV upload is stored as it is";
    // Element 0 belongs to track 1, so the index is the track number less one. The samples are
    // kept in memory because the files go with the session.
    std::vector<std::string> decoded;
    for (int track = 1; track <= 3; track++) {
        char wav[32];
        snprintf(wav, sizeof wav, "/track%03d.wav", track);
        decoded.push_back(wavData(Sandbox::readPath(session + std::string(wav))));
    }
    // mpg123 is run here with the output format of a CD, so its raw output can be compared byte by
    // byte with the data chunk. EXPECT_TRUE on the comparison keeps the samples out of the failure
    // message.
    EXPECT_TRUE(decoded[1] == capture("mpg123 -q -r 44100 -s --stereo - < " + shellQuoted(box.path("b.mp3"))))
        << "the MP3 track holds what mpg123 decodes";

    Reply burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    for (const char* arg : { "\"-pad\"", "\"-dao\"", "\"-text\"", "\"-useinfo\"" })
        EXPECT_THAT(box.log(), HasSubstr(arg));
    // The session type in the history is A for audio, where the data sessions of the other tests
    // have S.
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" A OK\n")));

    for (int track = 1; track <= 3; track++) {
        SCOPED_TRACE(track);
        char cdda[32];
        // Track files on the virtual disc have two digits, those in the spool above three.
        snprintf(cdda, sizeof cdda, "/0/track%02d.cdda", track);
        const std::string& samples = decoded[static_cast<size_t>(track - 1)];
        std::string written = Sandbox::readPath(box.vdriveDir() + std::string(cdda));
        // One second of CD sound is 44100 * 4 = 176400 bytes. The check rules out that an empty or
        // cut track passes the comparison below, which looks at no more than samples.size() bytes.
        ASSERT_GT(samples.size(), 44100u * 4);
        // The track on the disc may be longer, as "-pad" fills the last sector of 2352 bytes:
        // 229320 bytes are 97.5 sectors and become 98.
        ASSERT_GE(written.size(), samples.size());
        EXPECT_TRUE(written.compare(0, samples.size(), samples) == 0) << "the track holds the decoded samples";
        // The search starts right behind the samples and finds nothing if just zeros follow, or
        // nothing at all.
        EXPECT_EQ(written.find_first_not_of('\0', samples.size()), std::string::npos) << "only padding follows";
    }
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, HasSubstr("track 3: session 1"));
}

// Cancels a burn that is already writing and then looks for remains: the child process, its marker
// file, the reservation and the line in the history.
TEST_F(BurnTest, CancelWhileWritingEndsTheChildAndFreesTheWriter)
{
    // Emulated writing at 1x, a tenth of real time: about a second and a half for the 2 MB tree.
    // The writer is named by its device file: a SCSI triple costs every cdrecord call a warning
    // and a pause.
    box.setEnv("VDRIVE_TIMESCALE", "0.1");
    box.setConfig("devices", "/dev/scd0 (/dev/scd0)");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("user", { "alice", "desk" }).requireOK();
    upload(client, "slow", dataTree());
    client.command("setSpeed", { "1" }).requireOK();
    client.sendLine("burnSession");
    std::vector<std::string> lines;
    // Waits for the first of the two MB, so that the status page below is fetched in the middle of
    // the write.
    ASSERT_EQ(readUntil(client, "HINT Track 01: 1 of 2", &lines), "HINT Track 01: 1 of 2") << box.log();

    std::string page = statusPage(box);
    // The page shows the second argument of the user command together with the address of the
    // client.
    EXPECT_TRUE(std::regex_search(page, std::regex("writing[^<]*CD-R by desk@127\\.0\\.0\\.1"))) << page;
    EXPECT_TRUE(std::regex_search(page, std::regex("&nbsp;[0-9]+% \\(fifo 100%\\)"))) << page;

    // A "noop" ends waits but does not stop the drive: the write goes on to fixating. Marked
    // for the writer the job holds, it is the same noop.
    client.sendLine("noop");
    client.sendLine("W0 noop");
    // Reaching this line proves that neither noop interrupted the write. The cancel that follows
    // arrives while the disc is being fixated.
    EXPECT_EQ(readUntil(client, "HINT fixating", &lines), "HINT fixating");
    client.sendLine("cancel");
    EXPECT_EQ(readUntil(client, "^$", &lines), "ERR writing cancelled");
    EXPECT_THAT(lines, Contains("300 cancelled"));
    EXPECT_THAT(lines, Contains("401 writing cancelled"));
    std::smatch match;
    std::string log = box.log();
    // The server logs each kill with the process and the result. The number is taken from there,
    // as the test has no other way to learn the process of the writing child.
    ASSERT_TRUE(std::regex_search(log, match, std::regex("kill ([0-9]+) = 0"))) << log;
    // Signal 0 sends nothing and just asks whether the process exists. It would still succeed for
    // a child that has ended but was not waited for, so a failure shows that the server reaped it.
    EXPECT_NE(::kill(std::stoi(match[1]), 0), 0) << "the writing child has ended and was reaped";
    EXPECT_FALSE(std::filesystem::exists("/tmp/ORVcancel-" + match[1].str())) << "the cancelled child left no marker";
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" S writing_cancelled\n")));

    page = statusPage(box);
    // "[^\n]*" stays on one line of the page, so the "free" that is found belongs to the row of
    // this drive.
    EXPECT_TRUE(std::regex_search(page, std::regex("CD-RW</td>[^\n]*>free</td>"))) << page;
    EXPECT_THAT(page, HasSubstr("writing cancelled")) << "the burn is among the latest burns";
}

// Runs through the faults of a drive on one daemon and one connection, so each case also shows
// that the server got over the one before. For each, the reply, the history, the log and the
// status page have to agree.
TEST_F(BurnTest, DriveFaultsEndWithAClearErrorAndAFreeWriter)
{
    // The fault as words for vdrive, the message the client should see, and a line expected in the
    // log. An empty logged means that the log is not checked.
    struct Case {
        std::vector<std::string> fault;
        std::string message;
        std::string logged;
    };
    const Case cases[] = {
        { { "pca", "3" }, "power calibration area error", "Server::run_cdrecord() retry 2" },
        { { "writeerror", "50" }, "write error", "A write error occured." },
        { { "die", "50" }, "unknown cdrecord error", "" },
        { { "lostdevice", "50" }, "No such device or address", "running DORezorUrad resetSCSI... done" },
    };
    // The error mail goes through the mail program: here a script that keeps what it got.
    box.writeFile("mail.sh", "#!/bin/sh\necho \"$@\" >> " + box.path("mail.out") + "\ncat >> " + box.path("mail.out") + "\necho >> "
            + box.path("mail.out") + "\n");
    ::chmod(box.path("mail.sh").c_str(), 0755);
    // The mail program comes from the environment of the daemon, so it has to be set before the
    // start. The script appends its arguments, then the mail itself and an empty line to one file,
    // which collects the mails of all cases.
    box.setEnv("MAILPROGRAM", box.path("mail.sh"));
    box.addConfigLine("eMailOnError = ops@example.org");
    drives({ "cdrw" });
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault[0]);
        ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
        std::vector<std::string> fault { "fault", "0" };
        fault.insert(fault.end(), c.fault.begin(), c.fault.end());
        ASSERT_EQ(vdrive(fault), 0);
        upload(client, "fault", dataTree());
        // Counts how often part occurs in text. The search goes on one character after each hit,
        // so overlapping occurrences count as well.
        auto count = [](const std::string& text, const std::string& part) {
            size_t n = 0;
            for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
                n++;
            return n;
        };
        // The log grows over the cases, so the number of tray loads is taken before the burn and
        // subtracted afterwards.
        size_t loadsBefore = count(box.log(), "\"-load\"");
        Reply burn = client.command("burnSession");
        // Of the four faults this is the one checked for tray cycles: a first attempt and two
        // retries, with one cycle before each retry.
        if (c.fault[0] == "pca") {
            EXPECT_EQ(count(box.log(), "\"-load\"") - loadsBefore, 2u) << "two tray cycles before the error";
        }
        EXPECT_EQ(burn.finalLine().str(), "ERR " + c.message) << box.log();
        EXPECT_THAT(texts(burn), Contains("401 " + c.message));
        // "write error" becomes " S write_error" in the history, as a result there is a single
        // word.
        std::string record = " S " + std::regex_replace(c.message, std::regex(" "), "_") + "\n";
        EXPECT_THAT(box.readFile("log/sessions"), HasSubstr(record));
        if (!c.logged.empty()) {
            EXPECT_THAT(box.log(), HasSubstr(c.logged));
        }
        // Checked in each round, because a writer that stayed reserved after an error would block
        // the next case.
        EXPECT_TRUE(std::regex_search(statusPage(box), std::regex("CD-RW</td>[^\n]*>free</td>")));
        // The fault is taken off the drive, so that it cannot act on the disc of the next case in
        // addition to that one's own.
        ASSERT_EQ(vdrive({ "fault", "0", "clear" }), 0);
    }
    // The power calibration error was retried with two tray cycles.
    std::string log = box.log();
    EXPECT_THAT(log, HasSubstr("Server::run_cdrecord() retry 1"));
    std::string mail = box.readFile("mail.out");
    // The "--" ends the options of the mail program, so whatever follows is taken as an address.
    EXPECT_THAT(mail, HasSubstr("-s CD-Writer-Error -- ops@example.org\n"));
    EXPECT_TRUE(std::regex_search(mail, std::regex("[0-9]{8} [0-9:]{8} unknown S power calibration area error")));
    // Comes from the last case and so shows that mails were sent up to the end of the loop, not
    // just for the first error.
    EXPECT_THAT(mail, HasSubstr(" S No such device or address"));
}

// The error mail is an extra: neither a missing mail program nor a refused address may change the
// reply to the client or stop the daemon.
TEST_F(BurnTest, AnErrorMailThatCannotGoOutNeverFailsTheBurn)
{
    box.setEnv("MAILPROGRAM", box.path("no-such-mailer"));
    box.addConfigLine("eMailOnError = -oProxy@example.org");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_EQ(vdrive({ "fault", "0", "writeerror", "50" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "mail", dataTree());
    EXPECT_EQ(client.command("burnSession").finalLine().str(), "ERR write error");
    EXPECT_THAT(box.log(), HasSubstr("invalid eMail address -oProxy@example.org")) << "an address like an option is not used";
    // The fault is not cleared here. The new disc is burnt without an error all the same, which
    // also shows that the failed burn and its mail left the server working.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    upload(client, "mail2", dataTree());
    EXPECT_EQ(client.command("burnSession").finalLine().str(), "OK cdrecord success");
}

// A session with an isolinux configuration is made bootable with the loader installed on the
// server. The test also puts a link in the loader's place and checks that the linked file stays as
// it was.
TEST_F(BurnTest, IsolinuxSessionGetsTheBootLoaderWithoutWritingThroughALink)
{
    const std::string loader = "/usr/lib/ISOLINUX/isolinux.bin";
    // An empty result is taken to mean that the loader is not installed, and the test is skipped.
    if (Sandbox::readPath(loader).empty())
        GTEST_SKIP() << "isolinux is not installed (scripts/install-deps)";
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    box.writeFile("export/precious.bin", "not to be overwritten\n");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // The client uploads the configuration but no loader; the loader on the disc has to come from
    // the server.
    upload(client, "boot", { { "isolinux/isolinux.cfg", "default linux\n", 0644 }, dataTree()[0] });
    client.command("setRockRidge").requireOK();
    // A planted link where the boot loader goes: the copy replaces the link, never its target.
    client.command("linkFile", { "precious.bin", "isolinux/isolinux.bin" }).requireOK();
    Reply burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    // Compared after the burn, when the loader has been put in place: writing through the link
    // would have replaced this text.
    EXPECT_EQ(box.readFile("export/precious.bin"), "not to be overwritten\n");
    for (const char* arg : { "\"-b\"", "\"isolinux/isolinux.bin\"", "\"-no-emul-boot\"", "\"-boot-info-table\"" })
        EXPECT_THAT(box.log(), HasSubstr(arg));
    // El Torito is the standard for bootable CDs; isoinfo names it when the image has a boot
    // record.
    EXPECT_THAT(isoinfo("-d"), HasSubstr("El Torito"));
    std::string onDisc = isoinfo("-R -x /isolinux/isolinux.bin");
    std::string original = Sandbox::readPath(loader);
    // An ASSERT, because the comparison below starts at byte 64 and std::string::compare throws if
    // the string is shorter than that.
    ASSERT_EQ(onDisc.size(), original.size());
    // Apart from the boot information table (bytes 8 to 63) the loader is the installed one.
    EXPECT_TRUE(onDisc.compare(64, std::string::npos, original, 64, std::string::npos) == 0);
}

TEST_F(BurnTest, OfflineBurnAnswersAtOnceAndBurnsWithoutTheClient)
{
    // Writing takes a moment, so the job polls long after the client has gone.
    box.setEnv("VDRIVE_TIMESCALE", "0.05");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "offline", dataTree());
    client.command("setRockRidge").requireOK();
    client.command("setBurnOffline").requireOK();
    Reply burn = client.command("burnSession");
    // This reply comes when the job is accepted, so its OK says nothing yet about the result of
    // the burn.
    EXPECT_EQ(burn.finalLine().str(), "OK burning offline");
    client.close();
    // With the client gone, the log is the place to learn of the end of the job. The wait is
    // limited to 30000 ms.
    ASSERT_TRUE(box.waitForLog("cdrecord success", 30000)) << box.log();
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" S OK\n")));
    expectOnDisc(dataTree());
}

// With several writers a cancel can name one of them. The job as a whole has to go on, and the
// copy that the cancelled writer had taken must not be lost.
TEST_F(BurnTest, CancelForOneWriterEndsOnlyItsPartAndTheCopyIsBurntElsewhere)
{
    // The first copy takes about a second to fixate; the second writer's tray is open and empty.
    box.setEnv("VDRIVE_TIMESCALE", "0.03");
    drives({ "cdrw", "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    // The open tray keeps the second writer waiting for a disc, so its part is sure to be
    // cancelled before it has written anything.
    ASSERT_EQ(vdrive({ "open", "1" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection, 6);
    upload(client, "two", { dataTree()[0] });
    client.command("setCopies", { "2" }).requireOK();
    client.command("setSpeed", { "4" }).requireOK();
    client.sendLine("burnSession");
    std::vector<std::string> lines;
    // The cancel for W2 has a part to end once this writer is reserved, hence the wait.
    ASSERT_EQ(readUntil(client, "W2 HINT writer reserved", &lines), "W2 HINT writer reserved") << ::testing::PrintToString(lines);
    client.sendLine("W2 cancel");
    // The whole job still ends with OK, since both copies were made in the end.
    EXPECT_EQ(readUntil(client, "^$", &lines), "OK cdrecord success") << ::testing::PrintToString(lines) << box.log();
    EXPECT_THAT(lines, Contains("W2 300 cancelled"));
    EXPECT_THAT(lines, Contains("W2 401 reservation cancelled"));
    EXPECT_THAT(lines, Contains("W1 101 cdrecord success (copy 1)"));
    EXPECT_THAT(lines, Contains("W1 101 cdrecord success (copy 2)")) << "the copy given back is burnt on the other writer";
}

TEST_F(BurnTest, NewerClientsGetTheInsertMediumPageAndBlankTOCBlanksFirst)
{
    drives({ "cdrw" });
    // The words between @ signs are filled in by the server: the number of the writer, its name
    // and the minutes to wait. The page has two lines, and the checks below find each of them as
    // an INFO line of its own.
    box.writeFile("config/insertCD.html", "<p>Insert a CD-R(W) into writer @NO@</p>\n<p>@NAME@, @MINUTES@ minutes</p>\n");
    ASSERT_EQ(vdrive({ "insert", "0", "CD-RW", "written" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // The client has to introduce itself before the burn, since the page is meant for clients from
    // a certain version on.
    client.command("client", { "Plinth", "2.8.1" }).requireOK();
    upload(client, "fresh", { dataTree()[0] });
    client.command("setRockRidge").requireOK();
    client.command("setBlankTOC").requireOK();
    Reply burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    std::vector<std::string> lines = texts(burn);
    EXPECT_THAT(lines, Contains("INFO <p>Insert a CD-R(W) into writer 1</p>"));
    EXPECT_THAT(lines, Contains("INFO <p>LITE-ON LTR-52327S QS0C, 1 minutes</p>"));
    // A missing blanking line would have the index lines.size() and fail here. Blanking comes
    // first so that the image is made for an empty disc and not for one with an old session.
    EXPECT_LT(indexOf(lines, "HINT blanking TOC"), indexOf(lines, "HINT making image"));
    std::string show = box.run({ "show", "0" }, "", "vdrive").output;
    EXPECT_THAT(show, HasSubstr("1 session(s)")) << "the old session was blanked away";
    expectOnDisc({ dataTree()[0] });
    // README.TXT in capitals is the name of a file of the old session; the one uploaded here is
    // readme.txt. Empty output means that the old file can no longer be reached.
    EXPECT_EQ(isoinfo("-R -x /README.TXT"), "") << "nothing of the old session is left";
}

// With setVerify the job goes on after fixating: the disc is reloaded, read and compared before
// the final reply.
TEST_F(BurnTest, VerifiedBurnComparesTheDiscWithTheSession)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "checked", dataTree());
    client.command("setRockRidge").requireOK();
    client.command("setVerify").requireOK();
    Reply burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    std::vector<std::string> lines = texts(burn);
    size_t verifying = indexOf(lines, "HINT verifying");
    ASSERT_LT(verifying, lines.size());
    EXPECT_LT(indexOf(lines, "HINT fixating"), verifying);
    // The disc is taken out and in again before the comparison, and the lines around that step
    // have to come in this order.
    EXPECT_LT(verifying, indexOf(lines, "HINT reload medium"));
    EXPECT_LT(indexOf(lines, "HINT reload medium"), indexOf(lines, "HINT reload medium done"));
    EXPECT_THAT(lines, Contains("DAZovudaz 2 MB total"));
    EXPECT_FALSE(anyMatches(lines, "DAZovudaz error:.*"));
    // The comparison reports whole numbers from 1 to 100, while cdrecord's percentages in these
    // tests carry decimals, such as 100.000000.
    EXPECT_TRUE(anyMatches(lines, "HINT percentDone (100|[1-9][0-9]?)"));
}

namespace {

std::string sha256Of(const std::string& data)
{
    // EVP_MAX_MD_SIZE is enough for any digest of the library. EVP_Digest sets length to what it
    // really wrote, 32 bytes for SHA-256, and just those are turned into 64 hex digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Room for two digits and the closing zero. "%02x" keeps a leading zero, so the byte 10
        // gives "0a" and the length of the result stays fixed.
        char two[3];
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The files of the tree as "sha256sum -c" lines, sorted by path.
std::string checksumLines(const std::vector<Upload>& files)
{
    // Sorted as a copy, because callers pass the shared tree, whose order other tests rely on.
    std::vector<Upload> sorted = files;
    // Plain comparison of the names, independent of the locale: "bin/run.sh" comes before
    // "readme.txt", and that before "sub/deep/big.bin". The server has to use the same order,
    // since the texts are compared as a whole.
    std::sort(sorted.begin(), sorted.end(), [](const Upload& a, const Upload& b) { return a.name < b.name; });
    std::string text;
    for (const Upload& file : sorted)
        text += sha256Of(file.contents) + "  " + file.name + "\n";
    return text;
}

} // namespace

// The same list of checksums is looked for in three places: in the lines to the client, in a file
// beside the history and on the disc. A second burn then covers a client that does not ask for it
// and a session with a file of the same name.
TEST_F(BurnTest, ManifestOfADirectorySessionGoesToTheClientTheLogAndTheDisc)
{
    box.setConfig("manifestOnDisc", "on");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    std::vector<Upload> files = dataTree();
    // A blank in the name shows whether the lines are split at the right place. The file is added
    // to a copy of the shared tree.
    files.push_back({ "sub/with blank.txt", "a name with a blank\n", 0644 });
    std::string expected = checksumLines(files);
    {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = open(connection);
        upload(client, "data", files);
        client.command("setRockRidge").requireOK();
        client.command("setManifest").requireOK();
        Reply burn = client.command("burnSession");
        ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
        std::string sent;
        for (const std::string& line : texts(burn))
            if (line.rfind("INFO manifest ", 0) == 0) {
                // 14 is the length of "INFO manifest ". What is left is the checksum of 64 digits,
                // one separator and the name.
                std::string rest = line.substr(14);
                // Cutting at fixed positions instead of at blanks keeps the name whole: the digits
                // are 0 to 63, the separator is 64, the name starts at 65. Two blanks are put
                // between them, as in the format of sha256sum.
                sent += rest.substr(0, 64) + "  " + rest.substr(65) + "\n";
            }
        EXPECT_EQ(sent, expected);
    }

    // Kept beside the sessions history.
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(box.path("log/manifests")))
        kept.push_back(entry.path().filename().string());
    ASSERT_EQ(kept.size(), 1u);
    // The name starts with a date of 8 digits, followed by a number.
    EXPECT_TRUE(std::regex_match(kept[0], std::regex("[0-9]{8}-[0-9]+\\.sha256"))) << kept[0];
    EXPECT_EQ(box.readFile("log/manifests/" + kept[0]), expected);

    // On the disc, where sha256sum checks the disc's files against it.
    ASSERT_EQ(isoinfo("-R -x /SHA256SUMS"), expected);
    // Despite its name this is a plain directory: the files are copied out of the image one by
    // one, so the test needs no right to mount.
    std::string mounted = box.path("mounted");
    for (const Upload& file : files) {
        std::filesystem::create_directories(std::filesystem::path(mounted + "/" + file.name).parent_path());
        std::string data = isoinfo("-R -x " + shellQuoted("/" + file.name));
        FILE* out = fopen((mounted + "/" + file.name).c_str(), "wb");
        // ASSERT, since fwrite must not be called with a null stream.
        ASSERT_NE(out, nullptr);
        fwrite(data.data(), 1, data.size(), out);
        fclose(out);
    }
    box.writeFile("mounted/SHA256SUMS", isoinfo("-R -x /SHA256SUMS"));
    // sha256sum resolves the names relative to the current directory, hence the cd. The exit code
    // is 0 only if each listed file is there and matches.
    EXPECT_EQ(std::system(("cd " + shellQuoted(mounted) + " && sha256sum --quiet -c SHA256SUMS").c_str()), 0);

    // A client that does not ask sees nothing new; the manifest is kept all the same, and a
    // session that brings its own SHA256SUMS keeps it on the disc.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    // The first file has the very name that the server would use for its list.
    std::vector<Upload> own = { { "SHA256SUMS", "the client's own\n", 0644 }, { "a.txt", "a\n", 0644 } };
    upload(client, "second", own);
    client.command("setRockRidge").requireOK();
    Reply burn = client.command("burnSession");
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();
    EXPECT_FALSE(anyMatches(texts(burn), "INFO manifest .*"));
    // The client's file wins over the server's list, although manifestOnDisc is still on.
    EXPECT_EQ(isoinfo("-R -x /SHA256SUMS"), "the client's own\n");
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(box.path("log/manifests")))
        ++count;
    // One file from each burn: the list is kept in the log directory even when the client did not
    // ask and the disc does not carry it.
    EXPECT_EQ(count, 2u);
}

// Asks before a burn, burns, and asks again. In between the test computes free space and duration
// itself and compares them with the server's figures.
TEST_F(BurnTest, CheckBurnTellsSizeWritersRoomAndTimeWithoutWriting)
{
    // The second drive stays empty, to see how a writer without a disc is listed and that it does
    // not count as one that fits.
    drives({ "cdrw", "dvdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection, 1);
    // Keeps the lines that checkBurn itself produced and cuts their prefix, "INFO checkBurn ",
    // which is 15 characters long.
    auto infoLines = [](const Reply& reply) {
        std::vector<std::string> lines;
        for (const std::string& line : texts(reply))
            if (line.rfind("INFO checkBurn ", 0) == 0)
                lines.push_back(line.substr(15));
        return lines;
    };

    EXPECT_EQ(client.command("checkBurn").finalLine().str(), "ERR no open session");
    upload(client, "one", dataTree());
    client.command("setSpeed", { "4" }).requireOK();
    Reply check = client.command("checkBurn");
    ASSERT_TRUE(check.ok) << check.finalLine().str() << "\n" << box.log();
    EXPECT_EQ(check.finalLine().str(), "OK fits on 1 writer");
    std::vector<std::string> lines = infoLines(check);
    SCOPED_TRACE(::testing::PrintToString(lines));
    // One line for the image, four for the usual sizes of medium and one for each of the two
    // writers make 7. The checks by index below need at least that many.
    ASSERT_GE(lines.size(), 7u);
    std::smatch size;
    ASSERT_TRUE(std::regex_match(lines[0], size, std::regex("image ([0-9]+) sectors ([0-9]+) MB")));
    long long sectors = std::stoll(size[1]);
    // The tree holds 2 MB of data: its image a little more.
    EXPECT_GT(sectors, 2 * 1024 * 1024 / 2048);
    EXPECT_LT(sectors, 4 * 1024 * 1024 / 2048);
    EXPECT_EQ(lines[1], "on CD-R 650 MB: fits");
    EXPECT_EQ(lines[4], "on DVD DL 8.5 GB: fits");
    // A blank 80-minute CD-R: its lead-out less the first session's 11250 sectors; at 4x, 75
    // sectors a second each.
    long long seconds = (sectors + 299) / 300;
    char timing[64];
    // The line above rounds up: 1051 sectors at 300 a second give (1051 + 299) / 300 = 4, shown as
    // "about 00:00:04 at 4x".
    snprintf(timing, sizeof timing, ", about 00:%02lld:%02lld at 4x", seconds / 60, seconds % 60);
    // 348599 is 359849 less 11250. Times 2048 bytes that is 680.86 MB, and adding 1048575 before
    // the division rounds it up to 681. On a blank disc both multisession numbers are 0.
    EXPECT_TRUE(anyMatches(lines, "writer 1 [^:]+: CD-R, " + std::to_string((348599LL * 2048 + 1048575) / 1048576)
            + " MB free, fits, multisession 0,0" + std::string(timing)));
    EXPECT_TRUE(anyMatches(lines, "writer 2 [^:]+: no disc, about .*"));
    // Nothing was written and the session is still there to burn.
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, HasSubstr("blank"));
    // Burnt with "multi", so that the disc stays open and the second check finds one that can be
    // appended to.
    Reply burn = client.command("burnSession", { "multi" });
    ASSERT_TRUE(burn.ok) << burn.finalLine().str() << "\n" << box.log();

    // On the appendable disc the next session starts after the first.
    upload(client, "two", dataTree());
    check = client.command("checkBurn");
    ASSERT_TRUE(check.ok) << check.finalLine().str();
    lines = infoLines(check);
    // The second number is now the start of the next session and must not be 0. The free space is
    // left open here, since it depends on the size of the first session.
    EXPECT_TRUE(anyMatches(lines, "writer 1 [^:]+: CD-R, [0-9]+ MB free, fits, multisession 0,[1-9][0-9]*, about .*"));
}

// When mkisofs gives up, its own line says why, to the client and in the log.
TEST_F(BurnTest, AFailingMkisofsSaysWhyItGaveUp)
{
    // The character set "nosuch" does not exist, so mkisofs stops before it has made an image.
    // This replaces the whole argument list, so the other options are repeated.
    box.setConfig("mkisofsArgs", "-disable-deep-relocation -joliet-long -input-charset nosuch");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection, 1);
    // Both commands run mkisofs and have to report its reason. The name of the command also serves
    // as the name of the session, which is opened anew in each round.
    for (const char* command : { "checkBurn", "burnSession" }) {
        upload(client, command, { { "readme.txt", "text\n", 0644 } });
        Reply reply = client.command(command);
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_THAT(reply.finalLine().str(), HasSubstr("can't make CD-image: Unknown charset")) << command;
    }
    EXPECT_THAT(box.log(), HasSubstr("can't make CD-image: Unknown charset"));
    // The failure must come before the drive is touched, otherwise the CD-R would be spoilt.
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, HasSubstr("blank"));
}

// The size is compared with the free space before the image is made, so a session that is too
// large costs neither time nor room in the spool.
TEST_F(BurnTest, ASessionThatDoesNotFitIsRefusedBeforeItsImageIsBuilt)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    // 800 MB on the server, sparse: linked into the session, never uploaded.
    std::filesystem::create_directories(box.exportDir());
    {
        // The braces close the stream, so an empty file exists when it is resized below.
        std::ofstream big(box.exportDir() + "/big.img");
    }
    // resize_file extends the file without writing data, so the 800 MB take next to no room on the
    // file systems that support sparse files.
    std::filesystem::resize_file(box.exportDir() + "/big.img", 800LL * 1024 * 1024);
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection, 1);
    upload(client, "big", { { "readme.txt", "too much\n", 0644 } });
    client.command("linkFile", { "big.img", "big.img" }).requireOK();

    Reply check = client.command("checkBurn");
    std::vector<std::string> lines = texts(check);
    // The check itself succeeds, hence OK, even though the answer is that no writer can take the
    // session.
    EXPECT_EQ(lines.back(), "OK fits on no writer now");
    EXPECT_THAT(lines, Contains("INFO checkBurn on CD-R 700 MB: does not fit"));
    EXPECT_THAT(lines, Contains("INFO checkBurn on DVD 4.7 GB: fits"));
    EXPECT_TRUE(anyMatches(lines, "INFO checkBurn writer 1 [^:]+: CD-R, 681 MB free, does not fit, .*")) << ::testing::PrintToString(lines);

    Reply burn = client.command("burnSession");
    lines = texts(burn);
    // The image is 800 MB of data plus directories, so its size may come out as 800 to 809. The
    // 681 MB are the same free space as in the checkBurn test.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("ERR session does not fit: image 80[0-9] MB, 681 MB free on the disc")))
        << lines.back();
    EXPECT_EQ(indexOf(lines, "HINT making image"), lines.size()) << "no image was built";
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, HasSubstr("blank"));
    // The numbers in the message are kept in the history as well, with underscores for the blanks.
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" S session_does_not_fit:_image_80[0-9]_MB,_681_MB_free_on_the_disc\n")));
}

// ejectOnDone has to work for a burn that failed too, and opening the tray must not keep the
// writer reserved.
TEST_F(BurnTest, AFailedBurnOpensTheTrayWhenAskedToAndFreesTheWriter)
{
    box.setConfig("ejectOnDone", "true");
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_EQ(vdrive({ "fault", "0", "writeerror", "50" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "eject", dataTree());
    EXPECT_EQ(client.command("burnSession").finalLine().str(), "ERR write error");
    EXPECT_THAT(box.run({ "show", "0" }, "", "vdrive").output, HasSubstr("tray open"));
    EXPECT_TRUE(std::regex_search(statusPage(box), std::regex("CD-RW</td>[^\n]*>free</td>")));
}

// Shows against what the disc is compared. If it were compared with the files in the spool, a file
// that changed there after the upload would look correct, because the disc holds the same changed
// bytes.
TEST_F(BurnTest, VerificationComparesTheDiscWithTheChecksumsOfTheUpload)
{
    drives({ "cdrw" });
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "checked", dataTree());
    client.command("setRockRidge").requireOK();
    client.command("setVerify").requireOK();
    // The spool's copy changes between the upload and the burn, keeping its size: the disc gets
    // the changed bytes, and only the checksums taken at the upload can tell.
    std::string changed;
    // The directory of the session is not known to the client, so the whole spool is searched for
    // the file.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(box.spoolDir()))
        if (entry.path().filename() == "readme.txt")
            changed = entry.path().string();
    ASSERT_FALSE(changed.empty());
    std::string original = Sandbox::readPath(changed);
    // Opening the stream empties the file and the 23 bytes are replaced by as many "#". The stream
    // is a temporary that is closed at the end of this line, so the change is on file before the
    // burn starts. The equal length leaves the contents as the one difference.
    std::ofstream(changed) << std::string(original.size(), '#');

    Reply burn = client.command("burnSession");
    std::vector<std::string> lines = texts(burn);
    // Just one error: the other files of the tree were not touched and have to pass.
    EXPECT_EQ(lines.back(), "ERR 1 verify errors") << box.log();
    EXPECT_THAT(lines, Contains("DAZovudaz error: /readme.txt differs"));
    EXPECT_TRUE(std::regex_search(box.log(), std::regex("manifest=[^\"]*ZEDavuzov\\.verify\\.sha256"))) << "the tool got the checksums";
}
