// The spool commands over the daemon's port: a session filled with a directory tree and audio
// tracks, listings of the export directory with playing times, the session kept for a later
// connection, failing uploads that leave the command stream in step, the session queue, project
// files, and a hostile client's attempts to reach outside the spool through links.

#include "Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Names come back sorted and without "." and "..", so a test can compare the whole vector with a
// literal. A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string> directoryEntriesOf(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (struct dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    // readdir promises no order, and vector comparison depends on it.
    std::sort(names.begin(), names.end());
    return names;
}

// Googletest builds a new fixture, and so a new Sandbox, for each test. Settings and prepared
// files go in before box.start(). The client helpers build on each other: loggedIn and upload go
// through ask, and ask goes through exchange.
class SpoolProtocolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so without sox even
        // the tests that make no tones are skipped.
        if (std::system("sox --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "sox is not installed (scripts/install-deps)";
        // Gives the settings soxPath, mpg123Path and ogg123Path.
        for (const char* tool : { "sox", "mpg123", "ogg123" })
            box.setConfig(std::string(tool) + "Path", findTool(tool));
        // A test that needs a decoder off sets these again before it starts the server.
        box.setConfig("MP3decoding", "true");
        box.setConfig("oggDecoding", "true");
    }

    // The first executable match in directory order wins. If none of the three has the tool, the
    // bare name is returned, which leaves the lookup to whoever runs it.
    static std::string findTool(const char* name)
    {
        for (const char* dir : { "/usr/bin/", "/bin/", "/usr/local/bin/" }) {
            std::string path = std::string(dir) + name;
            if (::access(path.c_str(), X_OK) == 0)
                return path;
        }
        return name;
    }

    // Makes one second of a 440 Hz sine at 16 bits. sox picks the format from the file name's
    // extension, so the same helper yields mp3, ogg and wav. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void makeTone(const std::string& relative, int rate, int channels)
    {
        std::string command = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 '" + box.path(relative)
            + "' synth 1 sine 440 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Greets and logs in (an account made with the account tool).
    Sandbox::Client loggedIn(const std::string& user = "alice")
    {
        // A test may log the same user in twice, and then this runs again for an existing account.
        // The result is therefore not checked; the login reply below is what has to be right.
        Sandbox::Result added = box.run({ user }, "secret\nsecret\n", "VUDezizare");
        (void)added;
        Sandbox::Client client = box.connect();
        client.sendLine("ORVP");
        // rfind with position 0 matches only at the start of the line, so it is a prefix test.
        // Reading on to the final reply matters: a line left over here would be taken as the
        // answer to setProtocol.
        while (auto line = client.readLine(30000))
            if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0)
                break;
        // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
        // A final reply without text still has the blank after OK.
        EXPECT_EQ(ask(client, "setProtocol 3"), "OK ");
        EXPECT_EQ(ask(client, "login " + user + " secret"), "OK LOGIN completed");
        return client;
    }

    // Sends a command (and data) and collects every line up to the final reply.
    static std::vector<std::string> exchange(Sandbox::Client& client, const std::string& command, const std::string& data = "", int timeoutMs = 10000)
    {
        // The data follows the command line directly and has no terminator of its own; the byte
        // count in the command tells where it ends. A failed send is not reported here, but shows
        // as a missing reply.
        client.send(command + "\n" + data);
        std::vector<std::string> lines;
        // The timeout applies to each line, not to the whole exchange. If the stream ends or falls
        // silent first, the lines so far are returned without a final reply.
        while (auto line = client.readLine(timeoutMs)) {
            lines.push_back(*line);
            if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0)
                break;
        }
        return lines;
    }
    static std::string ask(Sandbox::Client& client, const std::string& command, const std::string& data = "")
    {
        // Keeps only the last line, so HINT lines are dropped; tests that want them call exchange.
        // No answer at all becomes an empty string, which matches none of the expected replies.
        auto lines = exchange(client, command, data);
        return lines.empty() ? std::string() : lines.back();
    }

    std::string upload(Sandbox::Client& client, const std::string& command, const std::string& relative)
    {
        // The size is taken from the bytes actually read, so the announced count and the data
        // agree: "putTrack mp3" becomes "putTrack mp3 <size>".
        std::string data = box.readFile(relative);
        return ask(client, command + " " + std::to_string(data.size()), data);
    }

    // The data size of a CD-format WAV track, or -1 when the header is not one.
    long long cdWavData(const std::string& path)
    {
        std::string wav = Sandbox::readPath(path);
        // Reads a little-endian number: the bytes 44 AC 00 00 (hex) give 0xAC44, which is 44100.
        // Without the cast to unsigned char, a byte such as AC could be sign-extended and set all
        // the higher bits.
        auto le = [&](size_t at, int bytes) {
            long long v = 0;
            for (int i = 0; i < bytes; ++i)
                v |= static_cast<long long>(static_cast<unsigned char>(wav[at + i])) << (8 * i);
            return v;
        };
        // The length test has to come first, since the short circuit keeps le from reading past
        // the end of a short file. The rest demands two channels, 44100 Hz and 16 bits.
        if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || le(22, 2) != 2 || le(24, 4) != 44100 || le(34, 2) != 16)
            return -1;
        // With a plain 44-byte header the data size must account for the rest of the file, for
        // example 176400 + 44 = 176444. A header never updated after writing would fail here.
        EXPECT_EQ(le(40, 4) + 44, static_cast<long long>(wav.size())) << path;
        return le(40, 4);
    }

    // lstat describes a link itself, not its target. After a failure the zeroed struct is
    // returned, so callers compare against zeros and not against stray memory.
    static struct stat statOf(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    // Sets access and modification time alike, in whole seconds. A link would get the time itself,
    // its target would not.
    static void setTime(const std::string& path, time_t when)
    {
        struct timespec times[2] = { { when, 0 }, { when, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    Sandbox box;
};

// Track 1 is the file tree, and each audio upload or link takes the next number: mp3 is 2, ogg 3,
// mono wav 4 and the linked wav 5. The checks on the spool directory rely on this order.
TEST_F(SpoolProtocolTest, SessionWithTreeAndAudioTracksSurvivesTheConnection)
{
    ::mkdir(box.path("export/audio").c_str(), 0755);
    makeTone("export/audio/tone.mp3", 44100, 2);
    // At half the CD rate and with one channel, this and mono.wav must be converted on upload to
    // pass the CD-format check below.
    makeTone("export/audio/tone.ogg", 22050, 1);
    makeTone("export/audio/mono.wav", 22050, 1);
    makeTone("export/audio/cd.wav", 44100, 2);
    box.writeFile("export/docs/readme", "read me");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = loggedIn();

    EXPECT_EQ(ask(client, "newSession music"), "OK ");
    // The parent dir was never created on its own, so this one command has to make both levels.
    EXPECT_EQ(ask(client, "mkdir dir/sub 0755 1000000"), "OK directory created");
    EXPECT_EQ(ask(client, "putFile dir/sub/a.txt 5 0644 1000000", "hello"), "OK file stored");
    // The upload in pieces: only the middle command announces a byte count, while mode and time
    // arrive at the end.
    EXPECT_EQ(ask(client, "putFileStart b.txt"), "OK file created");
    EXPECT_EQ(ask(client, "putFileContinue 3", "abc"), "OK file continued");
    EXPECT_EQ(ask(client, "putFileEnd 0600 2000000"), "OK file closed");
    // A refused upload's announced bytes are taken off the stream all the same.
    EXPECT_EQ(ask(client, "putFile dir/../x 4 0644 0", "EVIL"), "ERR file name contains /../");
    // The first argument names the target in the export directory, the second the name in the
    // session. From here on docs is a link, so the upload below it is refused.
    EXPECT_EQ(ask(client, "linkFile docs docs"), "OK file linked");
    EXPECT_EQ(ask(client, "putFile docs/evil 4 0644 0", "EVIL"), "ERR file name contains link");
    EXPECT_EQ(ask(client, "noop"), "OK ") << "the stream stays in step";
    EXPECT_EQ(upload(client, "putTrack mp3", "export/audio/tone.mp3"), "OK file stored");
    EXPECT_EQ(upload(client, "putTrack ogg", "export/audio/tone.ogg"), "OK file stored");
    EXPECT_EQ(upload(client, "putTrack wav", "export/audio/mono.wav"), "OK file stored");
    // An inf upload belongs to the track before it and takes no number: it lands in track004.inf,
    // and the next track is still number 5.
    EXPECT_EQ(ask(client, "putTrack inf 5", "TITLE"), "OK file stored");
    EXPECT_EQ(ask(client, "linkTrack audio/cd.wav wav"), "OK track linked");

    auto listing = exchange(client, "list audio");
    EXPECT_EQ(listing.back(), "OK list done");
    EXPECT_THAT(listing, Contains(::testing::MatchesRegex("HINT f [0-9]+ tone\\.mp3 MP3 1")));
    EXPECT_THAT(listing, Contains(::testing::MatchesRegex("HINT f [0-9]+ tone\\.ogg OGG 1")));
    // One second of CD audio is 44100 * 2 channels * 2 bytes = 176400 bytes, and the 44-byte
    // header makes 176444. The sizes of the compressed files depend on the encoder, so those are
    // matched by pattern only.
    EXPECT_THAT(listing, Contains(::testing::MatchesRegex("HINT f 176444 cd\\.wav WAV 1")));
    auto statLines = exchange(client, "stat docs");
    ASSERT_EQ(statLines.size(), 2u);
    EXPECT_THAT(statLines[0], ::testing::MatchesRegex("HINT d [0-9]+ docs treeSizeKB 11000000001"));
    EXPECT_EQ(exchange(client, "stat nothing").back(), "ERR does not exist");
    EXPECT_EQ(ask(client, "closeSession"), "OK ");

    // Session directories are named after user and session, joined by a hyphen.
    std::string dir = box.spoolDir() + "/alice-music";
    EXPECT_EQ(Sandbox::readPath(dir + "/track001/dir/sub/a.txt"), "hello");
    EXPECT_EQ(Sandbox::readPath(dir + "/track001/b.txt"), "abc");
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/track001/docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (const char* track : { "/track002.wav", "/track003.wav", "/track004.wav" }) {
        long long data = cdWavData(dir + track);
        // A decoded second may come out a little longer than the tone but not shorter: 176400 to
        // 185616 bytes are accepted. The -1 for a wrong format fails this lower bound.
        EXPECT_GE(data, 176400) << track;
        EXPECT_LE(data, 176400 + 2 * 4608) << track;
    }
    EXPECT_EQ(Sandbox::readPath(dir + "/track004.inf"), "TITLE");
    ASSERT_EQ(::lstat((dir + "/track005.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a CD-format WAV is linked, not copied";
    std::string info = Sandbox::readPath(dir + "/ZEDavuzov.info");
    // The two files are a.txt and b.txt; neither the linked docs nor the refused uploads are
    // counted.
    EXPECT_THAT(info, ::testing::MatchesRegex("sizeInKBytes=[0-9]+\nfiles=2\ntracks=5\n"));
    EXPECT_EQ(ask(client, "quit"), "OK ");
    client.close();

    Sandbox::Client later = loggedIn();
    auto reopened = exchange(later, "openSession music");
    // The new connection must report the same counts that the info file held when the session was
    // closed.
    EXPECT_EQ(reopened, (std::vector<std::string> { "HINT files 2", "HINT tracks 5", "OK " }));
    EXPECT_EQ(exchange(later, "listSessions"), (std::vector<std::string> { "HINT music", "OK " }));
    EXPECT_EQ(exchange(later, "getSessionInfo music"), (std::vector<std::string> { "HINT files 2", "HINT tracks 5", "OK " }));
    EXPECT_EQ(ask(later, "getSessionInfo"), "ERR in command getSessionInfo");
}

TEST_F(SpoolProtocolTest, FailingUploadsLeaveTheStreamInStep)
{
    box.setConfig("maxMBytesPerSession", "1");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = loggedIn();
    EXPECT_EQ(ask(client, "newSession small"), "OK ");
    // 1100 * 1024 is 1126400 bytes, more than the one megabyte set above, so this upload alone
    // exceeds the limit.
    std::string big(1100 * 1024, 'b');
    std::string garbage(5000, 'g');
    // The rows run in order within one session and depend on it. The garbage is accepted as mp3 at
    // first; that it holds no audio is only reported by the next track command, the inf upload.
    struct Case {
        std::string command, data, reply;
    } cases[] = {
        { "putFile big " + std::to_string(big.size()) + " 0644 0", big, "ERR session too big" },
        { "putFileContinue 4", "data", "ERR no open file" },
        { "putTrack mp3 " + std::to_string(garbage.size()), garbage, "OK file stored" },
        { "putTrack inf 4", "INFO", "ERR audio track contains no audio" },
        { "putTrack raw " + std::to_string(big.size()), big, "ERR session too big" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(client, c.command, c.data), c.reply) << c.command;
        // Data bytes left on the stream would be read as the next command, and noop would not get
        // its plain reply.
        EXPECT_EQ(ask(client, "noop"), "OK ") << "after " << c.command;
    }
    EXPECT_EQ(ask(client, "closeSession"), "OK ");
    struct stat st;
    EXPECT_NE(::stat((box.spoolDir() + "/alice-small/track002.wav").c_str(), &st), 0) << "the silent track is gone";
}

TEST_F(SpoolProtocolTest, SecondSessionWaitsForTheOnlySlotAndCanCancel)
{
    box.setConfig("maxOpenSessions", "1");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client first = loggedIn("alice");
    Sandbox::Client second = loggedIn("bob");
    EXPECT_EQ(ask(first, "newSession one"), "OK ");
    // Sent without ask, because no final reply comes while the slot is taken and ask would wait
    // for one.
    second.sendLine("newSession two");
    auto hint = second.readLine();
    ASSERT_TRUE(hint);
    EXPECT_EQ(*hint, "HINT rank 1");
    second.sendLine("cancel");
    std::vector<std::string> rest;
    // "300 cancelled" has neither prefix, so the loop collects it and reads on to the ERR line
    // that ends the newSession command.
    while (auto line = second.readLine()) {
        rest.push_back(*line);
        if (line->rfind("ERR ", 0) == 0 || line->rfind("OK ", 0) == 0)
            break;
    }
    EXPECT_THAT(rest, Contains(std::string("300 cancelled")));
    EXPECT_EQ(rest.back(), "ERR Waiting for session cancelled.");

    second.sendLine("newSession two");
    // Rank 1 again, not 2: the cancelled request has left the queue.
    ASSERT_EQ(second.readLine(), std::optional<std::string>("HINT rank 1"));
    EXPECT_EQ(ask(first, "closeSession"), "OK ");
    std::string reply;
    // Passes over further hints. If no final reply arrives, reply keeps the last hint or stays
    // empty, and the check below fails.
    while (auto line = second.readLine(10000)) {
        reply = *line;
        if (reply.rfind("OK ", 0) == 0 || reply.rfind("ERR ", 0) == 0)
            break;
    }
    EXPECT_EQ(reply, "OK ");
}

TEST_F(SpoolProtocolTest, RemoveSessionDeletesOnlyTheCallersInactiveSession)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client alice = loggedIn("alice");
    EXPECT_EQ(ask(alice, "newSession keep"), "OK ");
    EXPECT_EQ(ask(alice, "putFile a.txt 5 0644 1000000", "hello"), "OK file stored");
    EXPECT_EQ(ask(alice, "closeSession"), "OK ");
    // A second connection of the same user holds "busy" open, so the removal attempt comes from a
    // connection that does not have the session open itself.
    Sandbox::Client aliceAgain = loggedIn("alice");
    EXPECT_EQ(ask(aliceAgain, "newSession busy"), "OK ");
    // A session directory that lost its info file is listed all the same.
    ASSERT_EQ(::mkdir((box.spoolDir() + "/alice-stale").c_str(), 0700), 0);

    Sandbox::Client bob = loggedIn("bob");
    // Greeted but not logged in, so that the missing login is the only reason for the refusal.
    Sandbox::Client anonymous = box.connect();
    anonymous.sendLine("ORVP");
    while (auto line = anonymous.readLine(30000))
        if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0)
            break;
    struct Case {
        Sandbox::Client* client;
        std::string command, reply;
    } cases[] = {
        { &anonymous, "removeSession keep", "ERR Not logged in." },
        { &bob, "removeSession keep", "ERR no such session" },
        { &bob, "removeSession ../alice-keep", "ERR no such session" },
        { &alice, "removeSession", "ERR error in command" },
        { &alice, "removeSession busy", "ERR Cannot remove an active session." },
        { &alice, "removeSession keep", "OK session removed" },
        { &alice, "removeSession keep", "ERR no such session" },
        { &alice, "removeSession stale", "OK session removed" },
    };
    // Order matters: "keep" must outlast both of bob's attempts for alice's removal to succeed,
    // and only then does the same command find no session.
    for (const Case& c : cases)
        EXPECT_EQ(ask(*c.client, c.command), c.reply) << c.command;

    EXPECT_EQ(directoryEntriesOf(box.spoolDir()), (std::vector<std::string> { "alice-busy" })) << "the spool keeps only the open session";
    EXPECT_EQ(exchange(alice, "listSessions"), (std::vector<std::string> { "HINT busy", "OK " }));
    EXPECT_EQ(ask(aliceAgain, "closeSession"), "OK ");
    EXPECT_EQ(ask(alice, "removeSession busy"), "OK session removed") << "once it is closed";
    EXPECT_EQ(exchange(alice, "listSessions"), (std::vector<std::string> { "OK " }));
}

TEST_F(SpoolProtocolTest, ProjectsAreRecordedAndListed)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = loggedIn();
    // Starts recording: the commands that follow are answered OK and written to the project.
    EXPECT_EQ(ask(client, "saveProject p1"), "OK ");
    EXPECT_EQ(ask(client, "add some/file"), "OK ");
    EXPECT_EQ(ask(client, "type data"), "OK ");
    // Loading gives the recorded lines back in order. The load is not recorded itself, as the
    // file's contents at the end show.
    EXPECT_EQ(exchange(client, "loadProject p1"), (std::vector<std::string> { "HINT add some/file", "HINT type data", "OK " }));
    EXPECT_EQ(ask(client, "saveProject ../escape"), "ERR file name contains /../");
    EXPECT_EQ(ask(client, "loadProject ../../config/accounts"), "ERR file name contains /../");
    auto projects = exchange(client, "listProjects");
    // One project and the final OK: the refused saveProject has left no entry.
    ASSERT_EQ(projects.size(), 2u);
    EXPECT_THAT(projects[0], ::testing::MatchesRegex("HINT p1 0 0 0 [0-9]+"));
    EXPECT_EQ(box.readFile("projects/alice/p1"), "add some/file\ntype data\n");
}

TEST_F(SpoolProtocolTest, ModesAndTimesNeverReachALinkedFile)
{
    box.writeFile("export/shared.txt", "shared");
    ::chmod(box.path("export/shared.txt").c_str(), 0644);
    ::chmod(box.exportDir().c_str(), 0755);
    setTime(box.path("export/shared.txt"), 1000);
    // Set after shared.txt was created, because adding an entry changes the directory's own
    // modification time.
    setTime(box.exportDir(), 2000);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = loggedIn();
    EXPECT_EQ(ask(client, "newSession modes"), "OK ");
    // The name of the file being uploaded is handed to a link before the file is closed.
    for (auto [name, target] : { std::pair { "f", "shared.txt" }, std::pair { "g", "/" } }) {
        // When putFileEnd comes, the name points at a link while the upload still has its
        // original, removed file open. Mode 6777 and time 12345 must go to that open file; applied
        // by name, they would reach shared.txt or the export directory.
        EXPECT_EQ(ask(client, std::string("putFileStart ") + name), "OK file created");
        EXPECT_EQ(ask(client, std::string("remove ") + name), "OK file removed");
        EXPECT_EQ(ask(client, std::string("linkFile ") + target + " " + name), "OK file linked");
        EXPECT_EQ(ask(client, "putFileEnd 6777 12345"), "OK file closed");
    }
    EXPECT_EQ(ask(client, "mkdir g 0755 12345"), "ERR file name contains link");
    EXPECT_EQ(ask(client, "putFile plain 4 6777 12345", "data"), "OK file stored");
    EXPECT_EQ(ask(client, "putFile sticky 4 1700 12345", "data"), "OK file stored");

    struct stat shared = statOf(box.path("export/shared.txt"));
    // The mask 07777 drops the file type and keeps the permissions with the set-id and sticky
    // bits, so a stray 6000 would show.
    EXPECT_EQ(shared.st_mode & 07777, 0644u);
    EXPECT_EQ(shared.st_mtime, 1000);
    struct stat exported = statOf(box.exportDir());
    EXPECT_EQ(exported.st_mode & 07777, 0755u);
    EXPECT_EQ(exported.st_mtime, 2000);
    std::string track = box.spoolDir() + "/alice-modes/track001/";
    struct stat plain = statOf(track + "plain");
    // Of the requested 6777 only 0777 remains, and of 1700 only 0700.
    EXPECT_EQ(plain.st_mode & 07777, 0777u) << "no set-user-id or set-group-id bit";
    EXPECT_EQ(plain.st_mtime, 12345);
    EXPECT_EQ(statOf(track + "sticky").st_mode & 07777, 0700u) << "no sticky bit";
}

TEST_F(SpoolProtocolTest, LinksHoldAfterARestart)
{
    box.writeFile("export/docs/shared.txt", "shared");
    // Both files count as soon as they are started, hence files=2 in both rows. The sizes fit
    // rounding each file up to whole KB: 5 bytes give 1 and 2000 bytes give 2, so 3 in all, or 1
    // when the open file's bytes are lost. A killed server reports 128 + 9 = 137.
    struct Case {
        int signal;
        int status;
        const char* info; // the open file's last bytes are only saved by SIGTERM
    } cases[] = {
        { SIGTERM, 0, "sizeInKBytes=3\nfiles=2\ntracks=1\n" },
        { SIGKILL, 128 + SIGKILL, "sizeInKBytes=1\nfiles=2\ntracks=1\n" },
    };
    for (const Case& c : cases) {
        // Both rounds share one sandbox, so the signal number keeps their session directories
        // apart.
        std::string session = "restart" + std::to_string(c.signal);
        ASSERT_TRUE(box.start()) << box.output();
        {
            Sandbox::Client client = loggedIn();
            EXPECT_EQ(ask(client, "newSession " + session), "OK ");
            EXPECT_EQ(ask(client, "linkFile docs lnk"), "OK file linked");
            EXPECT_EQ(ask(client, "putFile a 5 0644 0", "hello"), "OK file stored");
            EXPECT_EQ(ask(client, "putFileStart b"), "OK file created");
            EXPECT_EQ(ask(client, "putFileContinue 2000", std::string(2000, 'b')), "OK file continued");
            // The session is still open when the server goes.
            box.signal(c.signal);
            EXPECT_EQ(box.waitForExit(10000), c.status) << c.signal;
        }
        // Read between the exit and the restart, so it shows what the old server left behind.
        EXPECT_EQ(box.readFile("spool/alice-" + session + "/ZEDavuzov.info"), c.info) << c.signal;

        ASSERT_TRUE(box.start()) << box.output();
        Sandbox::Client client = loggedIn();
        EXPECT_EQ(exchange(client, "openSession " + session), (std::vector<std::string> { "HINT files 2", "HINT tracks 1", "OK " }));
        // A reopened session uploads into a track of its own, never through the old link.
        EXPECT_EQ(ask(client, "putFile lnk/x 1 0644 0", "x"), "OK file stored");
        EXPECT_EQ(ask(client, "mkdir lnk/d 0755 0"), "OK directory created");
        // The new track has no such file, yet the reply is OK. What counts is the check below that
        // shared.txt is still in the export directory.
        EXPECT_EQ(ask(client, "remove lnk/shared.txt"), "OK file removed");
        EXPECT_EQ(directoryEntriesOf(box.path("export/docs")), std::vector<std::string> { "shared.txt" }) << c.signal;
        EXPECT_EQ(box.readFile("export/docs/shared.txt"), "shared");
        std::string tracks = box.spoolDir() + "/alice-" + session;
        // In the second track lnk is an ordinary directory, made on the way by the upload of
        // lnk/x.
        EXPECT_EQ(directoryEntriesOf(tracks + "/track002/lnk"), (std::vector<std::string> { "d", "x" })) << c.signal;
        client.close();
        EXPECT_EQ(box.stop(), 0);
    }
}

TEST_F(SpoolProtocolTest, LinkedTracksNeedTheirDecoderSwitchedOn)
{
    // Overrides what SetUp switched on; this has to happen before the server starts.
    box.setConfig("MP3decoding", "false");
    box.setConfig("oggDecoding", "false");
    // All three tones have CD rate and channels, so only the decoder settings can make the
    // difference between refusal and link.
    makeTone("export/tone.mp3", 44100, 2);
    makeTone("export/tone.ogg", 44100, 2);
    makeTone("export/cd.wav", 44100, 2);
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = loggedIn();
    EXPECT_EQ(ask(client, "newSession tracks"), "OK ");
    EXPECT_EQ(ask(client, "linkTrack tone.mp3 mp3"), "ERR no MP3 decoding");
    EXPECT_EQ(ask(client, "linkTrack tone.ogg ogg"), "ERR no ogg decoding");
    EXPECT_EQ(ask(client, "linkTrack cd.wav wav"), "OK track linked");
    EXPECT_EQ(ask(client, "closeSession"), "OK ");
    // The refused links took no track number, and the linked WAV adds nothing to the size although
    // it has 176444 bytes.
    EXPECT_EQ(box.readFile("spool/alice-tracks/ZEDavuzov.info"), "sizeInKBytes=0\nfiles=0\ntracks=1\n") << "no decoder ran";
}

} // namespace
