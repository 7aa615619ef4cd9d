// The daemon's start-up, options, pid file, signals and configuration errors, seen from outside.

#include "Sandbox.h"
#include "TestFiles.h"
#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The first line whose message part (after "hhmmss Tnnnnn Ln ") matches, or "".
std::string findLine(const std::string& text, const std::string& messagePattern)
{
    std::regex pattern(R"(^\d{6} T\d{5,} L\d+ )" + messagePattern + "$");
    for (const auto& line : splitLines(text))
        if (std::regex_match(line, pattern))
            return line;
    return "";
}

std::string usageText(const std::string& program)
{
    return "ZEDavuzov Pro 2.8.1\n"
           "Network CD and DVD writing server; serves web pages and the command protocol on one port.\n"
           "Usage: " + program + " [options]\n"
           "\t--config=FILE\tthe configuration file to use\n"
           "\t--fg\t\tdo not go to the background\n"
           "\t--stdout\twrite the log to stdout\n"
           "\t--check-config\tcheck the configuration files and exit\n"
           "\t--help\t\tthis text\n"
           "\n";
}

std::string quoteMeta(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

TEST(DaemonTest, UnknownArgumentPrintsUsageAndEndsWithTwoAndHelpWithZero)
{
    Sandbox box;
    for (const std::vector<std::string>& args : { std::vector<std::string> { "--bogus" }, { "--fg", "-x" }, { "plain" }, { "--config" }, { "--fg", "--help" } }) {
        Sandbox::Result result = box.run(args);
        EXPECT_EQ(result.status, 2) << args.back();
        EXPECT_EQ(result.output, usageText(box.binDir() + "/ZEDavuzov")) << args.back();
    }
    Sandbox::Result help = box.run({ "--help" });
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, usageText(box.binDir() + "/ZEDavuzov"));
    EXPECT_FALSE(Sandbox::isListening(box.port()));
}

TEST(DaemonTest, ForegroundStartLogsBannerAndIdsAndWritesItsPid)
{
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_TRUE(box.waitForLog("Config::reload() started")) << box.log();
    std::vector<std::string> log = splitLines(box.log());
    ASSERT_GE(log.size(), 4u);
    EXPECT_TRUE(std::regex_match(log[0], std::regex(R"(\d{6} T\d{5,} L1 \*\*\* ZEDavuzov Pro 2\.8\.1, \d{4}-\d\d-\d\d \d\d:\d\d)"))) << log[0];
    std::string ids = "uid = " + std::to_string(getuid()) + ", euid = " + std::to_string(geteuid()) + ", gid = " + std::to_string(getgid())
        + ", egid = " + std::to_string(getegid());
    EXPECT_TRUE(std::regex_match(log[1], std::regex(R"(\d{6} T\d{5,} L1 )" + ids))) << log[1];
    EXPECT_TRUE(std::regex_match(log[2], std::regex(R"(\d{6} T\d{5,} L1 listening on port )" + std::to_string(box.port())))) << log[2];
    EXPECT_TRUE(std::regex_match(log[3], std::regex(R"(\d{6} T\d{5,} L1 Config::reload\(\) started)"))) << log[3];
    EXPECT_EQ(box.readFile("ZEDavuzov.pid"), std::to_string(box.pid()) + "\n");
    // The log line carries the main thread's number, which is the process id.
    char thread[32];
    snprintf(thread, sizeof thread, " T%05d ", static_cast<int>(box.pid()));
    EXPECT_NE(log[0].find(thread), std::string::npos) << log[0];

    EXPECT_EQ(box.stop(), 0);
    EXPECT_NE(findLine(box.log(), R"(sigTermHandler: preparing for termination)"), "") << box.log();
}

