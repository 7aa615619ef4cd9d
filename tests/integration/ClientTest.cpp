// The protocol client library against the running daemon: the opening, replies with their
// information lines, arguments that arrive as they were meant under both encodings, uploads from
// memory and from a file, and a connection the server ended.

#include "Sandbox.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

using ::testing::ElementsAre;

namespace {

// Drives the daemon through ProtocolClient and checks both the replies and the files that end up
// in the spool directory. Each test starts the sandbox's server first, then connects and takes the
// ProtocolClient out of that connection, so the connection must outlive the reference. Uploads go
// into a session opened by the logged-in alice, and the stored files are then read straight from
// disk, past the protocol.
class ClientTest : public ::testing::Test {
protected:
    // Greets through the library and logs in as alice (an account made with the account tool).
    ProtocolClient& loggedIn(Sandbox::Client& connection)
    {
        // The input holds the password twice, one line each. The checks here are EXPECT, since an
        // ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(box.run({ "alice" }, "secret\nsecret\n", "VUDezizare").status, 0);
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.setProtocol(3).requireOK();
        client.command("login", { "alice", "secret" }).requireOK();
        return client;
    }

    Sandbox box;
};

} // namespace

TEST_F(ClientTest, OpeningAndRepliesFromTheDaemon)
{
    // The greeting and the setting must be in place before start(), because the opening reply read
    // below already shows them.
    box.writeFile("config/greeting", "Welcome\n");
    box.setConfig("MP3decoding", "true");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = connection.protocol();
    Reply admission = client.open();
    EXPECT_EQ(admission.finalLine().str(), "OK connected");
    EXPECT_EQ(client.banner().str(), "ZEDavuzov Pro 2.8.1");
    EXPECT_THAT(client.greeting(), ElementsAre(String("Welcome")));
    EXPECT_TRUE(client.hasFeature("mp3"));
    EXPECT_FALSE(client.hasFeature("ogg"));
    EXPECT_EQ(client.featureValue("maxCopies").value_or("").str(), "10");
    EXPECT_TRUE(client.featureValue("maxSpeed").has_value());

    EXPECT_EQ(client.command("noop").finalLine().str(), "OK ");
    // One more than the maxCopies of 10 announced above, so the smallest count that is out of
    // range.
    EXPECT_EQ(client.command("setCopies", { "11" }).finalLine().str(), "ERR missing or invalid argument");
    EXPECT_EQ(client.command("newSession").finalLine().str(), "OK ");
    Reply info = client.command("openSession");
    EXPECT_TRUE(info.ok);
    EXPECT_THAT(info.tagged("HINT"), ElementsAre(String("files 0"), String("tracks 0")));

    EXPECT_EQ(client.command("quit").finalLine().str(), "OK ");
    // The reply to "quit" still arrives; it is the next command that meets the ended connection
    // and throws, and isOpen() is asked only after that.
    EXPECT_THROW(client.command("noop"), Exception) << "the server has ended the connection";
    EXPECT_FALSE(client.isOpen());
}

TEST_F(ClientTest, NamesArriveAsMeantUnderBothEncodingsWithModeAndTime)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = loggedIn(connection);
    ASSERT_TRUE(client.command("newSession", { "names" }).ok);
    struct Case {
        int version;
        const char* name;
        const char* contents;
    };
    // The names hold characters an encoding could take for its own: %41 and %u0041 would turn into
    // "A" if they were decoded once too often. All four files go into one track, so the names must
    // differ.
    const Case cases[] = {
        { 3, "dir/two words.txt", "one" },
        { 3, "back\\slash_and\\_%41", "two" },
        { 4, "100% sure+~.txt", "three" },
        { 4, "dir/back\\slash_%u0041", "four" },
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client.setProtocol(c.version).ok);
        EXPECT_EQ(client.putFile(c.name, c.contents, 0640, 1500000000).finalLine().str(), "OK file stored") << c.name;
    }
    EXPECT_EQ(client.command("noop").finalLine().str(), "OK ") << "the stream stays in step";

    std::string track = box.spoolDir() + "/alice-names/track001/";
    for (const Case& c : cases) {
        std::string path = track + c.name;
        EXPECT_EQ(Sandbox::readPath(path), c.contents) << c.name << " v" << c.version;
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.name;
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        EXPECT_EQ(st.st_mtime, 1500000000) << c.name;
    }
}

TEST_F(ClientTest, UploadsALocalFileInPieces)
{
    ASSERT_TRUE(box.start()) << box.output();
    std::string contents;
    // The pattern repeats after 253 bytes, which divides no power of two, so pieces that are lost,
    // doubled or swapped at buffer borders show up as differences.
    for (int i = 0; i < 600 * 1024; i++)
        contents.push_back(static_cast<char>((i * 13) % 253));
    box.writeFile("upload.bin", contents);
    ::chmod(box.path("upload.bin").c_str(), 0604);
    struct utimbuf times { 1600000000, 1600000000 };
    ::utime(box.path("upload.bin").c_str(), &times);

    Sandbox::Client connection = box.connect();
    ProtocolClient& client = loggedIn(connection);
    ASSERT_TRUE(client.command("newSession", { "upload" }).ok);
    // No mode or time is passed here: the 0604 and 1600000000 checked below can only come from the
    // local file.
    EXPECT_EQ(client.putFile("data/upload.bin", String(box.path("upload.bin"))).finalLine().str(), "OK file stored");
    EXPECT_EQ(client.command("closeSession").finalLine().str(), "OK ");

    std::string stored = box.spoolDir() + "/alice-upload/track001/data/upload.bin";
    EXPECT_TRUE(Sandbox::readPath(stored) == contents) << "the stored file differs from the local one";
    struct stat st;
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtime, 1600000000);
}
