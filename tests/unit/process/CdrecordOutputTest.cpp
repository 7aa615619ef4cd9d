/*
 * Feeds lines of burning programs to CdrecordOutput and CdrdaoOutput and checks both the event
 * that each line yields and the state that builds up behind it. The interpreters are stateful:
 * sizes, errors and disc facts add up from line to line, and some also go into the MediumInfo
 * given at construction, which may be null. A fresh interpreter therefore stands for one run of a
 * program, and the order of the lines matters. The first part uses single lines with known
 * figures; the second replays whole transcripts from disk through LineReader.
 */
#include "process/CdrdaoOutput.h"
#include "process/CdrecordOutput.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "process/LineReader.h"
#include "process/MediumInfo.h"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

class CdrecordOutputTest : public ::testing::Test {
protected:
    // The code under test asks the global Clock for the time, so the fixture puts its own clock
    // there. TearDown must take it out again, because the pointer refers to a member that dies
    // with the fixture.
    void SetUp() override { Clock::install(&clock); }
    void TearDown() override { Clock::install(nullptr); }

    // Feeds the lines up to the first one that ends the run, kept in ending; returns what it
    // says (a failure's text, or "restartWithoutMulti"), "" when no line ended the run.
    std::string feed(CdrecordOutput& output, const std::vector<std::string>& lines)
    {
        // Cleared first, so that a feed that ends normally leaves a default event with terminate
        // false and not the ending of an earlier feed.
        ending = CdrecordEvent();
        for (const std::string& line : lines) {
            CdrecordEvent event = output.interpret(String(line));
            if (event.kind == CdrecordEvent::Kind::restartWithoutMulti) {
                ending = event;
                return "restartWithoutMulti";
            }
            // The lines after a failure are not interpreted, so the state checked afterwards is
            // that at the moment the run ended.
            if (event.kind == CdrecordEvent::Kind::failure) {
                ending = event;
                return event.text.str();
            }
        }
        return "";
    }

    ManualClock clock;
    MediumInfo medium;
    CdrecordEvent ending;
};

// The TEST UNIT READY blocks wodim prints with -V, as in the drive transcripts.
std::vector<std::string> unitReadyFailure(const char* code, const char* text)
{
    // The caller picks the sense code and its text; the rest is the same for each state. The text
    // stands in parentheses, which is where the interpreter finds it.
    return {
        "",
        "Executing 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s",
        "CDB:  00 00 00 00 00 00",
        "Errno: 5 (Input/output error), test unit ready scsi sendcmd: no error",
        "CDB:  00 00 00 00 00 00",
        "status: 0x2 (CHECK CONDITION)",
        "Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A 01 00 00 00 00",
        "Sense Key: 0x2 Not Ready, Segment 0",
        std::string("Sense Code: ") + code + " (" + text + ") Fru 0x0",
        "Sense flags: Blk 0 (not valid) ",
        "cmd finished after 0.001s timeout 40s",
    };
}

TEST_F(CdrecordOutputTest, UnitReadyStates)
{
    CdrecordOutput ready(&medium);
    // A command that finishes without any sense lines in between means the unit is ready.
    feed(ready, { "Executing 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s", "CDB:  00 00 00 00 00 00",
                    "cmd finished after 0.001s timeout 40s" });
    EXPECT_TRUE(ready.unitReady());
    EXPECT_FALSE(ready.noMedium());
    EXPECT_EQ(ready.errorText(), std::nullopt);

    struct Case {
        const char* code;
        const char* text;
        bool noMedium, trayOpen, trayClosed, becoming;
    };
    // Code 0x3A means no medium, and its qualifier tells the tray: 0x01 closed, 0x02 open. Code
    // 0x04 with 0x01 is a drive still loading, which must not count as an empty one.
    const Case cases[] = {
        { "0x3A Qual 0x01", "medium not present - tray closed", true, false, true, false },
        { "0x3A Qual 0x02", "medium not present - tray open", true, true, false, false },
        { "0x04 Qual 0x01", "logical unit is in process of becoming ready", false, false, false, true },
    };
    for (const Case& c : cases) {
        CdrecordOutput output(&medium);
        EXPECT_EQ(feed(output, unitReadyFailure(c.code, c.text)), "");
        EXPECT_FALSE(output.unitReady()) << c.text;
        EXPECT_EQ(output.noMedium(), c.noMedium) << c.text;
        EXPECT_EQ(output.noMediumTrayOpen(), c.trayOpen) << c.text;
        EXPECT_EQ(output.trayClosed(), c.trayClosed) << c.text;
        EXPECT_EQ(output.becomingReady(), c.becoming) << c.text;
        ASSERT_TRUE(output.errorText().has_value());
        EXPECT_EQ(output.errorText()->str(), c.text);
        // The opcode is the first byte of the CDB line, which is 00 for TEST UNIT READY. Zero is
        // thus a real opcode here and does not mean that none was seen.
        EXPECT_EQ(output.firstErrorOpcode(), 0);
    }
}