// The pid file is written with root rights, often in a directory others may write to: a link
// planted at its name must not make the server overwrite the file it points to. A stale pid
// file of its own is replaced as before.
TEST(DaemonTest, PidFileIsNotWrittenThroughALinkButAStaleOneIsReplaced)
{
    Sandbox box;
    std::string victim = box.path("victim");
    writeTextFile(victim, "keep this\n");
    ASSERT_EQ(symlink(victim.c_str(), box.pidFile().c_str()), 0);
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_TRUE(box.waitForLog("Config::reload() started")) << box.log();
    EXPECT_EQ(readTextFile(victim), "keep this\n");
    EXPECT_EQ(box.stop(), 0);

    Sandbox stale;
    writeTextFile(stale.pidFile(), "1234567890\n");
    ASSERT_TRUE(stale.start()) << stale.output();
    ASSERT_TRUE(stale.waitForLog("Config::reload() started")) << stale.log();
    EXPECT_EQ(stale.readFile("ZEDavuzov.pid"), std::to_string(stale.pid()) + "\n");
    EXPECT_EQ(stale.stop(), 0);
}

// Polls until the condition holds, for at most timeoutMs.
template <typename Condition> bool eventually(Condition condition, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A GET of one page over a fresh connection; the whole answer.
std::string fetchPage(const Sandbox& box, const std::string& page)
{
    Sandbox::Client client = box.connect();
    client.send("GET " + page + " HTTP/1.0\r\n\r\n");
    return client.readAll();
}

// Started without --fg the server must work as in the foreground: the command protocol, the web
// pages, the hang-up that reopens the log and the termination, all in the child.
TEST(DaemonTest, StartUpRemovesCancelMarkersOfEndedProcessesOnly)
{
    // A marker left by a server stopped before it reaped its cancelled child, and one of a
    // process that still runs (this test).
    pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    std::string stale = "/tmp/ORVcancel-" + std::to_string(ended);
    std::string alive = "/tmp/ORVcancel-" + std::to_string(getpid());
    writeTextFile(stale, "");
    writeTextFile(alive, "");
    Sandbox box;
    bool started = box.start();
    bool staleLeft = std::filesystem::exists(stale);
    bool aliveLeft = std::filesystem::exists(alive);
    std::filesystem::remove(stale);
    std::filesystem::remove(alive);
    ASSERT_TRUE(started) << box.output();
    EXPECT_FALSE(staleLeft);
    EXPECT_TRUE(aliveLeft);
}

TEST(DaemonTest, BackgroundServerServesReopensItsLogAndEnds)
{
    Sandbox box;
    Sandbox::Result starter = box.run({ "--config=" + box.configFile() });
    EXPECT_EQ(starter.status, 0) << starter.output;
    int pid = 0;
    ASSERT_TRUE(eventually([&] {
        pid = std::atoi(box.readFile("ZEDavuzov.pid").c_str());
        return pid > 0 && box.log().find("waiting for request...") != std::string::npos;
    })) << box.log();
    EXPECT_EQ(kill(pid, 0), 0) << "the pid file names no running process";
    // The starter's own process ended; the server is the child it left behind, its main thread
    // numbered by the child's process id.
    char thread[32];
    snprintf(thread, sizeof thread, " T%05d ", pid);
    EXPECT_NE(splitLines(box.log()).at(0).find(thread), std::string::npos) << box.log();

    Sandbox::Client client = box.connect();
    ProtocolClient& protocol = client.protocol();
    Reply opening = protocol.open();
    EXPECT_TRUE(opening.ok) << opening.finalLine().c_str();
    EXPECT_EQ(opening.text.str(), "connected");
    EXPECT_EQ(protocol.banner().str(), "ZEDavuzov Pro 2.8.1");
    EXPECT_TRUE(protocol.command("quit").ok);

    std::string page = fetchPage(box, "/status.html");
    EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page.substr(0, 200);

    ASSERT_EQ(rename(box.logFile().c_str(), (box.logFile() + ".1").c_str()), 0);
    kill(pid, SIGHUP);
    // The line goes to the old file; what follows goes to the new one.
    EXPECT_TRUE(eventually([&] { return findLine(Sandbox::readPath(box.logFile() + ".1"), "sigHupHandler: reopening the log file") != ""; }));
    EXPECT_EQ(kill(pid, 0), 0) << "the hang-up ended the server";
    Sandbox::Client later = box.connect();
    EXPECT_TRUE(box.waitForLog("Connection 3 accepted")) << box.log();
    later.close();

    kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0 && !Sandbox::isListening(box.port()); }));
    // The kernel hands the signal to any of the server's threads (the hang-up's reload thread
    // among them): the line says which it was.
    EXPECT_NE(findLine(box.log(), "sigTermHandler: (preparing for termination|not main thread)"), "") << box.log();
}

