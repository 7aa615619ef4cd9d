// Stopping the server while a disc is written: SIGTERM (and SIGINT of a server in the
// foreground) lets the write end, cancels the jobs that have not begun to write, refuses new
// connections and jobs meanwhile, and ends with status 0; a second signal, or stopTimeout, cuts.

#include "JobLines.h"
#include "Sandbox.h"
#include "TestFiles.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* cancelledText
    = "ERR the server is stopping: the job was cancelled before it began to write; send it again once the server is back";

long long millisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class StopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        box.setConfig("ejectOnReservation", "false");
        box.setConfig("ejectOnDone", "false");
        box.setConfig("waitForCD", "1");
        // 16 MB at 8x in a quarter of real time: some three seconds of writing, then five of
        // fixating.
        box.setEnv("VDRIVE_TIMESCALE", "0.25");
        box.setConfig("devices", "/dev/scd0 (/dev/scd0)");
        ASSERT_EQ(box.run({ "init", "cdrw" }, "", "vdrive").status, 0);
    }

    void insert(const char* medium) { ASSERT_EQ(box.run({ "insert", "0", medium }, "", "vdrive").status, 0); }

    ProtocolClient& open(Sandbox::Client& connection)
    {
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.setProtocol(4).requireOK();
        return client;
    }

    void upload(ProtocolClient& client, const std::string& session, const std::string& contents = "a small file\n")
    {
        client.command("newSession", { String(session) }).requireOK();
        client.putFile("big.bin", contents, 0644, 1500000000).requireOK();
        client.command("setRockRidge").requireOK();
    }

    // A burn that is writing when this returns.
    void startWriting(ProtocolClient& client)
    {
        upload(client, "slow", payload);
        client.command("setSpeed", { "8" }).requireOK();
        client.sendLine("burnSession");
        ASSERT_EQ(readUntil(client, "HINT Track 01: 2 of 16"), "HINT Track 01: 2 of 16") << box.log();
    }

    const std::string payload = bytesOfSize(16 * 1024 * 1024 - 4321, 3);
    Sandbox box;
};

} // namespace

TEST_F(StopTest, TheWriteUnderWayEndsAndReadsBackWhileEverythingElseIsRefusedOrCancelled)
try {
    if (std::system("which isoinfo >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "isoinfo is not installed (scripts/install-deps)";
    // The image is made while it is written: that making is part of the write.
    box.setConfig("imageOnTheFly", "true");
    // Three clients of one machine.
    box.setConfig("maxSessionsPerClient", "3");
    box.setConfig("maxJobsPerClient", "3");
    insert("CD-R");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client writingConnection = box.connect();
    ProtocolClient& writing = open(writingConnection);
    Sandbox::Client queuedConnection = box.connect();
    ProtocolClient& queued = open(queuedConnection);
    Sandbox::Client idleConnection = box.connect();
    ProtocolClient& idle = open(idleConnection);
    upload(queued, "queued");
    upload(idle, "idle");
    startWriting(writing);
    queued.sendLine("burnSession");
    ASSERT_EQ(readUntil(queued, "HINT rank 1"), "HINT rank 1");

    box.signal(SIGTERM);
    ASSERT_TRUE(box.waitForLog("sigTermHandler: the server stops once the burn on writer 1 has ended (stopTimeout 600 s)")) << box.log();
    // The queued job is told why it ends.
    EXPECT_EQ(readUntil(queued, "^$"), cancelledText);
    // A connection already open gets no new job, a new one is not let in; both hear what the
    // server waits for.
    Reply refused = idle.command("burnSession");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text.str(),
        "the server is stopping once the burn on writer 1 has ended and takes no new job; send it again once the server is back");
    Sandbox::Client lateConnection = box.connect();
    Reply late = lateConnection.protocol().open();
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.text.str(), "the server is stopping once the burn on writer 1 has ended; connect again once it is back");
    EXPECT_TRUE(lateConnection.waitClosed());
    EXPECT_EQ(box.waitForExit(100), -1) << "the write is still under way";

    std::vector<std::string> lines;
    EXPECT_EQ(readUntil(writing, "^$", &lines), "OK cdrecord success") << box.log();
    EXPECT_THAT(lines, Contains("HINT fixating"));
    EXPECT_EQ(box.waitForExit(10000), 0) << box.log();
    std::string log = box.log();
    EXPECT_THAT(log, HasSubstr("stopping: connection from 127.0.0.1 refused"));
    EXPECT_THAT(log, HasSubstr("sigTermHandler: every write under way has ended"));
    EXPECT_THAT(log, HasSubstr("sigTermHandler: preparing for termination"));

    std::string disc = box.vdriveDir() + "/0/disc.img";
    EXPECT_TRUE(capture("isoinfo -i '" + disc + "' -R -x /big.bin 2>/dev/null") == payload) << "the disc reads back whole";
} catch (const Exception& e) {
    FAIL() << e.getMessage().c_str();
}

