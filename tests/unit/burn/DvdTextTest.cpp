/*
 * Tests the text side of DVD and Blu-ray work: media info reports, the volume descriptor, the
 * names and sizes of medium types, and the argument lists for growisofs. The parser tests feed
 * lines one after another into a DvdMediaInfo, which gathers what they say, and then compare its
 * fields. The medium tests treat a type as a text that has to match as a whole, and check the
 * supported list against the speeds stored for the writers.
 */
#include "burn/DvdText.h"
#include "burn/MediumType.h"
#include "config/Config.h"
#include "core/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Blank follows the disc status and not the track state: the appendable DVD+R has a blank track
// and is still not blank. Of its free block counts 100 and 200 the first is kept, while a leading
// 0 gives way to the 4438784 of a later track. That track starts at 20000000, and 20000000 +
// 4438784 = 24438784 blocks is the size of a double layer BD-R.
TEST(DvdTextTest, MediaInfoOfEachMedium)
{
    struct Case {
        std::vector<const char*> lines;
        const char* type;
        bool blank;
        long long freeBlocks;
    };
    const Case cases[] = {
        { { " Mounted Media:         13h, DVD-RW Restricted Overwrite", " Disc status:           complete", " Free Blocks:           0*2KB" }, "DVD-RW", false, 0 },
        { { " Mounted Media:         11h, DVD-R Sequential", " Disc status:           blank", " Track State:           blank", " Free Blocks:           2298496*2KB" }, "DVD-R", true, 2298496 },
        { { " Mounted Media:         1Ah, DVD+RW", " Disc status:           complete", " Track State:           complete" }, "DVD+RW", false, 0 },
        { { " Mounted Media:         1Bh, DVD+R", " Disc status:           appendable", " Track State:           complete", " Track State:           blank", " Free Blocks:           100*2KB", " Free Blocks:           200*2KB" }, "DVD+R", false, 100 },
        { { " Mounted Media:         2Bh, DVD+R Double Layer" }, "DVD+R_DL", false, 0 },
        { { " Mounted Media:         12h, DVD-RAM" }, "DVD-RAM", false, 0 },
        { { " Mounted Media:         15h, DVD-R Dual Layer Sequential", " Disc status:           blank" }, "DVD-R_DL", true, 0 },
        // Both BD-R sizes are profile 41h: the blocks of the last track tell them apart.
        { { " Mounted Media:         41h, BD-R SRM", " Disc status:           blank", " Track State:           blank",
              " Track Start Address:   0*2KB", " Free Blocks:           12219392*2KB" },
            "BD-R", true, 12219392 },
        { { " Mounted Media:         41h, BD-R SRM+POW", " Disc status:           blank", " Track State:           blank",
              " Track Start Address:   0*2KB", " Free Blocks:           24438784*2KB" },
            "BD-R_DL", true, 24438784 },
        { { " Mounted Media:         41h, BD-R SRM", " Disc status:           appendable", " Track State:           complete",
              " Track Start Address:   0*2KB", " Free Blocks:           0*2KB", " Track State:           blank",
              " Track Start Address:   20000000*2KB", " Free Blocks:           4438784*2KB" },
            "BD-R_DL", false, 4438784 },
        { { " Mounted Media:         43h, BD-RE", " Disc status:           blank" }, "BD-RE", true, 0 },
        { { " Mounted Media:         40h, BD-ROM" }, "", false, 0 },
        { { ":-( non-DVD media mounted, exiting..." }, "CD-R", false, 0 },
    };
    for (const Case& c : cases) {
        // Each case needs a fresh object, because a line adds to what earlier lines have set.
        DvdMediaInfo info;
        for (const char* line : c.lines)
            readMediaInfoLine(line, info);
        EXPECT_EQ(info.mediumType.str(), c.type) << c.lines.front();
        EXPECT_EQ(info.blank, c.blank) << c.lines.front();
        EXPECT_EQ(info.freeBlocks, c.freeBlocks) << c.lines.front();
    }
}

// The room a new session has, as the pre-flight reads it: the first track's free blocks, or on
// a written overwritable disc (none free) its size less what is recorded.
TEST(DvdTextTest, FreeBlocksOfBlankAndWrittenMedia)
{
    struct Case {
        const char* what;
        std::vector<const char*> lines;
        // Both count blocks of 2048 bytes. nextWritable is -1 when no line gives an address, since
        // 0 is a real address on a blank disc.
        long long free, nextWritable;
    };
    const Case cases[] = {
        { "blank DVD+R", { " Next Writable Address: 0*2KB", " Free Blocks:           2295104*2KB", " Track Size:            2295104*2KB", "READ CAPACITY:          0*2048=0" }, 2295104, 0 },
        { "appendable DVD-R", { " Next Writable Address: 192*2KB", " Free Blocks:           2298304*2KB", " Track Size:            176*2KB", "READ CAPACITY:          176*2048=360448" }, 2298304, 192 },
        { "written DVD+RW", { " Free Blocks:           0*2KB", " Track Size:            2295104*2KB", "READ CAPACITY:          182*2048=372736" }, 2295104 - 182, -1 },
        { "formatted DVD+RW, all readable", { " Free Blocks:           0*2KB", " Track Size:            2295104*2KB", "READ CAPACITY:          2295104*2048=4700372992" }, 0, -1 },
        { "nothing read", {}, 0, -1 },
    };
    for (const Case& c : cases) {
        DvdMediaInfo info;
        for (const char* line : c.lines)
            readMediaInfoLine(line, info);
        // For the written DVD+RW this is 2295104 - 182 = 2294922, the track size less the READ
        // CAPACITY blocks. The appendable DVD-R has free blocks of its own, so its 2298304 is
        // returned and the track size of 176 plays no part.
        EXPECT_EQ(dvdFreeBlocks(info), c.free) << c.what;
        EXPECT_EQ(info.nextWritable, c.nextWritable) << c.what;
    }
}