TEST_F(CdrecordOutputTest, SenseTextIsCutAndTheFirstErrorWins)
{
    CdrecordOutput output(&medium);
    std::string longText = "power calibration area error and a lot more words after it";
    // Each sense code belongs to the CDB line before it. The first error is 0x54 and the second
    // 0x2A; the text stays that of the first, while the opcodes of both can be asked for.
    feed(output, { "CDB:  54 01 00 00 00 00 00 00 00 00", "Sense Key: 0x3 Medium Error, Segment 0",
                     "Sense Code: 0x73 Qual 0x03 (" + longText + ") Fru 0x0", "CDB:  2A 00 00 00 00 00 00 00 1F 00",
                     "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0" });
    // Cut at 44 characters, which leaves "power calibration area error and a lot more " with its
    // trailing blank.
    EXPECT_EQ(output.errorText()->str(), longText.substr(0, 44));
    EXPECT_EQ(output.firstErrorOpcode(), 0x54);
    EXPECT_EQ(output.lastErrorOpcode(), 0x2A);

    CdrecordOutput noText(&medium);
    feed(noText, { "CDB:  43 00 00 00 00 00 00 00 0C 00", "Sense Code: 0x24 Qual 0x00 Fru 0x0" });
    // A sense code without a text in parentheses still counts as an error: the value is present
    // but empty, unlike the nullopt of a run without errors.
    EXPECT_EQ(noText.errorText()->str(), "");
}

TEST_F(CdrecordOutputTest, MediumAndProgressLines)
{
    CdrecordOutput output(&medium);
    feed(output, {
                     "Current Secsize: 2048",
                     "  Is erasable",
                     "Manuf. index: 3",
                     "Track 01: data    28 MB        ",
                     "Track 02: audio   10 MB (01:00.00) no preemp     ",
                     "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 345010",
                 });
    // 1 means that sizes have been announced but no progress line has come yet; the steps below
    // move it to 2 while a track is being written and to 0 at its summary.
    EXPECT_EQ(output.writeState(), 1);
    EXPECT_EQ(medium.blocksTotal, 359849);
    EXPECT_EQ(medium.blocksRemaining, 345010);
    EXPECT_EQ(medium.sectorSize, 2048);
    EXPECT_TRUE(medium.erasable);
    EXPECT_EQ(medium.manufacturerIndex, 3);
    // The announced track sizes add up: 28 for the data track and 10 for the audio track.
    EXPECT_EQ(output.getMBTotal(), 38);

    struct Step {
        const char* line;
        int written, fifo, state;
    };
    // The steps go through the same interpreter, so they build on each other. The figure in a line
    // is for its own track: after track 1 ends at 28, "3 of 10" on track 2 gives 31. A line
    // without a fifo part counts as 100.
    const Step steps[] = {
        { "Track 01:    0 of   28 MB written.", 0, 100, 2 },
        { "Track 01:   12 of   28 MB written (fifo  98%) [buf  99%]  16.1x.", 12, 98, 2 },
        { "Track 01:   28 of   28 MB written (fifo 100%) [buf  99%]  16.1x.", 28, 100, 2 },
        { "Track 01: Total bytes read/written: 30386176/30386176 (14837 sectors).", 28, 100, 0 },
        { "Track 02:    3 of   10 MB written (fifo  97%) [buf  99%]  16.4x.", 31, 97, 2 },
    };
    for (const Step& step : steps) {
        feed(output, { step.line });
        EXPECT_EQ(output.getMBWritten(), step.written) << step.line;
        EXPECT_EQ(output.fifo(), step.fifo) << step.line;
        EXPECT_EQ(output.writeState(), step.state) << step.line;
    }
    EXPECT_FALSE(output.fixating());
    feed(output, { "Fixating..." });
    EXPECT_TRUE(output.fixating());
}

