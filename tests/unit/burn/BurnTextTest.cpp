/*
 * Checks the text and arithmetic side of burning: which file names a disc can take, which
 * arguments mkisofs and cdrecord get, and how sizes, times and marker texts are worked out. Each
 * test hands literal values to functions from BurnText.h and compares the result, so no tool,
 * drive or clock is involved. The argument tests fill an input struct, build the list, then copy
 * the struct and change a few fields, so a later expectation rests on the fields set earlier.
 * Order matters in those lists, which is why many are compared element by element.
 */
#include "burn/BurnText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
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

// A name goes on the disc as it is or not at all: mkisofs would give up on bytes that are not
// UTF-8, and cut or drop what Joliet cannot hold without a word.
TEST(BurnTextTest, NamesTheDiscCannotHold)
{
    // The three values are whether names are written as UTF-8, whether the disc gets Joliet names,
    // and how many characters Joliet holds.
    const NameRules utf8 { true, true, 103 };
    const NameRules utf8NoJoliet { true, false, 103 };
    const NameRules latin1 { false, true, 103 };
    const NameRules shortJoliet { true, true, 64 };
    std::string sixtyThreeKanji;
    // Three bytes for one character, so 63 of them take 189 bytes. Together with 40 or 41 letters
    // they show that the limit counts characters, not bytes: 103 pass and 104 do not.
    for (int i = 0; i < 63; i++)
        sixtyThreeKanji += "\xe6\x97\xa5";
    struct Case {
        std::string name;
        NameRules rules;
        const char* problem; // the start of the reason, "" for none
    };
    // The c and d of the first name are written \x63 and \x64 because a plain c or d after a hex
    // escape would be read as one more digit of it. The emoji lies above U+FFFF, outside the
    // 16-bit characters of Joliet, so the same name passes once Joliet is off. A byte such as \xef
    // alone is a fine Latin-1 letter but breaks the UTF-8 rules, with or without Joliet.
    const Case cases[] = {
        { "\xc3\x9cn\xc3\xaf\x63\xc3\xb8\x64\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", utf8, "" },
        { "plain.txt", latin1, "" },
        { "na\xefve.txt", latin1, "" },
        { "na\xefve.txt", utf8, "is not UTF-8" },
        { "na\xefve.txt", utf8NoJoliet, "is not UTF-8" },
        { "\xc0\xaf.txt", utf8, "is not UTF-8" }, // an overlong "/"
        { "\xed\xa0\x80.txt", utf8, "is not UTF-8" }, // a surrogate
        { "cut\xe6\x97", utf8, "is not UTF-8" },
        { "emoji_\xf0\x9f\x98\x80.txt", utf8, "has a character Joliet cannot hold" },
        { "emoji_\xf0\x9f\x98\x80.txt", utf8NoJoliet, "" },
        { "\xe6\x97\xa5.txt", latin1, "is UTF-8, which the mkisofs in use cannot write into Joliet" },
        { std::string(103, 'a'), utf8, "" },
        { std::string(104, 'a'), utf8, "is longer than the 103 characters Joliet holds" },
        { std::string(104, 'a'), utf8NoJoliet, "" },
        { std::string(65, 'a'), shortJoliet, "is longer than the 64 characters Joliet holds" },
        { std::string(40, 'a') + sixtyThreeKanji, utf8, "" }, // 103 characters in 229 bytes
        { std::string(41, 'a') + sixtyThreeKanji, utf8, "is longer than the 103 characters Joliet holds" },
    };
    for (const Case& c : cases) {
        std::optional<String> problem = nameProblem(c.name, c.rules);
        // An empty expected text means the name is accepted. The streamed message runs only when
        // the expectation fails, which is when problem holds a value to read.
        if (!*c.problem) {
            EXPECT_FALSE(problem) << printableName(c.name).str() << ": " << problem->str();
            continue;
        }
        // ASSERT ends the test here, since the next line reads the optional and must not do so
        // when it is empty.
        ASSERT_TRUE(problem) << printableName(c.name).str();
        // rfind from position 0 can match at the start alone, so this is a prefix test and the
        // rest of the reason may vary.
        EXPECT_EQ(problem->str().rfind(c.problem, 0), 0u) << problem->str();
    }

    EXPECT_EQ(nameRules("-disable-deep-relocation -joliet-long", true, true).jolietLength, 103);
    EXPECT_EQ(nameRules("-disable-deep-relocation", true, true).jolietLength, 64);
    EXPECT_TRUE(nameRules("-joliet-long", true, true).utf8);
    // A charset named in the configured arguments wins over the last parameter in both directions:
    // iso8859-1 turns UTF-8 off although true is passed, and UTF-8 turns it on although false is
    // passed.
    EXPECT_FALSE(nameRules("-joliet-long -input-charset iso8859-1", true, true).utf8) << "the configured charset rules";
    EXPECT_TRUE(nameRules("-joliet-long -input-charset UTF-8", true, false).utf8);
    // The stray byte and the line feed come out as \xEF and \x0A, while the valid three-byte
    // character stays as it is.
    EXPECT_EQ(printableName("na\xefve\n\xe6\x97\xa5").str(), "na\\xEFve\\x0A\xe6\x97\xa5");
}

