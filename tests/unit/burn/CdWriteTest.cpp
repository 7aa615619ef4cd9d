/*
 * Checks the writing and blanking of a CD on two levels. The first feeds transcripts of cdrecord's
 * output line by line to CdrecordWriting, the state machine of one attempt, and compares the step
 * it asks for and the lines the client gets; no process runs and silence is simulated second by
 * second. The second runs CdWrite whole against a script that plays cdrecord, with a reserved
 * writer, and looks at the thrown error, the attempt's end and the writer's record. The two levels
 * have separate fixtures, the first with a manual clock, the second with real time.
 */
#include "burn/CdWrite.h"

#include "BurnTestConfig.h"
#include "FakeJobContext.h"
#include "ToolScript.h"
#include "burn/CancelSource.h"
#include "burn/WriterJob.h"
#include "burn/WriterLease.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "process/CdrecordOutput.h"
#include "process/MediumInfo.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Step = CdrecordWriting::Step;

// A transcript of one writing attempt as the step sees it: cdrecord's lines, "<N s>" for N
// seconds without any output, "<mkisofs>" for a line of the feeding mkisofs.
struct Transcript {
    const char* name;
    std::vector<std::string> entries;
    Step end; // the step the last entry brought; none before it may end the attempt
    std::vector<std::string> sent; // what the client saw, in order
    // The expected length of the fixation, passed along with each line and silent second. With 4,
    // a second of silence is worth 25 percent.
    int fixationSeconds = 4;
    bool terminate = false; // the ending line asks for cdrecord to be ended
    // From 0: the "HINT percentDone" lines of the fixation clock are counted, not listed in sent.
    int percentHints = -1;
};

// Read as a capacity this gives 719698, 719698 and 667520, the figures in the hint of the
// "written" transcript.
const char* blocks = "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 345010";
const char* multiStart = "Starting to write CD/DVD at speed  24.0 in real TAO mode for multi session.";
// cdrecord prints this while it counts down, before it writes for real. It is the last moment at
// which an attempt that would not fit can be ended with the disc untouched.
const char* lastChance = "Last chance to quit, starting real write in    2 seconds.";
const char* deviceLost = "wodim: No such device or address. Cannot send SCSI cmd via ioctl";

std::vector<std::string> repeated(const char* line, int times)
{
    return std::vector<std::string>(static_cast<size_t>(times), line);
}

std::vector<std::string> sentFor(const std::vector<std::string>& lines)
{
    std::vector<std::string> sent;
    for (const std::string& line : lines)
        sent.push_back("CDRECORD " + line);
    return sent;
}

class CdWriteTest : public ::testing::TestWithParam<Transcript> {
protected:
    void SetUp() override { Clock::install(&clock); }
    // Removes the clock before the member it points to is destroyed.
    void TearDown() override { Clock::install(nullptr); }

    // Feeds the transcript to the attempt's state machine as the run would; returns the last step.
    Step play(const Transcript& t, CdrecordOutput& output, CdrecordWriting& writing, CdrecordEvent& last)
    {
        Step step = Step::carryOn;
        for (const std::string& entry : t.entries) {
            // After a step that ends the attempt no further entry may follow. resetDevice does not
            // end it, so more lines may come after a lost device.
            EXPECT_TRUE(step == Step::carryOn || step == Step::resetDevice) << "ended before: " << entry;
            int seconds = 0;
            if (entry == "<mkisofs>") {
                // A line of the feeding program brings no step of its own; it shows that the run
                // is alive, and so restarts the count of silence.
                writing.feederLine();
            } else if (sscanf(entry.c_str(), "<%d s>", &seconds) == 1) {
                // One call stands for one second without output. The loop stops at the first step
                // other than carryOn, as a real run would.
                for (int i = 0; i < seconds && step == Step::carryOn; i++)
                    step = writing.silence(t.fixationSeconds);
            } else {
                // The line is interpreted before the state machine gets it, because line() works
                // on the resulting event. The last event is kept for the caller, who checks its
                // terminate flag.
                last = output.interpret(String(entry));
                step = writing.line(String(entry), last, t.fixationSeconds);
            }
        }
        return step;
    }

