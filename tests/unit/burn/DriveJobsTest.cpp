/*
 * Runs the disc information and eject jobs from start to end, with small scripts in place of the
 * external tools. A test prepares scripts with fixed answers, runs a job on the fake context and
 * then looks at the INFO lines or at the exception. The fixture names a writer before each test,
 * because the jobs take it from the context's burn options. Sizes are expected in bytes, at 2048
 * for each block the tool reports.
 */
#include "burn/DriveJobs.h"

#include "BurnTestConfig.h"
#include "FakeJobContext.h"
#include "ToolScript.h"
#include "burn/BurnSettings.h"
#include "core/Exception.h"
#include "store/WriterQueues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

// The drive jobs against cdrecord and verify-tool stand-in scripts, on the named writer of
// the test configuration.
class DriveJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Config& config = burnTestConfiguration();
        WriterQueues::replaceInstance(std::make_shared<WriterQueues>(1));
        context.burnOptions.writer = WriterQueues::listingName(config, 0);
    }
    // The queues sit behind a static instance that would outlive the fixture, so it is cleared for
    // the next test.
    void TearDown() override { WriterQueues::replaceInstance(nullptr); }

    // The INFO lines of a disc info job with cdrecord answering as told.
    std::vector<std::string> discInfo(const std::vector<ToolAnswer>& cdrecord, const std::vector<std::string>& verify = {})
    {
        BurnSettings settings;
        settings.tools.cdrecord = String(toolScriptByOption(dir, "cdrecord", cdrecord));
        // Without a second argument the verify script has no lines to print, and the result then
        // has no volume line.
        settings.tools.verify = String(toolScript(dir, "verify", verify, 0));
        DiscInfoJob::run(context, settings);
        std::vector<std::string> info;
        for (const std::string& line : context.lines())
            if (line.starts_with("INFO "))
                info.push_back(line);
        return info;
    }

    TempDir dir { "drivejobstest" };
    FakeJobContext context;
};

const ToolAnswer untracedInquiry { "-inq", { "cdrskin: scan of drive" }, 0 };
const char* leadOut = "  ATIP start of lead out: 359849 (79:59/74)";

TEST_F(DriveJobsTest, AnEmptyDrive)
{
    EXPECT_THAT(discInfo({ untracedInquiry, { "-atip", { "cdrskin: status 0 burn_disc_empty \"There is no disc\"" }, 0 } }),
        ElementsAre("INFO disc medium none"));
}

TEST_F(DriveJobsTest, ABlankCdHasTheRoomOfItsLeadOut)
{
    // The lead-out at block 359849 gives 359849 * 2048 = 736970752 bytes, and a blank disc has
    // that figure both as free room and as capacity.
    const char* blank = "cdrskin: status 1 burn_disc_blank \"The drive holds a blank disc\"";
    EXPECT_THAT(discInfo({ untracedInquiry, { "-atip", { blank, leadOut }, 0 }, { "-toc", { blank }, 0 } }),
        ElementsAre("INFO disc medium CD-R", "INFO disc blank yes", "INFO disc sessions 0", "INFO disc free 736970752",
            "INFO disc capacity 736970752"));
}

TEST_F(DriveJobsTest, AnAppendableCdHasTheRoomAfterItsSessionsAndAVolumeName)
{
    // The second number of -msinfo, 26239, is where the next session can start: 359849 - 26239 =
    // 333610 blocks, or 683233280 bytes, stay free. The capacity still counts from block 0, and
    // the blanks after the volume name are cut off.
    const char* appendable = "cdrskin: status 3 BURN_DISC_APPENDABLE \"There is an incomplete disc in the drive\"";
    std::vector<std::string> info = discInfo(
        { untracedInquiry, { "-atip", { appendable, leadOut }, 0 },
            { "-toc", { appendable, "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1" }, 0 },
            { "-msinfo", { "0,26239" }, 0 } },
        { "volume ID = BACKUP_1   " });
    EXPECT_THAT(info, ElementsAre("INFO disc medium CD-R", "INFO disc blank no", "INFO disc sessions 1", "INFO disc free 683233280",
                          "INFO disc capacity 736970752", "INFO disc volume BACKUP_1"));
}

TEST_F(DriveJobsTest, EjectingNeedsANamedWriterAndATrayThatOpens)
{
    BurnSettings settings;
    settings.portNo = 12411;
    settings.tools.cdrecord = String(toolScriptByOption(dir, "cdrecord", { { "-eject", {}, 0 } }));
    EXPECT_NO_THROW(EjectJob::run(context, settings));
    settings.tools.cdrecord = String(toolScriptByOption(dir, "cdrecord", { { "-eject", {}, 255 } }));
    EXPECT_THROW(EjectJob::run(context, settings), Exception);
    // The script still exits with 255 here, so it is the message that tells a missing name from a
    // tray that does not open.
    context.burnOptions.writer = "";
    try {
        EjectJob::run(context, settings);
        ADD_FAILURE() << "no writer named";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "name the writer (setWriter)");
    }
}

} // namespace