// Why mkisofs gave up is its own line, passed on with "can't make CD-image".
TEST(BurnTextTest, MkisofsFailureText)
{
    // With no line from mkisofs there is no colon either; otherwise the line follows it, with
    // unprintable bytes escaped.
    EXPECT_EQ(mkisofsFailure("").str(), "can't make CD-image");
    EXPECT_EQ(mkisofsFailure("Incorrectly encoded string (bad\xff.txt) encountered.").str(),
        "can't make CD-image: Incorrectly encoded string (bad\\xFF.txt) encountered.");
}

TEST(BurnTextTest, FixationAndBlankingEstimates)
{
    // Whole-number division cuts 700 / 15 to 46, and a fixation that outlasts its estimate stays
    // at 100.
    EXPECT_EQ(fixationPercent(7, 15), 46);
    EXPECT_EQ(fixationPercent(20, 15), 100);
    EXPECT_EQ(fixationPercent(24, 0), 10) << "no estimate counts as 240 seconds";
    // A fast blanking counts 240 seconds at single speed: (240 / 4 + 9) * 12 / 10 is 82.8, cut to
    // 82.
    EXPECT_EQ(blankEstimateSeconds("fast", 0, 4), 82);
    EXPECT_DOUBLE_EQ(blankPercent(41, 82), 50.0);
    // Unlike the fixation, an overrun blanking stops at 99.
    EXPECT_DOUBLE_EQ(blankPercent(500, 82), 99.0);
    // 75 blocks make a second, so 359849 blocks are 4797 seconds, 1199 at speed 4, and with the 9
    // added and the fifth on top 1449. The divisions are whole-numbered, so changing their order
    // can change the result.
    EXPECT_EQ(blankEstimateSeconds("all", 359849, 4), ((359849 / 75) / 4 + 9) * 12 / 10);
    // Without a block count 4800 seconds stand in and give 5760; a speed of 0 counts as 1.
    EXPECT_EQ(blankEstimateSeconds("all", 0, 0), 4800 * 12 / 10);
    EXPECT_EQ(blankEstimateSeconds("fast", 0, 0), (240 + 9) * 12 / 10);
}

TEST(BurnTextTest, CapacityLeavesRoomForLeadInAndOut)
{
    MediumInfo first;
    first.blocksTotal = 359849;
    first.blocksCurrent = 359849;
    first.blocksRemaining = 345010;
    Capacity c = capacityOf(first);
    EXPECT_EQ(c.total, 359849 * 4 / 2);
    EXPECT_EQ(c.current, 359849 * 4 / 2);
    // On a medium whose current size equals its total, 11250 blocks are taken off first: 333760
    // remain, and at two units a block that makes 667520.
    EXPECT_EQ(c.free, (345010 - 11250) * 4 / 2);
    MediumInfo later = first;
    // A current size below the total marks a disc that already holds something, and then 6750
    // blocks are taken off instead. 5000 blocks would give a negative figure and become 0, while
    // 10000 leave 3250, or 6500 units.
    later.blocksCurrent = 300000;
    later.blocksRemaining = 5000;
    EXPECT_EQ(capacityOf(later).free, 0) << "never below 0";
    later.blocksRemaining = 10000;
    EXPECT_EQ(capacityOf(later).free, (10000 - 6750) * 4 / 2);
}

