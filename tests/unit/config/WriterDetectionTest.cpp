// Writer detection against the cdrecord stand-in on a temporary drive directory, with the
// system files laid out below the sandbox.

#include "config/WriterDetection.h"

#include "ConfigSandbox.h"
#include "core/Exception.h"
#include "log/Log.h"

#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

class WriterDetectionTest : public ConfigSandbox {
protected:
    void SetUp() override
    {
        ConfigSandbox::SetUp();
        setenv("VDRIVEDIR", (root + "/vdrives").c_str(), 1);
        setenv("VDRIVE_TIMESCALE", "0", 1);
        std::filesystem::create_directories(root + "/system/proc");
        write("/system/proc/version", "Linux version 6.1.0 (gcc 12) #1 SMP\n");
    }
    // The environment belongs to the whole process, so both variables are removed here or they
    // would carry over into whichever test runs next.
    void TearDown() override
    {
        unsetenv("VDRIVEDIR");
        unsetenv("VDRIVE_TIMESCALE");
        ConfigSandbox::TearDown();
    }

    // kinds goes into the shell command unquoted, so "cdrw cdrw dvdrw" arrives as three arguments.
    // The child process inherits VDRIVEDIR from SetUp. ASSERT_EQ needs a void function and leaves
    // only this helper; the calling test carries on after a failure here.
    void drives(const std::string& kinds)
    {
        std::string command = std::string(TEST_BIN_DIR) + "/vdrive init " + kinds;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Simulation mode with the stand-in as cdrecord, plus the given lines.
    std::unique_ptr<Config> configWith(const std::string& lines, const std::string& cdrecord = "")
    {
        writeConfig("simulation = on\ncdrecordSimulationPath = "
            + (cdrecord.empty() ? std::string(TEST_BIN_DIR) + "/cdrecord-dummy" : cdrecord) + "\n" + lines);
        return makeConfig();
    }

    // Detection; the message of the failure, "" when none.
    std::string detect(Config& config, std::string* page = nullptr)
    {
        // A fresh WriterDetection is made per call, with the sandbox's system directory in place
        // of the real root. Only Exception is turned into text; other exception types reach the
        // test framework and fail the test. page is written only on failure, so after a success it
        // still holds its former text.
        try {
            WriterDetection(config, String(root + "/system")).detectWriters();
        } catch (const Exception& e) {
            if (page)
                *page = e.getErrorPage().str();
            return e.getMessage().str();
        }
        return "";
    }

    // The body must end its own last line. Every script shares one path, so a second call changes
    // what an earlier Config would run: finish detection with one script before writing the next.
    // Mode 0700 makes the file executable for its owner.
    std::string script(const std::string& body)
    {
        write("/bin/cdrecord-script", "#!/bin/sh\n" + body, 0700);
        return root + "/bin/cdrecord-script";
    }
};

TEST_F(WriterDetectionTest, ScanbusFindsTheDefaultWriters)
{
    auto config = configWith("");
    // Fatal on purpose, like the count check after it: writer(0) and writer(1) are meaningful only
    // once two writers are known to exist.
    ASSERT_EQ(detect(*config), "");
    ASSERT_EQ(config->getWriterCount(), 2);
    const WriterInfo& cd = config->writer(0);
    const WriterInfo& dvd = config->writer(1);
    EXPECT_EQ(cd.device.str(), "1,0,0");
    EXPECT_EQ(cd.rawDevice.str(), "/dev/scd0");
    EXPECT_EQ(cd.ident.str(), "LITE-ON LTR-52327S QS0C");
    // The key is the identity without its last word and without blanks, plus a counter: "LITE-ON
    // LTR-52327S QS0C" gives LITE-ONLTR-52327S, then "-1" for the first drive of that model.
    EXPECT_EQ(cd.key.str(), "device.LITE-ONLTR-52327S-1");
    EXPECT_EQ(cd.mediaList.str(), "CD-R, CD-RW");
    EXPECT_EQ(cd.number, 1);
    EXPECT_EQ(cd.speedCDR, 8);
    EXPECT_EQ(cd.speedDVD, 0);
    EXPECT_EQ(dvd.key.str(), "device.PHILIPSDVD+-RWDVD8701-1");
    EXPECT_EQ(dvd.mediaList.str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
    EXPECT_EQ(dvd.number, 2);
    EXPECT_EQ(dvd.speedDVD, 16 * 9);
    // Image files count from 0 while writer numbers count from 1, so number 1 goes with
    // cdimage0.iso.
    EXPECT_EQ(cd.imageFile.str(), root + "/spool/cdimage0.iso");
    EXPECT_EQ(dvd.imageFile.str(), root + "/spool/cdimage1.iso");
    EXPECT_TRUE(config->getCanReadCD());
    EXPECT_EQ(config->getMaxCDRSpeed(), 8);
}

TEST_F(WriterDetectionTest, IdenticalDrivesNumbersAndOrder)
{
    drives("cdrw cdrw dvdrw");
    // The items use the keys that detection will build, so they take effect only if the names
    // match exactly. They turn the scan order around: the DVD drive asks for number 1, and the
    // first LITE-ON, at 0, goes behind the second.
    auto config = configWith("device.PHILIPSDVD+-RWDVD8701-1.no = 1\ndevice.LITE-ONLTR-52327S-1.no = 0\n"
                             "device.LITE-ONLTR-52327S-1.CD-R = 24\n");
    ASSERT_EQ(detect(*config), "");
    ASSERT_EQ(config->getWriterCount(), 3);
    EXPECT_EQ(config->writer(0).key.str(), "device.PHILIPSDVD+-RWDVD8701-1");
    EXPECT_EQ(config->writer(0).number, 1);
    // The second drive of the same model gets "-2" and the next free number.
    EXPECT_EQ(config->writer(1).key.str(), "device.LITE-ONLTR-52327S-2");
    EXPECT_EQ(config->writer(1).number, 2);
    EXPECT_EQ(config->writer(1).device.str(), "1,1,0");
    // Number 0 sorts last and writes nothing; its configured speed is kept, the default is set.
    EXPECT_EQ(config->writer(2).key.str(), "device.LITE-ONLTR-52327S-1");
    EXPECT_EQ(config->writer(2).number, 0);
    EXPECT_EQ(config->writer(2).mediaList.str(), "-");
    EXPECT_EQ(config->getActiveInt("device.LITE-ONLTR-52327S-1.CD-R"), 24);
    EXPECT_EQ(config->getItem("device.LITE-ONLTR-52327S-1.CD-R").defaultValue->toString().str(), "8");
    // The 24 comes from the drive with number 0, so the maximum also counts the configured speed
    // of a drive that writes nothing.
    EXPECT_EQ(config->getMaxCDRSpeed(), 24);
}

TEST_F(WriterDetectionTest, WithoutDVDSupportNoDVDItems)
{
    auto config = configWith("DVDSupport = off\n");
    ASSERT_EQ(detect(*config), "");
    EXPECT_EQ(config->writer(1).mediaList.str(), "CD-R, CD-RW");
    // The table lookups leave them at 0, not at the capability defaults.
    for (const char* suffix : { ".DVD", ".DVD-R", ".DVD+RW" })
        EXPECT_EQ(config->getActiveInt(std::string("device.PHILIPSDVD+-RWDVD8701-1") + suffix), 0) << suffix;
}

TEST_F(WriterDetectionTest, ABluRayWriterWritesBDAndEveryDVDType)
{
    // The DVD writer comes first so that writer(0) can show below that BD types stay with the
    // drive that has them.
    drives("dvdrw bdrw");
    // The item name has an underscore, BD-R_DL, where the media list shows a blank, as in "DVD+R
    // DL". Its 0 is why speedBDRDL is 0 and why the list goes from BD-R straight to BD-RE.
    auto config = configWith("device.HL-DT-STBD-REWH16NS40-1.BD-R_DL = 0\n");
    ASSERT_EQ(detect(*config), "");
    ASSERT_EQ(config->getWriterCount(), 2);
    const WriterInfo& bd = config->writer(1);
    EXPECT_EQ(bd.key.str(), "device.HL-DT-STBD-REWH16NS40-1");
    // A setting of 0 takes a type away, as for every other medium.
    EXPECT_EQ(bd.mediaList.str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD+R DL, DVD-R DL, BD-R, BD-RE");
    EXPECT_EQ(bd.speedBDR, 6);
    EXPECT_EQ(bd.speedBDRE, 2);
    EXPECT_EQ(bd.speedBDRDL, 0);
    EXPECT_EQ(bd.speedDVDRDL, 4);
    EXPECT_EQ(config->writer(0).mediaList.str(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW") << "a DVD writer gets no BD types";

    // The drives set up above are still there; only the configuration changes. Turning DVDSupport
    // off takes the BD types away along with the DVD types, leaving the two CD types.
    auto off = configWith("DVDSupport = off\n");
    ASSERT_EQ(detect(*off), "");
    EXPECT_EQ(off->writer(1).mediaList.str(), "CD-R, CD-RW");

    // Checks the identity text alone, without a drive. Matching on "BD-R" would not be enough,
    // since the reader's "BD-ROM" begins the same way.
    struct Case {
        const char* ident;
        bool bluray;
    } cases[] = {
        { "HL-DT-ST BD-RE  WH16NS40 1.02", true },
        { "PIONEER BD-RW   BDR-209D 1.10", true },
        { "ASUS BW-16D1HT 3.02", false }, // names no BD writing: its settings tell
        { "HL-DT-ST BD-ROM  BH10LS30 1.00", false }, // a reader
        { "PHILIPS DVD+-RW DVD8701 9D08", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriterDetection::namesBlurayWriter(c.ident), c.bluray) << c.ident;
}

TEST_F(WriterDetectionTest, ExplicitDeviceList)
{
    struct Case {
        const char* devices;
        std::vector<std::pair<std::string, std::string>> writers;
    };
    // Runs against the two default drives, 1,0,0 and 1,1,0. In the second case the trailing 1,1,0
    // has no raw device and follows a complete entry, so it is dropped and one writer remains. The
    // last case names the drive by its device file on both sides.
    const Case cases[] = {
        { "1,1,0 /dev/scd1", { { "1,1,0", "/dev/scd1" } } },
        { "1,0,0 /dev/scd0 1,1,0", { { "1,0,0", "/dev/scd0" } } },
        { "1,0,0(/dev/scd0); 1,1,0(/dev/scd1)", { { "1,0,0", "/dev/scd0" }, { "1,1,0", "/dev/scd1" } } },
        { "/dev/scd0 (/dev/scd0)", { { "/dev/scd0", "/dev/scd0" } } },
    };
    for (const Case& c : cases) {
        auto config = configWith(std::string("devices = ") + c.devices + "\n");
        ASSERT_EQ(detect(*config), "") << c.devices;
        // Stops before the loop below can index past the writers that were found.
        ASSERT_EQ(config->getWriterCount(), static_cast<int>(c.writers.size())) << c.devices;
        for (size_t i = 0; i < c.writers.size(); i++) {
            EXPECT_EQ(config->writer(static_cast<int>(i)).device.str(), c.writers[i].first) << c.devices;
            EXPECT_EQ(config->writer(static_cast<int>(i)).rawDevice.str(), c.writers[i].second) << c.devices;
        }
    }
    // An entry that cannot be read ends the detection with the entry named.
    auto malformed = configWith("devices = 1,0,0 /dev/scd0; 1,1,0 (/dev/scd1\n");
    EXPECT_EQ(detect(*malformed), "Cannot read the devices entry \"1,1,0 (/dev/scd1\": no \")\" after the raw device (write a "
                                  "device and its raw device, as \"1,0,0 /dev/sr0\" or \"1,0,0 (/dev/sr0)\")");
}

// An entry is a device and a raw device, the latter bare or in brackets. Semicolons separate
// entries, and so does a comma standing between blanks, while the commas inside "1,1,0" belong to
// the device. A closing bracket also ends an entry, so "a(b)c(d)" gives two. Empty entries between
// semicolons are passed over, and an empty or blank list gives no entries rather than an error.
TEST(ParseDeviceList, ReadsEveryFormOfAnEntry)
{
    struct Case {
        const char* devices;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const Case cases[] = {
        { "", {} },
        { "  \t ", {} },
        { "1,1,0 /dev/scd1", { { "1,1,0", "/dev/scd1" } } },
        { "1,0,0(/dev/scd0)", { { "1,0,0", "/dev/scd0" } } },
        { "/dev/scd0 (/dev/scd0)", { { "/dev/scd0", "/dev/scd0" } } },
        { "1,0,0\t( /dev/sr0 )  ", { { "1,0,0", "/dev/sr0" } } },
        { "1,0,0 /dev/scd0 1,1,0", { { "1,0,0", "/dev/scd0" } } },
        { "a b;c(d) ; ;e (f)", { { "a", "b" }, { "c", "d" }, { "e", "f" } } },
        { "a b , c d", { { "a", "b" }, { "c", "d" } } },
        { "a(b)c(d)", { { "a", "b" }, { "c", "d" } } },
        { "stdio:/srv/disc0 (stdio:/srv/disc0)", { { "stdio:/srv/disc0", "stdio:/srv/disc0" } } },
    };
    for (const Case& c : cases) {
        std::vector<ListedDevice> listed = parseDeviceList(String(c.devices));
        // Copied into pairs so that one comparison covers count, order and both fields, and a
        // mismatch prints the two lists.
        std::vector<std::pair<std::string, std::string>> got;
        for (const ListedDevice& entry : listed)
            got.emplace_back(entry.device.str(), entry.rawDevice.str());
        EXPECT_EQ(got, c.entries) << "\"" << c.devices << "\"";
    }
}

// The last word is dropped as the revision only when a word stands before it, so "NOREVISION" and
// " LEADING" keep their text. Blanks then go, along with "=", the tab, \x01 and \xE9, while \x7F
// stays. The "-1" seen in full keys is not part of this base.
TEST(WriterKey, TheIdentityWithoutRevisionBlanksAndBytesAConfigNameCannotHold)
{
    struct Case {
        const char* ident;
        const char* base;
    };
    // The last identity is split into adjacent literals because a hex escape takes in every hex
    // digit after it: "\x01D" would be read as one escape, not as \x01 followed by D.
    const Case cases[] = {
        { "LITE-ON LTR-52327S QS5A", "device.LITE-ONLTR-52327S" },
        { "HL-DT-ST BD-RE  WH16NS40 1.02", "device.HL-DT-STBD-REWH16NS40" },
        { "NOREVISION", "device.NOREVISION" },
        { "", "device." },
        { " LEADING", "device.LEADING" }, // a leading blank marks no revision
        { "A=B\tC\x01" "D\xE9" "E\x7F" "F 1.0", "device.ABCDE\x7F" "F" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(WriterDetection::keyBase(String(c.ident)).str(), c.base) << "\"" << c.ident << "\"";
}

// The message must quote just the offending entry, with outer blanks trimmed and inner ones kept:
// from "a b; 1,0,0 ( /dev/scd0 ; c d" it names "1,0,0 ( /dev/scd0". A trailing device after a
// complete entry is tolerated when bare, but "1,1,0 (" in that place is refused, since its bracket
// has begun a raw device.
TEST(ParseDeviceList, RefusesAMalformedEntryByName)
{
    struct Case {
        const char* devices;
        const char* entry;
        const char* reason;
    };
    const Case cases[] = {
        { "1,0,0 (/dev/scd0", "1,0,0 (/dev/scd0", "no \")\" after the raw device" },
        { "a b; 1,0,0 ( /dev/scd0 ; c d", "1,0,0 ( /dev/scd0", "no \")\" after the raw device" },
        { "1,0,0 ()", "1,0,0 ()", "the brackets hold no raw device" },
        { "1,0,0 /dev/scd0 1,1,0 (", "1,1,0 (", "the brackets hold no raw device" },
        { "1,0,0 ((/dev/scd0))", "1,0,0 ((/dev/scd0))", "the brackets hold no raw device" },
        { "1,0,0 (/dev/scd0 /dev/scd1)", "1,0,0 (/dev/scd0 /dev/scd1)", "more than one word in the brackets" },
        { "(/dev/scd0)", "(/dev/scd0)", "no device before the raw device" },
        { "1,0,0 /dev/scd0)", "1,0,0 /dev/scd0)", "\")\" without \"(\"" },
        { "1,0,0 )", "1,0,0 )", "\")\" without \"(\"" },
        { "1,0,0 /dev/scd0(/dev/scd0)", "1,0,0 /dev/scd0(/dev/scd0)", "a bracket after the raw device" },
        { "1,0,0; 1,1,0 /dev/scd1", "1,0,0", "no raw device after the device" },
    };
    for (const Case& c : cases) {
        try {
            parseDeviceList(String(c.devices));
            // Reached only when no exception came. It is not fatal, so the remaining cases still
            // run.
            ADD_FAILURE() << "\"" << c.devices << "\" was read";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), std::string("Cannot read the devices entry \"") + c.entry + "\": " + c.reason
                    + " (write a device and its raw device, as \"1,0,0 /dev/sr0\" or \"1,0,0 (/dev/sr0)\")")
                << c.devices;
        }
    }
}

// Four failures in turn, each further along: a scan that finds nothing, a scan that fails, a
// failing -prcap, and a failing -inq. page is shared, and each detect() that receives it
// overwrites it by failing.
TEST_F(WriterDetectionTest, NoWriterErrorsAndHints)
{
    // An IDE CD drive under ide-cd on a 2.4 kernel, mounted, so nothing is added.
    std::filesystem::create_directories(root + "/system/proc/ide/hdc");
    write("/system/proc/ide/hdc/media", "cdrom\n");
    write("/system/proc/ide/hdc/driver", "ide-cdrom version 4.59\n");
    write("/system/proc/mounts", "/dev/hdc /media/cdrom iso9660 ro 0 0\n");
    write("/system/proc/version", "Linux version 2.4.20 (gcc 3.2)\n");
    std::string page;
    // Exit status 0 with no output is a scan that worked and found nothing, which is reported
    // differently from the exit 1 below.
    auto quiet = configWith("", script("exit 0\n"));
    EXPECT_EQ(detect(*quiet, &page), "Cannot autodetect a writer.");
    EXPECT_EQ(page, "Add \"hdc=ide-scsi\" to your kernel boot parameters!");

    // The hdc files stay in place, but with this kernel version and a failing scan the page is the
    // general advice instead of the ide-scsi boot parameter.
    write("/system/proc/version", "Linux version 6.1.0\n");
    auto failing = configWith("", script("exit 1\n"));
    EXPECT_EQ(detect(*failing, &page), "Error running \"cdrecord -scanbus\"");
    EXPECT_EQ(page, "Install a CD- or DVD-writer or try the <a href=\"/config/general.html#simulation\">simulation "
                    "mode</h3></a>!");

    auto prcapFails = configWith("", script("case \"$*\" in *-prcap*) exit 255;; esac\nexec " + std::string(TEST_BIN_DIR)
        + "/cdrecord-dummy \"$@\"\n"));
    EXPECT_EQ(detect(*prcapFails, &page), "\"cdrecord dev=1,0,0 -prcap\" failed");
    EXPECT_EQ(page, "/config/error/cdrecord_prcap.html");

    // A configured list names the drive directly, so the failure comes from the inquiry of 7,7,7
    // and not from a scan.
    auto inqFails = configWith("devices = 7,7,7 /dev/scd7\n");
    EXPECT_EQ(detect(*inqFails), "Error running cdrecord dev=7,7,7 -inq");
}

TEST_F(WriterDetectionTest, KernelDrivesWhenScanbusFindsNothing)
{
    // sr1 is an optical drive and sda is not, so exactly one writer is expected. The device file
    // then serves as both device and raw device.
    std::filesystem::create_directories(root + "/system/sys/block/sr1");
    std::filesystem::create_directories(root + "/system/sys/block/sda");
    // "-scanbus" empty, as on current kernels; the drives answer by their device files.
    auto config = configWith("", script("[ \"$1\" = -scanbus ] && exit 0\nexec " + std::string(TEST_BIN_DIR)
        + "/cdrecord-dummy \"$@\"\n"));
    ASSERT_EQ(detect(*config), "");
    ASSERT_EQ(config->getWriterCount(), 1);
    EXPECT_EQ(config->writer(0).device.str(), "/dev/sr1");
    EXPECT_EQ(config->writer(0).rawDevice.str(), "/dev/sr1");
    EXPECT_EQ(config->writer(0).ident.str(), "PHILIPS DVD+-RW DVD8701 9D08");
}

TEST_F(WriterDetectionTest, MountedDrivesAreSkippedAndRawDevicesUntouchedInSimulation)
{
    write("/system/proc/mounts", "/dev/scd0 /media/cdrom iso9660 ro 0 0\n");
    auto config = configWith("");
    WriterDetection detection(*config, String(root + "/system"));
    EXPECT_TRUE(detection.isMounted(String("/dev/scd0")));
    // "/dev/scd" is only the beginning of a mounted path, so this guards against matching by
    // prefix.
    EXPECT_FALSE(detection.isMounted(String("/dev/scd")));
    ASSERT_EQ(detect(*config), "");
    // Of the two default drives the mounted scd0 is left out, so scd1 moves up to index 0.
    ASSERT_EQ(config->getWriterCount(), 1);
    EXPECT_EQ(config->writer(0).rawDevice.str(), "/dev/scd1");
    EXPECT_NO_THROW(detection.checkRawDevices());
    // The lookup is made below the sandbox's system directory, but the result is the plain path
    // without that prefix. With only sr0 present, 0 gives /dev/sr0 and 1 falls back to /dev/scd1.
    std::filesystem::create_directories(root + "/system/dev");
    write("/system/dev/sr0", "");
    EXPECT_EQ(detection.scsiRawDevice(0).str(), "/dev/sr0");
    EXPECT_EQ(detection.scsiRawDevice(1).str(), "/dev/scd1");
}

} // namespace

// cdrskin as cdrecord, replayed from its recorded transcripts: a file drive ("stdio:PATH") gets
// the options cdrskin needs on every run, and its media, since "-prcap" is one of the options
// cdrskin ignores, come from what it is (a file takes data CDs) or from the configured items.
TEST_F(WriterDetectionTest, CdrskinWritersAndTheirMedia)
{
    std::string captures = std::string(TEST_SOURCE_DIR) + "/tests/support/captures/cdrskin-";
    // Each call appends its arguments to cdrskin-args before answering, which lets the test read
    // back the exact command lines. Calls other than -prcap and -inq print nothing and succeed.
    std::string cdrskin = script("echo \"$*\" >> " + root + "/cdrskin-args\n"
        "case \"$*\" in *-prcap*) cat " + captures + "prcap-blank.txt ;; *-inq*) cat " + captures + "inq-V-blank.txt ;; esac\n");
    // logged tells whether the log must hold the "no writable media" line for this case.
    struct Case {
        const char* device;
        const char* items;
        const char* media;
        bool logged;
    };
    // The replayed identity is the same throughout, so only the device and the items decide the
    // media. A file drive gets CD-R without any item; /dev/sr0 gets "-" and the log line, until an
    // item for CD-RW gives it just that medium.
    const Case cases[] = {
        { "stdio:/srv/discs/one.iso", "", "CD-R", false },
        { "/dev/sr0", "", "-", true },
        { "/dev/sr0", "device.YOYODYNEWARPDRIVE-1.CD-RW = 4\n", "CD-RW", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        // The script appends and the cases share one sandbox, so without these removals a later
        // case would find the arguments and log lines of an earlier one. Removing a file that does
        // not exist yet is no error.
        std::filesystem::remove(root + "/cdrskin-args");
        std::filesystem::remove(root + "/log/log");
        Log::instance().open(false, String(root + "/log"));
        Log::instance().configure(1, false, "");
        auto config = configWith(std::string("devices = ") + c.device + " " + c.device + "\n" + c.items, cdrskin);
        std::string failure = detect(*config);
        // Closed before the assertions, so a failed one cannot leave the shared log open, and
        // before the file is read back.
        Log::instance().close();
        ASSERT_EQ(failure, "");
        ASSERT_EQ(config->getWriterCount(), 1);
        const WriterInfo& writer = config->writer(0);
        EXPECT_EQ(writer.ident.str(), "YOYODYNE WARP DRIVE FX01");
        EXPECT_EQ(writer.mediaList.str(), c.media);
        std::string log = read("/log/log");
        // Comparing the search result with the flag checks both ways: the line must be there when
        // logged is true and absent when it is false.
        EXPECT_EQ(log.find("no writable media: \"cdrecord -prcap\" is not implemented by this cdrecord and no "
                           "device.YOYODYNEWARPDRIVE-1.<medium> item is set")
                != std::string::npos,
            c.logged)
            << log;
        std::string args = read("/cdrskin-args");
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        bool fileDrive = std::string(c.device).rfind("stdio:", 0) == 0;
        // The search text includes the order: dev= first, then the two extra options, then the
        // command. For /dev/sr0 the same text must be absent.
        EXPECT_EQ(args.find(std::string("dev=") + c.device + " --allow_emulated_drives --grow_overwriteable_iso -inq") != std::string::npos,
            fileDrive)
            << args;
        EXPECT_EQ(args.find("--allow_emulated_drives --grow_overwriteable_iso -prcap") != std::string::npos, fileDrive) << args;
    }
}