// Shown by the fuzz target's sanitizers on a hand-made input: the track sizes and written
// megabytes were summed in int, so numbers near its limit overflowed. The sums now stay there.
TEST_F(CdrecordOutputTest, SizesBeyondTheIntegerRangeStayAtItsLimit)
{
    CdrecordOutput total(&medium);
    feed(total, { "Track 01: audio 2147483647 MB (04:00.00) no preemp", "Track 02: audio 2147483647 MB (04:00.00) no preemp" });
    EXPECT_EQ(total.getMBTotal(), INT_MAX);
    // Negative sizes are added as they stand: from the limit, 2147483647 - 2147483648 gives -1.
    // The next one would go below the range and stops at INT_MIN.
    feed(total, { "Track 03: data -2147483648 MB" });
    EXPECT_EQ(total.getMBTotal(), -1);
    feed(total, { "Track 04: data -2147483648 MB" });
    EXPECT_EQ(total.getMBTotal(), INT_MIN);

    CdrecordOutput written(&medium);
    // The first track alone reaches the limit, so the 5 MB of the second have no room left and the
    // sum must stay where it is instead of turning negative.
    feed(written, { "Track 01: 2147483647 of 2147483647 MB written (fifo 100%)", "Track 02: 5 of 9 MB written (fifo 100%)" });
    EXPECT_EQ(written.getMBWritten(), INT_MAX);
    feed(written, { "Track 02: 9 of 9 MB written (fifo 100%)" });
    EXPECT_EQ(written.getMBWritten(), INT_MAX);
}

TEST_F(CdrecordOutputTest, StartOfWritingEstimatesAndMultisessionSpace)
{
    medium.blocksTotal = 359849;
    medium.blocksCurrent = 300000;
    medium.blocksRemaining = 300000;
    medium.erasable = false;
    CdrecordOutput output(&medium);
    // Read before the line is fed; the exact comparisons below hold because the interpreter takes
    // its start time from the same clock.
    time_t now = clock.now();
    feed(output, { "Starting to write CD/DVD at speed   8.0 in real TAO mode for single session." });
    EXPECT_EQ(medium.writeSpeed, 8);
    EXPECT_TRUE(medium.singleSession);
    EXPECT_EQ(output.writeStart(), now);
    // No track size was announced in this run, and the estimate is then 20 seconds after the
    // start.
    EXPECT_EQ(output.writeEndEstimate(), now + 20);
    EXPECT_EQ(output.fixationSeconds(), 15);

    struct Case {
        long long remaining;
        const char* expected;
    };
    // The limit for a multisession write is 11250 remaining blocks: with 11249 the run is to be
    // restarted without multi, with 11250 it goes on.
    for (const Case& c : { Case { 11249, "restartWithoutMulti" }, Case { 11250, "" } }) {
        CdrecordOutput multi(&medium);
        std::string thrown = feed(multi, { "Blocks total: 359849 Blocks current: 300000 Blocks remaining: " + std::to_string(c.remaining),
                                             "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.",
                                             "Last chance to quit, starting real write in    4 seconds." });
        EXPECT_FALSE(medium.singleSession);
        EXPECT_EQ(thrown, c.expected);
        // The restart event also asks for the running program to be terminated. For the case that
        // goes on, ending is still the default event.
        EXPECT_EQ(ending.terminate, !thrown.empty());
    }

    // cdrskin prints no "Blocks total": the room left is not known, so nothing is restarted,
    // whatever the record held before.
    MediumInfo unknown;
    // Zero is far below the limit of 11250, so a restart here would show that the old record was
    // used although this run never reported its capacity.
    unknown.blocksRemaining = 0;
    CdrecordOutput cdrskin(&unknown);
    EXPECT_EQ(feed(cdrskin, { "Starting to write CD/DVD at speed MAX in real TAO mode for multi session.",
                                "Last chance to quit, starting real write in   0 seconds. Operation starts." }),
        "");
    EXPECT_FALSE(cdrskin.blocksTotalSeen());
    EXPECT_FALSE(ending.terminate);
    EXPECT_EQ(unknown.writeSpeed, 1) << "speed MAX starts the write at an unknown speed";
    EXPECT_FALSE(unknown.singleSession);
}

