/*
 * Checks the direct copy from one drive to another, first the argument lists for cdrdao and
 * cdrecord, then the copy steps as a whole. For a whole step, run() reserves the one configured
 * writer, starts a script in place of the tool and turns a thrown Exception into its text, so a
 * test compares one string. What the client would have seen gathers in the fake context, where the
 * tests look for single lines. The writer queues are process-wide and are replaced before each
 * step test and removed after it.
 */
#include "burn/CdCopy.h"

#include "BurnTestConfig.h"
#include "FakeJobContext.h"
#include "ToolScript.h"
#include "burn/CancelSource.h"
#include "burn/WriterJob.h"
#include "burn/WriterLease.h"
#include "core/Exception.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

std::vector<std::string> strings(const std::vector<String>& values)
{
    std::vector<std::string> out;
    for (const String& v : values)
        out.push_back(v.str());
    return out;
}

TEST(CdCopyTest, CdrdaoArgumentsWithTheWriterIndexAndTheDefaultSpeed)
{
    CdrdaoCopyInput in;
    in.cdrdaoArgs = "--on-the-fly --buffers ${ID}0 --driver x:${ID}";
    in.writerIndex = 3;
    in.sourceDevice = "1,0,0";
    in.device = "1,1,0";
    // Only the first "${ID}" is replaced; no speed and a default of 0 still pass "--speed 0".
    EXPECT_THAT(strings(buildCdrdaoCopyArgs(in)), ElementsAre("copy", "-n", "--on-the-fly", "--buffers", "30", "--driver", "x:${ID}",
                                                      "--speed", "0", "-v", "2", "--source-device", "1,0,0", "--device", "1,1,0"));
    // Empty configured arguments add nothing to the list, and the speed of the job, 8, wins over
    // the default of 4.
    in.cdrdaoArgs = "";
    in.simulate = true;
    in.speed = 8;
    in.defaultSpeed = 4;
    EXPECT_THAT(strings(buildCdrdaoCopyArgs(in)),
        ElementsAre("copy", "-n", "--simulate", "--speed", "8", "-v", "2", "--source-device", "1,0,0", "--device", "1,1,0"));
}

TEST(CdCopyTest, CdrecordArgumentsReadTheSourceDevice)
{
    // multi is left at its default here, which adds "-multi"; setting it to false below is what
    // closes the CD.
    CdrecordCopyInput in;
    in.cdrecordArgs = "-eject";
    in.sourceRawDevice = "/dev/scd0";
    EXPECT_THAT(strings(buildCdrecordCopyArgs(in)), ElementsAre("-eject", "-multi", "-v", "-isosize", "/dev/scd0"));
    in.burnFree = true;
    in.dummy = true;
    in.gracetime = 2;
    in.multi = false; // the CD is closed
    in.speed = 16;
    EXPECT_THAT(strings(buildCdrecordCopyArgs(in)),
        ElementsAre("-eject", "driveropts=burnfree", "-dummy", "gracetime=2", "speed=16", "-v", "-isosize", "/dev/scd0"));
}

// The copy steps whole, against cdrdao and cdrecord stand-in scripts on a writer reserved from
// the test configuration, which is the reader as well.
class CdCopyStepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The configuration has to exist before a writer can be reserved from it. The queues are
        // made for one writer, the count set there.
        burnTestConfiguration();
        WriterQueues::replaceInstance(std::make_shared<WriterQueues>(1));
    }
    void TearDown() override { WriterQueues::replaceInstance(nullptr); }

    // Runs a copy step with the program played by the script; the error it threw, "" for none.
    std::string run(bool cdrdao, const std::string& script)
    {
        BurnSettings settings;
        // The same script stands in for both programs, as a run starts just one of them.
        settings.tools.cdrdao = String(script);
        settings.tools.cdrecord = String(script);
        CancelSource cancel(context);
        // Lease, job and cancel source are made anew for each run, so a test that runs twice
        // reserves the only writer again.
        WriterLease lease = WriterLease::reserve(cancel, settings, 700, "", "CD-R", 0);
        BurnSource source;
        WriterJob job { cancel, lease, source, time(nullptr) };
        try {
            CdCopy copy(job, 0);
            if (cdrdao)
                copy.run_cdrdaoCopy();
            else
                copy.run_cdrecordCopy();
        } catch (const Exception& e) {
            // An Exception alone is turned into text; anything else thrown goes on to the test
            // framework and fails the test.
            return e.getMessage().str();
        }
        return "";
    }

    TempDir dir { "cdcopytest" };
    FakeJobContext context;
};

