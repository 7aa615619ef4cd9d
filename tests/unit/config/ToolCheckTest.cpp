/*
 * Runs the checks and probes of the external programs, mostly against small shell scripts that
 * print what a real program would. A test writes its scripts into the sandbox, builds a Config
 * whose path items point at them, and calls ToolCheck or one of the reload steps. The outcome is
 * read in two places: the message and page of the Exception, and the texts, flags and file values
 * that the probe left in the Config. The user and group are chosen with runAs, which has to come
 * before makeConfig, because makeConfig writes them to the root file. The last test uses the
 * programs installed on the machine instead.
 */
#include "config/ToolCheck.h"

#include "ConfigSandbox.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/ReloadSteps.h"
#include "core/Exception.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The configuration sandbox, with fake tools written by each test.
class ToolCheckTest : public ConfigSandbox {
protected:
    // The sandbox has to be set up first. The configuration then names the user who runs the test,
    // unless a test calls runAs again.
    void SetUp() override
    {
        ConfigSandbox::SetUp();
        runAs(geteuid(), getegid());
    }

    // A fake tool: a shell script that prints what the real one would.
    std::string tool(const std::string& relative, const std::string& body)
    {
        // Mode 0700 makes the script runnable by its owner and gives it no set-user-id bit, which
        // the tests of root rights build on. Writing to the same path again replaces the script,
        // so loops can reuse one name.
        write(relative, "#!/bin/sh\n" + body + "\n", 0700);
        return root + relative;
    }

    // The user and group the configuration names in its root file.
    void runAs(uid_t uid, gid_t gid)
    {
        // Changes just the text for the next makeConfig; the process keeps its own user. Both ids
        // need an entry in the user and group databases, because the root file holds names and not
        // numbers.
        rootFile = "user=" + std::string(getpwuid(uid)->pw_name) + "\ngroup=" + std::string(getgrgid(gid)->gr_name) + "\n";
    }

    // Writes all three files anew on each call, so one test can build several configurations in
    // turn. It hides the makeConfig without arguments that the sandbox offers.
    std::unique_ptr<Config> makeConfig(const std::string& content)
    {
        write("/etc/config", content);
        write("/etc/config-root", rootFile);
        write("/etc/mime.types", "text/html html\n");
        return std::make_unique<Config>(String());
    }

    // Content of config-root, replaced as a whole by runAs and written out by makeConfig.
    std::string rootFile;
};

// Reads the file value and not the active one, since that is where the probes leave the options
// they find. An unknown item name throws.
std::string fileText(Config& config, const char* item)
{
    return ConfigItem::fileText(*config.getItem(item).fileValue).str();
}

// Runs f and returns the message and page of what it threw ("" when nothing).
template <typename F> std::pair<std::string, std::string> failure(F f)
{
    try {
        f();
    } catch (const Exception& e) {
        return { e.getMessage().str(), e.getErrorPage().str() };
    }
    return {};
}

// One script and its verdict. An empty message means that the version is accepted; version is the
// text kept in the Config, which is also set for some refused outputs.
struct GrowisofsCase {
    const char* name;
    const char* output;
    const char* message;
    const char* version;
};

// The two parts of the version are compared as numbers: 5.10 passes and 5.9 does not, though as
// text 5.9 would be the larger. The second part matters just for 5, so 6.0 passes and 4.20 fails.
// Accepted versions lose a trailing comma, while the refused 5.9 is kept as "5.9,". A line that
// does not begin with growisofs leaves the text empty.
const GrowisofsCase growisofsCases[] = {
    { "today", "echo '* growisofs by <appro@fy.chalmers.se>, version 7.1,'; echo '  front-ending to genisoimage: genisoimage 1.1.11 (Linux)'", "", "7.1" },
    { "five9TooOld", "echo '* growisofs by <appro@fy.chalmers.se>, version 5.9,'", "growisofs 5.9 is too old", "5.9," },
    { "five10", "echo '* growisofs by <appro@fy.chalmers.se>, version 5.10,'", "", "5.10" },
    { "six0", "echo '* growisofs by <appro@fy.chalmers.se>, version 6.0, more'", "", "6.0" },
    { "plainForm", "echo 'growisofs 6.1'", "", "6.1" },
    { "fourTooOld", "echo 'growisofs 4.20'", "growisofs 4.20 is too old", "4.20" },
    { "noNumbers", "echo 'growisofs by nobody'", "Unexpected output of \"growisofs -version\"", "by nobody" },
    { "otherLine", "echo 'dvd writer 7.1'", "Unexpected output of \"growisofs -version\"", "" },
    { "silent", "exit 0", "Cannot run growisofs (@PATH@)", "" },
};

