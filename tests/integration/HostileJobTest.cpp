// Hostile clients against the jobs of others and against the writers: lines meant to steer
// another client's burn, a client that stops reading its replies, a client that leaves with an
// upload line pending behind its job, and one address trying to take every session, job and
// writer or to sit on a session without a word.

#include "JobLines.h"
#include "Sandbox.h"

#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class HostileJobTest : public ::testing::Test {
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

    // One CD writer with a blank CD-R, emulated at a tenth of real time.
    bool startWithSlowWriter()
    {
        box.setEnv("VDRIVE_TIMESCALE", "0.1");
        box.setConfig("devices", "/dev/scd0 (/dev/scd0)");
        return vdrive({ "init", "cdrw" }) == 0 && vdrive({ "insert", "0", "CD-R" }) == 0 && box.start();
    }

    ProtocolClient& open(Sandbox::Client& connection)
    {
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.setProtocol(4).requireOK();
        return client;
    }

    // A session of one file of the size, burnt at 1x.
    void session(ProtocolClient& client, const std::string& name, size_t size)
    {
        client.command("newSession", { String(name) }).requireOK();
        client.putFile("big.bin", bytesOfSize(size, 3), 0644, 1500000000).requireOK();
        client.command("setSpeed", { "1" }).requireOK();
    }

    Sandbox box;
};

} // namespace

TEST_F(HostileJobTest, LinesForAWriterReachOnlyTheJobsOfTheirOwnConnection)
{
    ASSERT_TRUE(startWithSlowWriter()) << box.output();
    Sandbox::Client firstConnection = box.connect();
    ProtocolClient& first = open(firstConnection);
    session(first, "victim", 2 * 1024 * 1024);
    first.sendLine("burnSession");
    ASSERT_EQ(readUntil(first, "HINT writer reserved"), "HINT writer reserved") << box.log();

    // A second client waits for the same writer and tries to steer the job that holds it.
    Sandbox::Client secondConnection = box.connect();
    ProtocolClient& second = open(secondConnection);
    session(second, "attacker", 1000);
    second.sendLine("burnSession");
    ASSERT_EQ(readUntil(second, "HINT rank 1"), "HINT rank 1");
    for (const char* line : { "W0 setBurnOffline", "W0 setAcceptNonEmptyCD", "W0 cancel" })
        second.sendLine(line);
    ASSERT_TRUE(box.waitForLog("W0 is not held by this connection, line ignored", 10000)) << box.log();

    std::vector<std::string> lines;
    EXPECT_EQ(readUntil(first, "^$", &lines), "OK cdrecord success") << box.log();
    EXPECT_THAT(lines, Not(::testing::Contains(HasSubstr("cancelled"))));
}

