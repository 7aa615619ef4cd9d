/*
 * Drives MediumCheck against a script that plays cdrecord and gives prepared output and a result
 * for each option. Every case goes through probe(), which reserves a writer, runs one step on it
 * and returns the error text. What the check learned is read from the lease's WriterState inside
 * the step, because the lease ends with probe(). Cases within a test share the fixture's context
 * and directory, but each gets its own settings, lease and answers.
 */
#include "burn/MediumCheck.h"

#include "BurnTestConfig.h"
#include "FakeJobContext.h"
#include "ToolScript.h"
#include "burn/CancelSource.h"
#include "burn/WriterLease.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "process/MediumInfo.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// The medium check's probes against a cdrecord stand-in script, on a writer reserved from the
// test configuration.
class MediumCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        burnTestConfiguration();
        // Each test gets its own WriterQueues, so a reservation made in one test cannot reach the
        // next.
        WriterQueues::replaceInstance(std::make_shared<WriterQueues>(1));
    }
    void TearDown() override { WriterQueues::replaceInstance(nullptr); }

    // Runs the probe with cdrecord answering as told; returns the error it threw, "" for none.
    std::string probe(const std::vector<ToolAnswer>& answers, const std::function<void(MediumCheck&, WriterState&)>& step)
    {
        BurnSettings settings;
        settings.tools.cdrecord = String(toolScriptByOption(dir, "cdrecord", answers));
        settings.portNo = 12411;
        CancelSource cancel(context);
        // The reservation stands outside the try, so an exception from it fails the test instead
        // of being returned as the probe's error.
        WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "CD-R", 0);
        try {
            MediumCheck check(cancel, lease);
            // The state belongs to the lease, which is gone once probe() returns, so a step has to
            // copy out what the test wants to look at.
            step(check, lease.state());
        } catch (const Exception& e) {
            return e.getMessage().str();
        }
        return "";
    }

    TempDir dir { "mediumchecktest" };
    // Shared by all cases of one test, so lines recorded in an earlier case are still there at the
    // end.
    FakeJobContext context;
};

ToolAnswer cdrskinStatus(const char* status)
{
    return { "-atip", { std::string("cdrskin: status ") + status }, 0 };
}

TEST_F(MediumCheckTest, NoDiscFromTheInquiryOrTheDiscStatus)
{
    // The command is traced and no sense code follows, which means the unit is ready; this answer
    // alone settles the check.
    const ToolAnswer ready { "-inq",
        { "Executing 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s", "CDB:  00 00 00 00 00 00",
            "cmd finished after 0.001s timeout 40s" },
        0 };
    // Without a trace of the command the inquiry decides nothing, and the check goes on to the
    // disc status from -atip.
    const ToolAnswer untraced { "-inq", { "cdrskin: scan of drive" }, 0 };
    struct Case {
        const char* name;
        std::vector<ToolAnswer> answers;
        bool noDisc;
        Tray tray;
    };
    // Status names come in lower and upper case, and both must be understood. Only the empty drive
    // counts as no disc, and only that case needs an answer for -eject, since the check then opens
    // the tray.
    const Case cases[] = {
        { "unit ready", { ready }, false, Tray::closed },
        { "blank disc", { untraced, cdrskinStatus("1 burn_disc_blank \"The drive holds a blank disc\"") }, false, Tray::closed },
        { "appendable disc", { untraced, cdrskinStatus("3 BURN_DISC_APPENDABLE \"There is an incomplete disc\"") }, false, Tray::closed },
        { "empty drive, its tray opened", { untraced, cdrskinStatus("0 burn_disc_empty \"There is no disc\""), { "-eject", {}, 0 } }, true,
            Tray::open },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so a step that did not run cannot pass.
        bool noDisc = !c.noDisc;
        Tray tray = Tray::unknown;
        EXPECT_EQ(probe(c.answers,
                      [&](MediumCheck& check, WriterState& state) {
                          noDisc = check.noDisc(true);
                          tray = state.progress().tray;
                      }),
            "");
        EXPECT_EQ(noDisc, c.noDisc);
        EXPECT_EQ(tray, c.tray);
    }
}

// wodim's traced TEST UNIT READY that failed with the sense code.
std::vector<std::string> unitNotReady(const char* code, const char* text)
{
    // Differs from the ready trace by the status, sense key and sense code lines. The code goes in
    // as given, such as "0x3A Qual 0x01".
    return { "Executing 'test unit ready' command on Bus 1 Target 0, Lun 0 timeout 40s", "CDB:  00 00 00 00 00 00",
        "status: 0x2 (CHECK CONDITION)", "Sense Key: 0x2 Not Ready, Segment 0",
        std::string("Sense Code: ") + code + " (" + text + ") Fru 0x0", "cmd finished after 0.001s timeout 40s" };
}

