#include "SpoolFixture.h"

#include "core/InputStream.h"
#include "core/UniqueFd.h"
#include "store/Manifest.h"
#include "store/Sha256.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <filesystem>
#include <thread>

using ::testing::ElementsAre;

// Googletest finds this printer by looking in the namespace of ManifestEntry, so it has to stay
// outside the unnamed namespace below. Without it a failing ElementsAre would not show digest and
// path in readable form.
void PrintTo(const ManifestEntry& e, std::ostream* out)
{
    *out << e.sha256.str() << "  " << e.path.str();
}

namespace {

std::string sha(const std::string& text)
{
    return Sha256::of(text).str();
}

ManifestEntry entry(const std::string& text, const std::string& path)
{
    return ManifestEntry { Sha256::of(text), String(path) };
}

} // namespace

TEST(Sha256Test, KnownDigests)
{
    EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Fed in pieces, the same digest.
    Sha256 pieces;
    pieces.update("a", 1);
    pieces.update("bc", 2);
    EXPECT_EQ(pieces.hex().str(), sha("abc"));
}

TEST(Sha256Test, ARestartedDigestHoldsOnlyTheBytesGivenSince)
{
    const std::string texts[] = { "abc", "", std::string(1024, 's'), "abc" };
    Sha256 digest;
    digest.update("left over", 9);
    // Spent and unspent alike: nothing given before the restart counts.
    ASSERT_TRUE(digest.restart());
    for (const std::string& text : texts) {
        digest.update(text.data(), static_cast<long long>(text.size()));
        EXPECT_EQ(digest.hex().str(), sha(text)) << text.size() << " bytes";
        ASSERT_TRUE(digest.restart());
    }
}

TEST(ManifestTest, ChecksumLinesEscapeBackslashesAndLineFeeds)
{
    std::string digest = sha("x");
    struct Case {
        std::string path;
        std::string line;
    } cases[] = {
        { "a/b.txt", digest + "  a/b.txt\n" },
        { "with blank", digest + "  with blank\n" },
        { "back\\slash", "\\" + digest + "  back\\\\slash\n" },
        { "line\nfeed", "\\" + digest + "  line\\nfeed\n" },
        { "carriage\rreturn", "\\" + digest + "  carriage\\rreturn\n" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Manifest::lineForPath(ManifestEntry { String(digest), String(c.path) }).str(), c.line) << c.path;
    EXPECT_EQ(Manifest::escapedPath("a\\b\nc").str(), "a\\\\b\\nc");
    // The record of an upload escapes its track and path the same way.
    EXPECT_EQ(Manifest::fileRecord(String(digest), 5, "track001", "a\\b\nc\rd").str(), "F " + digest + " 5 track001/a\\\\b\\nc\\rd\n");
}

class SessionManifestTest : public SpoolTest {
protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        store = makeStore();
        session = store->createSession(client, "u", "s", true);
    }
    void TearDown() override
    {
        session.reset();
        store.reset();
        SpoolTest::TearDown();
    }
    // Each call writes a new file, numbered by the streams made so far. The unique_ptr keeps a
    // returned reference valid when the vector grows, and fds keeps the descriptor open for as
    // long as the fixture lives.
    InputStream& streamOf(const std::string& content)
    {
        std::string path = root + "/stream" + std::to_string(streams.size());
        writeTextFile(path, content);
        fds.emplace_back(::open(path.c_str(), O_RDONLY));
        streams.push_back(std::make_unique<InputStream>(fds.back().get()));
        return *streams.back();
    }
    void put(const std::string& name, const std::string& content)
    {
        session->putFile(String(name), streamOf(content), static_cast<long long>(content.size()), 0644, 1500000000);
    }
    std::vector<ManifestEntry> manifest() { return session->manifest(String(spool + "/u-s/track001")); }

    FakeClient client { 1 };
    std::shared_ptr<Store> store;
    std::unique_ptr<Session> session;
    std::vector<UniqueFd> fds;
    std::vector<std::unique_ptr<InputStream>> streams;
};