    ManualClock clock;
    FakeJobContext context;
    WriterState state;
    // One medium is given to both the line reader and the state machine, so the figures of a
    // "Blocks total" line are there when the room for another session is judged.
    MediumInfo medium;
};

TEST_P(CdWriteTest, TranscriptsOfOneAttempt)
{
    const Transcript& t = GetParam();
    CdrecordOutput output(&medium);
    CdrecordWriting writing(JobReporter(context, state), medium);
    CdrecordEvent last;
    EXPECT_EQ(play(t, output, writing, last), t.end);
    std::vector<std::string> sent = context.lines();
    if (t.percentHints >= 0) {
        // remove_if keeps the order of the other lines and returns where the kept ones end. The
        // distance to the end is the number of hints, and it has to be taken before erase shortens
        // the vector.
        auto clock = std::remove_if(sent.begin(), sent.end(), [](const std::string& line) { return line.starts_with("HINT percentDone "); });
        EXPECT_EQ(sent.end() - clock, t.percentHints);
        sent.erase(clock, sent.end());
    }
    EXPECT_EQ(sent, t.sent);
    EXPECT_EQ(last.terminate, t.terminate);
}

// A line that ends the attempt is missing from the sent lines, since it becomes the error or the
// restart. The two silences of 3599 seconds around a line carry on while 3600 in one stretch time
// out, which pins both the limit and its restart. In "no room" the 11249 blocks less 6750 give
// 4499, or 8998 in the hint. The long fixation sends 599 hints for 600 seconds, as the last second
// brings the timeout instead; its estimate of 100000 seconds is nowhere near used up. A lost
// device is borne eleven times and stops the attempt at the twelfth.
const Transcript transcripts[] = {
    { "written",
        { blocks, multiStart, "Track 01:    5 of   10 MB written (fifo  96%) [buf  99%]  24.0x.",
            "Track 01:   10 of   10 MB written (fifo 100%) [buf  99%]  24.0x.", "Fixating...", "<2 s>", "Fixating time:    2.001s" },
        Step::carryOn,
        { std::string("CDRECORD ") + blocks, "HINT capacity 719698 719698 667520", std::string("CDRECORD ") + multiStart,
            "CDRECORD Track 01:    5 of   10 MB written (fifo  96%) [buf  99%]  24.0x.", "HINT Track 01: 5 of 10",
            "CDRECORD Track 01:   10 of   10 MB written (fifo 100%) [buf  99%]  24.0x.", "HINT Track 01: 10 of 10",
            "CDRECORD Fixating...", "HINT fixating", "HINT percentDone 25", "HINT percentDone 50",
            "CDRECORD Fixating time:    2.001s", "HINT percentDone 100" } },
    { "first writable address unreadable", { "wodim: Cannot read first writable address" }, Step::fail, {} },
    { "may not fit", { "wodim: WARNING: Data may not fit on current disk.", lastChance }, Step::fail,
        { "CDRECORD wodim: WARNING: Data may not fit on current disk." }, 4, true },
    { "reload", { "Re-load disk and hit <CR>" }, Step::fail, {} },
    { "high speed medium", { "wodim: Trying to use high speed medium on low speed writer." }, Step::fail, {} },
    { "no room for another session",
        { "Blocks total: 359849 Blocks current: 300000 Blocks remaining: 11249", multiStart, lastChance },
        Step::restartWithoutMulti,
        { "CDRECORD Blocks total: 359849 Blocks current: 300000 Blocks remaining: 11249", "HINT capacity 719698 600000 8998",
            std::string("CDRECORD ") + multiStart },
        4, true },
    { "silent for an hour while writing", { multiStart, "<3600 s>" }, Step::timeout, { std::string("CDRECORD ") + multiStart } },
    { "a line starts the hour again", { "<3599 s>", multiStart, "<3599 s>" }, Step::carryOn, { std::string("CDRECORD ") + multiStart } },
    { "so does a line of mkisofs", { "<3599 s>", "<mkisofs>", "<3599 s>" }, Step::carryOn, {} },
    { "fixation past ten minutes", { "Fixating...", "<600 s>" }, Step::timeout, { "CDRECORD Fixating...", "HINT fixating" }, 100000,
        false, 599 },
    { "device lost eleven times", repeated(deviceLost, 11), Step::resetDevice, sentFor(repeated(deviceLost, 11)) },
    { "device lost for good", repeated(deviceLost, 12), Step::stop, sentFor(repeated(deviceLost, 12)) },
};