TEST_F(CdCopyStepTest, TranscriptsOfCdrdao)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int result;
        std::string thrown;
    };
    // The exit status decides whether the copy failed, and the lines supply the reason: the last
    // "ERROR: " line without its prefix, or "cdrdao failed" if there was none.
    const Case cases[] = {
        { "copied", { "Wrote 5 of 10 MB (Buffer  97%).", "Wrote 10 of 10 MB (Buffer 100%)." }, 0, "" },
        { "its last error", { "Wrote 5 of 10 MB (Buffer  97%).", "ERROR: Cannot open device", "ERROR: Write failed" }, 1, "Write failed" },
        { "no error said", { "Wrote 5 of 10 MB (Buffer  97%)." }, 1, "cdrdao failed" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(true, toolScript(dir, "cdrdao", c.lines, c.result)), c.thrown);
        // Lines of cdrdao reach the client under the same CDRECORD word as those of cdrecord, and
        // a progress line also yields a track hint.
        EXPECT_TRUE(context.sent("CDRECORD Wrote 5 of 10 MB (Buffer  97%)."));
        EXPECT_TRUE(context.sent("HINT Track 01: 5 of 10"));
    }
}

TEST_F(CdCopyStepTest, TranscriptsOfCdrecord)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int result;
        std::string thrown;
    };
    // In the second case the script would exit with 0, so the error can come from the line alone.
    // In the third the status 254 marks the failure and the message loses its "wodim: " prefix.
    const Case cases[] = {
        { "copied",
            { "Starting to write CD/DVD at speed  24.0 in real TAO mode for single session.",
                "Track 01:    5 of   10 MB written (fifo  96%) [buf  99%]  24.0x.", "Fixating..." },
            0, "" },
        { "a run-ending line ends a tool that would go on", { "wodim: Cannot read first writable address", "-" }, 0,
            "can't read first writable address" },
        { "its failure", { "wodim: A write error occurred." }, 254, "A write error occurred." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(false, toolScript(dir, "cdrecord", c.lines, c.result)), c.thrown);
        // The "-" entry keeps the script running, so a short time proves that the step ended it
        // and did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    // The context has gathered the lines of the three runs by now; these hints come from the first
    // one.
    EXPECT_TRUE(context.sent("HINT Track 01: 5 of 10"));
    EXPECT_TRUE(context.sent("HINT fixating"));
    EXPECT_TRUE(context.sent("HINT CD was closed"));
    EXPECT_FALSE(context.sent("CDRECORD wodim: Cannot read first writable address")) << "the ending line is the error, not a tool line";
}

TEST_F(CdCopyStepTest, ACancelEndsEitherCopy)
{
    // The client cancels at the first question. The scripts do not finish by themselves, so the
    // steps have to stop them to return.
    context.poll = [](int) { return true; };
    EXPECT_EQ(run(true, toolScript(dir, "cdrdao", { "Wrote 1 of 10 MB (Buffer  97%).", "-" }, 0)), "copying cancelled");
    EXPECT_EQ(run(false, toolScript(dir, "cdrecord", { "Track 01:    1 of   10 MB written (fifo  96%)", "-" }, 0)), "copying cancelled");
}

} // namespace