// gtest prints a case by its name, not by its bytes.
void PrintTo(const GrowisofsCase& c, std::ostream* out) { *out << c.name; }

class GrowisofsVersion : public ToolCheckTest, public testing::WithParamInterface<GrowisofsCase> {};

TEST_P(GrowisofsVersion, IsReadAndJudged)
{
    const GrowisofsCase& c = GetParam();
    // The script ignores its arguments, so it answers -version like any other call.
    std::string path = tool("/bin/growisofs", c.output);
    auto config = makeConfig("growisofsPath=" + path + "\n");
    auto [message, page] = failure([&] { ToolCheck(*config).probeGrowisofsVersion(); });
    std::string expected = c.message;
    // The table cannot know the sandbox directory, so the path is filled in here.
    if (size_t at = expected.find("@PATH@"); at != std::string::npos)
        expected.replace(at, 6, path);
    EXPECT_EQ(message, expected);
    // An accepted version has no page, so the page is compared only after a refusal.
    if (!expected.empty()) {
        EXPECT_EQ(page, "/config/error/dvd+rw-tools.html");
    }
    // Checked after refusals as well: the text has to be stored before the version is judged, so
    // that it can still be shown.
    EXPECT_EQ(config->getToolText(Config::growisofsText).str(), c.version);
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Probe, GrowisofsVersion, testing::ValuesIn(growisofsCases),
    [](const testing::TestParamInfo<GrowisofsCase>& info) { return std::string(info.param.name); });

// settings holds further lines for the configuration file, each with its line end, and description
// is the text expected in the Config, whether or not the probe throws.
struct CdrecordCase {
    const char* name;
    const char* output;
    const char* settings;
    const char* message;
    const char* description;
};

// wodim first prints a Cdrecord line ending in -dvd for the sake of front ends, but its own line
// decides and it is accepted. A ProDVD or -dvd version is otherwise refused unless
// tryPatchedCdrecord is on. An unrecognised output is no error. In the resmgr case the word stands
// in a comment of the script and is never printed, so the check has to look into the program file
// itself.
const CdrecordCase cdrecordCases[] = {
    { "wodim",
        "printf 'Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \\nWodim 1.1.11\\n"
        "Copyright (C) 2006 Cdrkit suite contributors\\nBased on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\\n' >&2",
        "", "", "Wodim 1.1.11" },
    { "original", "echo 'Cdrecord-Clone 2.01 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J. Schilling'", "", "", "Cdrecord-Clone 2.01" },
    { "dvdPatched", "echo 'Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J. Schilling'", "",
        "no original cdrecord", "Cdrecord-ProDVD-Clone 2.01b31" },
    { "dvdPatchedTried", "echo 'Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J. Schilling'",
        "tryPatchedCdrecord=on\n", "", "Cdrecord-ProDVD-Clone 2.01b31" },
    { "dvdVersion", "echo 'Cdrecord 2.01.01a03-dvd (x86_64) Copyright (C) 1995-2005 J. Schilling'", "", "no original cdrecord",
        "Cdrecord 2.01.01a03-dvd" },
    { "failing", "echo 'Cdrecord 2.01 (i686) Copyright (C) 1995-2004 J. Schilling'; exit 1", "",
        "Error running \"cdrecord -version\"", "Cdrecord 2.01" },
    { "unknown", "echo 'some burner'", "", "", "unknown cdrecord" },
    { "resmgr", "# built with resmgr support\necho 'Cdrecord 2.01 (i686) Copyright (C) 1995-2004 J. Schilling'", "",
        "cdrecord with resmgr patch", "Cdrecord 2.01" },
};