// GoogleTest accepts letters, digits and underscores in these names, so spaces and the like are
// dropped: "may not fit" becomes "maynotfit". Names have to stay distinct after that. The cast
// matters because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Attempts, CdWriteTest, ::testing::ValuesIn(transcripts), [](const ::testing::TestParamInfo<Transcript>& info) {
    std::string name;
    for (const char* c = info.param.name; *c; c++)
        if (isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
});

// The figures land in the writer's record together, and the tracks add up for the statistics.
TEST_F(CdWriteTest, ProgressOfTwoTracksAndTheFixation)
{
    CdrecordOutput output(&medium);
    CdrecordWriting writing(JobReporter(context, state), medium);
    // Does for one line what a run does: interpret it, then hand line and event to the state
    // machine, with an estimate of 4 seconds.
    auto feed = [&](const char* line) { return writing.line(String(line), output.interpret(String(line)), 4); };
    feed("Track 01:    3 of    6 MB written (fifo  90%) [buf  99%]  24.0x.");
    // A copy taken at this moment, so it has to be fetched again after more lines.
    WriterProgress progress = state.progress();
    EXPECT_EQ(progress.percentDone, 50);
    EXPECT_EQ(progress.fifo, 90);
    EXPECT_EQ(progress.mbWritten, 3);
    EXPECT_EQ(progress.mbTotal, 6);
    feed("Track 01:    6 of    6 MB written (fifo 100%) [buf  99%]  24.0x.");
    feed("Track 02:    2 of    4 MB written (fifo  80%) [buf  99%]  24.0x.");
    progress = state.progress();
    // The finished 6 MB of the first track and 2 MB of the second make 8 of the 10 MB announced so
    // far, hence 80 percent rather than the 50 of the second track alone.
    EXPECT_EQ(progress.mbWritten, 8);
    EXPECT_EQ(progress.mbTotal, 10);
    EXPECT_EQ(progress.percentDone, 80);
    EXPECT_EQ(writing.writtenMB(), 8);

    EXPECT_FALSE(writing.fixationRunning());
    feed("Fixating...");
    progress = state.progress();
    EXPECT_EQ(progress.activity, Activity::fixating);
    // The percentage starts again for the fixation, and the fifo shows 100 although the last track
    // line said 80.
    EXPECT_EQ(progress.percentDone, 0);
    EXPECT_EQ(progress.fifo, 100);
    EXPECT_TRUE(writing.fixationRunning()) << "mkisofs's output waits while the drive fixates";
    EXPECT_EQ(writing.silence(4), Step::carryOn);
    EXPECT_EQ(state.progress().percentDone, 25);
    // The drive's own report ends the fixation: the figure jumps from 25 to 100 although the
    // estimate had three seconds to go.
    feed("Fixating time:    1.000s");
    EXPECT_EQ(state.progress().percentDone, 100);
    EXPECT_FALSE(writing.fixationRunning());
}

TEST(CdWriteArgs, BlankingArguments)
{
    using Args = std::vector<std::string>;
    auto args = [](const char* mode, int gracetime, int speed) {
        Args out;
        for (const String& arg : cdrecordBlankArgs(String(mode), gracetime, speed))
            out.push_back(arg.str());
        return out;
    };
    // A gracetime of -1 means none was given and is left out, whereas 0 is a value and is passed.
    // A speed of 0 is left out.
    EXPECT_EQ(args("fast", -1, 0), (Args { "blank=fast", "-v" }));
    EXPECT_EQ(args("all", 0, 4), (Args { "blank=all", "gracetime=0", "speed=4", "-v" }));
    EXPECT_EQ(args("session", 9, 0), (Args { "blank=session", "gracetime=9", "-v" }));
}

} // namespace

