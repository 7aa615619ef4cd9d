// The stand-ins run as programs on a temporary drive directory and compared with what the real
// tools print.

#include "tools/VirtualDrive.h"

#include "StandInDrives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What one run of a program left behind. rc is its exit status, or 1000 plus the signal number if
// a signal ended it, so a crash cannot pass for an ordinary failure: signal 11 gives 1011. The -1
// stands only until run() fills it in.
struct Result {
    int rc = -1;
    std::string out;
    std::string err;
};

// Gives each test its own temporary root and drives, since gtest builds a new fixture object per
// test. Within one test the drive state lives in files under root, so it carries over from one
// run() to the next and the order of the steps matters.
class StandIn : public ::testing::Test {
protected:
    // The programs inherit this through fork and execvp. The growisofs test expects the name
    // genisoimage in the command line that is printed, so a value from the caller's environment
    // has to be overwritten.
    void SetUp() override { setenv("MKISOFS", "genisoimage", 1); }

    // Runs a built program (or a plain command when it has a "/"); standard input from a file.
    Result run(std::vector<std::string> args, const std::string& input = "/dev/null")
    {
        // args must hold at least the program name. A bare name is taken from the build's binary
        // directory, while genisoimage and isoinfo keep theirs, so execvp looks them up in PATH.
        if (args[0].find('/') == std::string::npos && args[0] != "genisoimage" && args[0] != "isoinfo")
            args[0] = std::string(TEST_BIN_DIR) + "/" + args[0];
        // Files instead of pipes: a program with a lot of output cannot block on a full pipe while
        // the parent sits in waitpid. The same two files are truncated by the next run, which is
        // why their text is copied into the Result.
        std::string outPath = root + "/stdout", errPath = root + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(input.c_str(), O_RDONLY);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The redirection happens in the child only, so the test's own standard streams stay
            // as they are.
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // execvp wants writable char pointers, which data() gives. They point into the child's
            // own copy of args, which stays alive up to the exec.
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only when execvp failed. _exit leaves out the exit handlers and buffered
            // output copied from the test process, which would otherwise run or appear twice. The
            // caller sees rc 127.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        Result result;
        result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        // Read only after waitpid, when the program has ended and its output is complete.
        result.out = readTextFile(outPath);
        result.err = readTextFile(errPath);
        return result;
    }

    // A directory with one file, made into an ISO image.
    std::string makeImage(const std::string& name, const std::string& content)
    {
        std::string dir = root + "/" + name + ".dir";
        std::filesystem::create_directories(dir);
        writeTextFile(dir + "/" + name + ".txt", content);
        std::string image = root + "/" + name + ".iso";
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value. The path is returned even if genisoimage failed, so later steps
        // may fail as a consequence.
        EXPECT_EQ(run({ "genisoimage", "-quiet", "-R", "-J", "-o", image, dir }).rc, 0);
        return image;
    }

    // The file that holds a drive's medium contents. The tests take its size as the measure of
    // what was written, 0 meaning nothing, and hand it to genisoimage and isoinfo as if it were
    // the disc.
    std::string disc(int index) { return root + "/vdrives/" + std::to_string(index) + "/disc.img"; }

    // Has to be declared before root: members are initialised in the order of declaration, and
    // root refers into this object.
    StandInDrives drives { "standin" };
    const std::string& root = drives.root();
};

TEST_F(StandIn, ScanbusListsTheDefaultSetLikeWodim)
{
    Result r = run({ "cdrecord-dummy", "-scanbus" });
    EXPECT_EQ(r.rc, 0);
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line))
        got.push_back(line);
    // One header line and eight targets, 0 to 7. It has to be fatal, because the lines below index
    // into got.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0], "scsibus1:");
    // The number before the parenthesis is the bus times 100 plus the target, so 1,0,0 gives 100
    // and 1,7,0 gives 107. The names are padded with blanks to 8, 16 and 4 characters, and the
    // blanks are part of what is compared.
    EXPECT_EQ(got[1], "\t1,0,0\t100) 'LITE-ON ' 'LTR-52327S      ' 'QS0C' Removable CD-ROM");
    EXPECT_EQ(got[2], "\t1,1,0\t101) 'PHILIPS ' 'DVD+-RW DVD8701 ' '9D08' Removable CD-ROM");
    EXPECT_EQ(got[8], "\t1,7,0\t107) *");
    EXPECT_NE(run({ "vdrive", "show", "1" }).out.find("  tray closed\n  no medium\n  autofeed off\n"), std::string::npos);
}