// A pid file left after a stop names whatever process gets that number next, and logrotate's
// hang-up would reach it; one that names another process by then is not this server's to remove.
TEST(DaemonTest, CleanStopRemovesItsOwnPidFileOnly)
{
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_EQ(box.readFile("ZEDavuzov.pid"), std::to_string(box.pid()) + "\n");
    EXPECT_EQ(box.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(box.pidFile())) << "left behind: " << box.readFile("ZEDavuzov.pid");

    Sandbox taken;
    ASSERT_TRUE(taken.start()) << taken.output();
    writeTextFile(taken.pidFile(), "1234567890\n");
    EXPECT_EQ(taken.stop(), 0);
    EXPECT_EQ(taken.readFile("ZEDavuzov.pid"), "1234567890\n");
}

// A hang-up while the first reload still checks the tools (log rotation may come at any time)
// is handled like any other: the log is reopened and the server goes on to serve.
TEST(DaemonTest, HangUpDuringTheFirstReloadReopensTheLogAndTheServerGoesOn)
{
    Sandbox box;
    // The reload starts by asking the internal cdrecord for its version: this one takes a while.
    std::string slowTool = box.path("tools/cdrecord");
    ASSERT_EQ(unlink(slowTool.c_str()), 0);
    writeTextFile(slowTool, "#!/bin/sh\nsleep 1\necho 'Wodim 1.1.11'\n", std::filesystem::perms(0755));
    // Below level 5 start() returns as soon as the port is bound, before the reload.
    box.setConfig("logLevel", "4");
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_TRUE(box.waitForLog("Config::reload() started")) << box.log();
    ASSERT_EQ(box.log().find("waiting for request..."), std::string::npos);
    box.signal(SIGHUP);
    EXPECT_TRUE(box.waitForLog("sigHupHandler: reopening the log file")) << box.output();
    std::string page = fetchPage(box, "/status.html");
    EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page.substr(0, 200);
    EXPECT_TRUE(box.isRunning()) << box.output();
}

// An administrator who edits the configuration file and sends a hang-up (as systemctl reload
// does) gets it read again, as a saved configuration page has it: at once when no command
// connection is open, else when the last one ends.
TEST(DaemonTest, HangUpReloadsTheEditedConfigurationWhenNoConnectionIsOpen)
{
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_EQ(fetchPage(box, "/status.json").rfind("HTTP/1.0 200", 0), 0u);

    Sandbox::Client open = box.connect();
    ASSERT_TRUE(open.protocol().open().ok);
    box.setConfig("machineStatus", "false");
    box.writeConfigFiles();
    box.signal(SIGHUP);
    EXPECT_TRUE(box.waitForLog("sigHupHandler: reloading the configuration")) << box.log();
    EXPECT_TRUE(box.waitForLog("the configuration is reloaded when the last command connection has ended")) << box.log();
    EXPECT_EQ(fetchPage(box, "/status.json").rfind("HTTP/1.0 200", 0), 0u);

    open.close();
    EXPECT_TRUE(eventually([&] { return fetchPage(box, "/status.json").rfind("HTTP/1.0 404", 0) == 0; })) << box.log();

    box.setConfig("machineStatus", "true");
    box.writeConfigFiles();
    box.signal(SIGHUP);
    EXPECT_TRUE(eventually([&] { return fetchPage(box, "/status.json").rfind("HTTP/1.0 200", 0) == 0; })) << box.log();
    EXPECT_TRUE(box.isRunning());
}