TEST_F(HostileJobTest, AClientThatStopsReadingLosesItsConnectionAndItsWriter)
{
    box.setConfig("sendTimeout", "2");
    box.setConfig("devices", "/dev/scd0 (/dev/scd0)");
    ASSERT_EQ(vdrive({ "init", "cdrw" }), 0);
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    int small = 4096;
    ASSERT_EQ(::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ProtocolClient& client = open(connection);
    session(client, "stalled", 24 * 1024 * 1024);
    // The image comes back over the connection, which the client no longer reads.
    client.sendLine("createImage");
    ASSERT_TRUE(box.waitForLog("sendTimeout (2 s): 127.0.0.1 does not take what is sent to it, connection closed", 60000))
        << box.log();
    EXPECT_TRUE(box.waitForLog("Server::~Server terminated", 30000)) << box.log();
    EXPECT_TRUE(writerFree(box));
}

TEST_F(HostileJobTest, AJobNoticesItsClientLeaveBehindAPendingUpload)
{
    box.setConfig("devices", "/dev/scd0 (/dev/scd0)");
    ASSERT_EQ(vdrive({ "init", "cdrw" }), 0);
    ASSERT_TRUE(box.start()) << box.output();
    {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = open(connection);
        // The writer is empty: the job waits for a CD-RW, with an upload line (whose bytes never
        // come) read behind it.
        client.sendLine("blank fast");
        ASSERT_EQ(readUntil(client, "HINT writer reserved"), "HINT writer reserved") << box.log();
        client.sendLine("putFile a.txt 100 0644 0");
        // The job reads the line at its next look at the client, within a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(box.waitForLog("the client closed the connection", 15000)) << box.log();
    EXPECT_TRUE(box.waitForLog("Server::~Server terminated", 15000)) << box.log();
    EXPECT_TRUE(writerFree(box));
}

TEST_F(HostileJobTest, OneClientCannotTakeEverySessionJobAndWriter)
{
    box.setConfig("maxSessionsPerClient", "2");
    box.setConfig("maxJobsPerClient", "1");
    box.setConfig("maxWritersPerClient", "1");
    box.setConfig("maxOpenSessions", "4");
    box.setConfig("copySupport", "true");
    box.setEnv("VDRIVE_TIMESCALE", "0.1");
    ASSERT_EQ(vdrive({ "init", "cdrw", "cdrw" }), 0);
    ASSERT_EQ(vdrive({ "insert", "0", "CD-R" }), 0);
    ASSERT_TRUE(box.start()) << box.output();

    Sandbox::Client one = box.connect();
    ProtocolClient& first = open(one);
    session(first, "one", 2 * 1024 * 1024);
    first.sendLine("burnSession");
    ASSERT_EQ(readUntil(first, "HINT writer reserved"), "HINT writer reserved") << box.log();

    Sandbox::Client two = box.connect();
    ProtocolClient& second = open(two);
    session(second, "two", 1000);
    EXPECT_EQ(second.command("burnSession").finalLine().str(), "ERR 1 jobs of 127.0.0.1 (the maximum per client) are already queued");
    EXPECT_THAT(box.log(), HasSubstr("maxJobsPerClient (1): 127.0.0.1 has that many jobs, job refused"));

    // The burning connection's session and the second one are open: a third is refused until
    // the burn ends and with it its session.
    Sandbox::Client three = box.connect();
    ProtocolClient& third = open(three);
    EXPECT_EQ(third.command("newSession", { "three" }).finalLine().str(), "ERR 2 sessions of 127.0.0.1 (the maximum per client) are already open");
    EXPECT_THAT(box.log(), HasSubstr("maxSessionsPerClient (2): 127.0.0.1 has that many sessions open, session refused"));
    EXPECT_EQ(readUntil(first, "^$"), "OK cdrecord success") << box.log();
    EXPECT_TRUE(third.command("newSession", { "three" }).ok) << box.log();

    // A copy needs a reader and a writer: over the writer limit it is refused.
    {
        Sandbox::Client connection = box.connect();
        ProtocolClient& client = open(connection);
        EXPECT_EQ(client.command("burnCopy").finalLine().str(), "ERR 1 writers (the maximum per client) are already reserved for 127.0.0.1")
            << box.log();
    }
    EXPECT_THAT(box.log(), HasSubstr("maxWritersPerClient (1): 127.0.0.1 holds that many writers, writer refused"));
}

TEST_F(HostileJobTest, AConnectionThatSitsOnASessionIsClosed)
{
    box.setConfig("idleTimeout", "2");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client idle = box.connect();
    ProtocolClient& holder = open(idle);
    holder.command("newSession").requireOK();
    Sandbox::Client quiet = box.connect();
    ProtocolClient& other = open(quiet);
    EXPECT_TRUE(idle.waitClosed(15000));
    EXPECT_THAT(box.log(), HasSubstr("idleTimeout (2 s): 127.0.0.1 sent nothing while it held a session, connection closed"));
    // Without a session, silence keeps nobody waiting: that connection stays.
    EXPECT_TRUE(other.command("noop").ok);
}