TEST_F(CdrecordOutputTest, RunEndingMessages)
{
    // A warning that the data may not fit does not end the run by itself. The failure comes when
    // the program announces the start of writing, and with overburning allowed it does not come at
    // all; the first two cases feed the same lines and differ in that flag alone.
    struct Case {
        std::vector<std::string> lines;
        bool overburn;
        std::string thrown;
    };
    const Case cases[] = {
        { { "wodim: WARNING: Data may not fit on current disk.", "Last chance to quit, starting real write in    2 seconds." },
            false, "may not fit" },
        { { "wodim: WARNING: Data may not fit on current disk.", "Last chance to quit, starting real write in    2 seconds." },
            true, "" },
        { { "wodim: Cannot read first writable address" }, false, "can't read first writable address" },
        { { "Re-load disk and hit <CR>" }, false, "Hardware error. Try again!" },
        { { "wodim: Trying to use high speed medium on low speed writer." }, false,
            "Trying to use high speed medium on low speed writer." },
        { { "wodim: Cannot read session offset", "wodim: Cannot read TOC header" }, false, "" },
    };
    for (const Case& c : cases) {
        CdrecordOutput output(nullptr);
        output.setOverburnAllowed(c.overburn);
        EXPECT_EQ(feed(output, c.lines), c.thrown) << c.lines.front();
    }
    // Unreadable offsets and tables of contents are noted as facts about the disc and do not end
    // the run, since a disc without a session can cause them too.
    CdrecordOutput unreadable(nullptr);
    feed(unreadable, { "wodim: Cannot read session offset", "wodim: Cannot read TOC/PMA" });
    EXPECT_TRUE(unreadable.sessionOffsetUnreadable());
    EXPECT_TRUE(unreadable.tocUnreadable());

    CdrecordOutput fit(nullptr);
    feed(fit, { "wodim: WARNING: Data may not fit on current disk." });
    // The warning is already available as the error text before any line has ended the run.
    EXPECT_EQ(fit.errorText()->str(), "may not fit");
}

// Every line turns into one event value, lines of the recorded wodim and cdrskin runs.
TEST_F(CdrecordOutputTest, EachLineIsOneEvent)
{
    using Kind = CdrecordEvent::Kind;
    // The defaults are what an event without figures carries: 0 of 0 MB and a full fifo. A case
    // names figures only where its line has them.
    struct Case {
        const char* line;
        Kind kind;
        int writtenMB = 0;
        int totalMB = 0;
        int fifo = 100;
    };
    const Case cases[] = {
        { "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 345010", Kind::capacity },
        { "Track 01:    4 of   11 MB written (fifo  97%) [buf  50%]  136.5x.", Kind::progress, 4, 11, 97 },
        { "Track 01:   12 MB written (fifo 100%) [buf  99%]  16.0x.", Kind::none },
        { "Fixating...", Kind::fixating },
        { "Fixating time:   12.122s", Kind::fixated },
        { "wodim: No such device or address. Cannot send SCSI cmd via ioctl", Kind::deviceLost },
        { "wodim: No such device or address. Cannot open SCSI driver!", Kind::none },
        { "cdrskin: status 1 burn_disc_blank \"The drive holds a blank disc\"", Kind::none },
        { "", Kind::none },
    };
    // Each line gets a fresh interpreter, so its event cannot depend on the lines before. Similar
    // texts must stay apart: a progress line without "of" carries no total and yields no event,
    // and "No such device or address" means a lost device when a command could not be sent, not
    // when the driver could not be opened.
    for (const Case& c : cases) {
        CdrecordOutput output(&medium);
        CdrecordEvent event = output.interpret(String(c.line));
        EXPECT_EQ(event.kind, c.kind) << c.line;
        EXPECT_EQ(event.writtenMB, c.writtenMB) << c.line;
        EXPECT_EQ(event.totalMB, c.totalMB) << c.line;
        EXPECT_EQ(event.fifo, c.fifo) << c.line;
        EXPECT_FALSE(event.terminate) << c.line;
    }
    // The figures of a progress line add up the tracks.
    CdrecordOutput tracks(&medium);
    tracks.interpret(String("Track 01:    3 of    3 MB written (fifo 100%) [buf  99%]   4.0x."));
    CdrecordEvent second = tracks.interpret(String("Track 02:    1 of    2 MB written (fifo  88%) [buf  99%]   4.0x."));
    // 3 MB from the finished track plus 1 of the second, out of 3 + 2. The fifo is not combined;
    // it is the one of the latest line.
    EXPECT_EQ(second.writtenMB, 4);
    EXPECT_EQ(second.totalMB, 5);
    EXPECT_EQ(second.fifo, 88);
}

TEST_F(CdrecordOutputTest, TrayFromModeSenseAndNoSuchDevice)
{
    struct Case {
        const char* line;
        int tray;
    };
    // The third byte after "Mode Sense Data" tells the tray: 71 is open, 70 is closed, and 00
    // gives -1, which stands for not known.
    for (const Case& c : { Case { "Mode Sense Data 00 3A 71 00 00 00 00 00", 1 }, Case { "Mode Sense Data 00 3A 70 00", 0 },
             Case { "Mode Sense Data 00 3A 00 00", -1 } }) {
        CdrecordOutput output(nullptr);
        feed(output, { c.line });
        EXPECT_EQ(output.getTrayOpen(), c.tray) << c.line;
    }
    CdrecordOutput output(nullptr);
    feed(output, { "wodim: No such device or address. " });
    EXPECT_TRUE(output.noSuchDevice());
}