// The whole step against a cdrecord stand-in script that plays a transcript, on a writer
// reserved from the test configuration.
namespace {

class CdWriteStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        burnTestConfiguration();
        // A new set of queues for each test, so that no reservation or waiting job of an earlier
        // test is left in them.
        WriterQueues::replaceInstance(std::make_shared<WriterQueues>(1));
    }
    void TearDown() override { WriterQueues::replaceInstance(nullptr); }

    // Runs the step with cdrecord played by the script; returns the error it threw, "" for none.
    template <typename Step> std::string run(const std::string& cdrecord, Step step)
    {
        BurnSettings settings;
        settings.tools.cdrecord = String(cdrecord);
        CancelSource cancel(context);
        // Reserving comes before CdWrite is made, since the job it works on holds the lease.
        WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "CD-R", 0);
        WriterJob job { cancel, lease, source, time(nullptr) };
        try {
            CdWrite write(job);
            // Lease and job end with this function, so a test has to copy what it wants to know of
            // them inside the callback.
            step(write, job);
        } catch (const Exception& e) {
            return e.getMessage().str();
        }
        return "";
    }

    TempDir dir { "cdwritetest" };
    FakeJobContext context;
    BurnSource source;
};

// A complete run of a single session: figures of the medium, one track of 10 MB and a fixation
// that reports its end.
const std::vector<std::string> writtenTranscript = {
    blocks,
    "Starting to write CD/DVD at speed  24.0 in real TAO mode for single session.",
    "Track 01:    5 of   10 MB written (fifo  96%) [buf  99%]  24.0x.",
    "Track 01:   10 of   10 MB written (fifo 100%) [buf  99%]  24.0x.",
    "Fixating...",
    "Fixating time:    2.001s",
};

TEST_F(CdWriteStepTest, AWrittenCdCountsItsBytesAndKeepsTheMediumFigures)
{
    WriterState& record = WriterTable::instance()[0];
    // The record belongs to the process-wide writer table and may already hold bytes from other
    // tests, so the growth is compared and not the total.
    long long before = record.progress().bytesWritten;
    CdWriteAttempt attempt;
    EXPECT_EQ(run(toolScript(dir, "cdrecord", writtenTranscript, 0), [&](CdWrite& write, WriterJob&) { attempt = write.run_cdrecord2(); }), "");
    EXPECT_EQ(attempt.end, CdWriteAttempt::End::written);
    EXPECT_TRUE(context.sent("HINT Track 01: 10 of 10"));
    EXPECT_TRUE(context.sent("HINT CD was closed")) << "single session";
    // The 10 MB of the track line count as 1048576 bytes each.
    EXPECT_EQ(record.progress().bytesWritten - before, 10 * 1048576LL);
}

