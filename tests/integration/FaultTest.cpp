// Faults met in the middle of the work, on the virtual writers and in the sandbox: the burning
// program killed, a medium taken out while it is written, clients that go away during an upload,
// a burn or a wait for a writer, a spool disk that fills up, and the server ended during a burn
// and started again. Each ends with a clear error, the writer free, the spool in order and the
// log telling what happened. A write error and a drive that disappears are in BurnTest.

#include "JobLines.h"
#include "Sandbox.h"

#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <csignal>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The session directories of the spool (those with an information file).
std::vector<std::string> spoolSessions(const Sandbox& box)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(box.spoolDir()))
        if (entry.is_directory() && std::filesystem::exists(entry.path() / "ZEDavuzov.info"))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The plain files of a session's data track, by path below the track, with their sizes.
std::map<std::string, long long> trackFiles(const Sandbox& box, const std::string& session)
{
    std::map<std::string, long long> files;
    std::filesystem::path track = std::filesystem::path(box.spoolDir()) / session / "track001";
    if (!std::filesystem::exists(track))
        return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(track))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), track).string()] = static_cast<long long>(entry.file_size());
    return files;
}

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        box.setConfig("ejectOnReservation", "false");
        box.setConfig("ejectOnDone", "false");
        box.setConfig("imageOnTheFly", "false");
        box.setConfig("waitForCD", "1");
    }

    int vdrive(const std::vector<std::string>& args)
    {
        Sandbox::Result result = box.run(args, "", "vdrive");
        if (result.status != 0)
            ADD_FAILURE() << "vdrive failed: " << result.output;
        return result.status;
    }

    ProtocolClient& open(Sandbox::Client& connection, int version = 4)
    {
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.setProtocol(version).requireOK();
        return client;
    }

    // Greeted and logged in with an account made by the account tool: the sessions of a
    // logged-in user stay in the spool when the connection ends.
    ProtocolClient& loggedIn(Sandbox::Client& connection, const std::string& user)
    {
        if (m_accounts.insert(user).second)
            box.run({ user }, "secret\nsecret\n", "VUDezizare");
        ProtocolClient& client = open(connection);
        client.command("login", { String(user), "secret" }).requireOK();
        return client;
    }

    // The server with one CD writer holding a blank CD-R, emulated at a tenth of real time; the
    // writer named by its device file spares every cdrecord call the pause of a SCSI triple.
    bool startWithSlowWriter()
    {
        box.setEnv("VDRIVE_TIMESCALE", "0.1");
        box.setConfig("devices", "/dev/scd0 (/dev/scd0)");
        return vdrive({ "init", "cdrw" }) == 0 && vdrive({ "insert", "0", "CD-R" }) == 0 && box.start();
    }

    // A session of one 2 MB file, burnt at 1x of an emulation at a tenth of real time: about a
    // second and a half of writing.
    void slowSession(ProtocolClient& client, const std::string& name)
    {
        client.command("user", { "alice", "desk" }).requireOK();
        client.command("newSession", { String(name) }).requireOK();
        client.putFile("big.bin", bytesOfSize(2 * 1024 * 1024 + 77, 3), 0644, 1500000000).requireOK();
        client.command("setSpeed", { "1" }).requireOK();
    }

    Sandbox box;

private:
    std::set<std::string> m_accounts;
};

} // namespace

TEST_F(FaultTest, MediumTakenOutWhileWritingIsAWriteErrorAndFreesTheWriter)
{
    ASSERT_TRUE(startWithSlowWriter()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    slowSession(client, "pulled");
    client.sendLine("burnSession");
    std::vector<std::string> lines;
    ASSERT_EQ(readUntil(client, "HINT Track 01: 1 of 2", &lines), "HINT Track 01: 1 of 2") << box.log();
    ASSERT_EQ(vdrive({ "open", "0" }), 0);
    EXPECT_EQ(readUntil(client, "^$", &lines), "ERR medium not present - tray open") << box.log();
    EXPECT_THAT(lines, ::testing::Contains("401 medium not present - tray open"));
    EXPECT_THAT(box.log(), HasSubstr("exception: medium not present - tray open"));
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" S medium_not_present_-_tray_open\n"))) << box.readFile("log/sessions");
    EXPECT_TRUE(writerFree(box));
    // The connection goes on: a noop is answered.
    EXPECT_TRUE(client.command("noop").ok);
}