TEST_F(StandIn, InquiryOfAnEmptyDriveShowsTheSenseLines)
{
    struct Case {
        std::vector<std::string> prepare;
        const char* sense;
    };
    // The order matters, as both cases use the same drive: the first needs the tray closed as the
    // fixture left it, and the second opens it and leaves it open. Only the qualifier tells them
    // apart, 0x01 for closed and 0x02 for open.
    const Case cases[] = {
        { {}, "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0\n" },
        { { "vdrive", "eject", "0" }, "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0\n" },
    };
    for (const Case& c : cases) {
        if (!c.prepare.empty()) {
            ASSERT_EQ(run(c.prepare).rc, 0);
        }
        // An inquiry succeeds without a medium, so the exit status stays 0 although the unit-ready
        // test reports an error. The sense lines go to standard error and the identification to
        // standard output.
        Result r = run({ "cdrecord-dummy", "dev=/dev/scd0", "-V", "-inq" });
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.err.find("\nExecuting 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s\n"
                             "CDB:  00 00 00 00 00 00\n"
                             "Errno: 5 (Input/output error), test unit ready scsi sendcmd: no error\n"
                             "CDB:  00 00 00 00 00 00\n"
                             "status: 0x2 (CHECK CONDITION)\n"),
            std::string::npos);
        EXPECT_NE(r.err.find(std::string("Sense Key: 0x2 Not Ready, Segment 0\n") + c.sense
                      + "Sense flags: Blk 0 (not valid) \ncmd finished after 0.001s timeout 40s\n"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("Identification : 'LTR-52327S      '\nRevision       : 'QS0C'\n"), std::string::npos);
    }
}

TEST_F(StandIn, MediumQueriesOfABlankCDR)
{
    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-R" }).rc, 0);
    Result atip = run({ "cdrecord-dummy", "dev=/dev/scd0", "-atip" });
    EXPECT_EQ(atip.rc, 0);
    // The block addresses and the times in parentheses must agree. At 75 frames a second 79:59/74
    // is 359999 frames, less the 150 of the two-second offset 359849. Times in the lead-in count
    // backwards from zero: 97:26/66 is 438516 frames, less 450150 gives -11634.
    EXPECT_NE(atip.out.find("ATIP info from disk:\n  Indicated writing power: 5\n  Is not unrestricted\n  Is not erasable\n"
                            "  ATIP start of lead in:  -11634 (97:26/66)\n  ATIP start of lead out: 359849 (79:59/74)\n"
                            "Disk type:    Short strategy type (Phthalocyanine or similar)\nManuf. index: 3\n"),
        std::string::npos)
        << atip.out;
    EXPECT_NE(atip.out.find("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n"), std::string::npos);

    // A blank disc has no session to report, yet the exit status is 0. A caller can tell only from
    // the empty standard output and the message on standard error.
    Result msinfo = run({ "cdrecord-dummy", "dev=/dev/scd0", "-msinfo" });
    EXPECT_EQ(msinfo.rc, 0);
    EXPECT_EQ(msinfo.out, "");
    EXPECT_EQ(msinfo.err, "wodim: Cannot read session offset\n");

    // Unlike -msinfo, -toc fails on a blank disc, and it must not print any track line before it
    // does.
    Result toc = run({ "cdrecord-dummy", "dev=/dev/scd0", "-toc" });
    EXPECT_EQ(toc.rc, 255);
    EXPECT_EQ(toc.out.find("track:"), std::string::npos);
}