TEST(BurnTextTest, BlankModeFromTheCommandLine)
{
    EXPECT_EQ(blankModeOf("blank all").str(), "all");
    EXPECT_EQ(blankModeOf("blank fast").str(), "fast");
    EXPECT_EQ(blankModeOf("blank session").str(), "session");
    // No mode asks for the help text, and "all" beats "fast" even when it comes second.
    EXPECT_EQ(blankModeOf("blank").str(), "help");
    EXPECT_EQ(blankModeOf("blank fast all").str(), "all");
}

TEST(BurnTextTest, UserIdOfThePreparer)
{
    // The key runs from after "Key: ", in either case of the K, to the first comma. The "-" of
    // value_or keeps two outcomes apart: a key without a comma gives an empty string, while a text
    // without a key gives no value.
    EXPECT_EQ(preparerKey("Key: abc, ZEDavuzov Pro 2.8.1").value_or("-").str(), "abc");
    EXPECT_EQ(preparerKey("key: Secret, x").value_or("-").str(), "Secret");
    EXPECT_EQ(preparerKey("Key: nocomma").value_or("-").str(), "");
    EXPECT_FALSE(preparerKey("ZEDavuzov Pro 2.8.1"));
    EXPECT_FALSE(preparerKey(""));
}

TEST(BurnTextTest, PlaceholderSectors)
{
    char sector[2048];
    memset(sector, 0, sizeof sector);
    const char text[] = "///... 5000 docs/big.iso *";
    // The length leaves out the terminating null. The parsed text starts at the size and ends
    // before the " *" mark.
    memcpy(sector, text, sizeof text - 1);
    auto placeholder = parsePlaceholderSector(sector, sizeof sector);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->size, 5000);
    EXPECT_EQ(placeholder->text.str(), "5000 docs/big.iso");
    // In order: a size that is no number, no space after the dots, no closing star, one slash too
    // few, and a size without a name.
    for (const char* ordinary : { "///... x name *", "///...5000 name *", "///... 5000 name", "//... 5000 a *", "///... 12 *" }) {
        // Clearing again matters because the texts differ in length: the star of the second one
        // would otherwise still stand behind the shorter third one.
        memset(sector, 0, sizeof sector);
        memcpy(sector, ordinary, strlen(ordinary));
        EXPECT_FALSE(parsePlaceholderSector(sector, sizeof sector)) << ordinary;
    }
}