// gtest prints a case by its name, not by its bytes.
void PrintTo(const CdrecordCase& c, std::ostream* out) { *out << c.name; }

class CdrecordVersion : public ToolCheckTest, public testing::WithParamInterface<CdrecordCase> {};

TEST_P(CdrecordVersion, IsDescribedAndJudged)
{
    const CdrecordCase& c = GetParam();
    std::string path = tool("/tools/cdrecord", c.output);
    // The settings follow the path line directly, which is why that line ends with a line break
    // even when there are none.
    auto config = makeConfig("cdrecordInternalPath=" + path + "\n" + c.settings);
    auto [message, page] = failure([&] { ToolCheck(*config).probeCdrecordVersion(); });
    EXPECT_EQ(message, c.message);
    // The page is compared for these two refusals only; for the failing case just the message is
    // fixed.
    if (message == "no original cdrecord") {
        EXPECT_EQ(page, "/config/error/noOriginalCdrecord.html");
    } else if (message == "cdrecord with resmgr patch") {
        EXPECT_EQ(page, "/config/error/resmgrPatch.html");
    }
    // Holds after an error too: the failing script exits with 1, yet its description is Cdrecord
    // 2.01.
    EXPECT_EQ(config->getToolText(Config::cdrecordText).str(), c.description);
}

INSTANTIATE_TEST_SUITE_P(Probe, CdrecordVersion, testing::ValuesIn(cdrecordCases),
    [](const testing::TestParamInfo<CdrecordCase>& info) { return std::string(info.param.name); });

TEST_F(ToolCheckTest, CdrecordOptionsFromItsHelp)
{
    // gracetime becomes 2 when the help mentions gracetime= and otherwise keeps its default of 9.
    // TAO counts only where -tao begins its own line after white space, so the second help, which
    // has it in the middle of a line, gives off. The first help goes to the error output and the
    // second to the standard output; both must be read.
    struct Case {
        const char* help;
        const char* gracetime;
        const char* tao;
    } cases[] = {
        { "printf '\\tgracetime=#\\tset the grace time\\n\\t-tao\\t\\tWrite disk in TAO mode.\\n' >&2", "2", "on" },
        { "echo 'gracetime=# and -tao on one line'", "2", "off" },
        { "echo '-dummy only'", "9", "off" },
    };
    for (const Case& c : cases) {
        std::string path = tool("/tools/cdrecord", c.help);
        // TAO is switched on in the file, so an off below can only come from the probe.
        auto config = makeConfig("cdrecordInternalPath=" + path + "\ncdrecordWantsTAO=on\n");
        ToolCheck(*config).probeCdrecordOptions();
        EXPECT_EQ(fileText(*config, "gracetime"), c.gracetime) << c.help;
        EXPECT_EQ(fileText(*config, "cdrecordWantsTAO"), c.tao) << c.help;
    }
}

TEST_F(ToolCheckTest, MkisofsVersion)
{
    // The second script prints a warning that also begins with mkisofs 2.01, and the real program
    // name comes two lines later, so the first match must not win. With exit status 2 even a good
    // version line is not used. After each failure the description stays at plain mkisofs.
    struct Case {
        const char* output;
        const char* message;
        const char* description;
        bool utf8;
    } cases[] = {
        { "echo 'genisoimage 1.1.11 (Linux)'", "", "genisoimage 1.1.11", false },
        { "echo 'mkisofs 2.01 is not what you see here. This line is only a fake for too clever'; "
          "echo 'GUIs and other frontend applications. In fact, this program is:'; echo 'genisoimage 1.1.11 (Linux)'",
            "", "genisoimage 1.1.11", false },
        // The version word claims UTF-8, the program writes no image: no UTF-8.
        { "echo 'mkisofs 2.01.01a03-unofficial-iconv-UTF-8 (i686-pc-linux-gnu)'", "", "mkisofs 2.01.01a03-unofficial-iconv-UTF-8", false },
        { "echo 'no such line'", "Cannot run mkisofs", "mkisofs", false },
        { "echo 'genisoimage 1.1.11 (Linux)'; exit 2", "Error running mkisofs -version", "mkisofs", false },
        { "echo 'mkisofs'", "Cannot get the version of mkisofs", "mkisofs", false },
    };
    for (const Case& c : cases) {
        std::string path = tool("/tools/mkisofs", c.output);
        auto config = makeConfig("mkisofsInternalPath=" + path + "\n");
        auto [message, page] = failure([&] { ToolCheck(*config).testMkisofs(); });
        EXPECT_EQ(message, c.message) << c.output;
        EXPECT_EQ(config->getToolText(Config::mkisofsText).str(), c.description) << c.output;
        // These scripts print the same text whatever they are asked and never write an image, so
        // the flag is false in each row.
        EXPECT_EQ(config->getMkisofsUTF8(), c.utf8) << c.output;
    }
}

