/*
 * Gives each test its own directory tree and points the process environment at it, so that a
 * Config made afterwards takes its paths from there. SetUp writes the small files first; a test
 * may then replace them or change a variable before it calls makeConfig. The environment belongs
 * to the whole process, so TearDown unsets the same list of variables that SetUp clears.
 */
#pragma once
// A temporary configuration directory with log, spool and projects directories, the
// environment variables pointing into it, and a root file naming the current user and group.

#include "TestFiles.h"
#include "config/Config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class ConfigSandbox : public ::testing::Test {
protected:
    // HTTPDIR and EXPORTDIR are cleared but not set by SetUp; a test that sets one of them needs
    // no clean-up of its own, because TearDown walks this list.
    static constexpr const char* variables[] = { "CONFIGDIR", "BINDIR", "TOOLSDIR", "LOGDIR", "SPOOLDIR", "HTTPDIR", "PROJECTSDIR", "EXPORTDIR" };

    void SetUp() override
    {
        for (const char* dir : { "/etc", "/log", "/spool", "/projects", "/bin", "/tools" })
            ASSERT_EQ(mkdir((root + dir).c_str(), 0700), 0);
        for (const char* variable : variables)
            unsetenv(variable);
        setenv("CONFIGDIR", (root + "/etc").c_str(), 1);
        setenv("LOGDIR", (root + "/log").c_str(), 1);
        setenv("SPOOLDIR", (root + "/spool").c_str(), 1);
        setenv("PROJECTSDIR", (root + "/projects").c_str(), 1);
        setenv("BINDIR", (root + "/bin").c_str(), 1);
        setenv("TOOLSDIR", (root + "/tools").c_str(), 1);
        write("/etc/mime.types", "text/html\t\thtml htm\nimage/png\t\tpng\n");
        write("/etc/accounts", "");
        writeRoot(userName(static_cast<int>(geteuid())), groupName(static_cast<int>(getegid())));
    }

    void TearDown() override
    {
        for (const char* variable : variables)
            unsetenv(variable);
        if (!temp.remove())
            ADD_FAILURE() << "cannot remove " << root;
    }

    void write(const std::string& relative, const std::string& content, mode_t mode = 0600)
    {
        writeTextFile(root + relative, content, static_cast<std::filesystem::perms>(mode));
    }

    std::string read(const std::string& relative)
    {
        // The marker keeps a file that is absent apart from one that is empty.
        return readTextFileIfAny(root + relative).value_or("<missing>");
    }

    void writeRoot(const String& user, const String& group)
    {
        write("/etc/config-root", "user=" + user.str() + "\ngroup=" + group.str() + "\n");
    }

    // The main file; the default one is created when none is written.
    void writeConfig(const std::string& content) { write("/etc/config", content); }

    std::unique_ptr<Config> makeConfig() { return std::make_unique<Config>(String()); }

    // A reload whose program-running steps do nothing.
    static void quietReload(Config& config)
    {
        ReloadSteps none;
        auto skip = [](Config&) {};
        none.logSystemInfo = none.checkTools = none.probeTools = skip;
        none.detectWriters = none.checkRawDevices = none.probeAudioTools = skip;
        config.setReloadSteps(none);
        config.reload();
    }

    // Must stay declared before root, which is a reference bound to this object's path during
    // construction.
    TempDir temp { "configtest" };
    const std::string& root = temp.path();
};