TEST_F(StandIn, ErrorsWithoutAWritableMedium)
{
    std::string image = makeImage("a", "one");
    struct Case {
        std::vector<std::vector<std::string>> prepare;
        std::vector<std::string> command;
        int rc;
        const char* error;
    };
    // Each case names the steps that prepare drive 0, the command that must fail, its exit status
    // and a text its standard error has to contain. The tsize case announces 400000 sectors for a
    // disc of 359849, so it has to be refused for its size, with nothing on standard input.
    const Case cases[] = {
        { {}, { "cdrecord-dummy", "dev=/dev/scd0", "-v", "-tao", "-data", image }, 255, "wodim: No disk / Wrong disk!\n" },
        { { { "vdrive", "insert", "0", "CD-R" }, { "vdrive", "open", "0" } },
            { "cdrecord-dummy", "dev=/dev/scd0", "-toc" }, 255, "wodim: No disk / Wrong disk!\n" },
        { { { "vdrive", "insert", "0", "CD-R" } }, { "cdrecord-dummy", "dev=/dev/scd0", "blank=fast" }, 255,
            "wodim: Cannot blank disk, aborting.\n" },
        { { { "vdrive", "insert", "0", "CD-R" }, { "vdrive", "fault", "0", "pca", "1" } },
            { "cdrecord-dummy", "dev=/dev/scd0", "-v", "-tao", "-data", image }, 255,
            "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0\n" },
        { { { "vdrive", "insert", "0", "CD-R" }, { "vdrive", "fault", "0", "nosuchdevice", "1" } },
            { "cdrecord-dummy", "dev=/dev/scd0", "-inq" }, 255, "wodim: No such device or address. \n" },
        { { { "vdrive", "insert", "0", "DVD+R" } }, { "cdrecord-dummy", "dev=/dev/scd0", "-tao", "-data", image }, 255,
            "wodim: Sorry, no supported CD/DVD-Recorder found on this target.\n" },
        { { { "vdrive", "insert", "0", "CD-R" } },
            { "cdrecord-dummy", "dev=/dev/scd0", "-v", "-tao", "tsize=400000s", "-data", "-" }, 255,
            "wodim: WARNING: Data may not fit on current disk.\n"
            "wodim: Notice: Use -overburn option to write more than the official disk capacity.\n" },
    };
    for (const Case& c : cases) {
        for (const auto& step : c.prepare)
            ASSERT_EQ(run(step).rc, 0);
        Result r = run(c.command);
        EXPECT_EQ(r.rc, c.rc) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // A refused command must leave the image empty. file_size throws for a missing path, so
        // disc.img has to exist even in the first case, where no medium was inserted.
        EXPECT_EQ(std::filesystem::file_size(disc(0)), 0u) << c.error;
        // Clears the fault and takes the medium out so that the next case starts with an empty
        // drive. Both commands have to succeed with nothing to do as well, as after the first
        // case, which sets no fault and inserts nothing.
        ASSERT_EQ(run({ "vdrive", "fault", "0", "clear" }).rc, 0);
        ASSERT_EQ(run({ "vdrive", "remove", "0" }).rc, 0);
    }
}

