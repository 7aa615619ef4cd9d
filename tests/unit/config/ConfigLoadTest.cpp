// Reading the configuration files: line syntax, duplicates, legacy keys, per-writer items, the
// error texts; and the reload with its order of steps and its checks.
#include "ConfigSandbox.h"

#include "core/Exception.h"
#include "log/Log.h"

#include <crypt.h>
#include <sys/wait.h>
#include <vector>

namespace {

// One input line with what lexLine() should return and leave in its two output strings; both are
// empty for a line that is not handled.
struct Lexed {
    const char* line;
    bool handled;
    const char* name;
    const char* value;
};

} // namespace

TEST(ConfigLexLine, SplitsNameAndValue)
{
    // Blanks, tabs and = all separate the name from the value, and a run of them counts as one
    // separator: "portNo = = 12411" gives 12411. Blanks inside the value stay, those at its end
    // go. A # marks a comment only in the first column; after blanks it is read as a name, so "  #
    // word" gives "#" and "word".
    const Lexed cases[] = {
        { "portNo = 12411\n", true, "portNo", "12411" },
        { "portNo=12411", true, "portNo", "12411" },
        { "portNo 12411\n", true, "portNo", "12411" },
        { "portNo = = 12411\n", true, "portNo", "12411" },
        { " \t portNo\t=\t12411 \t\n", true, "portNo", "12411" },
        { "overburnSupportArgs=-dao -overburn  \n", true, "overburnSupportArgs", "-dao -overburn" },
        { "debug=\n", true, "debug", "" },
        { "=value\n", true, "", "value" },
        { "# a comment\n", false, "", "" },
        { "  # word\n", true, "#", "word" },
        { "\n", false, "", "" },
        { " \t \n", false, "", "" },
    };
    for (const Lexed& c : cases) {
        String name;
        String value;
        EXPECT_EQ(Config::lexLine(c.line, name, value), c.handled) << c.line;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

// Adds helpers for reading the recorded error text. The reload fixture further down derives from
// it and uses the same paths.
class ConfigLoad : public ConfigSandbox {
protected:
    // The root file has this path with "-root" appended, which is how the expected messages are
    // built.
    std::string configPath() { return root + "/etc/config"; }
    // The reason part of the recorded error text of a load of this file.
    std::string reasonOf(Config& config, const std::string& content)
    {
        writeConfig(content);
        quietReload(config);
        std::string text = config.getErrorText().str();
        std::string prefix = "Error in " + configPath() + ": line ";
        // The text either starts with the main file's prefix, is empty for a load without error,
        // or belongs to some other error. The last two get markers of their own, so that a failed
        // comparison shows which it was.
        if (text.rfind(prefix, 0) != 0)
            return text.empty() ? "<none>" : "<other> " + text;
        // The search starts behind the prefix, at the line number, so the ": " found is the one
        // after that number. From `1: "noSuchKey=1": unknown symbol` the part from the first quote
        // on remains.
        return text.substr(text.find(": ", prefix.size()) + 2);
    }
};

TEST_F(ConfigLoad, DuplicateKeyIsReportedWithTheNameAsWritten)
{
    // Names are compared without regard to case, so the second line is a duplicate of the first.
    // The first value stays: 800, not 900.
    writeConfig("portNo = 800\nPORTNO = 900\n");
    auto config = makeConfig();
    // The quoted line is put together again from the name and value, so the blanks around = are
    // gone, while the name keeps its spelling from the second line.
    EXPECT_EQ(config->getErrorText().str(), "Error in " + configPath() + ": line 2: \"PORTNO=900\": PORTNO already set in line 1");
    EXPECT_EQ(config->getErrorLevel(), 100);
    EXPECT_EQ(config->getActiveInt("portNo"), 800);
}

TEST_F(ConfigLoad, RootFileCannotOverrideTheMainFile)
{
    writeConfig("maxOpenConnections=4\n");
    write("/etc/config-root", "user=" + userName(static_cast<int>(geteuid())).str() + "\nmaxOpenConnections=5\n");
    auto config = makeConfig();
    EXPECT_EQ(config->getErrorText().str(), "Error in " + configPath() + "-root: line 2: \"maxOpenConnections=5\": maxOpenConnections already set in line 1");
    EXPECT_EQ(config->getActiveInt("maxOpenConnections"), 4);
}

TEST_F(ConfigLoad, OnlyTheFirstBadLineIsRecordedAndTheOthersStillApply)
{
    writeConfig("portNo=abc\nmaxOpenConnections=7\nSSL=maybe\nlogLevel=3\n");
    auto config = makeConfig();
    EXPECT_EQ(config->getErrorText().str(), "Error in " + configPath() + ": line 1: \"portNo=abc\": portNo: abc is not a number between 1 and 65535");
    EXPECT_EQ(config->getActiveInt("portNo"), 12411);
    EXPECT_EQ(config->getActiveInt("maxOpenConnections"), 7);
    EXPECT_TRUE(config->getActiveBoolean("SSL"));
    EXPECT_EQ(config->getActiveInt("logLevel"), 3);
    EXPECT_EQ(config->getLogLevel(), 3);
    EXPECT_EQ(Log::instance().getLogLevel(), 3) << "the load pushes its log settings";
}

TEST_F(ConfigLoad, ReasonsOfRefusedAndIgnoredLines)
{
    // One object serves all the cases, so a reload must forget the errors and the duplicate
    // records of the previous one. Otherwise the second statusPortNo case would be reported as
    // already set.
    auto config = makeConfig();
    struct Case {
        const char* content;
        const char* reason;
    };
    // A value that is not a number and a number out of range give different reasons: 80x "is not a
    // number between", 70000 "is not between". The last case lists several keys in one file and
    // expects them to be accepted without an error.
    const Case cases[] = {
        { "  # word\n", "\"#=word\": unknown symbol" },
        { "noSuchKey=1\n", "\"noSuchKey=1\": unknown symbol" },
        { "imageFile=/tmp/x\n", "\"imageFile=/tmp/x\": now internal, remove line" },
        { "maxStoreMBs=10\n", "\"maxStoreMBs=10\": : use maxMBytesInSpoolDir (see ZEDavuzov/config.eg)" },
        { "maxCopies=12x\n", "\"maxCopies=12x\": maxCopies: 12x is not a number between 1 and 100" },
        { "statusPortNo=80x\n", "\"statusPortNo=80x\": statusPortNo: 80x is not a number between 0 and 65535" },
        { "statusPortNo=70000\n", "\"statusPortNo=70000\": statusPortNo: 70000 is not between 0 and 65535" },
        { "SSL=maybe\n", "\"SSL=maybe\": SSL: maybe is not on or off" },
        { "laser=yes\n", "\"laser=yes\": laser: yes is not on or off" },
        { "portNo=12a\n", "\"portNo=12a\": portNo: 12a is not a number between 1 and 65535" },
        { "maxOpenSessions=auto\nmaxSpeed=8\nmaxVerifySpeed=4\nCDwriters=0,0,0\nCDROM=/dev/cdrom\n", "<none>" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(reasonOf(*config, c.content), c.reason) << c.content;
    // The last case set maxOpenSessions to auto, and the active value is a plain number by then.
    EXPECT_EQ(config->getActiveInt("maxOpenSessions"), 3);
}

// A value outside its setting's range is refused with the name and the range, and the setting
// keeps what it had; each bound itself is taken.
TEST_F(ConfigLoad, ValuesOutsideTheirRangeAreRefusedAndNotStored)
{
    // statusPortNo and maxCopies are read through getters of their own, the rest through the
    // item's active value. All of them become text, so that one table can hold numbers and
    // switches; a switch that is on reads "true".
    auto valueOf = [](Config& config, const std::string& name) -> std::string {
        if (name == "statusPortNo")
            return std::to_string(config.getStatusPortNo());
        if (name == "maxCopies")
            return std::to_string(config.getMaxCopies());
        return config.getItem(name).activeValue->toString().str();
    };
    struct Case {
        const char* line;
        const char* name;
        const char* reason;
        const char* kept;
    };
    // 99999999999 exceeds a 32-bit int, whose largest value is 2147483647, yet it must be refused
    // as out of range with its digits intact and not as a wrapped number. The device line names an
    // item that does not exist before, so the value kept is the 0 a new CD-R item starts with.
    const Case cases[] = {
        { "maxOpenConnections=-5", "maxOpenConnections", "maxOpenConnections: -5 is not between 1 and 10000", "10" },
        { "maxOpenConnections=0", "maxOpenConnections", "maxOpenConnections: 0 is not between 1 and 10000", "10" },
        { "portNo=70000", "portNo", "portNo: 70000 is not between 1 and 65535", "12411" },
        { "portNo=0", "portNo", "portNo: 0 is not between 1 and 65535", "12411" },
        { "portNo=99999999999", "portNo", "portNo: 99999999999 is not between 1 and 65535", "12411" },
        { "portNo=abc", "portNo", "portNo: abc is not a number between 1 and 65535", "12411" },
        { "waitForCD=-1", "waitForCD", "waitForCD: -1 is not between 0 and 1440", "10" },
        { "logLevel=99", "logLevel", "logLevel: 99 is not between 1 and 10", "1" },
        { "logLevel=0", "logLevel", "logLevel: 0 is not between 1 and 10", "1" },
        { "verify=4", "verify", "verify: 4 is not between 0 and 3", "2" },
        { "maxMBytesPerSession=0", "maxMBytesPerSession", "maxMBytesPerSession: 0 is not between 1 and 2097151", "800" },
        { "sendTimeout=-1", "sendTimeout", "sendTimeout: -1 is not between 0 and 86400", "60" },
        { "maxWritersPerClient=21", "maxWritersPerClient", "maxWritersPerClient: 21 is not between 0 and 20", "2" },
        { "anonymousUse=maybe", "anonymousUse", "anonymousUse: maybe is not on or off", "true" },
        { "device.VendorModel-1.CD-R=-2", "device.VendorModel-1.CD-R", "device.VendorModel-1.CD-R: -2 is not between 0 and 100", "0" },
        { "statusPortNo=-1", "statusPortNo", "statusPortNo: -1 is not between 0 and 65535", "0" },
        { "maxCopies=0", "maxCopies", "maxCopies: 0 is not between 1 and 100", "10" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        writeConfig(std::string(c.line) + "\n");
        // A new object for each case, so the value kept is the default and not something left by
        // the case before.
        auto config = makeConfig();
        EXPECT_EQ(config->getErrorText().str(), "Error in " + configPath() + ": line 1: \"" + c.line + "\": " + c.reason);
        EXPECT_EQ(config->getErrorLevel(), 100);
        EXPECT_EQ(valueOf(*config, c.name), c.kept);
    }

    // Lower and upper bounds are mixed here, for example waitForCD=0 and logLevel=10, to show that
    // the ranges include their ends.
    writeConfig("portNo=65535\nstatusPortNo=0\nwaitForCD=0\nlogLevel=10\nmaxConnectionsPerHost=0\nmaxCopies=100\nverify=3\nmaxOpenConnections=1\n");
    auto config = makeConfig();
    EXPECT_EQ(config->getErrorLevel(), 0) << config->getErrorText().c_str();
    EXPECT_EQ(config->getActiveInt("portNo"), 65535);
    EXPECT_EQ(config->getActiveInt("waitForCD"), 0);
    EXPECT_EQ(config->getActiveInt("logLevel"), 10);
    EXPECT_EQ(config->getActiveInt("maxConnectionsPerHost"), 0);
    EXPECT_EQ(config->getMaxCopies(), 100);
    EXPECT_EQ(config->getActiveInt("verify"), 3);
    EXPECT_EQ(config->getActiveInt("maxOpenConnections"), 1);
}

// The check reads both files as the load does and reports every refused line, not only the
// first; it writes nothing, not even a missing main file.
TEST_F(ConfigLoad, CheckReportsEveryErrorOfBothFilesAndWritesNothing)
{
    // Two bad lines with a good one between them, and a third bad line in the root file: the check
    // has to go on after an error and on into the second file.
    writeConfig("portNo=70000\nmaxOpenConnections=7\nnoSuchKey=1\n");
    write("/etc/config-root", "user=" + userName(static_cast<int>(geteuid())).str() + "\nlogLevel=99\n");
    // itemsOnly sets up the settings without the work of a start. No password file appears, as is
    // checked below.
    Config config(String(), Config::Construction::itemsOnly);
    std::vector<std::string> found;
    for (const Config::FileError& error : config.checkFiles())
        found.push_back(error.describe().str());
    // The main file's errors come first, then the root file's, each in line order. describe() uses
    // the form path:line, unlike the "Error in" text a load records.
    const std::vector<std::string> expected = {
        configPath() + ":1: \"portNo=70000\": portNo: 70000 is not between 1 and 65535",
        configPath() + ":3: \"noSuchKey=1\": unknown symbol",
        configPath() + "-root:2: \"logLevel=99\": logLevel: 99 is not between 1 and 10",
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(config.getActiveInt("maxOpenConnections"), 10) << "nothing is activated";
    EXPECT_EQ(read("/etc/password"), "<missing>");

    ::unlink((root + "/etc/config").c_str());
    // Replaces the root file with its bad logLevel line, so the second check has nothing to report
    // but the absent main file, which is no error.
    writeRoot(userName(static_cast<int>(geteuid())), groupName(static_cast<int>(getegid())));
    Config fresh(String(), Config::Construction::itemsOnly);
    EXPECT_TRUE(fresh.checkFiles().empty());
    EXPECT_EQ(read("/etc/config"), "<missing>");
    for (const char* file : { "/etc/greeting", "/etc/insertCD.html", "/etc/password", "/etc/password.initial" })
        EXPECT_EQ(read(file), "<missing>") << file;
}

TEST_F(ConfigLoad, LegacyKeysSetTheirFields)
{
    const char* home = getenv("HOME");
    // homeDir changes HOME for the whole test process, so the old value is put back at the end for
    // the tests that follow. A null from getenv becomes an empty string, because std::string
    // cannot be built from null.
    std::string savedHome = home ? home : "";
    // The first key is in capitals and the switches use both on/off and true/false; all of these
    // spellings must be accepted.
    writeConfig("EMAILONERROR=admin@example.org\nlaser=off\nmaxCopies=3\norganization=Some Org\nremoveSessions=on\n"
                "setuid=false\nstatusPortNo=8080\nhomeDir=/tmp/elsewhere\n");
    auto config = makeConfig();
    EXPECT_EQ(config->getErrorLevel(), 0) << config->getErrorText().c_str();
    EXPECT_TRUE(config->hasEMailOnError());
    EXPECT_EQ(config->getEMailOnError(), "admin@example.org");
    EXPECT_FALSE(config->getLaser());
    EXPECT_EQ(config->getMaxCopies(), 3);
    EXPECT_EQ(config->getOrganization(), "Some Org");
    EXPECT_TRUE(config->getRemoveSessions());
    EXPECT_FALSE(config->getSetuid());
    EXPECT_EQ(config->getStatusPortNo(), 8080);
    EXPECT_STREQ(getenv("HOME"), "/tmp/elsewhere");
    setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(ConfigLoad, UserAndGroupCountOnlyInTheRootFile)
{
    // The log is opened inside the sandbox before the load, since the load itself writes the
    // account lines looked for below. It is closed again before it is read.
    Log::instance().open(false, String(root + "/log"));
    Log::instance().configure(2, false, "");
    String user = userName(static_cast<int>(geteuid()));
    String group = groupName(static_cast<int>(getegid()));
    // Names that exist on no system would be an error if they were looked up. The load must pass
    // over them in the main file; the end of the test shows the same user refused in the root
    // file.
    writeConfig("user=no-such-user-here\ngroup=no-such-group-here\n");
    auto config = makeConfig();
    Log::instance().close();
    EXPECT_EQ(config->getErrorLevel(), 0) << config->getErrorText().c_str();
    EXPECT_EQ(config->getUser(), user);
    EXPECT_EQ(config->getUid(), static_cast<int>(geteuid()));
    EXPECT_EQ(config->getGroup(), group);
    EXPECT_EQ(config->getGid(), static_cast<int>(getegid()));
    std::string log = read("/log/log");
    // The log must name the account taken from the root file, with its number, and not the one the
    // main file asks for.
    EXPECT_NE(log.find(("user = " + user + ", uid = " + String::valueOf(static_cast<int>(geteuid()))).str()), std::string::npos) << log;
    EXPECT_NE(log.find(("group = " + group + ", gid = " + String::valueOf(static_cast<int>(getegid()))).str()), std::string::npos) << log;

    write("/etc/config-root", "user=no-such-user-here\n");
    quietReload(*config);
    EXPECT_EQ(config->getErrorText().str(), "Error in " + configPath() + "-root: line 1: \"user=no-such-user-here\": Unknown user: no-such-user-here");
}

TEST_F(ConfigLoad, MissingRootFileIsNoError)
{
    // Without the root file the main file still loads in full, and no error text is left.
    unlink((root + "/etc/config-root").c_str());
    writeConfig("portNo=1234\n");
    auto config = makeConfig();
    EXPECT_EQ(config->getErrorLevel(), 0);
    EXPECT_EQ(config->getErrorText(), "");
    EXPECT_EQ(config->getActiveInt("portNo"), 1234);
}

// Who could have written the root file, or put another in its place, decides whether a server
// with root rights may become the user it names. Owners are given as numbers: no such user
// needs to exist.
TEST(ConfigRootFileTrust, OnlyWhatRootAloneCouldHaveWritten)
{
    // Owner and permission bits of the file and of its directory, with the reason expected; an
    // empty reason means the file is accepted.
    struct Case {
        uid_t fileOwner;
        mode_t fileMode;
        uid_t directoryOwner;
        mode_t directoryMode;
        const char* reason;
    };
    // A directory of root's that others may write to passes only with the sticky bit: 01770 and
    // 01777 are accepted, 0770 and 0757 are not. That bit keeps others from removing or renaming
    // root's file. It does not bind the directory's own owner, so 01755 owned by user 1000 is
    // refused. Read permission plays no part.
    const Case cases[] = {
        { 0, 0644, 0, 0755, "" },
        { 0, 0640, 0, 01770, "" },
        { 0, 0600, 0, 01777, "" },
        { 0, 0444, 0, 0700, "" },
        { 1000, 0644, 0, 0755, "it is owned by user 1000, not by root" },
        { 65534, 0600, 0, 0700, "it is owned by user 65534, not by root" },
        { 0, 0664, 0, 0755, "it is writable by group or others" },
        { 0, 0646, 0, 0755, "it is writable by group or others" },
        { 0, 0644, 1000, 0750, "its directory /etc/z may be written to by others than root" },
        { 0, 0644, 1000, 01755, "its directory /etc/z may be written to by others than root" },
        { 0, 0644, 0, 0770, "its directory /etc/z may be written to by others than root" },
        { 0, 0644, 0, 0757, "its directory /etc/z may be written to by others than root" },
        // The directory is looked at first: the file in it may be anything by then.
        { 1000, 0666, 1000, 0700, "its directory /etc/z may be written to by others than root" },
    };
    for (const Case& c : cases) {
        // The structures are zeroed and filled by hand, so the rules can be tried without root
        // rights or real files.
        struct stat file {};
        file.st_uid = c.fileOwner;
        file.st_mode = S_IFREG | c.fileMode;
        struct stat directory {};
        directory.st_uid = c.directoryOwner;
        directory.st_mode = S_IFDIR | c.directoryMode;
        // The file is judged only when its directory gave no reason, and the last case depends on
        // this order: both are bad, and the directory must be the one named.
        String reason = Config::rootDirectoryDistrust(String("/etc/z"), directory);
        if (reason.isEmpty())
            reason = Config::rootFileDistrust(file);
        EXPECT_EQ(reason, c.reason) << "case " << &c - cases;
    }
}

// With root rights, as the server starts: the refused file names nobody the server becomes,
// and a later reload of the same file records the refusal as a configuration error.
TEST_F(ConfigLoad, RootRightsRefuseARootFileOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the root file is checked only with root rights";
    // The root file names user 65534 and is then given to that same user, who could thus have
    // chosen the name himself.
    writeRoot(userName(65534), groupName(65534));
    std::string path = root + "/etc/config-root";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    auto config = makeConfig();
    // The refusal is already known after construction, and the uid in the file is not taken over.
    EXPECT_TRUE(config->isRootFileRefused());
    EXPECT_NE(config->getUid(), 65534);

    quietReload(*config);
    EXPECT_EQ(config->getErrorText().str(),
        "Refusing the root config file " + path + ": it is owned by user 65534, not by root");
    EXPECT_TRUE(config->isRootFileRefused());

    // With the file back in root's hands the next reload clears the refusal and accepts the uid,
    // so the refusal is decided anew and does not stick.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    quietReload(*config);
    EXPECT_FALSE(config->isRootFileRefused());
    EXPECT_EQ(config->getUid(), 65534);
}

TEST_F(ConfigLoad, RootRightsRefuseARootFileInADirectoryOthersWriteTo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the root file is checked only with root rights";
    // With 0777 and no sticky bit, others could replace the root file even though root owns it.
    // Setting the bit below is enough to have the file accepted, although the directory stays
    // writable for everyone.
    ASSERT_EQ(chmod((root + "/etc").c_str(), 0777), 0);
    auto config = makeConfig();
    EXPECT_TRUE(config->isRootFileRefused());
    ASSERT_EQ(chmod((root + "/etc").c_str(), 01777), 0);
    quietReload(*config);
    EXPECT_FALSE(config->isRootFileRefused());
    EXPECT_EQ(config->getErrorLevel(), 0) << config->getErrorText().str();
}

// A line such as logVerbose=on has no level of its own to store. It raises the level held from the
// load before and does not lower it.
TEST_F(ConfigLoad, OldLogKeysRaiseTheLevelByTheCachedOne)
{
    struct Case {
        const char* first;
        const char* second;
        int level;
    };
    // logVerbose asks for at least 4 and logRequests for at least 3: 3 becomes 4 and 2 becomes 3,
    // but 5 and 3 stay. The 5 also shows that the old level is the base, because starting from the
    // default of 1 would give 4. An old key set to off changes nothing.
    const Case cases[] = {
        { "logLevel=3\n", "logVerbose=on\n", 4 },
        { "logLevel=5\n", "logVerbose=on\n", 5 },
        { "logLevel=2\n", "logRequests=true\n", 3 },
        { "logLevel=3\n", "logRequests=true\n", 3 },
        { "logLevel=4\n", "logSubProcess=1\n", 5 },
        { "logLevel=1\n", "logSubProcess=off\n", 1 },
    };
    for (const Case& c : cases) {
        writeConfig(c.first);
        // This object has to live through both loads, since the second file has no logLevel line
        // and relies on the level the object holds.
        auto config = makeConfig();
        writeConfig(c.second);
        quietReload(*config);
        EXPECT_EQ(config->getErrorLevel(), 0) << c.second;
        EXPECT_EQ(config->getActiveInt("logLevel"), c.level) << c.first << c.second;
    }
}

TEST_F(ConfigLoad, PerWriterLinesCreateItemsAtOnce)
{
    writeConfig("device.VendorModel-1.no=2\ndevice.VendorModel-1.CD-R=12\ndevice.Other-1.no=abc\ndevice.VendorModel-1.CD-R=16\n");
    auto config = makeConfig();
    EXPECT_EQ(config->getActiveInt("device.VendorModel-1.no"), 2);
    EXPECT_EQ(config->getActiveInt("device.VendorModel-1.CD-R"), 12);
    EXPECT_EQ(config->getMaxDeviceNo(), 2);
    EXPECT_EQ(config->getErrorText().str(), "Error in " + configPath() + ": line 3: \"device.Other-1.no=abc\": device.Other-1.no: abc is not a number between 0 and 99");
    // A number item is 99 until its line's value is stored.
    ConfigItem& other = config->getItem("device.Other-1.no");
    // The item exists although its line was refused, so it is created before the value is parsed,
    // and none of its four values was touched by the abc.
    for (const Object* value : { other.defaultValue.get(), other.editorValue.get(), other.fileValue.get(), other.activeValue.get() })
        EXPECT_EQ(value->toString(), "99");
    ConfigItem& speed = config->getItem("device.VendorModel-1.CD-R");
    EXPECT_EQ(speed.defaultValue->toString(), "0");

    writeConfig("device.VendorModel-1.no=3\ndevice.VendorModel-1.no=4\n");
    quietReload(*config);
    EXPECT_EQ(config->getActiveInt("device.VendorModel-1.no"), 3);
    // The highest number was 2 after the first load. A load starts again from 0, and the 3 does
    // not raise it because its item exists already.
    EXPECT_EQ(config->getMaxDeviceNo(), 0) << "only a line that creates the item raises it";
    EXPECT_EQ(config->getErrorText().str(), "Error in " + configPath() + ": line 2: \"device.VendorModel-1.no=4\": device.VendorModel-1.no already set in line 1");
}

// Replaces the program's own steps with ones that note their names, so that the order of a reload
// can be checked without running tools or looking for devices.
class ConfigReload : public ConfigLoad {
protected:
    // Step names in the order they ran. Tests that reload twice clear it in between.
    std::vector<std::string> calls;
    ReloadSteps recordingSteps()
    {
        ReloadSteps steps;
        // A function that makes functions: given a name, it returns a step that appends this name
        // to calls. The steps hold a pointer to the fixture, so they must not be run after the
        // test has ended.
        auto record = [this](const char* name) { return [this, name](Config&) { calls.push_back(name); }; };
        steps.logSystemInfo = record("logSystemInfo");
        steps.checkTools = record("checkTools");
        steps.probeTools = record("probeTools");
        steps.detectWriters = record("detectWriters");
        steps.checkRawDevices = record("checkRawDevices");
        steps.probeAudioTools = record("probeAudioTools");
        return steps;
    }
};

TEST_F(ConfigReload, RunsTheProgramStepsInOrderAndActivatesTheirFileValues)
{
    auto config = makeConfig();
    ReloadSteps steps = recordingSteps();
    // This step stores a file value while the reload is running, as a step that finds something
    // out about the tools might do.
    steps.probeTools = [this](Config& c) {
        calls.push_back("probeTools");
        c.setFileInt(c.getItem("gracetime"), 2);
    };
    config->setReloadSteps(steps);
    config->reload();
    EXPECT_EQ(config->getErrorLevel(), 0) << config->getErrorText().c_str();
    EXPECT_EQ(calls, (std::vector<std::string> { "logSystemInfo", "checkTools", "probeTools", "detectWriters", "checkRawDevices", "probeAudioTools" }));
    // setFileInt() was called in the middle of the steps, and the 2 has reached both the active
    // and the editor value. The file values must therefore be activated after that step.
    EXPECT_EQ(config->getActiveInt("gracetime"), 2);
    EXPECT_EQ(config->getEditorInt("gracetime"), 2);

    calls.clear();
    writeConfig("audioCDSupport=off\n");
    config->reload();
    // probeAudioTools is the last step of a full run, so with audio CD support off the list has to
    // end one step earlier.
    EXPECT_EQ(calls.back(), "checkRawDevices") << "no audio probes without audio CD support";
}

TEST_F(ConfigReload, FailingStepStopsTheReloadWithItsMessageAndPage)
{
    auto config = makeConfig();
    ReloadSteps steps = recordingSteps();
    // The exception carries a help page besides its message, and the reload must keep both for the
    // error display instead of letting the exception out.
    steps.checkTools = [](Config&) { throw Exception(String("The tool sox (/x/sox) does not exist"), HelpPage { "/config/error/sox.html" }); };
    config->setReloadSteps(steps);
    config->reload();
    EXPECT_EQ(config->getErrorText(), "The tool sox (/x/sox) does not exist");
    EXPECT_EQ(config->getErrorPage(), "/config/error/sox.html");
    EXPECT_EQ(config->getErrorLevel(), 100);
    // The failing step does not note its own name, so the single entry shows that none of the
    // later steps ran.
    EXPECT_EQ(calls, (std::vector<std::string> { "logSystemInfo" }));
}

TEST_F(ConfigReload, MissingMimeTypesStopsBeforeTheLoad)
{
    auto config = makeConfig();
    // The file is removed after construction, so the start succeeds and only the reload meets its
    // absence.
    unlink((root + "/etc/mime.types").c_str());
    writeConfig("portNo=900\n");
    quietReload(*config);
    EXPECT_EQ(config->getErrorText().str(), "Cannot open " + root + "/etc/mime.types");
    // The new file holds a valid portNo=900. That the default is still active shows that the
    // reload stopped before reading it.
    EXPECT_EQ(config->getActiveInt("portNo"), 12411);
}

TEST_F(ConfigReload, UnopenableMainFileIsRecorded)
{
    // A path below a plain file can neither be created nor opened.
    write("/etc/plain", "");
    std::string path = root + "/etc/plain/config";
    // Construction must not throw, even though no file can be made at this path. The error is
    // looked at after the reload. A plain file in the place of a directory stops root as well, so
    // the test does not depend on who runs it.
    Config config { String(path) };
    EXPECT_EQ(config.getConfigFile().str(), path);
    quietReload(config);
    EXPECT_EQ(config.getErrorText().str(), "Cannot open the config file " + path);
    EXPECT_EQ(config.getErrorLevel(), 100);
}

TEST_F(ConfigReload, MissingDirectoriesNameTheirHelpPage)
{
    struct Case {
        const char* variable;
        const char* item;
        const char* page;
    };
    // For spoolDir the anchor of the help page is #store and not the name of the setting, so it
    // cannot be derived from the item.
    const Case cases[] = {
        { "LOGDIR", "logDir", "/config/directories.html#logDir" },
        { "PROJECTSDIR", "projectsDir", "/config/directories.html#projectsDir" },
        { "SPOOLDIR", "spoolDir", "/config/directories.html#store" },
    };
    for (const Case& c : cases) {
        // An empty file keeps the start from writing the defaults, which would include a logDir
        // line of their own, so the directories come from the environment.
        writeConfig("");
        // The variable must be set when the test starts, because std::string cannot be built from
        // a null pointer.
        std::string saved = getenv(c.variable);
        // The value ends in a slash, but the expected message has none: the trailing slash is cut
        // off before the path is used. The variable has to be set before makeConfig(), which picks
        // it up.
        setenv(c.variable, (root + "/missing/").c_str(), 1);
        auto config = makeConfig();
        quietReload(*config);
        EXPECT_EQ(config->getErrorText().str(), std::string(c.item) + " " + root + "/missing does not exist");
        EXPECT_EQ(config->getErrorPage().str(), c.page);
        setenv(c.variable, saved.c_str(), 1);
    }
}

TEST_F(ConfigReload, WrongUserAsksForARestartAsRoot)
{
    // The root file must name someone other than the user running the test: 65534 when that is
    // root, otherwise root. The group stays the current one, so only the user differs.
    String other = geteuid() == 0 ? userName(65534) : String("root");
    String group = groupName(static_cast<int>(getegid()));
    ASSERT_FALSE(other.isEmpty());
    writeRoot(other, group);
    auto config = makeConfig();
    quietReload(*config);
    EXPECT_EQ(config->getErrorText(), "Cannot set user \"" + other + "\" and group \"" + group + "\"");
    EXPECT_EQ(config->getErrorPage(), "Restart ZEDavuzov as root by [/etc/init.d/ZEDavuzov restart]");
}

TEST_F(ConfigReload, ClearsFileErrorsAndPendingSavesButKeepsLowerOthers)
{
    writeConfig("noSuchKey=1\n");
    auto config = makeConfig();
    // An error from a file has level 100 and lasts until the next load, which clears it when the
    // files are good.
    EXPECT_EQ(config->getErrorLevel(), 100);
    writeConfig("portNo=4321\n");
    quietReload(*config);
    EXPECT_EQ(config->getErrorLevel(), 0) << config->getErrorText().c_str();
    EXPECT_EQ(config->getActiveInt("portNo"), 4321);

    // The pending reload at level 95 wins over the 90 that comes after it, and then goes away when
    // the reload is done.
    config->setError(95, "Reload config pending", "Close all connections to ZEDavuzov!");
    config->setError(90, "lower", "");
    EXPECT_EQ(config->getErrorText(), "Reload config pending") << "a lower level does not replace";
    quietReload(*config);
    EXPECT_EQ(config->getErrorLevel(), 0);

    // At level 50 the error is not about the configuration files or the reload, so a reload that
    // succeeds must leave both its text and its level in place.
    config->setError(50, "a writer is missing", "/page");
    quietReload(*config);
    EXPECT_EQ(config->getErrorText(), "a writer is missing");
    EXPECT_EQ(config->getErrorLevel(), 50);
}

namespace {

// Runs body as an ordinary user: directly when the tests are not run as root; else in a child
// that gives the sandbox to "nobody", runs prepare (still as root, so what it creates is root's)
// and then drops to "nobody". Returns what body returns.
std::string asOrdinaryUser(const std::string& root, const std::function<void()>& prepare, const std::function<std::string()>& body)
{
    if (geteuid() != 0) {
        prepare();
        return body();
    }
    // The child works on its own copy of the memory, so a string it fills would be lost. Its
    // result comes back through this pipe.
    int fds[2];
    if (pipe(fds) != 0)
        return "<pipe failed>";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        std::string command = "chown -R 65534:65534 '" + root + "'";
        if (system(command.c_str()) != 0) {
            out = "<cannot give the sandbox away>";
        } else {
            prepare();
            // The group goes first: once setuid() has given up root's rights, the process may no
            // longer change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                out = "<cannot drop to nobody>";
            } else {
                // An exception must not leave the child, where it would unwind into a second copy
                // of the test runner. It becomes text and fails the comparison in the parent.
                try {
                    out = body();
                } catch (const Exception& e) {
                    out = "<exception " + e.getMessage().str() + ">";
                }
            }
        }
        if (::write(fds[1], out.data(), out.size()) < 0)
            _exit(1);
        // _exit() skips the exit handlers and the flushing of output buffers copied from the
        // parent, which could otherwise print the same text twice.
        _exit(0);
    }
    // The parent must close its own writing end, or read() would wait for more data after the
    // child has ended and the loop would not finish.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Comes after the reading, because a child with more output than the pipe can hold would block
    // in write() and never exit. The call also clears away the ended child.
    waitpid(pid, &status, 0);
    return out;
}

} // namespace

TEST_F(ConfigReload, AccessChecksForAnOrdinaryUser)
{
    bool asRoot = geteuid() == 0;
    String user = userName(asRoot ? 65534 : static_cast<int>(geteuid()));
    ASSERT_FALSE(user.isEmpty());
    // Run as root, the checks happen in a child that becomes 65534, so the root file must name
    // that user. Otherwise the reload would stop at the wrong user before it got to the files.
    if (asRoot)
        writeRoot(user, groupName(65534));
    std::string etc = root + "/etc";
    std::string u = user.str();
    auto fileHint = [&](const std::string& path) { return "Try\n<ul>\n<li>run<br>[chown " + u + " " + path + "]</li></ul>"; };
    auto dirHint = [&](const char* item, const std::string& path) {
        return "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">" + std::string(item) + "</a></li>\n<li>run<br>[chown " + u + " " + path + " -R]</li></ul>";
    };
    // prepare spoils one thing in the sandbox. expected is the error text and the error page
    // joined by a bar, so a run without error gives just "|".
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string expected;
        bool needsRoot;
    };
    // Mode 0400 takes away the right to write, and 0500 does so for a directory, which is enough
    // for a refusal. The password case writes a finished hash of a password other than the
    // default, because a start would replace a plain or default one. The spool case expects "not
    // owned" and not a complaint about access.
    const Case cases[] = {
        { "good tree", [] {}, "|", false },
        { "accounts", [&] { chmod((etc + "/accounts").c_str(), 0400); },
          "The user \"" + u + "\" cannot read and/or write the accounts \"" + etc + "/accounts\"|" + fileHint(etc + "/accounts"), false },
        { "config", [&] { chmod((etc + "/config").c_str(), 0400); },
          "The user \"" + u + "\" cannot read and/or write the config \"" + etc + "/config\"|" + fileHint(etc + "/config"), false },
        { "password", [&] { write("/etc/password", std::string(crypt("secret", "$6$abcdefgh$")) + "\n", 0400); },
          "The user \"" + u + "\" cannot read and/or write the password \"" + etc + "/password\"|" + fileHint(etc + "/password"), false },
        { "logDir", [&] { write("/log/old", "", 0400); },
          "logDir " + root + "/log or a file below it is not read and/or writable by the user \"" + u + "\"|" + dirHint("logDir", root + "/log"), false },
        { "projectsDir", [&] { chmod((root + "/projects").c_str(), 0500); },
          "projectsDir " + root + "/projects or a file below it is not read and/or writable by the user \"" + u + "\"|" + dirHint("projectsDir", root + "/projects"), false },
        // Only root can leave a file of another owner in the spool.
        { "spoolDir", [&] { write("/spool/foreign", ""); },
          "spoolDir " + root + "/spool or a file below it is not owned by the user \"" + u + "\"|" + dirHint("spoolDir", root + "/spool"), true },
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !asRoot)
            continue;
        // Starts each round from an empty main file and so removes what an earlier case put there.
        writeConfig("");
        // Construction and reload both run as the ordinary user, since a Config built by root
        // could have created files that this user cannot read.
        std::string result = asOrdinaryUser(root, c.prepare, [] {
            Config config { String() };
            quietReload(config);
            return config.getErrorText().str() + "|" + config.getErrorPage().str();
        });
        EXPECT_EQ(result, c.expected) << c.name;
        // The child's chown changed the real files, not a copy, so the parent takes the tree back
        // before the next case.
        if (asRoot) {
            std::string command = "chown -R 0:0 '" + root + "'";
            ASSERT_EQ(system(command.c_str()), 0);
        }
        // Undoes what the cases did to the modes and removes the files they added. Unlinking a
        // name that this round did not create just fails, and the result is ignored. Without the
        // password file the next start makes a new one.
        chmod((etc + "/accounts").c_str(), 0600);
        chmod((root + "/projects").c_str(), 0700);
        unlink((root + "/log/old").c_str());
        unlink((root + "/spool/foreign").c_str());
        unlink((etc + "/password").c_str());
    }
}