TEST(CdrecordProbes, MsinfoAndTocLines)
{
    auto pair = parseMsinfoLine(String("0,26239"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, 0);
    EXPECT_EQ(pair->second, 26239);
    // A message or a device listing must not pass as a pair, because the probes hand each line of
    // output to this parser.
    EXPECT_FALSE(parseMsinfoLine(String("wodim: Cannot read first writable address")));
    EXPECT_FALSE(parseMsinfoLine(String("Device type    : Removable CD-ROM")));
    // A missing result becomes -1 and so fails the comparison, where reading an empty optional
    // would be undefined.
    EXPECT_EQ(parseTocTrackLine(String("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1")).value_or(-1), 0);
    EXPECT_EQ(parseTocTrackLine(String("track:   2 lba:     26239 (   104956) 05:51:64 adr: 1 control: 4 mode: 1")).value_or(-1), 26239);
    // The lead-out row looks like a track row but has "lout" in place of a number, so it gives no
    // start.
    EXPECT_FALSE(parseTocTrackLine(String("track:lout lba:     14839 (    59356) 03:19:64 adr: 1 control: 4 mode: -1")));
}

// What the probes learn, from lines of the recorded wodim runs.
TEST(CdrecordProbes, WhatTheProbesLearn)
{
    CdrecordOutput toc(nullptr);
    EXPECT_FALSE(toc.tocListed());
    EXPECT_FALSE(toc.burnFreeFlag());
    // Two track rows and the lead-out row. The lead-out shows that the table was listed but is no
    // track, so the count is 2 and the last start stays at 26239 instead of 40000.
    for (const char* line : { "Driver flags   : MMC-3 SWABAUDIO BURNFREE", "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1",
             "track:   2 lba:     26239 (   104956) 05:51:64 adr: 1 control: 4 mode: 1",
             "track:lout lba:     40000 (   160000) 08:55:25 adr: 1 control: 4 mode: -1" })
        toc.interpret(String(line));
    EXPECT_TRUE(toc.tocListed());
    EXPECT_EQ(toc.tocTracks(), 2);
    EXPECT_EQ(toc.lastTrackStart().value_or(-1), 26239);
    EXPECT_EQ(toc.burnFreeFlag(), true);
    // The same line without BURNFREE, to show that a later flags line replaces the earlier answer.
    toc.interpret(String("Driver flags   : MMC-3 SWABAUDIO"));
    EXPECT_EQ(toc.burnFreeFlag(), false) << "the last line counts";

    CdrecordOutput lead(nullptr);
    // -1 means that no lead-out was reported; 0 could be taken for a position.
    EXPECT_EQ(lead.leadOut(), -1);
    lead.interpret(String("  ATIP start of lead out: 359849 (79:59/74)"));
    EXPECT_EQ(lead.leadOut(), 359849);
    EXPECT_FALSE(lead.dvdDriver());
    lead.interpret(String("Using generic SCSI-3/mmc DVD-R(W) driver (mmc_mdvd)."));
    EXPECT_TRUE(lead.dvdDriver());

    CdrecordOutput msinfo(nullptr);
    EXPECT_EQ(msinfo.interpret(String("Device type    : Removable CD-ROM")).kind, CdrecordEvent::Kind::none);
    EXPECT_EQ(msinfo.interpret(String("0,26239")).kind, CdrecordEvent::Kind::msinfo);
    EXPECT_EQ(msinfo.interpret(String("1,2")).kind, CdrecordEvent::Kind::none) << "the first pair is the one";
    // The event appears once, for the first pair, and a later "1,2" neither raises an event nor
    // changes what was stored.
    EXPECT_EQ(msinfo.msinfo(), std::make_pair(0LL, 26239LL));
}

TEST(CdrdaoOutput, ProgressAndFirstTrack)
{
    MediumInfo medium;
    CdrdaoOutput output(&medium);
    struct Case {
        const char* line;
        int progress, written, total, buffer;
    };
    // One interpreter takes the lines in turn, so figures stay until a line replaces them. Of two
    // buffer values the first counts, and a line without any resets it to 100. The "Writing track"
    // line clears the progress mark alone and leaves 7 of 10 MB in place.
    const Case cases[] = {
        { "Wrote 12 of 600 MB (Buffers 100%  98%).", 1, 12, 600, 100 },
        { "Wrote 5 of 10 MB (Buffer  97%).", 1, 5, 10, 97 },
        { "Wrote 7 of 10 MB.", 1, 7, 10, 100 },
        { "Writing track 01 (mode MODE1/MODE1 )...", 0, 7, 10, 100 },
    };
    for (const Case& c : cases) {
        output.interpret(String(c.line));
        EXPECT_EQ(output.progress(), c.progress) << c.line;
        EXPECT_EQ(output.getMBWritten(), c.written) << c.line;
        EXPECT_EQ(output.getMBTotal(), c.total) << c.line;
        EXPECT_EQ(output.getBuffer(), c.buffer) << c.line;
    }
    EXPECT_FALSE(medium.firstTrackData);
    // Each line as one event.
    using Kind = CdrdaoEvent::Kind;
    CdrdaoOutput events(nullptr);
    CdrdaoEvent wrote = events.interpret(String("Wrote 5 of 10 MB (Buffer  97%)."));
    EXPECT_EQ(wrote.kind, Kind::progress);
    EXPECT_EQ(wrote.writtenMB, 5);
    EXPECT_EQ(wrote.totalMB, 10);
    EXPECT_EQ(wrote.buffer, 97);
    CdrdaoEvent error = events.interpret(String("ERROR: Unable to open SCSI device /dev/sr0: No such file or directory."));
    EXPECT_EQ(error.kind, Kind::error);
    // The "ERROR: " prefix is taken off, so the text can be shown as it is. A warning yields no
    // event.
    EXPECT_EQ(error.text.str(), "Unable to open SCSI device /dev/sr0: No such file or directory.");
    EXPECT_EQ(events.interpret(String("WARNING: Cannot read disk info")).kind, Kind::none);
    EXPECT_EQ(events.interpret(String("Writing track 01 (mode MODE1/MODE1 )...")).kind, Kind::none);
    // Just the row of track 1 decides: a data track in second place must leave the flag false, as
    // on a disc that starts with audio.
    output.interpret(String(" 2      DATA    4      05:00:00( 22500)     01:00:00(  4500)"));
    EXPECT_FALSE(medium.firstTrackData);
    output.interpret(String(" 1      DATA    4      00:00:00(     0)     03:17:64( 14839)"));
    EXPECT_TRUE(medium.firstTrackData);
}

} // namespace