// The drive asked again on the process clock: a closed empty drive is asked twice and then
// opened, a drive becoming ready is asked until the attempts run out.
TEST_F(MediumCheckTest, NoDiscAfterAskingTheDriveAgain)
{
    ManualClock clock;
    // Sleeps on the process clock now only move the ManualClock, so the 40 seconds of the second
    // case cost no real time and can be checked to the second.
    Clock::install(&clock);
    struct Case {
        const char* name;
        std::vector<std::string> inquiry;
        std::optional<Tray> tray; // nothing: the record's tray is left as it was
        time_t seconds; // slept on the clock
    };
    const Case cases[] = {
        { "empty, tray closed", unitNotReady("0x3A Qual 0x01", "medium not present - tray closed"), Tray::open, 1 },
        { "becoming ready", unitNotReady("0x04 Qual 0x01", "logical unit is in process of becoming ready"), std::nullopt, 40 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool noDisc = false;
        Tray before = Tray::unknown, tray = Tray::unknown;
        // The cases share the clock and it is not set back, so each one is measured from its own
        // start.
        time_t start = clock.now();
        EXPECT_EQ(probe({ { "-inq", c.inquiry, 0 }, { "-eject", {}, 0 } },
                      [&](MediumCheck& check, WriterState& state) {
                          before = state.progress().tray;
                          noDisc = check.noDisc(true);
                          tray = state.progress().tray;
                      }),
            "");
        // A drive that is still becoming ready when the attempts run out counts as having no disc,
        // but its tray stays as it was.
        EXPECT_TRUE(noDisc);
        EXPECT_EQ(tray, c.tray.value_or(before));
        EXPECT_EQ(clock.now() - start, c.seconds);
    }
    // The clock is a local of this test, so the process has to let go of it before the test
    // returns. The checks above are EXPECTs, so a failed one does not skip this.
    Clock::install(nullptr);
}

TEST_F(MediumCheckTest, ATrayThatDoesNotOpenNamesTheHelpPage)
{
    std::string thrown = probe({ { "-eject", { "wodim: Cannot load media with this drive!" }, 255 } },
        [](MediumCheck& check, WriterState&) { check.openTray(); });
    // The host between the two parts is left open; the port 12411 is the one probe() puts into the
    // settings.
    EXPECT_THAT(thrown, ::testing::StartsWith("Cannot open tray http://"));
    EXPECT_THAT(thrown, ::testing::EndsWith(":12411/config/error/help.html"));
}

TEST_F(MediumCheckTest, MultisessionPairs)
{
    struct Case {
        std::vector<std::string> lines;
        std::string thrown;
        long long start, next;
    };
    // No output at all is no error and gives 0 and 0. A next address below the session start,
    // 20000 after 26239, is refused. The last case is recognised by its text, as the script's
    // result is 0 there too.
    const Case cases[] = {
        { { "0,26239" }, "", 0, 26239 },
        { {}, "", 0, 0 },
        { { "26239,20000" }, "invalid session offset", -1, -1 },
        { { "wodim: Cannot read first writable address", "-" }, "can't read first writable address", -1, -1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "nothing" : c.lines.front());
        MediumInfo medium;
        medium.sessionStart = -1;
        medium.nextWritableAddress = -1;
        EXPECT_EQ(probe({ { "-msinfo", c.lines, 0 } },
                      [&](MediumCheck& check, WriterState& state) {
                          state.setMediumInfo(medium);
                          check.msinfo();
                          // Not reached when msinfo() throws, so in the two error cases the checks
                          // below see the -1 values set before the probe.
                          medium = state.getMediumInfo();
                      }),
            c.thrown);
        EXPECT_EQ(medium.sessionStart, c.start);
        EXPECT_EQ(medium.nextWritableAddress, c.next);
    }
    // The client gets the pair in KB: 26239 sectors of 2 KB are 52478. The line comes from the
    // first case, as the context keeps the lines of all of them.
    EXPECT_THAT(context.lines(), ::testing::Contains("HINT msinfo 0 52478"));
}

TEST_F(MediumCheckTest, TheTableOfContentsSaysBlankOrNot)
{
    struct Case {
        std::vector<std::string> lines;
        int state; // 1 blank
        long long sessionStart;
        bool burnFree;
    };
    // The session start is the address of the last track, 26239, not the 40000 of the lead-out.
    // With neither a track nor a status line the disc is blank and the start stays -1. The last
    // field follows the word BURNFREE among the driver flags.
    const Case cases[] = {
        { { "Driver flags   : MMC-3 SWABAUDIO BURNFREE", "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1",
              "track:   2 lba:     26239 (   104956) 05:51:64 adr: 1 control: 4 mode: 1",
              "track:lout lba:     40000 (   160000) 08:55:25 adr: 1 control: 4 mode: -1" },
            0, 26239, true },
        { { "Driver flags   : MMC-3 SWABAUDIO" }, 1, -1, false },
        // cdrskin lists no tracks of a file drive: its disc status decides.
        { { "cdrskin: status 3 BURN_DISC_APPENDABLE \"There is an incomplete disc\"" }, 0, -1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.front());
        MediumInfo medium;
        bool burnFree = !c.burnFree;
        EXPECT_EQ(probe({ { "-toc", c.lines, 0 } },
                      [&](MediumCheck& check, WriterState& state) {
                          check.readTOC();
                          medium = state.getMediumInfo();
                          burnFree = state.burnFreeSupported.load();
                      }),
            "");
        EXPECT_EQ(medium.state, c.state);
        EXPECT_EQ(medium.sessionStart, c.sessionStart);
        EXPECT_EQ(burnFree, c.burnFree);
    }
}

} // namespace