// Cutting is still possible: a second signal at once, or when stopTimeout is up; either way the
// server ends with status 0 long before the write would have.
TEST_F(StopTest, ASecondSignalOrTheStopTimeoutCutsTheWrite)
{
    struct Case {
        const char* name;
        int signal;
        const char* stopTimeout; // nullptr: the default
        bool second;
        const char* logLine;
    };
    for (const Case& c : { Case { "second SIGTERM", SIGTERM, nullptr, true, "sigTermHandler: a second signal, the server stops at once" },
             Case { "second SIGINT", SIGINT, nullptr, true, "sigIntHandler: a second signal, the server stops at once" },
             Case { "stopTimeout", SIGTERM, "1", false, "stopTimeout (1 s): the write on writer 1 is cut" } }) {
        SCOPED_TRACE(c.name);
        Sandbox server;
        server.setConfig("ejectOnReservation", "false");
        server.setConfig("waitForCD", "1");
        if (c.stopTimeout)
            server.setConfig("stopTimeout", c.stopTimeout);
        server.setEnv("VDRIVE_TIMESCALE", "0.25");
        server.setConfig("devices", "/dev/scd0 (/dev/scd0)");
        ASSERT_EQ(server.run({ "init", "cdrw" }, "", "vdrive").status, 0);
        ASSERT_EQ(server.run({ "insert", "0", "CD-R" }, "", "vdrive").status, 0);
        ASSERT_TRUE(server.start()) << server.output();
        Sandbox::Client connection = server.connect();
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.command("newSession", { "slow" }).requireOK();
        client.putFile("big.bin", payload, 0644, 1500000000).requireOK();
        client.command("setSpeed", { "8" }).requireOK();
        client.sendLine("burnSession");
        ASSERT_EQ(readUntil(client, "HINT Track 01: 2 of 16"), "HINT Track 01: 2 of 16") << server.log();

        auto start = std::chrono::steady_clock::now();
        server.signal(c.signal);
        ASSERT_TRUE(server.waitForLog("the server stops once the burn on writer 1 has ended")) << server.log();
        if (c.second)
            server.signal(c.signal);
        EXPECT_EQ(server.waitForExit(5000), 0) << server.log();
        EXPECT_LT(millisSince(start), 4000) << "the burn would have taken longer";
        EXPECT_THAT(server.log(), HasSubstr(c.logLine));
        EXPECT_THAT(readUntil(client, "^$"), Not(HasSubstr("OK cdrecord success")));
    }
}

// With nothing being written, a job waiting for its medium ends at once with the reason, and so
// does the server; SIGINT of a server in the foreground is a stop too.
TEST_F(StopTest, AJobWaitingForItsMediumIsCancelledWithTheReason)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    upload(client, "waiting");
    client.sendLine("burnSession");
    ASSERT_EQ(readUntil(client, "HINT writer reserved"), "HINT writer reserved");

    box.signal(SIGINT);
    std::vector<std::string> lines;
    EXPECT_EQ(readUntil(client, "^$", &lines), cancelledText) << box.log();
    EXPECT_EQ(box.waitForExit(5000), 0) << box.log();
    EXPECT_THAT(box.log(), HasSubstr("sigIntHandler: the server stops once the cancelled jobs have ended"));
    EXPECT_THAT(box.log(), ContainsRegex("sigIntHandler: (preparing for termination|not main thread)"));
}
