/*
 * Runs sessions against a real spool directory and checks what reaches the disk, the session's and
 * the store's counts, the info file and the recorded checksums. The fixture opens one session per
 * test and feeds it streams backed by files, so a test can also see how far an upload read its
 * input. Two rules run through many of the tests: nothing may be written, changed or removed
 * through a symbolic link, and a refused upload must still consume its announced bytes so that the
 * next command starts at the right place. Files go into numbered track directories made on demand,
 * raw tracks into numbered files beside them. The last tests need the sox program and are skipped
 * without it.
 */
#include "SpoolFixture.h"

#include "audio/AudioInfo.h"
#include "core/InputStream.h"
#include "core/UniqueFd.h"
#include "store/Manifest.h"
#include "store/Sha256.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>

namespace {

// The names in a directory, sorted.
std::vector<std::string> directoryNames(const std::string& path)
{
    std::vector<std::string> names;
    // The iterator gives the names in no particular order, without "." and "..", and does not
    // descend into subdirectories.
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Sorting by bytes puts upper case before lower case, so "ZEDavuzov.info" comes before
    // "track001" in the expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Holds one open session "s" of user "u", whose files lie below spool + "/u-s". Tests that need
// another session reset this one first and create the next from the same store.
class SessionTest : public SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        store = makeStore();
        session = store->createSession(client, "u", "s", true);
    }
    // Tears down in the reverse order of SetUp: the session closes while its store and the spool
    // directory still exist. A test may have reset the session already; a second reset does
    // nothing.
    void TearDown() override
    {
        session.reset();
        store.reset();
        SpoolTest::TearDown();
    }

    // A stream over content written to a file of the test.
    InputStream& streamOf(const std::string& content)
    {
        // The number of streams made so far keeps the names apart, so a second stream never
        // overwrites the content that an earlier one is still reading.
        std::string path = root + "/stream" + std::to_string(streams.size());
        writeTextFile(path, content);
        fds.emplace_back(::open(path.c_str(), O_RDONLY));
        // The stream gets only the descriptor's number, and fds keeps the descriptor open. Holding
        // each stream by pointer keeps the returned reference valid when the vector grows.
        streams.push_back(std::make_unique<InputStream>(fds.back().get()));
        return *streams.back();
    }

    // Reads what an operation left in the stream. A test appends "NEXT" to the upload's bytes;
    // getting exactly "NEXT" back proves that neither too few nor too many bytes were consumed.
    static std::string rest(InputStream& input)
    {
        std::string text;
        // The value is kept as an int so that the negative end mark stays distinct from the bytes.
        for (int c; (c = input.read()) >= 0;)
            text += static_cast<char>(c);
        return text;
    }

    // Fits only the fixture's own session; a test that opens another, such as "small", has to
    // spell out its path.
    std::string track(const char* name) const { return spool + "/u-s/" + name; }

    FakeClient client { 1 };
    std::shared_ptr<Store> store;
    std::unique_ptr<Session> session;
    // Declared before the streams and therefore destroyed after them, so no stream outlives the
    // descriptor it reads from.
    std::vector<UniqueFd> fds;
    std::vector<std::unique_ptr<InputStream>> streams;
};

