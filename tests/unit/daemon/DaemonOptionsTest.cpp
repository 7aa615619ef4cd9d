/*
 * Exercises three static helpers of Daemon that need no running server: option parsing, the banner
 * text and the recognition of account tools by program name. Each test passes plain values in and
 * compares the result.
 */
#include "daemon/Daemon.h"

#include "TestTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DaemonOptionsTest, OptionsAreReadAndAnythingElseIsRefused)
{
    // The last three fields are compared only when the options are accepted, so their values in a
    // refused row have no effect.
    struct Case {
        std::vector<const char*> args;
        bool accepted;
        const char* configFile;
        bool foreground;
        bool toStdout;
    } cases[] = {
        { {}, true, "", false, false },
        { { "--config=/etc/x/config", "--fg" }, true, "/etc/x/config", true, false },
        { { "--stdout", "--config=" }, true, "", false, true },
        { { "--fg", "--fg=1" }, false, "", true, false },
        { { "-fg" }, false, "", false, false },
        { { "--config" }, false, "", false, false },
    };
    for (const auto& c : cases) {
        // The first entry stands for the program name, as in main, so the arguments under test
        // start at index 1.
        std::vector<char*> argv { const_cast<char*>("ZEDavuzov") };
        for (const char* arg : c.args)
            argv.push_back(const_cast<char*>(arg));
        DaemonOptions options;
        bool accepted = Daemon::parseOptions(static_cast<int>(argv.size()), argv.data(), options);
        std::string label = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(accepted, c.accepted) << label;
        if (accepted) {
            EXPECT_EQ(options.configFile.str(), c.configFile) << label;
            EXPECT_EQ(options.foreground, c.foreground) << label;
            EXPECT_EQ(options.toStdout, c.toStdout) << label;
        }
    }
}

TEST(DaemonOptionsTest, BannerShowsTheLocalTimeWithLeadingZeros)
{
    // The seconds are dropped, not rounded: 09:07:59 is shown as 09:07.
    EXPECT_EQ(Daemon::bannerText(localTime(2007, 3, 5, 9, 7, 59)).str(), "*** ZEDavuzov Pro 2.8.1, 2007-03-05 09:07");
}

TEST(DaemonOptionsTest, AccountToolsAreChosenByTheEndOfTheName)
{
    // Only the end of the whole path counts: a suffix such as "-old" or a tool's name used as a
    // directory does not match.
    struct Case {
        const char* name;
        bool tool;
    } cases[] = {
        { "VEVuruzad", true },
        { "/usr/local/bin/VEVuruzad", true },
        { "./VUDezizare", true },
        { "ZEDavuzov", false },
        { "VEVuruzad-old", false },
        { "/opt/VUDezizare/ZEDavuzov", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Daemon::isAccountToolName(c.name), c.tool) << c.name;
}

} // namespace