TEST_F(SessionManifestTest, UploadsAreHashedAsTheyAreWritten)
{
    put("b.txt", "bee");
    put("/dir//./a.txt", "ay");
    // In pieces over several commands, from a buffer and from the stream: the stream's piece is
    // long enough to be hashed beside the copy, read back from the file from where the first
    // piece ends, and the pieces' order must hold throughout.
    std::string big(3400000, '\0');
    // The letters repeat after 26 bytes, but i / 4099 shifts them by one every 4099 bytes, so
    // pieces hashed in the wrong order or from a wrong offset give another digest.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + (i * 31 + i / 4099) % 26);
    session->putFileStart("dir/big.bin");
    session->putFileContinue(big.data(), 100000);
    session->putFileContinue(streamOf(big.substr(100000, 3200000)), 3200000);
    session->putFileContinue(big.data() + 3300000, 100000);
    session->putFileEnd(0644, 1500000000);
    // The path "/dir//./a.txt" is listed in its plain form, dir/a.txt.
    EXPECT_THAT(manifest(), ElementsAre(entry("bee", "b.txt"), entry("ay", "dir/a.txt"), entry(big, "dir/big.bin")));
}

TEST_F(SessionManifestTest, ReplacedRemovedAndChangedFilesLeaveOrUpdateTheirLines)
{
    put("keep.txt", "one");
    put("keep.txt", "two");
    put("tree/x", "x");
    put("tree/y/z", "z");
    session->remove("tree");
    put("dir/inner", "i");
    put("dir", "now a file");
    put("changed", "before");
    // Changed behind the session's back: its checksum would lie, so it is left out.
    writeTextFile(spool + "/u-s/track001/changed", "after!!");
    // Putting a file over dir also drops the line of dir/inner. The lines are ordered by path: dir
    // stands first though it was uploaded after keep.txt.
    EXPECT_THAT(manifest(), ElementsAre(entry("now a file", "dir"), entry("two", "keep.txt")));
}

TEST_F(SessionManifestTest, TheChecksumsSurviveTheConnection)
{
    put("a.txt", "first connection");
    // Ending the session throws away what it held in memory, so the new session object has to get
    // the checksums of track001 from the spool.
    session.reset();
    session = store->createSession(client, "u", "s", false);
    // A reopened session uploads into a data track of its own.
    put("b.txt", "second connection");
    EXPECT_THAT(manifest(), ElementsAre(entry("first connection", "a.txt")));
    EXPECT_THAT(session->manifest(String(spool + "/u-s/track002")), ElementsAre(entry("second connection", "b.txt")));
}

TEST_F(SessionManifestTest, LinkedFilesAreNotHashed)
{
    put("a.txt", "uploaded");
    writeTextFile(root + "/server.txt", "on the server");
    session->linkFile(String(root + "/server.txt"), "linked.txt");
    EXPECT_THAT(manifest(), ElementsAre(entry("uploaded", "a.txt")));
}

TEST_F(SessionManifestTest, NamesWithBackslashesAndLineFeedsComeBackWhole)
{
    put("back\\slash", "b");
    put("new\nline/x\ry", "n");
    // Removing the directory drops the line of the file below it, while new\nline2, which merely
    // begins with the same characters, must keep its line when it comes.
    session->remove("new\nline");
    put("new\nline2", "m");
    EXPECT_THAT(manifest(), ElementsAre(entry("b", "back\\slash"), entry("m", "new\nline2")));
    EXPECT_EQ(Manifest::text(manifest()).str(),
        "\\" + sha("b") + "  back\\\\slash\n\\" + sha("m") + "  new\\nline2\n");
}

