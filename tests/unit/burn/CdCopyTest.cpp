/*
 * Checks the argument lists for copying a CD, once with cdrdao and once with cdrecord. Both tests
 * fill an input struct, compare the whole list in order, then change fields of the same struct and
 * compare again, so the second list also rests on values set for the first.
 */
#include "burn/CdCopy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    // Empty configured arguments must add nothing to the list, not even an empty string. With both
    // speeds set, the job's 8 is used and the default of 4 is ignored.
    in.cdrdaoArgs = "";
    in.simulate = true;
    in.speed = 8;
    in.defaultSpeed = 4;
    EXPECT_THAT(strings(buildCdrdaoCopyArgs(in)),
        ElementsAre("copy", "-n", "--simulate", "--speed", "8", "-v", "2", "--source-device", "1,0,0", "--device", "1,1,0"));
}

TEST(CdCopyTest, CdrecordArgumentsReadTheSourceDevice)
{
    CdrecordCopyInput in;
    in.cdrecordArgs = "-eject";
    in.sourceRawDevice = "/dev/scd0";
    // "-multi" appears without being asked for, because multi starts out true. "-isosize" makes
    // cdrecord take the track length from the ISO file system on the source, so it has to stand
    // before the device it applies to.
    EXPECT_THAT(strings(buildCdrecordCopyArgs(in)), ElementsAre("-eject", "-multi", "-v", "-isosize", "/dev/scd0"));
    in.burnFree = true;
    in.dummy = true;
    in.gracetime = 2;
    in.multi = false; // the CD is closed
    in.speed = 16;
    // Each option is left out while its field is unset. Those that are set follow the configured
    // arguments and precede "-v" and the source.
    EXPECT_THAT(strings(buildCdrecordCopyArgs(in)),
        ElementsAre("-eject", "driveropts=burnfree", "-dummy", "gracetime=2", "speed=16", "-v", "-isosize", "/dev/scd0"));
}

} // namespace