// No track is created beforehand: the first upload has to make track001 and the directories
// dir/sub in it.
TEST_F(SessionTest, FirstFileMakesTheDataTrack)
{
    InputStream& input = streamOf("hello");
    session->putFile("dir/sub/a.txt", input, 5, 0640, 1234567);
    EXPECT_EQ(readFile(track("track001/dir/sub/a.txt")), "hello");
    EXPECT_EQ(session->getTracks(), 1);
    EXPECT_EQ(session->getFiles(), 1);
    // Five bytes are rounded up to one whole KB, so the session counts 1024 bytes and the store 1
    // KB.
    EXPECT_EQ(session->getSizeInBytes(), 1024) << "each chunk counts whole KB";
    EXPECT_EQ(store->getSizeInKBytes(), 1);
    struct stat st;
    ASSERT_EQ(::stat(track("track001/dir/sub/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1234567);
}

// With a mode of -1 the time passed along must be ignored too: the 99 must not show up as the
// file's modification time.
TEST_F(SessionTest, PutFileEndWithNegativeModeKeepsModeAndTimes)
{
    session->putFileStart("f");
    session->putFileContinue("xy", 2);
    session->putFileEnd(-1, 99);
    struct stat st;
    ASSERT_EQ(::stat(track("track001/f").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 99);
    EXPECT_EQ(readFile(track("track001/f")), "xy");
}

// The name x is first a directory tree, then a file of three bytes, then a file without any. The
// last step shows that starting an upload empties the earlier file even when no bytes follow.
TEST_F(SessionTest, PutFileStartReplacesAFileOrATree)
{
    session->mkdir("x/deep/er", 1000);
    session->putFileStart("x/deep/er/file");
    session->putFileEnd(-1, 0);
    session->putFileStart("x");
    session->putFileContinue("new", 3);
    session->putFileEnd(-1, 0);
    EXPECT_EQ(readFile(track("track001/x")), "new");
    session->putFileStart("x");
    session->putFileEnd(-1, 0);
    EXPECT_EQ(readFile(track("track001/x")), "");
}

TEST_F(SessionTest, MkdirRemoveAndDummy)
{
    session->mkdir("a/b", 5000);
    struct stat st;
    ASSERT_EQ(::stat(track("track001/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mtime, 5000);
    // The dummy starts with the 18 bytes of its text and is filled with zero bytes up to the
    // announced 70000.
    session->putDummy("a/b/dummy", "///... 70000 tag *", 70000, 0600, 7000);
    std::string content = readFile(track("track001/a/b/dummy"));
    ASSERT_EQ(content.size(), 70000u);
    EXPECT_EQ(content.substr(0, 18), "///... 70000 tag *");
    EXPECT_EQ(content.find_first_not_of('\0', 18), std::string::npos);
    // Removing a directory takes everything below it, here b and the dummy, but leaves the track
    // directory itself.
    session->remove("a");
    EXPECT_FALSE(exists(track("track001/a")));
    EXPECT_TRUE(exists(track("track001")));
}

// Once "a" is a link out of the spool, each operation that would pass through it must fail with
// the same message and leave the linked directory untouched.
TEST_F(SessionTest, LinkedNamesAreRefused)
{
    std::string outside = root + "/export";
    ::mkdir(outside.c_str(), 0700);
    session->linkFile(outside, "a");
    // readlink returns the length of the target, so equal lengths show that the link exists
    // without comparing its text.
    EXPECT_EQ(::readlink(track("track001/a").c_str(), std::vector<char>(256).data(), 256), static_cast<ssize_t>(outside.size()));
    InputStream& input = streamOf("12345NEXT");
    // Runs one operation and demands both that it throws and that the message names the link as
    // the reason.
    auto expectRefused = [&](auto&& operation) {
        try {
            operation();
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage(), String("file name contains link"));
        }
    };
    expectRefused([&] { session->putFile("a/b", input, 5, 0644, 0); });
    // The refused upload announced 5 bytes, so "12345" has to be gone and the stream must stand at
    // "NEXT".
    EXPECT_EQ(rest(input), "NEXT") << "the announced bytes are consumed";
    // The doubled slash must not hide the link: "a//b" leads to the same place as "a/b".
    expectRefused([&] { session->putFileStart("a//b"); });
    expectRefused([&] { session->mkdir("a/new", 0); });
    expectRefused([&] { session->remove("a/x"); });
    expectRefused([&] { session->linkFile("/", "a/y"); });
    EXPECT_FALSE(exists(outside + "/b"));
    EXPECT_FALSE(exists(outside + "/new"));
    // The refusals must leave the session usable: a name beside the link is still accepted.
    session->putFileStart("other/c");
    session->putFileEnd(-1, 0);
    EXPECT_TRUE(exists(track("track001/other/c")));
}

TEST_F(SessionTest, ModesAndTimesAreSetOnTheFileWrittenNeverThroughALink)
{
    std::string shared = root + "/shared.txt";
    writeTextFile(shared, "shared");
    ::chmod(shared.c_str(), 0644);
    setTime(shared, 1000);
    // The open file's name is taken over by a link before it is closed.
    session->putFileStart("f");
    session->putFileContinue("mine", 4);
    session->remove("f");
    session->linkFile(String(shared), "f");
    // By now "f" names the link to the shared file. Setting mode and time by name would follow it,
    // so they have to go to the file that was opened; the shared file keeps 0644 and time 1000.
    session->putFileEnd(06777, 12345);
    struct stat st;
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_mtime, 1000);

    // The stored mode is the sent one masked with 0777: 06777 loses its set-id bits and becomes
    // 0777, 01700 loses the sticky bit, and 0100644 loses the file type bits.
    struct Case {
        int mode;
        mode_t stored;
    } cases[] = { { 06777, 0777 }, { 04755, 0755 }, { 02750, 0750 }, { 01700, 0700 }, { 0100644, 0644 } };
    for (const Case& c : cases) {
        std::string name = "m" + std::to_string(c.mode);
        session->putFile(String(name), streamOf("x"), 1, c.mode, 777);
        // lstat looks at the name itself, so a link in the file's place could not pass for the
        // file.
        ASSERT_EQ(::lstat(track(("track001/" + name).c_str()).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, c.stored) << "only the permission bits are kept: " << name;
        EXPECT_EQ(st.st_mtime, 777) << name;
    }
}

// The link is made with symlink directly, so the session has no record of it and has to find it by
// looking at the disk.
TEST_F(SessionTest, LinksAreFoundOnDiskNotCounted)
{
    std::string outside = root + "/export";
    ::mkdir(outside.c_str(), 0700);
    writeTextFile(outside + "/shared.txt", "shared");
    session->mkdir("d", 0);
    // A link this session object did not make (as after a restart).
    ASSERT_EQ(::symlink(outside.c_str(), track("track001/lnk").c_str()), 0);
    InputStream& input = streamOf("xNEXT");
    // Of these only the first reads from the stream, consuming its single announced byte. The
    // second goes through "..", which is refused for its own reason, hence the two messages
    // accepted below. The fifth names the link itself as the thing to remove.
    std::function<void()> operations[] = {
        [&] { session->putFile("lnk/x", input, 1, 0644, 0); },
        [&] { session->putFileStart("d/../lnk/y"); },
        [&] { session->mkdir("lnk/d", 0); },
        [&] { session->remove("lnk/shared.txt"); },
        [&] { session->remove("lnk"); },
        [&] { session->linkFile("/", "lnk/z"); },
    };
    for (auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_THAT(e.getMessage().str(), ::testing::AnyOf("file name contains link", "file name contains /../"));
        }
    }
    EXPECT_EQ(rest(input), "NEXT");
    // The linked directory must hold exactly what it held before: nothing added by the uploads and
    // nothing deleted by the removals.
    EXPECT_EQ(directoryNames(outside), std::vector<std::string> { "shared.txt" });
    EXPECT_EQ(readFile(outside + "/shared.txt"), "shared");
}

// Uploading into track001 again would meet the link "lnk" left there. A reopened session therefore
// starts track002, where "lnk" is an ordinary directory of its own.
TEST_F(SessionTest, AReopenedSessionNeverReusesATrack)
{
    std::string outside = root + "/export";
    ::mkdir(outside.c_str(), 0700);
    writeTextFile(outside + "/shared.txt", "shared");
    session->linkFile(String(outside), "lnk");
    session.reset();
    // An info file lost in a crash of an older server.
    writeTextFile(spool + "/u-s/ZEDavuzov.info", "");
    session = store->createSession(client, "u", "s", false);
    // The info file is empty at this point, so the one existing track has to be found in some
    // other way than by reading its count.
    EXPECT_EQ(session->getTracks(), 1);
    session->putFile("lnk/x", streamOf("x"), 1, 0644, 0);
    session->mkdir("lnk/d", 0);
    // Looks below track002/lnk, where there is no such file; the call must neither throw nor reach
    // the directory linked in track001.
    session->remove("lnk/shared.txt");
    EXPECT_EQ(session->getCurrent().str(), track("track002"));
    EXPECT_EQ(directoryNames(outside), std::vector<std::string> { "shared.txt" });
    EXPECT_TRUE(exists(track("track002/lnk/x")));
}

// Follows the three counts through the steps: 1 byte makes 1 KB, the 3 bytes of the raw track
// another, and 2000 bytes two more, 4 KB in all. Raw tracks raise the track count but not the file
// count.
TEST_F(SessionTest, TheInfoFileFollowsTheCounts)
{
    std::string info = spool + "/u-s/ZEDavuzov.info";
    session->putFile("a", streamOf("a"), 1, 0644, 0);
    EXPECT_EQ(readFile(info), "sizeInKBytes=1\nfiles=1\ntracks=1\n") << "written while the session is open";
    session->newTrack("iso", false);
    session->putTrack(streamOf("ISO"), 3);
    EXPECT_EQ(readFile(info), "sizeInKBytes=2\nfiles=1\ntracks=2\n");
    // The current track is the raw track002.iso, so this file cannot join it and opens the data
    // track track003.
    session->putFileStart("b");
    session->putFileContinue(std::string(2000, 'b').c_str(), 2000);
    // The file "b" is not ended yet; saving must write the counts as they stand in the middle of
    // the upload.
    store->saveOpenSessions();
    EXPECT_EQ(readFile(info), "sizeInKBytes=4\nfiles=2\ntracks=3\n") << "the open file counts too";
    EXPECT_EQ(directoryNames(spool + "/u-s"), (std::vector<std::string> { "ZEDavuzov.info", "ZEDavuzov.sha256", "track001", "track002.iso", "track003" }))
        << "no temporary file is left";
}

// The second upload into "d" may use a directory still held open from the first. Anything that
// changes what the name means, a removal, a link or a file in its place, must end that shortcut.
TEST_F(SessionTest, ADirectoryKeptOpenBetweenFilesNeverLeadsThroughANewLink)
{
    std::string outside = root + "/elsewhere";
    ::mkdir(outside.c_str(), 0700);
    session->putFile("d/a", streamOf("a"), 1, 0644, 0);
    session->putFile("d/b", streamOf("b"), 1, 0644, 0);
    EXPECT_EQ(readFile(track("track001/d/b")), "b");
    // The directory goes and a link to a server directory takes its name.
    session->remove("d");
    session->linkFile(String(outside), "d");
    EXPECT_THROW(session->putFile("d/c", streamOf("c"), 1, 0644, 0), Exception);
    EXPECT_TRUE(directoryNames(outside).empty()) << "nothing was written through the link";
    // A directory replaced by a file on the next upload: a file in the way of a directory
    // after that is no directory to write into.
    session->putFile("e/f", streamOf("1"), 1, 0644, 0);
    session->putFile("e", streamOf("2"), 1, 0644, 0);
    EXPECT_EQ(readFile(track("track001/e")), "2");
    // Here "e" is a file, and unlike an upload to "e" itself, one to "e/g" must not replace it
    // with a directory. Only after the explicit removal does the same upload succeed.
    EXPECT_THROW(session->putFile("e/g", streamOf("3"), 1, 0644, 0), Exception);
    session->remove("e");
    session->putFile("e/g", streamOf("3"), 1, 0644, 0);
    EXPECT_EQ(readFile(track("track001/e/g")), "3");
    // The data track itself removed: the next upload starts another.
    session->remove("");
    session->putFile("h", streamOf("4"), 1, 0644, 0);
    EXPECT_EQ(readFile(track("track002/h")), "4");
}

// Doubled slashes, "." components and slashes at either end must not change where a file lands,
// nor the path recorded for its checksum. So "d//c", for example, is stored and recorded as "d/c".
TEST_F(SessionTest, NamesSpelledDifferentlyLandWhereTheirComponentsLead)
{
    // One after another, as a tree upload sends them: the same directory spelled alike, spelled
    // otherwise, another one, the top of the track, and back.
    const std::pair<const char*, const char*> names[] = {
        { "d/a", "d/a" }, { "d/b", "d/b" }, { "d//c", "d/c" }, { "./d/e", "d/e" }, { "d/./g", "d/g" }, { "d/h/", "d/h" },
        { "x/y/z", "x/y/z" }, { "top", "top" }, { "top2", "top2" }, { "d/i", "d/i" }, { "/d/j", "d/j" },
    };
    std::vector<ManifestEntry> expected;
    for (const auto& [sent, stored] : names) {
        // Each file holds its name as sent, so a file that landed under another one's path would
        // show the wrong content.
        session->putFile(sent, streamOf(sent), static_cast<long long>(strlen(sent)), 0644, 0);
        EXPECT_EQ(readFile(track(("track001/" + std::string(stored)).c_str())), sent) << sent;
        expected.push_back({ Sha256::of(sent), String(stored) });
    }
    // Both lists are sorted before comparing, so the test does not depend on the order in which
    // the manifest lists its entries.
    std::vector<ManifestEntry> recorded = session->manifest(String(track("track001")));
    auto byPath = [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; };
    std::sort(recorded.begin(), recorded.end(), byPath);
    std::sort(expected.begin(), expected.end(), byPath);
    EXPECT_EQ(recorded, expected);
    EXPECT_THROW(session->putFile("d/..", streamOf("x"), 1, 0644, 0), Exception);
}

// A name that is already taken must be noticed on creation: a regular file is replaced, while a
// link is refused and not followed to its target.
TEST_F(SessionTest, AnExistingFileOrLinkIsStillSeenWhenANameIsCreated)
{
    session->putFile("same", streamOf("old"), 3, 0644, 0);
    session->putFile("same", streamOf("new!"), 4, 0644, 0);
    EXPECT_EQ(readFile(track("track001/same")), "new!");
    session->linkFile("/etc/passwd", "link");
    try {
        session->putFile("link", streamOf("x"), 1, 0644, 0);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("file name contains link"));
    }
    EXPECT_EQ(session->getFiles(), 2) << "the refused upload counts no file";
}

// The whole track is a link here. Uploads, directories and removals after it must go to a new
// track, even though "keep" also exists in the linked directory.
TEST_F(SessionTest, ALinkedDirectoryTrackIsNotWrittenThrough)
{
    std::string outside = root + "/export";
    ::mkdir(outside.c_str(), 0700);
    writeTextFile(outside + "/keep", "server file");
    session->linkTrack(String(outside), "dir");
    session->putFile("keep", streamOf("x"), 1, 0644, 0);
    session->mkdir("made", 0);
    // Removes the copy just uploaded to track002; the file of the same name in the linked
    // directory must survive.
    session->remove("keep");
    EXPECT_EQ(readFile(outside + "/keep"), "server file");
    EXPECT_FALSE(exists(outside + "/made"));
    EXPECT_EQ(session->getCurrent().str(), track("track002")) << "the uploads start a data track of their own";
    EXPECT_TRUE(exists(track("track002/made")));
}

TEST_F(SessionTest, FailingUploadsKeepTheStreamInStep)
{
    settings.values["maxMBytesPerSession"] = "1";
    session.reset();
    session = store->createSession(client, "u", "small", true);
    // 1025 KB, one more than the session's limit of 1 MB.
    std::string big(1025 * 1024, 'b');
    // Each case fails for its own reason but must still read all announced bytes. In the second,
    // ending a file when none is open has to pass quietly, otherwise the bytes of the following
    // call would never be consumed.
    struct Case {
        const char* what;
        std::function<void(InputStream&, long long)> upload;
        const char* message;
    } cases[] = {
        { "too big", [&](InputStream& in, long long n) { session->putFile("big", in, n, 0644, 0); }, "session too big" },
        { "no open file", [&](InputStream& in, long long n) { session->putFileEnd(-1, 0); session->putFileContinue(in, n); }, "no open file" },
        { "raw track too big", [&](InputStream& in, long long n) { session->newTrack("raw", false); session->putTrack(in, n); }, "session too big" },
    };
    for (const Case& c : cases) {
        InputStream& input = streamOf(big + "NEXT");
        try {
            c.upload(input, static_cast<long long>(big.size()));
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage(), String(c.message)) << c.what;
        }
        EXPECT_EQ(rest(input), "NEXT") << c.what;
    }
    // A size of -1 stands for a file that does not exist.
    EXPECT_EQ(fileSize(spool + "/u-small/track001/big"), -1) << "nothing of a refused upload is written, not even its name";
    EXPECT_EQ(session->getSizeInBytes(), 0);
    EXPECT_EQ(store->getSizeInKBytes(), 0);

    InputStream& shortInput = streamOf("abc");
    try {
        // Announces 10 bytes where the stream holds 3, so the end comes in the middle of the copy.
        // The partial file has to go and the counts have to return to zero.
        session->putFile("short", shortInput, 10, 0644, 0);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("unexpected end of inStream"));
    }
    EXPECT_EQ(fileSize(session->getCurrent().str() + "/short"), -1) << "a cut upload is not kept as if it were whole";
    EXPECT_EQ(session->getFiles(), 0);
    EXPECT_EQ(session->getSizeInBytes(), 0);
    // Exactly 1024 KB. It fits only if the failures above gave back all they had counted, as a
    // single KB left over would push it past the limit.
    std::string exact(1024 * 1024, 'e');
    InputStream& fits = streamOf(exact);
    session->putFile("fits", fits, static_cast<long long>(exact.size()), 0644, 0);
    EXPECT_EQ(fileSize(session->getCurrent().str() + "/fits"), 1024 * 1024) << "a full session of exactly the limit is fine";
}

// Large files are hashed on another thread from a few buffers that the copy fills in turn: every
// byte must reach the digest once and in order, across more chunks than there are buffers, with a
// short last chunk, and file after file through the same buffers.
TEST_F(SessionTest, TheChecksumsOfLargeUploadsAreThoseOfTheirBytes)
{
    constexpr int chunk = 256 * 1024;
    struct Case {
        const char* name;
        int size;
    };
    // With chunks of 262144 bytes, the first size is 1048575 and the second 1048576, one byte
    // across the boundary. The third makes eleven full chunks and a twelfth of 12345 bytes.
    const Case cases[] = {
        { "below.bin", 4 * chunk - 1 },     // hashed on the copy's own thread
        { "four.bin", 4 * chunk },          // the first size hashed beside the copy
        { "many.bin", 11 * chunk + 12345 }, // more chunks than buffers, and a short one
        { "again.bin", 6 * chunk },
    };
    std::vector<ManifestEntry> expected;
    unsigned seed = 7;
    for (const Case& c : cases) {
        std::string content(static_cast<size_t>(c.size), '\0');
        for (char& byte : content) {
            // A fixed seed makes every run use the same bytes, and unsigned arithmetic wraps by
            // definition. As the seed carries on from file to file, chunks swapped, repeated or
            // left over from another file would change the digest.
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<char>(seed >> 24);
        }
        session->putFile(c.name, streamOf(content), c.size, 0644, 0);
        expected.push_back({ Sha256::of(content), String(c.name) });
        EXPECT_EQ(readFile(track(("track001/" + std::string(c.name)).c_str())), content) << c.name;
    }
    std::vector<ManifestEntry> recorded = session->manifest(String(track("track001")));
    std::sort(recorded.begin(), recorded.end(), [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    std::sort(expected.begin(), expected.end(), [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    EXPECT_EQ(recorded, expected);
}

// Small files take the digest the previous file left: each record must hold its own bytes only,
// also after an upload that was cut off and one that replaced an earlier file.
TEST_F(SessionTest, EverySmallFileIsRecordedWithTheChecksumOfItsOwnBytes)
{
    struct Case {
        const char* name;
        std::string content;
        long long announced; // more than the content: the upload is cut off
    };
    const Case cases[] = {
        { "a.txt", "abc", 3 },
        { "empty", "", 0 },
        { "cut.txt", "never whole", 100 },
        { "d/b.txt", std::string(1024, 's'), 1024 },
        { "a.txt", "replaced", 8 },
        { "d/c.txt", "abc", 3 },
    };
    // Holds what should be on disk at the end. An entry is set only after its upload has returned,
    // so "cut.txt", with 11 of 100 bytes, stays out, and the second "a.txt" overwrites the first.
    std::map<std::string, std::string> kept;
    for (const Case& c : cases) {
        try {
            session->putFile(c.name, streamOf(c.content), c.announced, 0644, 0);
            kept[c.name] = c.content;
        } catch (const Exception& e) {
            EXPECT_LT(static_cast<long long>(c.content.size()), c.announced) << c.name << ": " << e.getMessage().str();
        }
    }
    std::vector<ManifestEntry> expected;
    // The map runs through its names in sorted order, so only the recorded entries need sorting
    // below.
    for (const auto& [name, content] : kept) {
        expected.push_back({ Sha256::of(content), String(name) });
        EXPECT_EQ(readFile(track(("track001/" + name).c_str())), content) << name;
    }
    std::vector<ManifestEntry> recorded = session->manifest(String(track("track001")));
    std::sort(recorded.begin(), recorded.end(), [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
    EXPECT_EQ(recorded, expected);
}

TEST_F(SessionTest, HugeAnnouncedLengthsAreTooBig)
{
    // Lengths near the top of the range must not wrap around the size test.
    for (long long length : { LLONG_MAX, LLONG_MAX - 1023 }) {
        InputStream& input = streamOf("data");
        try {
            session->putFile("huge", input, length, 0644, 0);
            ADD_FAILURE() << length << ": no exception";
        } catch (const Exception& e) {
            // The stream holds only four bytes, so this message rather than one about an early end
            // shows that the size is judged first.
            EXPECT_EQ(e.getMessage().str(), "session too big") << length;
        }
    }
    EXPECT_EQ(session->getSizeInBytes(), 0);
}

// A number is normally used once, but "inf" after an audio track keeps that track's number: both
// are 3, and the next track gets 4. A type such as "other" yields a file name without an
// extension.
TEST_F(SessionTest, TrackNamesAndIteration)
{
    session->putFileStart("data");
    session->putFileEnd(-1, 0);
    EXPECT_EQ(session->newTrack("iso", false), 2);
    session->putTrack(streamOf("ISO"), 3);
    EXPECT_EQ(session->newTrack("wav", true), 3);
    EXPECT_EQ(session->getCurrent(), String(track("track003.wav")));
    EXPECT_EQ(session->newTrack("inf", false), 3);
    EXPECT_EQ(session->getCurrent(), String(track("track003.inf")));
    session->putTrack(streamOf("TITLE"), 5);
    EXPECT_EQ(session->getTracks(), 3);
    EXPECT_EQ(session->newTrack("other", false), 4);
    // Two calls for the same track append, giving "raw1raw2".
    session->putTrack(streamOf("raw1"), 4);
    session->putTrack(streamOf("raw2"), 4);
    EXPECT_EQ(readFile(track("track004")), "raw1raw2");
    EXPECT_EQ(readFile(track("track003.inf")), "TITLE");
    writeTextFile(track("track003.wav"), "w");

    // The iteration yields one path per track in the order of the numbers. The text file
    // track003.inf belongs to track003.wav and is not listed as a track.
    std::vector<std::string> seen;
    for (auto path = session->firstTrack(); path; path = session->nextTrack())
        seen.push_back(path->str());
    std::vector<std::string> expected = { track("track001"), track("track002.iso"), track("track003.wav"), track("track004") };
    EXPECT_EQ(seen, expected);
}

TEST_F(SessionTest, ATrackFromAPipeIsStoredAndCountedAsFromAFile)
{
    // An odd length, fed in pieces from another thread, appended to a track that holds bytes.
    std::string bytes(300001, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    session->newTrack("iso", false);
    session->putTrack(streamOf("head"), 4);
    long long before = session->getSizeInBytes();
    long long spoolBefore = store->getSizeInKBytes();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    // The bytes exceed what a pipe usually holds, so writing them all before reading would block
    // forever. The pieces are four of 70000 bytes and one of 20001.
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 70000) {
            size_t n = std::min<size_t>(70000, bytes.size() - at);
            ASSERT_EQ(::write(ends[1], bytes.data() + at, n), static_cast<ssize_t>(n));
        }
        ::close(ends[1]);
    });
    InputStream pipe(readEnd.get());
    session->putTrack(pipe, static_cast<long long>(bytes.size()));
    writer.join();
    EXPECT_EQ(readFile(track("track001.iso")), "head" + bytes);
    // The stream must have taken exactly the announced length from the pipe.
    EXPECT_EQ(pipe.consumed(), static_cast<long long>(bytes.size()));
    // 300001 bytes need 293 KB, that is 300032 bytes. The 4 bytes stored earlier were counted
    // before this difference is taken.
    EXPECT_EQ(session->getSizeInBytes() - before, 300032) << "whole KB, as for bytes read";
    EXPECT_EQ(store->getSizeInKBytes() - spoolBefore, 293);

    // A pipe that ends early is an end of the stream, as a file is.
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd shortEnd(ends[0]);
    // Three bytes fit into the pipe's buffer, so no second thread is needed. Closing the write end
    // is what lets the reader see an end instead of waiting.
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
    InputStream shortPipe(shortEnd.get());
    try {
        session->putTrack(shortPipe, 10);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("unexpected end of inStream"));
    }

    // Discarded, the track takes its bytes and its number with it.
    session->discardCurrentTrack();
    EXPECT_FALSE(std::filesystem::exists(track("track001.iso")));
    EXPECT_EQ(session->getTracks(), 0);
    EXPECT_EQ(session->getSizeInBytes(), 0);
    EXPECT_EQ(session->newTrack("iso", false), 1);
}

// The current track is a link to a file outside the spool, and appending would write into that
// file. The data is refused, yet its 4 bytes are consumed.
TEST_F(SessionTest, AppendingToALinkedTrackIsRefused)
{
    std::string serverFile = root + "/server.iso";
    writeTextFile(serverFile, "ORIGINAL");
    session->linkTrack(String(serverFile), "iso");
    EXPECT_EQ(::readlink(track("track001.iso").c_str(), std::vector<char>(256).data(), 256), static_cast<ssize_t>(serverFile.size()));
    InputStream& input = streamOf("EVILNEXT");
    try {
        session->putTrack(input, 4);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("cannot store track"));
    }
    EXPECT_EQ(rest(input), "NEXT");
    EXPECT_EQ(readFile(serverFile), "ORIGINAL");
}

// The reader accepts blanks, tabs or "=" between name and value in any order of lines, and passes
// over comments, empty lines and unknown names. The writer uses one fixed form, and a missing file
// is reported as false.
TEST_F(SessionTest, InfoFileRoundTrip)
{
    std::string path = root + "/info";
    writeTextFile(path, "# comment\nfiles 7\n\nunknown=3\ntracks\t=\t2\nsizeInKBytes=123\n");
    SessionCounts counts;
    ASSERT_TRUE(readSessionInfo(String(path), counts));
    EXPECT_EQ(counts.files, 7);
    EXPECT_EQ(counts.tracks, 2);
    EXPECT_EQ(counts.sizeInKBytes, 123);
    EXPECT_EQ(formatSessionInfo(counts), String("sizeInKBytes=123\nfiles=7\ntracks=2\n"));
    SessionCounts none;
    EXPECT_FALSE(readSessionInfo(String(root + "/missing"), none));
}

TEST_F(SessionTest, RemoveSessionsDeletesTheDirectoryOnClose)
{
    settings.removeAfterClose = true;
    session->putFileStart("f");
    // Destroying the session is what closes it, with the file "f" still unfinished. The directory
    // must go all the same, and the store must count no session any more.
    session.reset();
    EXPECT_FALSE(exists(spool + "/u-s"));
    EXPECT_EQ(store->getSessionsTotal(), 0);
}

} // namespace

namespace {

class SessionAudioTest : public SessionTest {
protected:
    void SetUp() override
    {
        // Skipping returns from here before a store or session is made; the test's body then does
        // not run.
        if (std::system("sox --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "sox is not installed (scripts/install-deps)";
        SessionTest::SetUp();
    }
    // Makes one second of a 440 Hz sine with 16-bit samples. Rate and channels decide whether it
    // is CD audio already (44100 and 2) or has to be converted.
    std::string tone(const std::string& name, int rate, int channels)
    {
        std::string path = root + "/" + name;
        std::string command = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 '" + path + "' synth 1 sine 440 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return path;
    }
};

TEST_F(SessionAudioTest, LinkTrackLinksCDAudioAndDecodesTheRest)
{
    std::string cd = tone("cd.wav", 44100, 2);
    std::string mono = tone("mono.wav", 22050, 1);
    session->linkTrack(String(cd), "wav");
    struct stat st;
    // lstat is needed to tell a link from a copy, since stat would describe the target in both
    // cases.
    ASSERT_EQ(::lstat(track("track001.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    session->linkTrack(String(mono), "wav");
    EXPECT_TRUE(session->hasAudioTrackOpen());
    auto first = session->firstTrack(); // closes the decoded track
    ASSERT_TRUE(first);
    ASSERT_EQ(::lstat(track("track002.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    WAVInfo info{String(track("track002.wav"))};
    EXPECT_TRUE(info.isCDAudio());
    // One second at 44100 samples, 2 channels and 2 bytes each is 176400 bytes; the file adds a
    // 44-byte header. The mono source at half the rate must have been converted to reach this.
    EXPECT_EQ(info.dataSize, 176400u);
    EXPECT_EQ(st.st_size, 44 + 176400);
    EXPECT_EQ(session->getTracks(), 2);
}

// The 3000 bytes are no audio, which only shows when the track is closed. Starting the next track
// closes it, so the exception comes from newTrack and not from putTrack.
TEST_F(SessionAudioTest, ATrackWithoutAudioIsRemoved)
{
    session->newTrack("mp3", false);
    session->putTrack(streamOf(std::string(3000, 'x')), 3000);
    try {
        session->newTrack("inf", false);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("audio track contains no audio"));
    }
    EXPECT_FALSE(exists(track("track001.wav")));
    EXPECT_EQ(session->getTracks(), 0);
    EXPECT_EQ(session->newTrack("iso", false), 1) << "the number is free again";
}

// Dropping the tenth track shortens the text from 33 to 32 bytes, as "tracks=10" becomes
// "tracks=9". Writing over the old text without cutting it would leave a stray line feed at the
// end.
TEST_F(SessionAudioTest, AnInfoFileThatGetsShorterHoldsOnlyTheNewText)
{
    std::string info = spool + "/u-s/ZEDavuzov.info";
    for (int i = 0; i < 9; ++i)
        session->newTrack("iso", false);
    session->newTrack("mp3", false);
    session->putTrack(streamOf(std::string(3000, 'x')), 3000);
    EXPECT_EQ(readFile(info), "sizeInKBytes=0\nfiles=0\ntracks=10\n");
    EXPECT_THROW(session->closeAudioTrack(), Exception);
    // The 44 bytes of the header count as one whole KB, while the nine empty tracks add nothing to
    // the size.
    EXPECT_EQ(readFile(info), "sizeInKBytes=1\nfiles=0\ntracks=9\n") << "the track's reserved header counted, the track not";
}

} // namespace