// A second server configured for a port that is taken waits for it, says once why, and leaves
// the pid file to the server that holds the port until it gets the port itself.
TEST(DaemonTest, ServerWaitingForABusyPortSaysSoOnceAndLeavesThePidFileAlone)
{
    Sandbox first;
    ASSERT_TRUE(first.start()) << first.output();
    std::string firstPid = std::to_string(first.pid()) + "\n";
    ASSERT_EQ(first.readFile("ZEDavuzov.pid"), firstPid);

    Sandbox second;
    second.setConfig("portNo", std::to_string(first.port()));
    second.setEnv("pidFile", first.pidFile());
    // It never listens on its own port: start() gives up while it still waits.
    EXPECT_FALSE(second.start({}, 2500));
    ASSERT_TRUE(second.isRunning()) << second.output();
    std::string message = "port " + std::to_string(first.port()) + " is in use; retrying every second for 10 minutes\n";
    EXPECT_EQ(second.output(), message);
    EXPECT_EQ(first.readFile("ZEDavuzov.pid"), firstPid);

    EXPECT_EQ(first.stop(), 0);
    std::string secondPid = std::to_string(second.pid()) + "\n";
    EXPECT_TRUE(eventually([&] { return second.readFile("log/log").find("waiting for request...") != std::string::npos; }))
        << second.output();
    EXPECT_EQ(first.readFile("ZEDavuzov.pid"), secondPid);
    EXPECT_EQ(second.output(), message);
    EXPECT_EQ(second.stop(), 0);
}

// Without CONFIGDIR the files of the configuration are those beside the file given by --config.
TEST(DaemonTest, ConfigurationDirectoryIsTheConfigFilesDirectoryWithoutConfigDir)
{
    Sandbox box;
    box.unsetEnv("CONFIGDIR");
    box.writeFile("config/greeting", "Hello from beside the file.\n");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ProtocolClient& protocol = client.protocol();
    Reply opening = protocol.open();
    // mime.types and the accounts file come from the sandbox, or the configuration would be in error.
    EXPECT_TRUE(opening.ok) << opening.finalLine().c_str() << box.log();
    ASSERT_EQ(protocol.greeting().size(), 1u);
    EXPECT_EQ(protocol.greeting()[0].str(), "Hello from beside the file.");
    // The files the server creates when they are missing land there as well.
    EXPECT_TRUE(std::filesystem::exists(box.path("config/insertCD.html")));
}

// The virtual drives answer the start-up's probes as fast as real drives do; only writing,
// blanking and fixating take their emulated time. So a server over them, found by detection
// (their pseudo SCSI addresses) and with an empty and an open tray, serves within 3 seconds.
TEST(DaemonTest, ServerOverVirtualDrivesWithEmulatedTimingServesWithinThreeSeconds)
{
    Sandbox box;
    box.setEnv("VDRIVE_TIMESCALE", "1");
    Sandbox::Result open = box.run({ "eject", "0" }, "", "vdrive");
    ASSERT_EQ(open.status, 0) << open.output;
    Sandbox::Result removed = box.run({ "remove", "1" }, "", "vdrive");
    ASSERT_EQ(removed.status, 0) << removed.output;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(box.start({}, 3000)) << box.log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_TRUE(box.waitForLog("writers = 2")) << box.log();
}

TEST(DaemonTest, ConnectionsAreAcceptedAndCounted)
{
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.output();
    for (int counter = 1; counter <= 2; ++counter) {
        Sandbox::Client client = box.connect();
        ASSERT_TRUE(client.isConnected());
        client.shutdownSend();
        EXPECT_TRUE(client.waitClosed());
        EXPECT_TRUE(box.waitForLog("Connection " + std::to_string(counter) + " accepted")) << box.log();
    }
    EXPECT_TRUE(box.isRunning());
}