TEST_F(StandIn, DataWriteFromStdinThenASecondSessionReadsBack)
{
    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-R" }).rc, 0);
    std::string first = makeImage("first", "one");
    long long sectors = static_cast<long long>(std::filesystem::file_size(first) / 2048);
    // The image comes through standard input, so its length has to be announced with tsize. -multi
    // leaves the disc open for the second session below. dev=1,0,0, /dev/scd0 and /dev/sr0 are
    // used in turn for the same drive, the one behind disc(0).
    Result w = run({ "cdrecord-dummy", "-v", "dev=1,0,0", "speed=16", "-tao", "-multi", "gracetime=2",
                       "tsize=" + std::to_string(sectors) + "s", "-data", "-" },
        first);
    ASSERT_EQ(w.rc, 0) << w.err;
    // Each step of the countdown goes back over the previous one with backspaces instead of
    // starting a new line, so the whole count from gracetime=2 down to 0 is one line of output.
    EXPECT_NE(w.out.find("Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.\n"
                         "Last chance to quit, starting real write in    2 seconds.\b\b\b\b\b\b\b\b\b\b\b\b\b   1 seconds."
                         "\b\b\b\b\b\b\b\b\b\b\b\b\b   0 seconds. Operation starts.\n"),
        std::string::npos)
        << w.out;
    // The track takes two blocks more than the image: an image of 180 sectors leaves 359849 - 182
    // = 359667 blocks.
    EXPECT_NE(w.out.find("Blocks total: 359849 Blocks current: 359849 Blocks remaining: " + std::to_string(359849 - sectors - 2)),
        std::string::npos);
    EXPECT_NE(w.out.find("\rTrack 01:    0 of    0 MB written."), std::string::npos);
    EXPECT_NE(w.out.find("\nTrack 01: Total bytes read/written: "), std::string::npos);
    EXPECT_NE(w.out.find("Fixating...\nFixating time: "), std::string::npos);
    EXPECT_NE(w.err.find("wodim: fifo had "), std::string::npos);

    Result ms = run({ "cdrecord-dummy", "dev=/dev/scd0", "-msinfo" });
    // The first number is the start of the last session, the second the block where the next one
    // may begin: the image, the two extra blocks and 11400 more. For 180 sectors that is
    // "0,11582".
    std::string pair = "0," + std::to_string(sectors + 2 + 11400);
    ASSERT_EQ(ms.out, pair + "\n");

    std::string secondDir = root + "/second.dir";
    std::filesystem::create_directories(secondDir);
    writeTextFile(secondDir + "/second.txt", "two");
    std::string second = root + "/second.iso";
    // -M reads the first session's directories from the disc image, and -C says where the new
    // session will lie, so the new image lists the old files too, with addresses that hold only if
    // it is written at exactly that block.
    ASSERT_EQ(run({ "genisoimage", "-quiet", "-R", "-J", "-C", pair, "-M", disc(0), "-o", second, secondDir }).rc, 0);
    // Without -multi this write closes the disc, which the last check of this test depends on.
    ASSERT_EQ(run({ "cdrecord-dummy", "-v", "dev=/dev/sr0", "-tao", "-data", second }).rc, 0);

    // substr(2) drops the leading "0," and leaves the start of the second session. Both files must
    // be listed from there: the first by the merged directories, the second as new content.
    Result listing = run({ "isoinfo", "-i", disc(0), "-T", pair.substr(2), "-R", "-l" });
    EXPECT_NE(listing.out.find("first.txt"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("second.txt"), std::string::npos) << listing.out;
    // The directory entry comes from the second session but the data lies in the first, so this
    // fails if either session was stored at the wrong block.
    Result content = run({ "isoinfo", "-i", disc(0), "-T", pair.substr(2), "-R", "-x", "/first.txt" });
    EXPECT_EQ(content.out, "one");

    Result toc = run({ "cdrecord-dummy", "dev=/dev/scd0", "-toc" });
    EXPECT_NE(toc.out.find("first: 1 last 2\ntrack:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"),
        std::string::npos)
        << toc.out;
    // On the closed disc no further session can begin, so standard output is empty again, this
    // time with the message about the writable address.
    Result closed = run({ "cdrecord-dummy", "dev=/dev/scd0", "-msinfo" });
    EXPECT_EQ(closed.out, "");
    EXPECT_NE(closed.err.find("wodim: Cannot read first writable address\n"), std::string::npos);
}

TEST_F(StandIn, DummyWriteBlankingAndBusyDrive)
{
    std::string image = makeImage("a", "one");
    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-RW" }).rc, 0);
    Result dummy = run({ "cdrecord-dummy", "-v", "dev=/dev/scd0", "-dummy", "-tao", "-data", image });
    EXPECT_EQ(dummy.rc, 0);
    EXPECT_NE(dummy.out.find("in dummy TAO mode for single session."), std::string::npos);
    // A dummy write goes through the same messages but must store nothing, so the real write that
    // follows still finds a blank disc.
    EXPECT_EQ(std::filesystem::file_size(disc(0)), 0u);

    ASSERT_EQ(run({ "cdrecord-dummy", "dev=/dev/scd0", "-tao", "-data", image }).rc, 0);
    EXPECT_GT(std::filesystem::file_size(disc(0)), 0u);
    Result blank = run({ "cdrecord-dummy", "-v", "dev=/dev/scd0", "blank=fast" });
    EXPECT_EQ(blank.rc, 0);
    EXPECT_NE(blank.out.find("Starting to write CD/DVD at speed  24.0 in real BLANK mode for single session.\n"),
        std::string::npos);
    EXPECT_NE(blank.out.find("Blanking PMA, TOC, pregap\nBlanking time: "), std::string::npos);
    // After blanking, the disc has to behave like one never written, and -toc fails as it does on
    // a blank CD-R.
    EXPECT_EQ(run({ "cdrecord-dummy", "dev=/dev/scd0", "-toc" }).rc, 255);

    vdrive::DriveStore store;
    // The lock is held by the test process until the end of the test, so the programs started from
    // here on find drive 0 in use. Steps that need the drive have to come before it.
    vdrive::BusyLock busy(store, 0);
    ASSERT_TRUE(busy.acquired());
    Result r = run({ "cdrecord-dummy", "dev=/dev/scd0", "-tao", "-data", image });
    EXPECT_EQ(r.rc, 255);
    EXPECT_NE(r.err.find("wodim: Device or resource busy. \nCannot open SCSI driver!\n"), std::string::npos);
    Result g = run({ "growisofs-dummy", "-Z", "/dev/scd0=" + image });
    // 144 is 128 plus 16, the number of EBUSY on Linux, the error named in the message.
    EXPECT_EQ(g.rc, 144);
    EXPECT_EQ(g.err, ":-( unable to open64(\"/dev/scd0\",O_RDONLY): Device or resource busy\n");
}

TEST_F(StandIn, DvdWritesFormatAndVerify)
{
    ASSERT_EQ(run({ "vdrive", "insert", "1", "DVD+RW" }).rc, 0);
    Result format = run({ "dvd+rw-format-dummy", "-gui", "/dev/scd1" });
    EXPECT_EQ(format.rc, 0);
    EXPECT_NE(format.err.find("* formatting 50.0%\n"), std::string::npos);

    std::string dir = root + "/dvd.dir";
    std::filesystem::create_directories(dir);
    writeTextFile(dir + "/dvd.txt", "dvd data");
    Result z = run({ "growisofs-dummy", "-Z", "/dev/scd1", "-use-the-force-luke=notray", "-R", "-J", dir });
    ASSERT_EQ(z.rc, 0) << z.err;
    // rfind with position 0 tests whether the output starts with this text. The notray option is
    // meant for the writing program itself and must not appear among genisoimage's arguments.
    EXPECT_EQ(z.out.rfind("Executing 'genisoimage -R -J " + dir + " | builtin_dd of=/dev/scd1 obs=32k seek=0'\n", 0), 0u);
    EXPECT_NE(z.out.find(" (100.0%) @8.0x, remaining 0:00 RBU 100.0% UBU  98.2%\n"), std::string::npos);
    EXPECT_NE(z.err.find("/dev/scd1: writing lead-out\n"), std::string::npos);

    std::string more = root + "/more.dir";
    std::filesystem::create_directories(more);
    writeTextFile(more + "/more.txt", "more");
    Result m = run({ "growisofs-dummy", "-M", "/dev/scd1", "-use-the-force-luke=notray", "-R", "-J", more });
    ASSERT_EQ(m.rc, 0) << m.err;
    EXPECT_NE(m.out.find(" -C 16,"), std::string::npos);
    // No -T here, so isoinfo starts from the descriptors at the beginning of the disc. Seeing both
    // files means that -M has made these lead to the merged directories.
    Result listing = run({ "isoinfo", "-i", disc(1), "-R", "-l" });
    EXPECT_NE(listing.out.find("dvd.txt"), std::string::npos);
    EXPECT_NE(listing.out.find("more.txt"), std::string::npos);

    // The disc also holds dvd.txt from the first write, which is not in this directory. The
    // comparison must still succeed, so files carried over from an earlier session do not count as
    // differences.
    Result ok = run({ "DAZovudaz-dummy", "maxSpeed=16", more, "/dev/scd1" });
    EXPECT_EQ(ok.rc, 0) << ok.out;
    writeTextFile(more + "/more.txt", "changed");
    Result bad = run({ "DAZovudaz-dummy", more, "/dev/scd1" });
    EXPECT_EQ(bad.rc, 1);
    EXPECT_NE(bad.out.find("error: /more.txt differs\n"), std::string::npos) << bad.out;

    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-R", "written", "abc" }).rc, 0);
    // The key given to the insert command has to turn up in the volume header, where it tells one
    // written disc from another.
    Result header = run({ "DAZovudaz-dummy", "readISOHeader", "/dev/scd0", "0" });
    EXPECT_NE(header.out.find("preparer ID = Key: abc, vdrive\n"), std::string::npos) << header.out;
    Result cd = run({ "growisofs-dummy", "-Z", "/dev/scd0", "-R", dir });
    EXPECT_NE(cd.err.find("media is not recognized as recordable DVD"), std::string::npos);
    Result zero = run({ "growisofs-dummy", "-Z", "/dev/scd1=/dev/zero", "-use-the-force-luke" });
    EXPECT_EQ(zero.rc, 0) << zero.err;
    EXPECT_NE(zero.out.find("Executing 'builtin_dd if=/dev/zero of=/dev/scd1 obs=32k seek=0'\n"), std::string::npos);
    // Writing from /dev/zero has to leave the image file empty, although the disc held two
    // sessions before.
    EXPECT_EQ(std::filesystem::file_size(disc(1)), 0u);
}

// The BD lines of the real programs, as their sources print them (tests' data): run -> lines.
std::map<std::string, std::vector<std::string>> recordedBlurayLines()
{
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream in(readTextFile(std::string(TEST_SOURCE_DIR) + "/tests/support/captures/dvd+rw-tools-bd-lines.txt"));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos)
            continue;
        std::string text = line.substr(tab + 1);
        for (size_t at = text.find("\\t"); at != std::string::npos; at = text.find("\\t", at + 1))
            text.replace(at, 2, "\t");
        lines[line.substr(0, tab)].push_back(text + "\n");
    }
    return lines;
}