TEST_F(FaultTest, WritingProgramKilledFromOutsideIsNamedInTheLog)
{
    ASSERT_TRUE(startWithSlowWriter()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    slowSession(client, "killed");
    client.sendLine("burnSession");
    ASSERT_EQ(readUntil(client, "HINT Track 01: 1 of 2"), "HINT Track 01: 1 of 2") << box.log();
    // The child's lines carry its pid.
    std::smatch match;
    std::string log = box.log();
    ASSERT_TRUE(std::regex_search(log, match, std::regex("S([0-9]+) Track 01: "))) << log;
    ASSERT_EQ(::kill(std::stoi(match[1]), SIGKILL), 0);
    EXPECT_EQ(readUntil(client, "^$"), "ERR unknown cdrecord error") << box.log();
    EXPECT_THAT(box.log(), HasSubstr("cdrecord ended by signal 9"));
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" S unknown_cdrecord_error\n")));
    EXPECT_TRUE(writerFree(box));
}

TEST_F(FaultTest, ClientGoneDuringAnUploadLeavesNoHalfFileInTheSession)
{
    ASSERT_TRUE(box.start()) << box.output();
    {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = loggedIn(connection, "bob");
        client.command("newSession", { "cut" }).requireOK();
        client.putFile("whole.txt", "all of it\n", 0644, 1500000000).requireOK();
        // Announces 4 MB, sends one and goes.
        connection.sendLine("putFile part.bin 4194304 0644 1500000000");
        connection.send(bytesOfSize(1024 * 1024, 5));
        connection.close();
    }
    ASSERT_TRUE(box.waitForLog("unexpected end of inStream", 10000)) << box.log();
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated", 10000)) << box.log();
    EXPECT_THAT(box.log(), HasSubstr("Session: incomplete upload of part.bin discarded"));
    std::vector<std::string> sessions = spoolSessions(box);
    ASSERT_EQ(sessions.size(), 1u);
    std::map<std::string, long long> files = trackFiles(box, sessions[0]);
    EXPECT_EQ(files.count("whole.txt"), 1u);
    EXPECT_EQ(files.count("part.bin"), 0u) << "the cut upload is not kept as if it were whole";
    // The session's recorded counts match what is in it: one file, a few KB.
    std::string info = box.readFile("spool/" + sessions[0] + "/ZEDavuzov.info");
    EXPECT_TRUE(std::regex_search(info, std::regex("^sizeInKBytes=[0-9]\nfiles=1\ntracks=1\n$"))) << info;

    // The session opens again with the whole file only, and takes the rest anew.
    Sandbox::Client again = box.connect();
    ProtocolClient& client = loggedIn(again, "bob");
    client.command("newSession", { "cut" }).requireOK();
    std::string rest = bytesOfSize(4194304, 5);
    client.putFile("part.bin", rest, 0644, 1500000000).requireOK();
    client.command("closeSession").requireOK();
    EXPECT_EQ(trackFiles(box, sessions[0])["part.bin"], 4194304);
}

TEST_F(FaultTest, ClientGoneDuringABurnCancelsItAndFreesTheWriter)
{
    ASSERT_TRUE(startWithSlowWriter()) << box.output();
    {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = open(connection);
        slowSession(client, "left");
        client.sendLine("burnSession");
        ASSERT_EQ(readUntil(client, "HINT Track 01: 1 of 2"), "HINT Track 01: 1 of 2") << box.log();
    }
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated", 15000)) << box.log();
    std::string log = box.log();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, std::regex("kill ([0-9]+) = 0"))) << log;
    EXPECT_TRUE(waitUntil([&] { return ::kill(std::stoi(match[1]), 0) != 0; }, 5000)) << "the writing child has ended";
    EXPECT_TRUE(std::regex_search(box.readFile("log/sessions"), std::regex(" S writing_cancelled\n"))) << box.readFile("log/sessions");
    EXPECT_TRUE(writerFree(box));
    // The writer serves the next client.
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    box.setEnv("VDRIVE_TIMESCALE", "0");
    Sandbox::Client next = box.connect();
    ProtocolClient& client = open(next);
    client.command("newSession", { "after" }).requireOK();
    client.putFile("a.txt", "after\n", 0644, 1500000000).requireOK();
    EXPECT_EQ(client.command("burnSession").finalLine().str(), "OK cdrecord success") << box.log();
}