TEST(DaemonTest, BadConfigurationLineIsRecordedAndConnectionsAreRefused)
{
    Sandbox box;
    box.addConfigLine("noSuchItem = 7");
    ASSERT_TRUE(box.start()) << box.output();
    // Line 1 is the comment, lines 2 to 4 the standard items.
    std::string expected = "Error in " + box.configFile() + ": line 5: \"noSuchItem=7\": unknown symbol";
    EXPECT_TRUE(box.waitForLog(expected)) << box.log();
    EXPECT_NE(findLine(box.log(), quoteMeta(expected)), "");

    Sandbox::Client client = box.connect();
    client.sendLine("ORVP");
    std::string last;
    for (auto line = client.readLine(); line; line = client.readLine()) {
        last = *line;
        if (last.rfind("OK ", 0) == 0 || last.rfind("ERR ", 0) == 0)
            break;
    }
    EXPECT_EQ(last.rfind("ERR Server Configuration Error", 0), 0u) << last;
}

TEST(DaemonTest, MissingLogDirIsReported)
{
    Sandbox box;
    std::string missing = box.path("no-such-log");
    box.setEnv("LOGDIR", missing);
    ASSERT_TRUE(box.start({ "--stdout" })) << box.output();
    std::string message = "reload(): logDir " + missing + " does not exist";
    EXPECT_TRUE(box.waitForLog(message)) << box.output();
    EXPECT_NE(findLine(box.output(), quoteMeta(message)), "") << box.output();
}

// The server does not serve on the default port instead of the one the file names: the start
// ends, saying why on standard output and in the log, where the administrator of a service looks.
TEST(DaemonTest, PortOutsideTheRangeEndsTheStartWithItsMessageInTheLogToo)
{
    for (const char* port : { "70000", "abc" }) {
        SCOPED_TRACE(port);
        Sandbox box;
        box.setConfig("portNo", port);
        Sandbox::Result result = box.run({ "--fg", "--config=" + box.configFile() });
        std::string message = box.configFile() + ":2: \"portNo=" + port + "\": portNo: " + port
            + (std::string(port) == "abc" ? " is not a number between 1 and 65535" : " is not between 1 and 65535");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, message + "\n");
        EXPECT_NE(findLine(box.log(), quoteMeta("start-up failed: " + message)), "") << box.log();
    }
}

// --check-config reads the files as the start-up does and nothing more: no port, no log, no
// file written; each error with its file and line, and the status says whether there was any.
TEST(DaemonTest, CheckConfigReportsEveryErrorWithFileAndLineAndStartsNothing)
{
    Sandbox box;
    Sandbox::Result clean = box.run({ "--check-config" });
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.output, box.configFile() + ": no errors\n");

    box.setConfig("maxOpenConnections", "-5");
    box.setConfig("logLevel", "99");
    box.addConfigLine("noSuchSetting = 1");
    box.setRootConfig(box.readFile("config/config-root") + "removeSessions = maybe\n");
    Sandbox::Result broken = box.run({ "--check-config", "--config=" + box.configFile() });
    EXPECT_EQ(broken.status, 1);
    std::vector<std::string> lines = splitLines(box.configText());
    auto lineOf = [&](const std::string& start) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(start, 0) == 0)
                return std::to_string(i + 1);
        return std::string("?");
    };
    std::string file = box.configFile();
    int rootLines = static_cast<int>(splitLines(box.readFile("config/config-root")).size());
    EXPECT_EQ(broken.output,
        file + ":" + lineOf("logLevel") + ": \"logLevel=99\": logLevel: 99 is not between 1 and 10\n"
        + file + ":" + lineOf("maxOpenConnections") + ": \"maxOpenConnections=-5\": maxOpenConnections: -5 is not between 1 and 10000\n"
        + file + ":" + lineOf("noSuchSetting") + ": \"noSuchSetting=1\": unknown symbol\n"
        + file + "-root:" + std::to_string(rootLines) + ": \"removeSessions=maybe\": removeSessions: maybe is not on or off\n");

    std::string absent = box.path("config/absent");
    Sandbox::Result missing = box.run({ "--check-config", "--config=" + absent });
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.output, absent + ": not there; the server writes it with every setting at its default\n");
    EXPECT_FALSE(std::filesystem::exists(absent));
    for (const char* written : { "log/log", "config/password", "config/password.initial", "config/greeting", "config/insertCD.html" })
        EXPECT_FALSE(std::filesystem::exists(box.path(written))) << written;
    EXPECT_FALSE(Sandbox::isListening(box.port()));
}

