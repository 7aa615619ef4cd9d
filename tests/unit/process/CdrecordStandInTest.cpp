// The cdrecord interpreter reading the cdrecord stand-in: a fault injected with vdrive shows up
// as the real drive would report it.

#include "process/Cdrecord.h"

#include "StandInDrives.h"
#include "core/Exception.h"
#include "process/MediumInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class CdrecordStandIn : public ::testing::Test {
protected:
    // ASSERT_EQ leaves only this helper, not the test that called it: a failing command marks the
    // test as failed, and the test then goes on with its next line.
    void vdrive(const std::string& args)
    {
        std::string command = std::string(TEST_BIN_DIR) + "/vdrive " + args;
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }

    // Runs cdrecord-dummy on drive 0 with the arguments; every line goes through the interpreter.
    // Returns the result, or -2 when a line ended the run (its error in thrown).
    int run(Cdrecord& cdrecord, std::initializer_list<const char*> args)
    {
        // The arguments go behind those the caller has already added, so a test can put some in
        // front with addArg before it calls this.
        for (const char* arg : args)
            cdrecord.addArg(String(arg));
        cdrecord.start();
        // The result is asked for only once readLine has no more lines. An ending error leaves the
        // loop earlier, so -2 stands for a run that was never read to its end.
        while (cdrecord.readLine(30)) {
            if (std::optional<String> error = cdrecord.endingError()) {
                thrown = error->str();
                return -2;
            }
        }
        return cdrecord.getResult();
    }

    String program() const { return String(std::string(TEST_BIN_DIR) + "/cdrecord-dummy"); }

    StandInDrives drives { "cdrecordstandin" };
    // Bound to what drives.root() returns, so it has to be declared after drives: members are
    // initialised in the order of their declaration.
    const std::string& root = drives.root();
    std::string thrown;
    // Shared by the Cdrecord objects of a test that get its address, so what one run stores is
    // still there when the next one starts.
    MediumInfo medium;
};

TEST_F(CdrecordStandIn, UnitReadyStatesOfTheInquiry)
{
    struct Case {
        const char* prepare;
        bool ready, noMedium, trayOpen, becoming;
    };
    // The order matters, as all cases act on the same drive 0 and each starts from the state the
    // one before left. The first takes the drive as the fixture set it up, and the not-ready fault
    // comes while the CD-R is already in.
    const Case cases[] = {
        { nullptr, false, true, false, false },
        { "eject 0", false, true, true, false },
        { "insert 0 CD-R", true, false, false, false },
        { "fault 0 notready 30", false, false, false, true },
    };
    for (const Case& c : cases) {
        if (c.prepare)
            vdrive(c.prepare);
        // A new interpreter for each case, so that no flag of an earlier inquiry can answer for
        // this one.
        Cdrecord cdrecord(program(), String("/dev/scd0"), nullptr);
        EXPECT_EQ(run(cdrecord, { "-inq", "-V" }), 0);
        EXPECT_EQ(cdrecord.unitReady(), c.ready) << (c.prepare ? c.prepare : "empty");
        EXPECT_EQ(cdrecord.noMedium(), c.noMedium) << (c.prepare ? c.prepare : "empty");
        EXPECT_EQ(cdrecord.noMediumTrayOpen(), c.trayOpen) << (c.prepare ? c.prepare : "empty");
        EXPECT_EQ(cdrecord.becomingReady(), c.becoming) << (c.prepare ? c.prepare : "empty");
    }
    // Takes back the not-ready fault of the last case, so that the next inquiry meets only the
    // missing device.
    vdrive("fault 0 clear");
    vdrive("fault 0 nosuchdevice 1");
    Cdrecord cdrecord(program(), String("/dev/scd0"), nullptr);
    EXPECT_EQ(run(cdrecord, { "-inq", "-V" }), 255);
    EXPECT_TRUE(cdrecord.noSuchDevice());
}

TEST_F(CdrecordStandIn, WriteIsInterpretedAndFaultsBecomeErrorTexts)
{
    std::string image = root + "/image.iso";
    std::string dir = root + "/tree";
    std::filesystem::create_directories(dir);
    // The image holds an empty directory. This needs genisoimage in the search path; without it
    // system returns nonzero and the test stops here.
    std::string make = "genisoimage -quiet -o " + image + " " + dir;
    ASSERT_EQ(system(make.c_str()), 0);
    vdrive("insert 0 CD-RW");

    Cdrecord atip(program(), String("/dev/scd0"), &medium);
    EXPECT_EQ(run(atip, { "-atip" }), 0);
    EXPECT_TRUE(medium.erasable);
    EXPECT_EQ(medium.manufacturerIndex, 3);

    Cdrecord write(program(), String("/dev/scd0"), &medium);
    EXPECT_EQ(run(write, { "-tao", "-multi", "-v", "-data", image.c_str() }), 0);
    EXPECT_EQ(medium.blocksTotal, 359849);
    EXPECT_EQ(medium.blocksCurrent, 359849);
    EXPECT_FALSE(medium.singleSession);
    EXPECT_EQ(medium.writeSpeed, 24);
    // The flag outlasts the run: it is set while the lines are read and can still be asked for
    // after the end.
    EXPECT_TRUE(write.fixating());
    EXPECT_EQ(write.errorText(), std::nullopt);

    vdrive("fault 0 pca 1");
    Cdrecord failing(program(), String("/dev/scd0"), &medium);
    // Any nonzero value passes, -2 included, so it is the text below that tells which failure was
    // met.
    EXPECT_NE(run(failing, { "-tao", "-v", "-data", image.c_str() }), 0);
    ASSERT_TRUE(failing.errorText().has_value());
    EXPECT_EQ(failing.errorText()->str(), "power calibration area error");

    vdrive("fault 0 writeerror 0");
    Cdrecord broken(program(), String("/dev/scd0"), &medium);
    EXPECT_EQ(run(broken, { "-tao", "-v", "-data", image.c_str() }), 254);
    EXPECT_EQ(broken.errorText()->str(), "write error");

    // Far too big for the medium: wodim refuses, and the size warning is the error text.
    Cdrecord big(program(), String("/dev/scd0"), &medium);
    // Added ahead of run, which puts the other arguments behind it. 900000 sectors of 2048 bytes
    // are about 1.8 GB, against the 359849 blocks seen above.
    big.addArg(String("-v"));
    EXPECT_EQ(run(big, { "-tao", "tsize=900000s", "-data", "-" }), 255);
    ASSERT_TRUE(big.errorText().has_value());
    EXPECT_EQ(big.errorText()->str(), "may not fit");

    // Written without -multi, which closes the disc. The -msinfo run below depends on that: it
    // finds no next writable address, its line ends the run, and the text lands in thrown.
    Cdrecord closedDisc(program(), String("/dev/scd0"), &medium);
    EXPECT_EQ(run(closedDisc, { "-tao", "-v", "-data", image.c_str() }), 0);
    Cdrecord msinfo(program(), String("/dev/scd0"), &medium);
    EXPECT_EQ(run(msinfo, { "-msinfo" }), -2);
    EXPECT_EQ(thrown, "can't read first writable address");
}

} // namespace