TEST_F(FaultTest, ClientGoneWhileWaitingForTheWriterLeavesTheQueue)
{
    ASSERT_TRUE(startWithSlowWriter()) << box.output();
    Sandbox::Client firstConnection = box.connect();
    ProtocolClient& first = open(firstConnection);
    slowSession(first, "first");
    first.sendLine("burnSession");
    ASSERT_EQ(readUntil(first, "HINT writer reserved"), "HINT writer reserved");
    {
        Sandbox::Client secondConnection = box.connect();
        ProtocolClient& second = open(secondConnection);
        second.command("newSession", { "second" }).requireOK();
        second.putFile("b.txt", "second\n", 0644, 1500000000).requireOK();
        second.sendLine("burnSession");
        ASSERT_EQ(readUntil(second, "HINT rank 1"), "HINT rank 1") << "it waits behind the first";
    }
    ASSERT_TRUE(box.waitForLog("exception: waiting for writer cancelled", 10000)) << box.log();
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated", 10000)) << box.log();
    // The first burn is ended early; the writer is free and nothing of the gone client is burnt.
    first.sendLine("cancel");
    EXPECT_EQ(readUntil(first, "^$"), "ERR writing cancelled") << box.log();
    EXPECT_TRUE(writerFree(box));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(writerFree(box));
    EXPECT_THAT(box.log(), Not(HasSubstr("cdrecord success")));
}