TEST(BurnTextTest, MkisofsArgumentsInTheirOrder)
{
    MkisofsArgsInput in;
    in.mkisofsArgs = "-disable-deep-relocation -joliet-long";
    in.joliet = true;
    in.rockRidge = true;
    in.outputFile = "/spool/cdimage0.iso";
    in.volumeID = "VOL";
    in.preparer = "Key: k, ZEDavuzov Pro 2.8.1";
    in.burnStart = 0;
    in.userId = "alice";
    in.organization = "unknown";
    std::vector<std::string> args = strings(buildMkisofsArgs(in));
    // These twelve end with "-volid", so index 12 holds its value and the checks below go on from
    // there.
    std::vector<std::string> head(args.begin(), args.begin() + 12);
    EXPECT_THAT(head, ElementsAre("-disable-deep-relocation", "-joliet-long", "-follow-links", "-full-iso9660-filenames", "-rational-rock",
                          "-input-charset", "iso8859-1", "-verbose", "-gui", "-o", "/spool/cdimage0.iso", "-volid"));
    EXPECT_EQ(args[12], "VOL");
    EXPECT_EQ(args[13], "-preparer");
    EXPECT_EQ(args[14], "Key: k, ZEDavuzov Pro 2.8.1");
    EXPECT_EQ(args[15], "-publisher");
    EXPECT_THAT(args[16], ::testing::EndsWith(", User: alice, Org: unknown"));
    EXPECT_EQ(args.back(), ".");

    MkisofsArgsInput hfs = in;
    hfs.HFS = true;
    hfs.joliet = false;
    // With Joliet off the configured "-joliet-long" has to go, which moves "-input-charset" to the
    // front. As a charset is configured, the default iso8859-1 is not added.
    hfs.mkisofsArgs = "-joliet-long -input-charset utf-8";
    hfs.volumeID = "";
    hfs.now = 1500000000;
    args = strings(buildMkisofsArgs(hfs));
    EXPECT_THAT(args, ::testing::Not(::testing::Contains("-joliet-long")));
    EXPECT_THAT(args, ::testing::Not(::testing::Contains("iso8859-1")));
    EXPECT_EQ(args[0], "-input-charset");
    EXPECT_EQ(args[2], "-hfs");
    auto volid = std::find(args.begin(), args.end(), "-volid");
    ASSERT_NE(volid, args.end());
    // An empty volume ID is replaced by the date and time of now. This moment is 02:40 on the 14th
    // in UTC and still the 13th in zones far enough west, hence the two days allowed.
    EXPECT_THAT(volid[1], ::testing::MatchesRegex("2017-07-1[34] [0-9][0-9]_[0-9][0-9]"));

    // A mkisofs that keeps UTF-8 names reads them so.
    MkisofsArgsInput utf8 = in;
    utf8.utf8 = true;
    args = strings(buildMkisofsArgs(utf8));
    auto charset = std::find(args.begin(), args.end(), "-input-charset");
    ASSERT_NE(charset, args.end());
    EXPECT_EQ(charset[1], "utf-8");

    EXPECT_EQ(dateVolumeID(1500000000, false).length(), 16);
    MkisofsArgsInput longId = in;
    // 40 characters are cut to 32, the length of the ISO 9660 volume ID field.
    longId.volumeID = "0123456789012345678901234567890123456789";
    args = strings(buildMkisofsArgs(longId));
    EXPECT_EQ(std::find(args.begin(), args.end(), "-volid")[1], "01234567890123456789012345678901");

    MkisofsArgsInput multi = in;
    multi.multisession = true;
    // A session start of 0 is a real address and must still appear in the "-C" pair.
    // importPrevious is left at its default, which brings "-M" and the device.
    multi.sessionStart = 0;
    multi.nextWritableAddress = 12345;
    multi.device = "/dev/sr0";
    multi.defaultFilesDir = "/etc/defaults";
    args = strings(buildMkisofsArgs(multi));
    std::vector<std::string> tail(args.end() - 6, args.end());
    EXPECT_THAT(tail, ElementsAre("-C", "0,12345", "-M", "/dev/sr0", "/etc/defaults", "."));
    // The disc's checksum file comes from a directory of its own, merged into the root last.
    MkisofsArgsInput manifest = multi;
    manifest.manifestDir = "/spool/s/ZEDavuzov.disc";
    args = strings(buildMkisofsArgs(manifest));
    EXPECT_THAT(std::vector<std::string>(args.end() - 3, args.end()), ElementsAre("/etc/defaults", "/spool/s/ZEDavuzov.disc", "."));
    // Without the import "-M" goes; "-C" goes once multisession is off as well.
    multi.importPrevious = false;
    args = strings(buildMkisofsArgs(multi));
    EXPECT_THAT(args, ::testing::Not(::testing::Contains("-M")));
    multi.multisession = false;
    args = strings(buildMkisofsArgs(multi));
    EXPECT_THAT(args, ::testing::Not(::testing::Contains("-C")));
}