// UTF-8 names are known by what the program makes of one: genisoimage never says so in its
// version, yet keeps them; one that reads the name as Latin-1 spoils its Joliet form.
TEST_F(ToolCheckTest, MkisofsUTF8FromAnImageOfAUTF8Name)
{
    // The shell's status is 0 only if the program was found; without it the first two scripts
    // could not make an image.
    if (std::system("which genisoimage >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "genisoimage is not installed (scripts/install-deps)";
    // Answers the version question and leaves, so just the other calls reach the body that
    // follows.
    const std::string version = "if [ \"$1\" = -version ]; then echo 'genisoimage 1.1.11 (Linux)'; exit 0; fi\n";
    // All three report the same version, so the flag can only come from the trial image. The
    // second passes its arguments on with utf-8 replaced by iso8859-1, which makes the real
    // program misread the name. The third refuses the character set outright.
    struct Case {
        const char* what;
        std::string body;
        bool utf8;
    } cases[] = {
        { "genisoimage", version + "exec genisoimage \"$@\"", true },
        { "names read as Latin-1", version + "exec genisoimage $(echo \"$@\" | sed 's/utf-8/iso8859-1/')", false },
        { "utf-8 refused", version + "echo 'Unknown input charset: utf-8' >&2; exit 1", false },
    };
    for (const Case& c : cases) {
        std::string path = tool("/tools/mkisofs", c.body);
        auto config = makeConfig("mkisofsInternalPath=" + path + "\n");
        // Must not throw in any of the cases: a failed trial image turns the flag off but leaves
        // the tool usable.
        ToolCheck(*config).testMkisofs();
        EXPECT_EQ(config->getMkisofsUTF8(), c.utf8) << c.what;
        EXPECT_EQ(config->getToolText(Config::mkisofsText).str(), "genisoimage 1.1.11") << c.what;
    }
}

TEST_F(ToolCheckTest, AudioToolVersions)
{
    // The first mpg123 output has the word version twice, and the option line must not be taken
    // for the answer. Letters that belong to a version stay, as in 0.59r, while the v of v14.4.2
    // is dropped. ogg123 puts carriage returns before its line and writes to the error output; its
    // text keeps the words before the number.
    struct Case {
        const char* tool;
        const char* output;
        int text;
        const char* version;
    } cases[] = {
        { "mpg123", "printf 'usage\\n\\tversion 1.31.2; written and copyright by Michael Hipp and others\\n"
                    "        --version          give name / version string\\n'",
            Config::mpg123Text, "1.31.2" },
        { "mpg123", "echo 'Version 0.59r (1999/Jun/15)'", Config::mpg123Text, "0.59r" },
        { "ogg123", "printf '\\r\\rogg123 from vorbis-tools 1.4.2\\n' >&2", Config::ogg123Text, "from vorbis-tools 1.4.2" },
        { "sox", "printf 'sox:      SoX v14.4.2\\n\\nUsage summary: [gopts]\\n'", Config::soxText, "14.4.2" },
        { "sox", "echo 'sox: Version 12.17.4'", Config::soxText, "12.17.4" },
    };
    for (const Case& c : cases) {
        std::string path = tool(std::string("/bin/") + c.tool, c.output);
        // The path item is named after the tool, so mpg123 is configured through mpg123Path.
        auto config = makeConfig(std::string(c.tool) + "Path=" + path + "\n");
        ToolCheck(*config).probeAudioTool(String(c.tool));
        EXPECT_EQ(config->getToolText(c.text).str(), c.version) << c.output;
    }
}

TEST_F(ToolCheckTest, SilentAudioToolFails)
{
    // The script succeeds but prints nothing; for a version probe silence counts as not running,
    // whatever the exit status.
    std::string path = tool("/bin/sox", "exit 0");
    auto config = makeConfig("soxPath=" + path + "\n");
    auto [message, page] = failure([&] { ToolCheck(*config).probeAudioTool(String("sox")); });
    EXPECT_EQ(message, "Cannot run sox (" + path + ")");
    EXPECT_EQ(page, "/config/error/sox.html");
}

TEST_F(ToolCheckTest, OggReleaseCandidateIsRefused)
{
    std::string ogg = tool("/bin/ogg123", "echo 'ogg123 from vorbis-tools 1.0rc3' >&2");
    std::string sox = tool("/bin/sox", "echo 'sox: Version 12.17.4'");
    // MP3decoding is off, so the test needs no mpg123 script.
    auto config = makeConfig("oggDecoding=on\nMP3decoding=off\nogg123Path=" + ogg + "\nsoxPath=" + sox + "\n");
    // ogg123 is probed before sox, and the Exception ends the step there. The sox script would
    // have given 12.17.4, so its empty text shows that the order holds.
    auto [message, page] = failure([&] { probeAudioTools(*config); });
    EXPECT_EQ(message, "ogg123 from vorbis-tools 1.0rc3 does not work with Norrow. Get 1.0!");
    EXPECT_EQ(page, "/config/error/ogg123.html");
    EXPECT_EQ(config->getToolText(Config::soxText).str(), "") << "sox is not probed after the refusal";
}

TEST_F(ToolCheckTest, MissingToolsAndCopies)
{
    // None of the three tools is written, so each path leads nowhere. The one for sox ends in a
    // slash, which must not appear in the message.
    auto config = makeConfig("mpg123Path=" + root + "/bin/none/mpg123\nsoxPath=" + root + "/bin/sox/\ncdrecordInternalPath=" + root
        + "/tools/cdrecord\n");
    // Works on the Config it is given, so the Config has to live as long as the check.
    ToolCheck check(*config);
    EXPECT_EQ(failure([&] { check.checkTool(String("mpg123"), 0); }),
        std::make_pair("The tool mpg123 (" + root + "/bin/none/mpg123) does not exist", std::string("/config/tools.html#mpg123")));
    EXPECT_EQ(failure([&] { check.checkTool(String("sox"), 0); }),
        std::make_pair("The tool sox (" + root + "/bin/sox) does not exist", std::string("/config/error/sox.html")));
    // With 3 as the second argument the same kind of gap is reported as a required tool that
    // cannot be read.
    EXPECT_EQ(failure([&] { check.checkTool(String("cdrecord"), 3); }),
        std::make_pair("Cannot read the required tool " + root + "/tools/cdrecord", std::string("/config/error/cdrecord.html")));
}

TEST_F(ToolCheckTest, RootRightsOfTools)
{
    // The server's user is not root here, so the tools' own rights count.
    runAs(65534, 65534);
    // Mode 0700 and no set-user-id bit: a server running as user 65534 cannot get root rights
    // through this file.
    std::string plain = tool("/bin/DORezorUrad", "exit 0");
    // One file plays both the root gate and cdrecord, so the different results below come from the
    // rules for each tool and not from the file.
    auto config = makeConfig("rootGatePath=" + plain + "\ncdrecordInternalPath=" + plain + "\nsetuid=off\n");
    ToolCheck check(*config);
    std::string group = config->getGroup().str();
    // For missing root rights the Exception carries this hint in the place where other failures
    // carry a page.
    std::string hint = "Try\n<ul>\n<li>run<br>[chown root:" + group + " " + plain + "<br>\nchmod 4750 " + plain + "]</li></ul>";
    // The root gate needs root rights even with setuid off; that setting frees cdrecord alone in
    // this test.
    EXPECT_EQ(failure([&] { check.checkTool(String("rootGate"), 4); }), std::make_pair("Cannot run " + plain + " as root", hint));
    EXPECT_EQ(failure([&] { check.checkTool(String("cdrecord"), 3); }), std::make_pair(std::string(), std::string()))
        << "with setuid off cdrecord need not run as root";
    // A missing file is reported before any rights are judged, and without a hint.
    EXPECT_EQ(failure([&] { check.checkRunsAsRoot(String((root + "/bin/none").c_str()), String("rootGatePath")); }),
        std::make_pair("Cannot find " + root + "/bin/none", std::string()));

    // In simulation the root gate is not needed, so the same file passes.
    auto simulated = makeConfig("rootGatePath=" + plain + "\nsimulation=on\n");
    EXPECT_EQ(failure([&] { ToolCheck(*simulated).checkTool(String("rootGate"), 4); }), std::make_pair(std::string(), std::string()));

    // Changing the owner to root takes a test run as root; elsewhere this part is left out.
    if (geteuid() == 0) {
        // Root-owned and set-user-id, executable by others (the file's group is not the server's).
        ASSERT_EQ(chown(plain.c_str(), 0, 0), 0);
        // Has to follow the chown, which can clear the set-user-id bit.
        chmod(plain.c_str(), 04755);
        EXPECT_EQ(failure([&] { check.checkRunsAsRoot(String(plain.c_str()), String("rootGatePath")); }), std::make_pair(std::string(), std::string()));
        // Mode 4750 lets just the owner and group 0 run the file. The server's group is 65534, so
        // it cannot start the program, and the set-user-id bit does not help.
        chmod(plain.c_str(), 04750);
        EXPECT_EQ(failure([&] { check.checkRunsAsRoot(String(plain.c_str()), String("rootGatePath")); }).first, "Cannot run " + plain + " as root");
    }
    // The file still fails the check for user 65534, so the pass below is due to the server's user
    // alone.
    runAs(0, 0);
    auto asRoot = makeConfig("rootGatePath=" + plain + "\n");
    EXPECT_EQ(failure([&] { ToolCheck(*asRoot).checkRunsAsRoot(String(plain.c_str()), String("rootGatePath")); }), std::make_pair(std::string(), std::string()))
        << "a server running as root may run anything";
}

TEST_F(ToolCheckTest, RootHintNamesTheFileThatWouldReallyChange)
{
    // With root as the server's user no hint would be given at all.
    runAs(65534, 65534);
    // The system's program, outside the installation's directories (the tools directory and binDir).
    fs::create_directories(root + "/usr/bin");
    std::string system = tool("/usr/bin/wodim", "exit 0");
    // The target is relative and is resolved next to the link, so usr/bin/cdrecord leads to
    // usr/bin/wodim.
    ASSERT_EQ(symlink("wodim", (root + "/usr/bin/cdrecord").c_str()), 0);
    std::string tools = root + "/tools";
    struct Case {
        const char* what;
        std::function<std::string()> make; // the tool's path
        std::string hint;                   // @P@: the path, @T@: the system's program, @G@: the group
    };
    // The place of the configured path decides the advice. A plain file in the tools directory may
    // be changed itself, and a link there is replaced by a copy. For a path elsewhere the copy
    // goes into the tools directory and the item is to be pointed at it. The copy takes the name
    // of the configured path but the content of the final target, so usr/bin/cdrecord is copied
    // from wodim to tools/cdrecord.
    const Case cases[] = {
        { "a plain file of the tools directory", [&] { return tool("/tools/cdrecord", "exit 0"); },
            "Try\n<ul>\n<li>run<br>[chown root:@G@ @P@<br>\nchmod 4750 @P@]</li></ul>" },
        { "a link of the tools directory, through a second link",
            [&] {
                // The case before left a plain file under this name, and create_symlink fails if
                // the name is taken.
                fs::remove(tools + "/cdrecord");
                // Leads to a second link and from there to wodim; the hint has to name the end of
                // the chain, which chown and chmod would reach.
                fs::create_symlink(root + "/usr/bin/cdrecord", tools + "/cdrecord");
                return tools + "/cdrecord";
            },
            "Try\n<ul>\n<li>@P@ is a link to @T@, which the change would reach; replace the link with a private copy: run<br>"
            "[rm @P@<br>\ncp @T@ @P@<br>\nchown root:@G@ @P@<br>\nchmod 4750 @P@]</li></ul>" },
        { "the system's program itself", [&] { return system; },
            "Try\n<ul>\n<li>@T@ is not a file of this installation; leave it as it is and make a private copy: run<br>"
            "[mkdir -p @D@<br>\ncp @T@ @D@/wodim<br>\nchown root:@G@ @D@/wodim<br>\nchmod 4750 @D@/wodim]<br>\n"
            "then set cdrecordInternalPath to @D@/wodim</li></ul>" },
        { "a link outside the installation", [&] { return root + "/usr/bin/cdrecord"; },
            "Try\n<ul>\n<li>@P@ is not a file of this installation; leave it as it is and make a private copy: run<br>"
            "[mkdir -p @D@<br>\ncp @T@ @D@/cdrecord<br>\nchown root:@G@ @D@/cdrecord<br>\nchmod 4750 @D@/cdrecord]<br>\n"
            "then set cdrecordInternalPath to @D@/cdrecord</li></ul>" },
    };
    for (const Case& c : cases) {
        // Made inside the loop, one case at a time, because two cases use the same name in the
        // tools directory.
        std::string path = c.make();
        // With setuid on cdrecord has to run as root, which none of these files can do for user
        // 65534.
        auto config = makeConfig("cdrecordInternalPath=" + path + "\nsetuid=on\n");
        std::string expected = c.hint;
        // Replaces each mark wherever it occurs. The loop ends because no value contains its own
        // mark. The system's program is given in canonical form, as the hint names the resolved
        // file and the sandbox directory may itself lie behind a link.
        for (auto [name, value] : { std::pair<std::string, std::string> { "@P@", path }, { "@T@", fs::canonical(system).string() },
                 { "@G@", config->getGroup().str() }, { "@D@", tools } })
            for (size_t at; (at = expected.find(name)) != std::string::npos;)
                expected.replace(at, name.size(), value);
        auto [message, hint] = failure([&] { ToolCheck(*config).checkTool(String("cdrecord"), 3); });
        EXPECT_EQ(message, "Cannot run " + path + " as root") << c.what;
        EXPECT_EQ(hint, expected) << c.what;
        // The commands must join owner and group with a colon; the older form with a dot is not
        // wanted.
        EXPECT_EQ(hint.find("root." + config->getGroup().str()), std::string::npos) << c.what;
        // Whatever it says, the commands change only files of the installation.
        for (const char* command : { "chown root:nogroup ", "chmod 4750 " })
            for (size_t at = hint.find(command); at != std::string::npos; at = hint.find(command, at + 1))
                EXPECT_EQ(hint.compare(at + strlen(command), tools.size() + 1, tools + "/"), 0) << c.what << ": " << hint;
    }
}

TEST_F(ToolCheckTest, PrepareDeviceCallsTheRootGateOnlyWhenNeeded)
{
    // Appends its arguments to a log, so as long as there is no log file the gate has not been
    // called.
    std::string gate = tool("/bin/DORezorUrad", "echo \"$@\" >> " + root + "/gate.log");
    write("/dev-ok", "");
    // Mode 0 closes the file to its owner too, which is the case the gate is there for.
    write("/dev-closed", "", 0);
    {
        // The device is closed, yet in simulation the gate must stay unused.
        auto simulated = makeConfig("rootGatePath=" + gate + "\nsimulation=on\n");
        ToolCheck(*simulated).prepareDevice(String((root + "/dev-closed").c_str()));
    }
    auto config = makeConfig("rootGatePath=" + gate + "\n");
    ToolCheck check(*config);
    // A device that does not exist is passed over without a call and without an Exception.
    check.prepareDevice(String((root + "/dev-missing").c_str()));
    // The path of a plain file with a slash at the end cannot be opened as it stands, so the slash
    // has to be removed before access is judged; otherwise the gate would be called here.
    check.prepareDevice(String((root + "/dev-ok/").c_str()));
    EXPECT_FALSE(fs::exists(root + "/gate.log"));
    // Root can open a file of mode 0, so the gate would not be needed and no log would appear.
    if (geteuid() != 0) {
        check.prepareDevice(String((root + "/dev-closed").c_str()));
        std::ifstream log(root + "/gate.log");
        std::string line;
        std::getline(log, line);
        // The gate gets the command, the device and the number of the server's user, in this
        // order.
        EXPECT_EQ(line, "prepareDevice " + root + "/dev-closed " + std::to_string(config->getUid()));
    }
}

// True if the file exists and the user running the test may execute it.
bool installed(const char* path)
{
    return access(path, X_OK) == 0;
}

TEST_F(ToolCheckTest, RealInstalledToolsPassTheirChecksAndProbes)
{
    // One missing program skips the whole test, since the steps below stop at the first tool that
    // fails.
    for (const char* path : { "/usr/bin/wodim", "/usr/bin/genisoimage", "/usr/bin/growisofs", "/usr/bin/dvd+rw-format",
             "/usr/bin/dvd+rw-mediainfo", "/usr/bin/mpg123", "/usr/bin/ogg123", "/usr/bin/sox" })
        if (!installed(path))
            GTEST_SKIP() << path << " is not installed (make deps)";
    // The internal copies, laid out as an installation keeps them.
    fs::create_symlink("/usr/bin/wodim", root + "/tools/cdrecord");
    fs::create_symlink("/usr/bin/genisoimage", root + "/tools/mkisofs");
    runAs(0, 0);
    // cdrdao and verify are switched off, as the test provides neither. The root gate is the one
    // built with the tests; TEST_BIN_DIR is a string literal that the compiler joins to its
    // neighbours.
    auto config = makeConfig("cdrdao=off\nverify=0\nMP3decoding=on\noggDecoding=on\naudioCDSupport=on\nDVDSupport=on\n"
                             "growisofsPath=/usr/bin/growisofs\ndvd+rw-formatPath=/usr/bin/dvd+rw-format\n"
                             "dvd+rw-mediainfoPath=/usr/bin/dvd+rw-mediainfo\nmpg123Path=/usr/bin/mpg123\n"
                             "ogg123Path=/usr/bin/ogg123\nsoxPath=/usr/bin/sox\nrootGatePath=" TEST_BIN_DIR "/DORezorUrad\n");
    // Step 11 with the server as root (root checks pass), then steps 15 and 16 without writers.
    EXPECT_EQ(failure([&] { checkTools(*config); }), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(failure([&] { probeTools(*config); }), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(failure([&] { probeAudioTools(*config); }), std::make_pair(std::string(), std::string()));
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(config->getToolText(Config::cdrecordText).str().rfind("Wodim ", 0), 0u) << config->getToolText(Config::cdrecordText).str();
    EXPECT_EQ(config->getToolText(Config::mkisofsText).str().rfind("genisoimage ", 0), 0u);
    EXPECT_TRUE(config->getMkisofsUTF8()) << "genisoimage keeps UTF-8 names, though its version never says so";
    for (int text : { int(Config::growisofsText), int(Config::mpg123Text), int(Config::soxText) }) {
        std::string version = config->getToolText(text).str();
        // The text must begin with a digit and contain no comma or semicolon left over from the
        // program's line. The cast is needed because isdigit is undefined for negative character
        // values.
        EXPECT_TRUE(!version.empty() && isdigit(static_cast<unsigned char>(version[0])) && version.find(',') == std::string::npos
            && version.find(';') == std::string::npos)
            << text << ": " << version;
    }
    // ogg123 is left out of the loop above because its text begins with words and not with a
    // number.
    EXPECT_NE(config->getToolText(Config::ogg123Text).indexOf("vorbis-tools"), -1);
    // The default is 9, so the 2 shows that the probe has read the help of the installed program.
    EXPECT_EQ(fileText(*config, "gracetime"), "2");
    EXPECT_EQ(fileText(*config, "cdrecordWantsTAO"), "on");
}

}
