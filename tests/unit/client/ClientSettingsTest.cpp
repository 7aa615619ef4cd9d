// Where plinth's settings come from: the options, then the environment, then the file.

#include "client/ClientSettings.h"
#include "core/Exception.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// Without a port the default 12411 holds. A text with several colons and no brackets is taken
// whole as an IPv6 address, so a port after such an address needs the brackets: "[::1]:2000" gives
// ::1 and 2000.
TEST(ClientSettingsTest, ParsesServerAddresses)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        { "burner", true, "burner", 12411 },
        { "burner:900", true, "burner", 900 },
        { "10.0.0.2:12411", true, "10.0.0.2", 12411 },
        { "[::1]:2000", true, "::1", 2000 },
        { "::1", true, "::1", 12411 },
        { "burner:", false, "", 0 },
        { "burner:port", false, "", 0 },
        { "burner:70000", false, "", 0 },
        { ":12411", false, "", 0 },
        { "[::1", false, "", 0 },
    };
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(ClientSettings::parseServer(c.text, host, port), c.ok) << c.text;
        // Host and port are compared only for an accepted text; the test does not fix what a
        // refused one leaves in them.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(ClientSettingsTest, OptionsComeBeforeTheEnvironmentAndTheEnvironmentBeforeTheFile)
{
    TempDir dir("plinth-settings");
    std::string home = dir.path();
    fs::create_directories(home + "/xdg/plinth");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // resolve reads it. Port 1 differs from the default and so shows that the file's value was
    // used.
    std::ofstream(home + "/xdg/plinth/config") << "# mine\nserver = file-host:1\nuser = file-user\ntls = yes\npassword-file = /p\n";
    // resolve takes the environment as a map, so the test can set and drop variables without
    // touching those of the process.
    std::map<std::string, std::string> environment { { "HOME", home }, { "XDG_CONFIG_HOME", home + "/xdg" } };

    ClientSettings fromFile = ClientSettings::resolve({}, environment);
    EXPECT_EQ(fromFile.host, "file-host");
    EXPECT_EQ(fromFile.port, 1);
    EXPECT_EQ(fromFile.user, "file-user");
    EXPECT_TRUE(fromFile.tls);
    EXPECT_EQ(fromFile.passwordFile, "/p");
    EXPECT_EQ(fromFile.configDir, home + "/xdg/plinth");

    environment["PLINTH_SERVER"] = "env-host";
    environment["PLINTH_USER"] = "env-user";
    ClientSettings fromEnvironment = ClientSettings::resolve({}, environment);
    EXPECT_EQ(fromEnvironment.host, "env-host");
    // A server setting replaces the one below it as a whole: env-host names no port, so the
    // default comes back and not the file's 1.
    EXPECT_EQ(fromEnvironment.port, 12411);
    EXPECT_EQ(fromEnvironment.user, "env-user");

    ClientSettings::Overrides options;
    options.server = "option-host:7";
    options.user = "option-user";
    // Both variables are still set in the map, so the options have to win over them and the file
    // together.
    ClientSettings fromOptions = ClientSettings::resolve(options, environment);
    EXPECT_EQ(fromOptions.host, "option-host");
    EXPECT_EQ(fromOptions.port, 7);
    EXPECT_EQ(fromOptions.user, "option-user");

    // Without XDG_CONFIG_HOME the file is under HOME; there is none, so the defaults hold.
    ClientSettings defaults = ClientSettings::resolve({}, { { "HOME", home } });
    EXPECT_EQ(defaults.configDir, home + "/.config/plinth");
    EXPECT_EQ(defaults.host, "localhost");
    EXPECT_EQ(defaults.user, "");
    EXPECT_FALSE(defaults.tls);
}

TEST(ClientSettingsTest, RefusesMalformedValuesNamingTheirSource)
{
    TempDir dir("plinth-settings-bad");
    std::string home = dir.path();
    fs::create_directories(home + "/.config/plinth");
    std::map<std::string, std::string> environment { { "HOME", home } };
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        { "colour = blue\n", "line 1: unknown setting colour" },
        { "server\n", "line 1: expected name = value" },
        { "tls = maybe\n", "tls must be yes or no" },
        { "server = a:b\n", "invalid server address \"a:b\" (from " },
        { "tls-fingerprint = 12:34\n", "invalid certificate fingerprint" },
    };
    for (const Case& c : cases) {
        // Opening the stream truncates the file, so each case stands in it alone.
        std::ofstream(home + "/.config/plinth/config") << c.file;
        try {
            ClientSettings::resolve({}, environment);
            ADD_FAILURE() << c.file;
        } catch (const Exception& e) {
            // A part of the message is enough, as the rest can name the source, whose path changes
            // with the temporary directory.
            EXPECT_NE(e.getMessage().str().find(c.message), std::string::npos) << e.getMessage().str();
        }
    }
    // The file is emptied first: the bad fingerprint of the last case would throw by itself, and
    // the check below would say nothing about the option.
    std::ofstream(home + "/.config/plinth/config") << "";
    ClientSettings::Overrides options;
    // Port 0 is out of range, just as 70000 is in an address.
    options.server = "x:0";
    EXPECT_THROW(ClientSettings::resolve(options, environment), Exception);
}

// Only a ~ that stands alone or before a slash at the start of the value becomes HOME. One further
// inside the path, or one followed by a user's name, stays as written.
TEST(ClientSettingsTest, TildeInThePasswordFileOfTheFileIsTheHomeDirectory)
{
    TempDir dir("plinth-settings-home");
    std::string home = dir.path();
    fs::create_directories(home + "/xdg/plinth");
    std::map<std::string, std::string> environment { { "HOME", home }, { "XDG_CONFIG_HOME", home + "/xdg" } };
    struct Case {
        const char* value;
        std::string path;
    };
    const Case cases[] = {
        { "~/.burner-password", home + "/.burner-password" },
        { "~", home },
        { "/etc/~/p", "/etc/~/p" },
        { "~alice/p", "~alice/p" },
    };
    for (const Case& c : cases) {
        std::ofstream(home + "/xdg/plinth/config") << "password-file = " << c.value << "\n";
        EXPECT_EQ(ClientSettings::resolve({}, environment).passwordFile, c.path) << c.value;
    }
    // The command line's is the shell's to expand.
    ClientSettings::Overrides options;
    options.passwordFile = "~/given";
    // The file still holds the password-file of the last case, so this also shows the option
    // coming before it.
    EXPECT_EQ(ClientSettings::resolve(options, environment).passwordFile, "~/given");

    std::ofstream(home + "/xdg/plinth/config") << "password-file = ~/p\n";
    // The file is still found through XDG_CONFIG_HOME, but there is nothing left to put in place
    // of the ~. That has to be an error and not a path with a literal ~ in it.
    environment.erase("HOME");
    try {
        ClientSettings::resolve({}, environment);
        ADD_FAILURE() << "~ without HOME";
    } catch (const Exception& e) {
        EXPECT_NE(e.getMessage().str().find("HOME is not set"), std::string::npos) << e.getMessage().str();
    }
}