TEST_F(FaultTest, SpoolDiskFillingUpDuringAnUploadIsAClearError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small spool file system needs root";
    box.setConfig("reservedMBytes", "0");
    box.setConfig("imageOnTheFly", "true");
    if (::mount("tmpfs", box.spoolDir().c_str(), "tmpfs", 0, "size=3m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount { box.spoolDir() };
    ASSERT_EQ(::chown(box.spoolDir().c_str(), ::getuid(), ::getgid()), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    client.command("newSession", { "full" }).requireOK();
    client.putFile("small.txt", "fits\n", 0644, 1500000000).requireOK();
    Reply big = client.putFile("big.bin", bytesOfSize(5 * 1024 * 1024, 9), 0644, 1500000000);
    EXPECT_EQ(big.finalLine().str(), "ERR out of disk space") << box.log();
    EXPECT_THAT(box.log(), HasSubstr("freeSpace: free = "));
    EXPECT_THAT(box.log(), HasSubstr("Session: incomplete upload of big.bin discarded"));
    // The connection stays in step and usable; the session holds the whole file only.
    EXPECT_TRUE(client.command("noop").ok);
    client.command("closeSession").requireOK();
    std::vector<std::string> sessions = spoolSessions(box);
    ASSERT_EQ(sessions.size(), 1u);
    std::map<std::string, long long> files = trackFiles(box, sessions[0]);
    EXPECT_EQ(files.count("small.txt"), 1u);
    EXPECT_EQ(files.count("big.bin"), 0u) << "the upload that did not fit is not kept as if it were whole";
    // Space is there again for what fits.
    client.command("newSession", { "full" }).requireOK();
    EXPECT_TRUE(client.putFile("more.txt", bytesOfSize(512 * 1024, 2), 0644, 1500000000).ok) << box.log();
}

TEST_F(FaultTest, AWriteFailingUnderAFileSizeLimitEndsTheUploadNotTheServer)
{
    // Where no small file system can be mounted the write failure is injected: a file-size
    // limit on the running server (its soft limit, so that it can be lifted again).
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = loggedIn(connection, "dave");
    client.command("newSession", { "limited" }).requireOK();
    client.putFile("small.txt", "fits\n", 0644, 1500000000).requireOK();
    struct rlimit limit;
    ASSERT_EQ(::prlimit(box.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    struct rlimit lowered = { 1024 * 1024, limit.rlim_max };
    ASSERT_EQ(::prlimit(box.pid(), RLIMIT_FSIZE, &lowered, nullptr), 0);
    Reply big = client.putFile("big.bin", bytesOfSize(3 * 1024 * 1024, 4), 0644, 1500000000);
    EXPECT_EQ(big.finalLine().str(), "ERR file to big") << box.log();
    EXPECT_TRUE(box.isRunning()) << "the limit's signal does not end the server";
    EXPECT_THAT(box.log(), HasSubstr("Session: incomplete upload of big.bin discarded"));
    EXPECT_TRUE(client.command("noop").ok) << "the connection is still in step";
    ASSERT_EQ(::prlimit(box.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    client.putFile("after.bin", bytesOfSize(2 * 1024 * 1024, 6), 0644, 1500000000).requireOK();
    client.command("closeSession").requireOK();
    std::map<std::string, long long> files = trackFiles(box, "dave-limited");
    EXPECT_EQ(files, (std::map<std::string, long long> { { "after.bin", 2 * 1024 * 1024 }, { "small.txt", 5 } }));
    EXPECT_EQ(box.readFile("spool/dave-limited/ZEDavuzov.info"), "sizeInKBytes=2049\nfiles=2\ntracks=1\n");
}

TEST_F(FaultTest, TerminatedDuringABurnAndStartedAgainFindsTheSessions)
{
    // A stop that does not wait for the write: it is cut.
    box.setConfig("stopTimeout", "0");
    ASSERT_TRUE(startWithSlowWriter()) << box.output();
    Sandbox::Client keeper = box.connect();
    ProtocolClient& kept = loggedIn(keeper, "carol");
    kept.command("newSession", { "kept" }).requireOK();
    kept.putFile("k.txt", "kept\n", 0644, 1500000000).requireOK();
    kept.command("closeSession").requireOK();
    // An upload cut short by the end of the server: announced 4 MB, one sent.
    Sandbox::Client uploader = box.connect();
    ProtocolClient& up = loggedIn(uploader, "carol");
    up.command("newSession", { "halfway" }).requireOK();
    up.putFile("whole.txt", "whole\n", 0644, 1500000000).requireOK();
    uploader.sendLine("putFile half.bin 4194304 0644 1500000000");
    uploader.send(bytesOfSize(1024 * 1024, 8));
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    slowSession(client, "burning");
    client.sendLine("burnSession");
    ASSERT_EQ(readUntil(client, "HINT Track 01: 1 of 2"), "HINT Track 01: 1 of 2") << box.log();
    EXPECT_EQ(box.stop(10000), 0) << box.log();
    EXPECT_THAT(box.log(), HasSubstr("sigTermHandler: preparing for termination"));
    // No writing program is left behind: the drive's state stays as it is.
    std::string drive = box.run({ "show", "0" }, "", "vdrive").output;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(box.run({ "show", "0" }, "", "vdrive").output, drive);

    // A fresh log, so that the start waits for this run's readiness.
    std::filesystem::rename(box.logFile(), box.logFile() + ".before");
    ASSERT_TRUE(box.start()) << box.output();
    std::vector<std::string> sessions = spoolSessions(box);
    EXPECT_THAT(sessions, ::testing::Contains("carol-kept"));
    EXPECT_THAT(sessions, ::testing::Contains("carol-halfway"));
    // Three sessions (the one being burnt stays too) of 1 + 1 + 2049 KB: the half file is not counted.
    EXPECT_THAT(box.log(), HasSubstr("sessionsTotal=3, sizeInKBytes = 2051,"));
    EXPECT_EQ(box.readFile("spool/carol-halfway/ZEDavuzov.info"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
    std::map<std::string, long long> files = trackFiles(box, "carol-halfway");
    EXPECT_EQ(files.count("whole.txt"), 1u);
    EXPECT_EQ(files.count("half.bin"), 0u) << "the half-written upload is not taken for a whole file";
    // The kept session is used again as it was.
    Sandbox::Client after = box.connect();
    ProtocolClient& again = loggedIn(after, "carol");
    Reply info = again.command("getSessionInfo", { "kept" });
    EXPECT_TRUE(info.ok) << info.finalLine().str();
    EXPECT_TRUE(writerFree(box));
}