TEST(DvdTextTest, PrimaryVolumeDescriptorOfTheProbe)
{
    unsigned char sector[2048] = {};
    EXPECT_FALSE(parsePrimaryVolumeDescriptor(sector));
    sector[0] = 1;
    EXPECT_FALSE(parsePrimaryVolumeDescriptor(sector)) << "a sector starting with 1 alone is no descriptor";
    memcpy(sector + 1, "CD001", 5);
    // The field is 32 bytes without a terminator, ten characters and 22 blanks, and the parser
    // hands the blanks on.
    memcpy(sector + 40, "DISC_LABEL                      ", 32);
    // Numbers are stored low byte first: 1000 becomes 232 and 3, as 3 * 256 + 232 = 1000, and the
    // block size 2048 becomes 0 and 8.
    sector[80] = 1000 & 0xff;
    sector[81] = 1000 >> 8;
    sector[128] = 2048 & 0xff;
    sector[129] = 2048 >> 8;
    std::optional<IsoVolume> volume = parsePrimaryVolumeDescriptor(sector);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->sectors, 1000);
    EXPECT_EQ(volume->volumeID.str(), "DISC_LABEL                      ");
}

TEST(MediumTypeTest, TypesAreWholeTexts)
{
    for (const char* text : { "CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL", "DVD-R_DL", "BD-R", "BD-R_DL", "BD-RE" }) {
        std::optional<MediumType> type = parseMediumType(text);
        ASSERT_TRUE(type) << text;
        EXPECT_STREQ(mediumTypeText(*type), text);
    }
    // Fragments, lower case and a blank in place of the underscore are refused; the form with a
    // blank has to go through mediumTypeFromRequest first.
    for (const char* text : { "RW", "DVD", "R", "+RW", "DVD+R DL", "dvd+rw", "", "BD", "BD-R DL", "BD-ROM" })
        EXPECT_FALSE(parseMediumType(text)) << text;
}

TEST(MediumTypeTest, RequestsCapacitiesAndTheWritingProgram)
{
    // The protocol's "BD-R%20DL" arrives decoded, with a blank.
    for (const auto& [request, type] : std::vector<std::pair<const char*, const char*>> {
             { "DVD+R DL", "DVD+R_DL" }, { "DVD-R DL", "DVD-R_DL" }, { "BD-R DL", "BD-R_DL" }, { "BD-R", "BD-R" }, { "CD-R DL", "CD-R DL" } })
        EXPECT_EQ(mediumTypeFromRequest(request).str(), type) << request;
    struct Case {
        const char* type;
        long long bytes;
        bool growisofs;
        bool bluray;
    } cases[] = {
        { "BD-R", 25025314816LL, true, true },
        { "BD-R_DL", 50050629632LL, true, true },
        { "BD-RE", 25025314816LL, true, true },
        { "DVD-R_DL", 8547991552LL, true, false },
        { "DVD+R_DL", 8547991552LL, true, false },
        { "DVD+R", 2295104LL * 2048, true, false },
        { "CD-R", 359849LL * 2048, false, false },
        { "LP", 0, false, false },
    };
    for (const Case& c : cases) {
        // mediumCapacity counts blocks, hence the factor: 12219392 blocks of a BD-R are
        // 25025314816 bytes. The unknown type LP has a capacity of 0 and belongs to neither group.
        EXPECT_EQ(mediumCapacity(c.type) * 2048, c.bytes) << c.type;
        EXPECT_EQ(isGrowisofsMedium(c.type), c.growisofs) << c.type;
        EXPECT_EQ(isBlurayMedium(c.type), c.bluray) << c.type;
    }
}