TEST_F(StandIn, BlurayWritesFormatAndMediaInfoAsTheRealPrograms)
{
    std::map<std::string, std::vector<std::string>> recorded = recordedBlurayLines();
    ASSERT_EQ(recorded.size(), 7u) << "every run of the data file";
    auto expectRecorded = [&](const std::string& run, const std::string& output) {
        for (const std::string& line : recorded[run])
            EXPECT_NE(output.find(line), std::string::npos) << run << ": " << line << "in:\n" << output;
    };
    ASSERT_EQ(run({ "vdrive", "add", "bdrw" }).rc, 0);
    EXPECT_NE(run({ "cdrecord-dummy", "dev=1,2,0", "-inq" }).out.find("Identification : 'BD-RE  WH16NS40 '"), std::string::npos);
    std::string dir = root + "/bd.dir";
    std::filesystem::create_directories(dir);
    writeTextFile(dir + "/bd.txt", "bd data");

    // A BD-R written without a spare area, the way the server asks.
    ASSERT_EQ(run({ "vdrive", "insert", "2", "BD-R" }).rc, 0);
    Result info = run({ "dvd+rw-mediainfo-dummy", "/dev/scd2" });
    EXPECT_EQ(info.rc, 0) << info.err;
    expectRecorded("mediainfo-bdr", info.out);
    EXPECT_NE(info.out.find(" Free Blocks:           12219392*2KB\n"), std::string::npos) << info.out;
    Result r = run({ "growisofs-dummy", "-Z", "/dev/scd2", "-use-the-force-luke=notray,spare:none", "-R", "-J", dir });
    ASSERT_EQ(r.rc, 0) << r.err;
    expectRecorded("growisofs-bdr", r.err);
    EXPECT_EQ(r.err.find("pre-formatting"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("@12.0x, remaining"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("out @ average "), std::string::npos) << r.out;
    EXPECT_NE(run({ "isoinfo", "-i", disc(2), "-R", "-l" }).out.find("bd.txt"), std::string::npos);
    // Without spare:none growisofs gives a blank BD-R its spare area first.
    ASSERT_EQ(run({ "vdrive", "insert", "2", "BD-R" }).rc, 0);
    Result spare = run({ "growisofs-dummy", "-Z", "/dev/scd2", "-R", dir });
    ASSERT_EQ(spare.rc, 0) << spare.err;
    expectRecorded("growisofs-bdr-spare", spare.err);

    ASSERT_EQ(run({ "vdrive", "insert", "2", "BD-R DL" }).rc, 0);
    expectRecorded("mediainfo-bdrdl", run({ "dvd+rw-mediainfo-dummy", "/dev/scd2" }).out);

    // A blank BD-RE: growisofs formats it itself, or dvd+rw-format does it first.
    ASSERT_EQ(run({ "vdrive", "insert", "2", "BD-RE" }).rc, 0);
    Result re = run({ "dvd+rw-mediainfo-dummy", "/dev/scd2" });
    expectRecorded("mediainfo-bdre", re.out);
    EXPECT_NE(re.out.find(" Disc status:           blank\n"), std::string::npos) << re.out;
    Result rew = run({ "growisofs-dummy", "-Z", "/dev/scd2", "-use-the-force-luke=notray", "-speed=2", "-R", dir });
    ASSERT_EQ(rew.rc, 0) << rew.err;
    expectRecorded("growisofs-bdre", rew.err);
    EXPECT_EQ(rew.err.find("closing"), std::string::npos) << "a BD-RE is not closed: " << rew.err;
    ASSERT_EQ(run({ "vdrive", "insert", "2", "BD-RE" }).rc, 0);
    Result format = run({ "dvd+rw-format-dummy", "-gui", "/dev/scd2" });
    expectRecorded("format-bdre", format.err);
    EXPECT_NE(format.err.find("* formatting 100.0%\n"), std::string::npos) << format.err;
    Result again = run({ "dvd+rw-format-dummy", "-gui", "/dev/scd2" });
    EXPECT_NE(again.err.find("- media is not blank\n"), std::string::npos) << again.err;
    Result formatted = run({ "growisofs-dummy", "-Z", "/dev/scd2", "-use-the-force-luke=notray", "-R", dir });
    ASSERT_EQ(formatted.rc, 0) << formatted.err;
    EXPECT_EQ(formatted.err.find("pre-formatting"), std::string::npos) << formatted.err;

    ASSERT_EQ(run({ "vdrive", "insert", "2", "DVD-R DL" }).rc, 0);
    EXPECT_NE(run({ "dvd+rw-mediainfo-dummy", "/dev/scd2" }).out.find(" Mounted Media:         15h, DVD-R Dual Layer Sequential\n"),
        std::string::npos);

    // A DVD drive knows nothing of a BD: the refusals a CD gets from the DVD programs.
    ASSERT_EQ(run({ "vdrive", "insert", "1", "BD-R" }).rc, 0);
    Result dvd = run({ "growisofs-dummy", "-Z", "/dev/scd1", "-R", dir });
    EXPECT_NE(dvd.err.find("media is not recognized as recordable DVD"), std::string::npos) << dvd.err;
    Result dvdInfo = run({ "dvd+rw-mediainfo-dummy", "/dev/scd1" });
    EXPECT_EQ(dvdInfo.rc, 252);
    EXPECT_NE(dvdInfo.err.find(":-( non-DVD media mounted, exiting...\n"), std::string::npos);
    EXPECT_NE(run({ "cdrecord-dummy", "dev=/dev/scd1", "-atip" }).out.find("CD-R/CD-RW driver"), std::string::npos);
}

TEST_F(StandIn, AutofeedPutsABlankMediumIntoTheClosedTray)
{
    ASSERT_EQ(run({ "vdrive", "autofeed", "0", "CD-R" }).rc, 0);
    ASSERT_EQ(run({ "cdrecord-dummy", "dev=/dev/scd0", "-eject" }).rc, 0);
    EXPECT_NE(run({ "vdrive", "show", "0" }).out.find("tray open"), std::string::npos);
    Result load = run({ "cdrecord-dummy", "dev=/dev/scd0", "-load" });
    EXPECT_EQ(load.rc, 0) << load.err;
    Result show = run({ "vdrive", "show", "/dev/scd0" });
    EXPECT_NE(show.out.find("tray closed"), std::string::npos);
    EXPECT_NE(show.out.find("medium CD-R, blank"), std::string::npos) << show.out;
    // A reload of a written disc (before a verification) keeps it; closing the tray by hand
    // feeds a blank one.
    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-R", "written" }).rc, 0);
    ASSERT_EQ(run({ "cdrecord-dummy", "dev=/dev/scd0", "-eject" }).rc, 0);
    ASSERT_EQ(run({ "cdrecord-dummy", "dev=/dev/scd0", "-load" }).rc, 0);
    EXPECT_NE(run({ "vdrive", "show", "0" }).out.find("medium CD-R, written"), std::string::npos);
    ASSERT_GT(std::filesystem::file_size(disc(0)), 0u);
    ASSERT_EQ(run({ "vdrive", "eject", "0" }).rc, 0);
    ASSERT_EQ(run({ "vdrive", "close", "0" }).rc, 0);
    EXPECT_NE(run({ "vdrive", "show", "0" }).out.find("medium CD-R, blank"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(disc(0)), 0u) << "the fed disc's image holds nothing of the old one";
    // A written disc of another type was put in by hand (a CD-RW to blank): closing keeps it.
    ASSERT_EQ(run({ "vdrive", "insert", "0", "CD-RW", "written" }).rc, 0);
    ASSERT_EQ(run({ "vdrive", "eject", "0" }).rc, 0);
    ASSERT_EQ(run({ "vdrive", "close", "0" }).rc, 0);
    Result kept = run({ "vdrive", "show", "0" });
    EXPECT_NE(kept.out.find("medium CD-RW, written"), std::string::npos) << kept.out;
    ASSERT_GT(std::filesystem::file_size(disc(0)), 0u);
    ASSERT_EQ(run({ "vdrive", "autofeed", "0", "off" }).rc, 0);
    ASSERT_EQ(run({ "vdrive", "remove", "0" }).rc, 0);
    Result empty = run({ "cdrecord-dummy", "dev=/dev/scd0", "-load" });
    EXPECT_EQ(empty.rc, 255);
    EXPECT_NE(empty.err.find("wodim: No disk / Wrong disk!"), std::string::npos);
}

} // namespace

TEST_F(StandIn, VdriveNamesAnUnknownCommandAndTheDirectoryItCreates)
{
    Result unknown = run({ "vdrive", "bogus", "0" });
    EXPECT_EQ(unknown.rc, 2);
    EXPECT_EQ(unknown.err, "vdrive: unknown command bogus\n\"vdrive help\" lists the commands.\n");
    // Checked before any valid command runs in this test, since a valid one may create the
    // directory.
    EXPECT_FALSE(std::filesystem::exists(root + "/vdrives")) << "an unknown command made the drive directory";

    // Without VDRIVEDIR the drives go to the spool's "vdrives", which is named once, when it is made.
    unsetenv("VDRIVEDIR");
    setenv("SPOOLDIR", (root + "/spool").c_str(), 1);
    Result first = run({ "vdrive", "list" });
    Result second = run({ "vdrive", "list" });
    // The variable is removed before the checks, so it does not reach programs started by later
    // tests in this process.
    unsetenv("SPOOLDIR");
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.err, "vdrive: VDRIVEDIR is not set; creating the drives in " + root + "/spool/vdrives\n");
    EXPECT_TRUE(std::filesystem::is_directory(root + "/spool/vdrives/0"));
    // The directory exists by the second call, so the notice is not repeated, while the listing
    // stays the same.
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, first.out);
}