namespace {

// A session directory holding a record file and the track's files as the records name them
// (each file one byte, hashed as that byte).
class RecordedTrack {
public:
    explicit RecordedTrack(const TempDir& temp) : m_session(temp.file("session")), m_track(m_session + "/track001")
    {
        std::filesystem::create_directories(m_track);
    }
    void file(const std::string& path, bool onDisk = true)
    {
        m_records += Manifest::fileRecord(Sha256::of("x"), 1, "track001", String(path)).str();
        if (onDisk)
            place(path);
    }
    // The file on disk only.
    void place(const std::string& path)
    {
        std::filesystem::create_directories(std::filesystem::path(m_track + "/" + path).parent_path());
        writeTextFile(m_track + "/" + path, "x");
    }
    void removal(const std::string& path) { m_records += Manifest::removalRecord("track001", String(path)).str(); }
    void writeRecords() const { writeTextFile(m_session + "/" + Manifest::recordFileName, m_records); }
    std::vector<std::string> read()
    {
        writeRecords();
        return paths(Manifest::read(String(m_session), "track001", String(m_track)));
    }
    DeferredManifest deferred() const { return DeferredManifest(String(m_session), "track001", String(m_track)); }
    static std::vector<std::string> paths(const std::vector<ManifestEntry>& entries)
    {
        std::vector<std::string> paths;
        for (const ManifestEntry& e : entries)
            paths.push_back(e.path.str());
        return paths;
    }

private:
    std::string m_session, m_track, m_records;
};

} // namespace

TEST(ManifestReadTest, ARemovalOrAFileTakesOnlyTheNamesBelowIt)
{
    // Neighbours in the sorted order of the names: "a-", "a.b" sort before "a/", "a0", "ab" and
    // bytes above 0x7F after it; only what lies below "a/b" (or below the file "d") goes.
    TempDir temp("manifest");
    RecordedTrack track(temp);
    for (const char* path : { "a-", "a.b", "a/b", "a/b/c", "a/b/c/d", "a/b.txt", "a/b0", "a/b\xc3\xa9", "a/bc", "a0", "ab" })
        track.file(path, false);
    track.removal("a/b");
    for (const char* path : { "d/e", "d/f/g", "d-", "d0", "d\xc3\xa9", "d" })
        track.file(path, false);
    std::vector<std::string> expected { "a-", "a.b", "a/b.txt", "a/b0", "a/bc", "a/b\xc3\xa9", "a0", "ab", "d", "d-", "d0", "d\xc3\xa9" };
    for (const std::string& path : expected)
        track.place(path);
    EXPECT_EQ(track.read(), expected);
}

TEST(ManifestReadTest, ManyRecordsCostWorkLinearInTheirNumber)
{
    // 5,000 files in directories of 500, a directory removed, one replaced by a file, files
    // uploaded twice. The work is counted in strings built, which a walk over every recorded
    // file for each record multiplies by the number of files.
    TempDir temp("manifest");
    RecordedTrack track(temp);
    constexpr int files = 5000;
    for (int i = 0; i < files; ++i)
        track.file("d" + std::to_string(i / 500) + "/f" + std::to_string(i % 500), i / 500 != 3 && i / 500 != 4);
    track.removal("d3");
    track.file("d4", true);
    for (int i = 0; i < 500; ++i)
        track.file("d5/f" + std::to_string(i));
    long long before = StringBuffer::createdCount();
    std::vector<std::string> paths = track.read();
    long long built = StringBuffer::createdCount() - before;
    EXPECT_EQ(paths.size(), static_cast<size_t>(files - 1000 + 1));
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "d4"), 1);
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.rfind("d3/", 0) == 0 || p.rfind("d4/", 0) == 0; }), 0);
    EXPECT_LT(built, 40LL * (files + 500)) << "strings built for " << files + 500 << " records";
}

TEST(ManifestReadTest, ADeferredManifestIsReadAtItsFirstUseAndOnceForAllItsCopies)
{
    TempDir temp("manifest");
    RecordedTrack track(temp);
    track.file("a");
    DeferredManifest manifest = track.deferred();
    // The records come after the manifest was made (as a burn's job starts before it reads
    // them): its first use sees them.
    track.writeRecords();
    DeferredManifest copy = manifest;
    std::vector<std::string> seen[2];
    std::thread other([&] { seen[1] = RecordedTrack::paths(copy.entries()); });
    seen[0] = RecordedTrack::paths(manifest.entries());
    other.join();
    EXPECT_EQ(seen[0], std::vector<std::string> { "a" });
    EXPECT_EQ(seen[1], seen[0]);
    // Read once: later records change neither.
    track.file("b");
    track.writeRecords();
    EXPECT_EQ(RecordedTrack::paths(copy.entries()), seen[0]);
    EXPECT_TRUE(DeferredManifest().empty());
}