// The port takes IPv6 clients as well as IPv4 ones, and an IPv4 client keeps its dotted name (the
// per-address limits count it under that); listenAddress narrows it to one address.
TEST(DaemonTest, PortListensOnIPv6AndIPv4UnlessOneAddressIsConfigured)
{
    {
        Sandbox box;
        ASSERT_TRUE(box.start()) << box.output();
        for (const char* host : { "::1", "127.0.0.1" }) {
            std::unique_ptr<ProtocolClient> client = ProtocolClient::connect(host, box.port(), 5000);
            ASSERT_TRUE(client && client->open().ok) << host;
            EXPECT_TRUE(box.waitForLog(std::string("peerName <") + host + "> port = ")) << box.log();
        }
    }
    for (const char* address : { "127.0.0.1", "[::1]" }) {
        Sandbox box;
        box.setConfig("listenAddress", address);
        ASSERT_TRUE(box.start()) << box.output();
        EXPECT_TRUE(box.waitForLog(std::string("listening on port ") + std::to_string(box.port()) + " at " + address)) << box.log();
        bool v4 = std::string(address) == "127.0.0.1";
        std::unique_ptr<ProtocolClient> served = ProtocolClient::connect(v4 ? "127.0.0.1" : "::1", box.port(), 5000);
        EXPECT_TRUE(served && served->open().ok) << address;
        EXPECT_THROW(ProtocolClient::connect(v4 ? "::1" : "127.0.0.1", box.port(), 5000), Exception) << address;
    }
    Sandbox box;
    box.setConfig("listenAddress", "burner.example");
    Sandbox::Result result = box.run({ "--fg", "--config=" + box.configFile() });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "listenAddress burner.example is not an IP address\n");
}

TEST(DaemonTest, HangUpReopensTheLogAndBrokenPipesAreNoted)
{
    Sandbox box;
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_TRUE(box.waitForLog("waiting for request..."));
    box.signal(SIGPIPE);
    ASSERT_TRUE(box.waitForLog("sigPipeHandler: broken pipe"));
    ASSERT_EQ(rename(box.logFile().c_str(), (box.logFile() + ".1").c_str()), 0);
    box.signal(SIGHUP);
    std::string moved;
    for (int i = 0; i < 250 && moved.find("sigHupHandler: reopening the log file") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        moved = Sandbox::readPath(box.logFile() + ".1");
    }
    EXPECT_NE(findLine(moved, "sigHupHandler: reopening the log file"), "") << moved;
    Sandbox::Client client = box.connect();
    EXPECT_TRUE(box.waitForLog("Connection 1 accepted")) << box.log();
    EXPECT_TRUE(box.isRunning());
}

TEST(DaemonTest, FatalSignalsAreLoggedAndEndWithAFailureStatus)
{
    struct Case {
        int signal;
        const char* message;
    } cases[] = {
        { SIGSEGV, "sigSegvHandler: preparing for termination" },
        { SIGBUS, "sigBusHandler: preparing for termination" },
        { SIGABRT, "sigAbrtHandler: preparing for termination" },
    };
    for (const auto& c : cases) {
        Sandbox box;
        ASSERT_TRUE(box.start()) << box.output();
        ASSERT_TRUE(box.waitForLog("waiting for request..."));
        box.signal(c.signal);
        EXPECT_EQ(box.waitForExit(5000), 128 + c.signal) << c.message;
        EXPECT_NE(findLine(box.log(), c.message), "") << box.log();
    }
}

} // namespace