TEST_F(CdWriteStepTest, EndsOfAnAttempt)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int result;
        std::string thrown;
        // When the step throws, the attempt is never assigned and keeps its initial end. The
        // default here matches that, so for the throwing cases it says nothing about the CD.
        CdWriteAttempt::End end = CdWriteAttempt::End::written;
    };
    // The first case fails by its line despite the status 0. The next two fail by status, with the
    // tool's message or a fixed text when it said nothing. The power calibration error is the
    // exception: the run exits with 255, yet the step returns it as an end of the attempt and
    // throws nothing, so the caller can decide what follows.
    const Case cases[] = {
        { "a run-ending line ends a tool that would go on", { "wodim: Cannot read first writable address", "-" }, 0,
            "can't read first writable address" },
        { "the last message of a failed run", { "wodim: A write error occurred." }, 254, "A write error occurred." },
        { "nothing said", {}, 1, "unknown cdrecord error" },
        { "power calibration",
            { "CDB:  54 10 00 00 00 00 00 00 00 00", "Sense Key: 0x3 Medium Error, Segment 0",
                "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0" },
            255, "", CdWriteAttempt::End::powerCalibrationError },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        CdWriteAttempt attempt;
        EXPECT_EQ(run(toolScript(dir, "cdrecord", c.lines, c.result), [&](CdWrite& write, WriterJob&) { attempt = write.run_cdrecord2(); }),
            c.thrown);
        EXPECT_EQ(attempt.end, c.end);
        if (c.end == CdWriteAttempt::End::powerCalibrationError) {
            // The text is the part in parentheses of the sense code line.
            EXPECT_EQ(attempt.failure.str(), "power calibration area error");
        }
        // The scripts are over at once or are ended by the step; waiting for the first one to
        // finish by itself would break this limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST_F(CdWriteStepTest, NoRoomForAnotherSessionWritesAgainClosingTheCd)
{
    // Played by the first start of the script. It stops at the countdown and then stays running,
    // so the step has to end it before the writer can be started again.
    std::vector<std::string> full = { "Blocks total: 359849 Blocks current: 300000 Blocks remaining: 11249",
        "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.", lastChance, "-" };
    // The CD is to stay open, so the first attempt asks for a multi session; without that there
    // would be nothing to give up.
    context.burnOptions.closeCD = false;
    bool withoutMulti = false;
    EXPECT_EQ(run(toolScript(dir, "cdrecord", writtenTranscript, 0, full),
                  [&](CdWrite& write, WriterJob& job) {
                      // Unlike run_cdrecord2, which makes one attempt and returns its end, this
                      // call acts on that end and starts the second attempt itself.
                      write.run_cdrecord();
                      withoutMulti = job.withoutMulti;
                  }),
        "");
    EXPECT_TRUE(withoutMulti);
    EXPECT_TRUE(context.sent("HINT Track 01: 10 of 10")) << "the second attempt wrote";
}

TEST_F(CdWriteStepTest, ACancelEndsWritingAndBlanking)
{
    // Each question is answered with a cancel. One script serves both steps, as it keeps running
    // after its line whatever arguments it gets.
    context.poll = [](int) { return true; };
    std::string script = toolScript(dir, "cdrecord", { "Starting to write CD/DVD at speed  24.0 in real TAO mode for single session.", "-" }, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(script, [](CdWrite& write, WriterJob&) { write.run_cdrecord2(); }), "writing cancelled");
    EXPECT_EQ(run(script, [](CdWrite& write, WriterJob&) { write.run_cdrecordBlank("fast"); }), "blanking cancelled");
    // Covers two runs, so it allows twice the three seconds given to one run elsewhere.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

TEST_F(CdWriteStepTest, BlankingLeavesABlankMediumOrTheError)
{
    // Starts at a value the step does not set, so the 1 checked below must come from the blanking.
    int mediumState = -1;
    WriterProgress progress;
    EXPECT_EQ(run(toolScript(dir, "cdrecord", { "Blanking time:    1.000s" }, 0),
                  [&](CdWrite& write, WriterJob& job) {
                      write.run_cdrecordBlank("fast");
                      // Read while the lease is still held, because it is gone when run() returns.
                      mediumState = job.lease.state().getMediumInfo().state;
                      progress = job.lease.state().progress();
                  }),
        "");
    // The blanking percentage is a floating-point number and is sent with its decimals, unlike the
    // whole numbers of the fixation.
    EXPECT_TRUE(context.sent("HINT percentDone 100.000000"));
    EXPECT_EQ(mediumState, 1);
    EXPECT_EQ(progress.percentDone, 100);
    // The activity still names the blanking after it is done; the step does not reset it.
    EXPECT_EQ(progress.activity, Activity::blanking);
    // The tool's own message becomes the error, without the program name in front.
    EXPECT_EQ(run(toolScript(dir, "cdrecord", { "wodim: Cannot blank disk, aborting." }, 255),
                  [](CdWrite& write, WriterJob&) { write.run_cdrecordBlank("all"); }),
        "Cannot blank disk, aborting.");
}

} // namespace