TEST(MediumTypeTest, SupportedMediaOfTheWritersAndTheCheck)
{
    Config config(String("/nonexistent/config"));
    config.setWriterCount(2);
    // Writer entries are stored whole, as writer detection stores them.
    auto change = [&config](int index, auto edit) {
        // The entry is copied, edited and written back, so the speeds of earlier changes stay and
        // add up over the test.
        WriterInfo writer = config.getWriterInfo(index);
        edit(writer);
        config.setWriter(index, writer);
    };
    change(0, [](WriterInfo& writer) { writer.speedDVDplusRW = 4; });
    // Both writers now handle DVD+RW, yet the list names it once, and the CD speed adds no entry.
    change(1, [](WriterInfo& writer) { writer.speedDVDplusRW = 8; writer.speedCDR = 48; });
    EXPECT_EQ(getSupportedMedia(config).str(), "DVD+RW");
    EXPECT_NO_THROW(checkMediumType(config, true, "DVD+RW"));
    // RW, +RW and DVD are parts of the supported text DVD+RW, so a plain substring search would
    // let them through.
    for (const char* refused : { "DVD+R", "RW", "+RW", "DVD" }) {
        try {
            checkMediumType(config, true, refused);
            ADD_FAILURE() << refused << " was accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), std::string("No ") + refused + " writer available!");
        }
    }
    change(0, [](WriterInfo& writer) { writer.speedDVDR = 4; writer.speedDVDplusRDL = 2; });
    // The list has a fixed order of its own: DVD-R comes first although DVD+RW was set earlier.
    // One writer with a speed for a type is enough to put it there.
    EXPECT_EQ(getSupportedMedia(config).str(), "DVD-R, DVD+RW, DVD+R_DL");
    change(1, [](WriterInfo& writer) { writer.speedBDRE = 2; writer.speedBDR = 6; writer.speedDVDRDL = 4; });
    EXPECT_EQ(getSupportedMedia(config).str(), "DVD-R, DVD+RW, DVD+R_DL, DVD-R_DL, BD-R, BD-RE");
    EXPECT_NO_THROW(checkMediumType(config, true, "BD-RE"));
    EXPECT_THROW(checkMediumType(config, true, "BD-R_DL"), Exception);
    config.setWriterCount(0);
    EXPECT_EQ(getSupportedMedia(config).str(), "");
    EXPECT_THROW(checkMediumType(config, true, "DVD-R"), Exception);
    try {
        // There is still no writer at this point, so the expected text also shows that
        // switched-off support is reported ahead of a missing writer.
        checkMediumType(config, false, "DVD+RW");
        ADD_FAILURE() << "DVD+RW was accepted with DVD support off";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "DVD+RW support disabled!");
    }
}

} // namespace

#include "burn/DvdWrite.h"

namespace {

std::vector<std::string> strings(const std::vector<String>& values)
{
    std::vector<std::string> out;
    for (const String& v : values)
        out.push_back(v.str());
    return out;
}

TEST(GrowisofsArgsTest, SourcesAndMedia)
{
    // One input is reused, so a flag stays set until a line resets it. The first call shows the
    // defaults: a directory source, no path and no speed option.
    GrowisofsArgsInput in;
    in.rawDevice = "/dev/sr1";
    // A directory onto a disc that holds data is appended; a blank one is started.
    EXPECT_EQ(strings(buildGrowisofsArgs(in)), (std::vector<std::string> { "-M", "/dev/sr1", "-use-the-force-luke=notray" }));
    in.blankMedium = true;
    EXPECT_EQ(strings(buildGrowisofsArgs(in)).front(), "-Z");
    in.blankMedium = false;
    // Starting afresh changes two arguments: -M becomes -Z, and tty joins the -use-the-force-luke
    // list.
    in.fresh = true; // blank TOC or format requested
    EXPECT_EQ(strings(buildGrowisofsArgs(in)), (std::vector<std::string> { "-Z", "/dev/sr1", "-use-the-force-luke=notray,tty" }));
    in.fresh = false;
    // With fresh off again the command is back to -M. Each further setting adds an argument,
    // except doubleLayer, which puts 4gms into the existing list.
    in.doubleLayer = true;
    in.dryRun = true;
    in.overburn = true;
    in.speed = 4;
    in.dvdVideo = true;
    EXPECT_EQ(strings(buildGrowisofsArgs(in)), (std::vector<std::string> { "-M", "/dev/sr1", "-use-the-force-luke=notray,4gms", "-dry-run",
                                                   "-overburn", "-speed=4", "-dvd-video" }));

    // A blank BD-R gets no spare area: it keeps the room the fit check counted.
    GrowisofsArgsInput bluray;
    bluray.rawDevice = "/dev/sr2";
    bluray.blankMedium = true;
    bluray.blurayRecordable = true;
    bluray.speed = 6;
    EXPECT_EQ(strings(buildGrowisofsArgs(bluray)), (std::vector<std::string> { "-Z", "/dev/sr2", "-use-the-force-luke=notray,spare:none", "-speed=6" }));

    // An image and a copy both start with -Z although neither blankMedium nor fresh is set, and
    // their path is joined to the device with an equals sign.
    GrowisofsArgsInput image;
    image.source = DvdSource::image;
    image.rawDevice = "/dev/sr1";
    image.sourcePath = "/spool/s/track001.iso";
    EXPECT_EQ(strings(buildGrowisofsArgs(image)),
        (std::vector<std::string> { "-Z", "/dev/sr1=/spool/s/track001.iso", "-use-the-force-luke=notray" }));
    image.source = DvdSource::copy;
    image.sourcePath = "/dev/sr0";
    EXPECT_EQ(strings(buildGrowisofsArgs(image)), (std::vector<std::string> { "-Z", "/dev/sr1=/dev/sr0", "-use-the-force-luke=notray" }));
}

} // namespace