TEST(BurnTextTest, BootImageEmulationFromItsSize)
{
    // 1474560 bytes is a 1.44 MB floppy, for which no emulation option is passed. The catalog goes
    // into the directory of the image, so an image in the root gets "/boot.cat".
    EXPECT_THAT(strings(bootImageArgs("boot/floppy.img", 1474560)),
        ElementsAre("-eltorito-boot", "boot/floppy.img", "-eltorito-catalog", "boot/boot.cat"));
    EXPECT_EQ(strings(bootImageArgs("boot.img", 2048)).back(), "-no-emul-boot");
    EXPECT_EQ(strings(bootImageArgs("boot.img", 2048))[3], "/boot.cat");
    EXPECT_EQ(strings(bootImageArgs("hd.img", 20 * 1024 * 1024)).back(), "-hard-disk-boot");
    // A size of -1 is treated like a small image and gets no emulation.
    EXPECT_EQ(strings(bootImageArgs("missing.img", -1)).back(), "-no-emul-boot");
}

TEST(BurnTextTest, CdrecordArgumentsForEachKindOfSession)
{
    // directory is not set here and defaults to true, which is why the image goes out with
    // "-data". Speed and gracetime, also unset, add no argument.
    CdrecordArgsInput image;
    image.wantsTAO = true;
    image.multi = true;
    image.imageFile = "/spool/cdimage0.iso";
    EXPECT_THAT(strings(buildCdrecordArgs(image)), ElementsAre("-tao", "-multi", "-v", "-data", "/spool/cdimage0.iso"));

    CdrecordArgsInput fly;
    fly.multi = false;
    fly.onTheFly = true;
    fly.totalExtents = 300;
    fly.speed = 8;
    fly.gracetime = 2;
    fly.burnFree = true;
    fly.dummy = true;
    // The double space must not produce an empty argument.
    fly.cdrecordArgs = "-eject  fs=8m";
    // The 300 extents are padded by 212 to 512; the 600 below are past that and get no padding.
    // The closing "-" makes cdrecord read the image from its standard input.
    EXPECT_THAT(strings(buildCdrecordArgs(fly)), ElementsAre("-eject", "fs=8m", "driveropts=burnfree", "-dummy", "gracetime=2", "speed=8",
                                                      "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"));
    fly.totalExtents = 600;
    EXPECT_THAT(strings(buildCdrecordArgs(fly)), ::testing::Not(::testing::Contains(::testing::StartsWith("padsize"))));

    CdrecordArgsInput audio;
    audio.directory = false;
    audio.DAO = true;
    // Both modes are asked for and DAO wins, so "-tao" must not appear beside it.
    audio.wantsTAO = true;
    audio.multi = false;
    audio.hasTrackInfo = true;
    audio.tracks = { "a.wav", "b.wav" };
    EXPECT_THAT(strings(buildCdrecordArgs(audio)), ElementsAre("-v", "-pad", "-dao", "-text", "-useinfo", "a.wav", "b.wav"));

    CdrecordArgsInput iso;
    iso.directory = false;
    iso.multi = false;
    iso.overburn = true;
    iso.overburnSupportArgs = "-dao -overburn";
    // A track ending in .iso is written as data with its own padding, not with the "-pad" of audio
    // tracks.
    iso.tracks = { "/spool/s/track001.iso" };
    EXPECT_THAT(strings(buildCdrecordArgs(iso)), ElementsAre("-dao", "-overburn", "-v", "-data", "padsize=64s", "/spool/s/track001.iso"));
}

// Found by the fuzz target: a negative progress value was returned cut to int, which made, for
// example, -4294967096 read as 200 percent. A negative value now shows as 0.
TEST(BurnTextTest, ANegativeVerifyProgressShowsAsNothingDone)
{
    EXPECT_EQ(verifyPercent(-4294967096LL, 0), 0);
    EXPECT_EQ(verifyPercent(-5, 0), 0);
    // A negative value gives 0 with a total as well as without one.
    EXPECT_EQ(verifyPercent(-5, 1000), 0);
    EXPECT_EQ(verifyPercent(0, 1000), 0);
}

} // namespace