// ---------------------------------------------------------------- recorded transcripts

namespace {

// A transcript recorded from the real program, cut into lines as the server reads its output
// (standard output and error together).
std::vector<std::string> transcript(const std::string& relative)
{
    // TEST_SOURCE_DIR comes from the build, so the tests find the files from any working
    // directory.
    std::string path = std::string(TEST_SOURCE_DIR) + "/tests/" + relative;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    std::vector<std::string> lines;
    // The failure is already recorded above. A function that returns a value cannot use ASSERT, so
    // it returns no lines and keeps the reader away from a bad descriptor.
    if (fd < 0)
        return lines;
    LineReader reader(fd);
    while (std::optional<String> line = reader.readLine(0))
        lines.push_back(line->str());
    ::close(fd);
    // An empty transcript is reported here, since a loop over no lines would let some of the tests
    // below pass without checking anything.
    EXPECT_FALSE(lines.empty()) << path;
    return lines;
}

// Takes the short name of a run and gives its path below the tests directory, as transcript
// expects it.
std::string capture(const char* name) { return std::string("support/captures/cdrskin-") + name + ".txt"; }

} // namespace

// cdrskin 1.5.4 on files (stdio: drives), as the server runs it: what each run says about the
// disc, and why a failed one failed.
TEST_F(CdrecordOutputTest, CdrskinTranscripts)
{
    using Status = CdrecordOutput::DiscStatus;
    struct Case {
        const char* name;
        Status status;
        int mediumState;
        const char* failure;
    };
    // The two results go together: blank is state 1 in the record, appendable is 0, and a run that
    // says nothing about the disc leaves -1. The general failure text is what remains when the
    // output names no reason, as in runs that did not fail at all. A closed file still reads as
    // appendable.
    const Case cases[] = {
        { "inq-V-blank", Status::unknown, -1, "unknown cdrecord error" },
        { "inq-V-nofile", Status::unknown, -1, "unknown cdrecord error" },
        { "atip-blank", Status::blank, 1, "unknown cdrecord error" },
        { "toc-blank", Status::blank, 1, "unknown cdrecord error" },
        { "atip-appendable", Status::appendable, 0, "unknown cdrecord error" },
        { "toc-appendable", Status::appendable, 0, "unknown cdrecord error" },
        { "atip-closed", Status::appendable, 0, "unknown cdrecord error" },
        { "atip-after-blank", Status::blank, 1, "unknown cdrecord error" },
        // Without --grow_overwriteable_iso a written file reads as blank: the server always passes it.
        { "atip-appendable-nogrow", Status::blank, 1, "unknown cdrecord error" },
        { "blank-fast", Status::appendable, 0, "unknown cdrecord error" },
        { "msinfo-blank", Status::blank, 1, "-msinfo can only operate on appendable (i.e. -multi) discs" },
        { "atip-missing", Status::unknown, -1, "Failed to grab emulated stdio-drive" },
        { "write-multi-nogrow", Status::blank, 1, "-multi cannot leave a recognizable end mark on this media." },
        { "write-missing-image", Status::unknown, -1, "failed to attach fifo." },
        { "write-readonly-file", Status::blank, 1, "burning failed." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A record of its own for each transcript, so that -1 really means that this run set
        // nothing and not that an earlier state was left over.
        MediumInfo record;
        CdrecordOutput output(&record);
        // None of these outputs ends the run while it is being read, not even the failed ones.
        // Their reason is asked for afterwards through failureText.
        EXPECT_EQ(feed(output, transcript(capture(c.name))), "");
        EXPECT_EQ(output.discStatus(), c.status);
        EXPECT_EQ(record.state, c.mediumState);
        EXPECT_EQ(output.failureText().str(), c.failure);
        EXPECT_FALSE(output.unitReadyTraced()) << "cdrskin traces no SCSI commands";
        // Without traced commands a drive cannot be called ready, so a caller has to check
        // unitReadyTraced before it reads anything into this false.
        EXPECT_FALSE(output.unitReady());
    }
}

// What the probes learn from cdrskin's runs on files: the multisession pair, and no table of
// contents (its disc status decides there), but the drive's BURNFREE flag.
TEST_F(CdrecordOutputTest, CdrskinProbes)
{
    using Pair = std::optional<std::pair<long long, long long>>;
    struct Case {
        const char* name;
        Pair msinfo;
    };
    // The first number is the start of the last session and the second the next writable address.
    // A blank file has neither, and the comparison of optionals checks that no pair was made up
    // for it.
    const Case cases[] = {
        { "msinfo-appendable", std::make_pair(0LL, 336LL) },
        { "msinfo-session2", std::make_pair(0LL, 528LL) },
        { "msinfo-closed", std::make_pair(0LL, 6048LL) },
        { "msinfo-blank", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdrecordOutput output(&medium);
        feed(output, transcript(capture(c.name)));
        EXPECT_EQ(output.msinfo(), c.msinfo);
    }
    for (const char* name : { "toc-appendable", "toc-blank" }) {
        SCOPED_TRACE(name);
        CdrecordOutput output(&medium);
        feed(output, transcript(capture(name)));
        // The listing has no track rows, so the count stays 0 and the lead-out -1, even for the
        // file that holds data.
        EXPECT_FALSE(output.tocListed());
        EXPECT_EQ(output.tocTracks(), 0);
        EXPECT_EQ(output.burnFreeFlag(), true);
        EXPECT_FALSE(output.dvdDriver());
        EXPECT_EQ(output.leadOut(), -1);
    }
}

TEST_F(CdrecordOutputTest, CdrskinWritesReportSpeedAndProgress)
{
    struct Case {
        const char* name;
        int speed;
        int writtenMB;
        int totalMB;
    };
    // "speed=4", "speed MAX" on an image and on the fly, an -isosize copy.
    const Case cases[] = {
        { "write-single-image", 4, 11, 11 },
        { "write-multi-image", 1, 0, 0 },
        { "write-multi-onthefly-session2", 1, 1, 1 },
        { "write-copy-isosize", 1, 0, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediumInfo record;
        CdrecordOutput output(&record);
        std::vector<std::string> lines = transcript(capture(c.name));
        EXPECT_EQ(feed(output, lines), "") << "a write without \"Blocks total\" is never restarted";
        // "speed=4" is stored as 4. A run at speed MAX names no number and is stored as 1.
        EXPECT_EQ(record.writeSpeed, c.speed);
        // The figures are those of the last progress line. A small write may end before one
        // appears, which leaves 0 written, with or without an announced total.
        EXPECT_EQ(output.getMBWritten(), c.writtenMB);
        EXPECT_EQ(output.getMBTotal(), c.totalMB);
        EXPECT_FALSE(output.blocksTotalSeen());
        EXPECT_TRUE(output.fatalText().isEmpty());
    }
    // The progress of the larger write arrives as carriage-return rewrites, each a line.
    CdrecordOutput progress(nullptr);
    int progressLines = 0;
    for (const std::string& line : transcript(capture("write-single-image"))) {
        progress.interpret(String(line));
        // The comparison adds 1 for each line after which the state is 2, so this counts lines
        // seen while writing and not distinct figures.
        progressLines += progress.writeState() == 2;
    }
    EXPECT_EQ(progressLines, 3);
    EXPECT_EQ(progress.fifo(), 100);
}

// The programs print a track's last progress line again before its summary, and announce a
// size rounded down ("data 0 MB", then "1 of 1 MB written"); neither may take the written
// figure past the total, so no writer reports more than 100 %.
TEST_F(CdrecordOutputTest, WrittenNeverExceedsTheTotal)
{
    // Copies the last progress line to the place right behind itself. It takes the lines by value,
    // so the transcript passed in is not changed, and a list without such a line comes back as it
    // was.
    auto repeatingLastProgress = [](std::vector<std::string> lines) {
        // Counts down with the test before the decrement, because the unsigned index could never
        // be found below zero.
        for (size_t i = lines.size(); i-- > 0;)
            if (lines[i].find(" MB written") != std::string::npos) {
                lines.insert(lines.begin() + static_cast<long>(i) + 1, lines[i]);
                // Needed after the insert: the search would otherwise go on and double the earlier
                // progress lines as well.
                break;
            }
        return lines;
    };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int writtenMB;
    };
    // In the wodim case track 1 reports "3 of 3" twice. Taking the repeat as new data would give 6
    // of 5 MB; counted once per track, the end is 3 + 2 = 5.
    const Case cases[] = {
        { "cdrskin single image", repeatingLastProgress(transcript(capture("write-single-image"))), 11 },
        { "cdrskin on the fly", repeatingLastProgress(transcript(capture("write-multi-onthefly-session2"))), 1 },
        { "wodim two tracks",
            {
                "Track 01: data     3 MB        ",
                "Track 02: audio    2 MB (00:12.00) no preemp     ",
                "Track 01:    1 of    3 MB written (fifo 100%) [buf  99%]   4.0x.",
                "Track 01:    3 of    3 MB written (fifo 100%) [buf  99%]   4.0x.",
                "Track 01:    3 of    3 MB written (fifo 100%) [buf  99%]   4.0x.",
                "Track 01: Total bytes read/written: 3145728/3145728 (1536 sectors).",
                "Track 02:    2 of    2 MB written (fifo 100%) [buf  99%]   4.0x.",
                "Track 02:    2 of    2 MB written (fifo 100%) [buf  99%]   4.0x.",
            },
            5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CdrecordOutput output(nullptr);
        for (const std::string& line : c.lines) {
            output.interpret(String(line));
            // Checked after each line, because a figure that is too high for a moment would be
            // shown to the user even if a later line put it right.
            EXPECT_LE(output.getMBWritten(), output.getMBTotal()) << line;
        }
        EXPECT_EQ(output.getMBWritten(), c.writtenMB);
        // These runs complete, so the total must equal what was written. For the rounded "data 0
        // MB" this means that the progress line raised the total to 1.
        EXPECT_EQ(output.getMBTotal(), c.writtenMB);
    }
}

TEST_F(CdrecordOutputTest, WodimFailureIsItsLastMessage)
{
    CdrecordOutput output(nullptr);
    feed(output, transcript("fuzz/corpus/cdrecord_output/capture-wodim-nowritemode.txt"));
    // No sense code was seen in this run, so the last message of the program is used, without the
    // program's name in front.
    EXPECT_EQ(output.failureText().str(), "No such file or directory.");
    EXPECT_EQ(output.discStatus(), CdrecordOutput::DiscStatus::unknown);

    // A sense text is the drive's own word and comes first; a warning is no error.
    CdrecordOutput sense(nullptr);
    feed(sense, unitReadyFailure("0x3A Qual 0x01", "medium not present - tray closed"));
    // Fed after the sense lines on purpose: a later message must not replace what the drive itself
    // reported.
    feed(sense, { "wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits." });
    EXPECT_EQ(sense.failureText().str(), "medium not present - tray closed");
    CdrecordOutput warning(nullptr);
    feed(warning, { "wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits." });
    // The line contains "Operation not permitted", but it is marked as a warning, so the run is
    // left without a known reason and gets the general text.
    EXPECT_EQ(warning.failureText().str(), "unknown cdrecord error");
}
