/*
 * Tests the store against a real directory: its size account, the removal of old sessions when the
 * budget is exceeded, session IDs, and the life of a session from its place in the queue to its
 * removal. Most tests adjust the settings, build the store, act on it and then compare its
 * counters with what is on the disk. The waiting tests replace the clock or use threads, and hold
 * back the event that ends the wait until the wait is known to have begun. The queue is also
 * tested by itself at the end.
 */
#include "SpoolFixture.h"

#include "core/Clock.h"
#include "core/UniqueFd.h"

#include <atomic>
#include <dirent.h>
#include <thread>

namespace {

class StoreTest : public SpoolTest {
protected:
    // An open session of its own connection, with a file to write into.
    std::unique_ptr<Session> openSession(Store& store, FakeClient& client, const char* name)
    {
        return store.createSession(client, "user", name, true);
    }
};

TEST_F(StoreTest, ScansTheSpoolAtCreation)
{
    // The two old sessions bring 10 + 20 = 30 KB. The third directory has no info file and adds
    // neither to the count nor to the size.
    makeOldSession("a-one", 10, 1000);
    makeOldSession("a-two", 20, 1000);
    ::mkdir((spool + "/not-a-session").c_str(), 0700);
    auto store = makeStore();
    EXPECT_EQ(store->getSpoolDir(), String(spool));
    EXPECT_EQ(store->getSessionsTotal(), 2);
    EXPECT_EQ(store->getSizeInKBytes(), 30);
    store->removeSession("a-gone");
    EXPECT_EQ(store->getSizeInKBytes(), 30) << "removing nothing takes nothing off the account";
    EXPECT_EQ(store->getSessionsTotal(), 2);
}

TEST_F(StoreTest, MissingSpoolDirThrows)
{
    settings.values["spoolDir"] = root + "/nothing";
    try {
        makeStore();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("spoolDir does not exist"));
    }
}

TEST_F(StoreTest, WritesAreAccountedInWholeKilobytes)
{
    // Each write is rounded up by itself, so the account can run ahead of the bytes. The cases
    // bring it to 1, 2, 4, 4 and 9 KB, while the file ends at 7050 bytes, which would fit into 7
    // KB.
    struct Case {
        long long bytes;
        long long kilobytes;
    } cases[] = { { 1, 1 }, { 1024, 1 }, { 1025, 2 }, { 0, 0 }, { 5000, 5 } };
    auto store = makeStore();
    UniqueFd fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string data(8192, 'x');
    long long expectedKB = 0, expectedBytes = 0;
    for (const Case& c : cases) {
        store->write(data.data(), c.bytes, fd.get());
        expectedKB += c.kilobytes;
        expectedBytes += c.bytes;
        EXPECT_EQ(store->getSizeInKBytes(), expectedKB) << c.bytes << " bytes";
    }
    EXPECT_EQ(fileSize(root + "/out"), expectedBytes);
}

TEST_F(StoreTest, ImageFilesOnTheSpoolShrinkTheBudget)
{
    // A writable image takes its session size off the budget, but at most 800 MB: a setting of
    // 2000 costs no more than one of 800, leaving 3200 MB, and 100 leaves 3900 MB. A read-only
    // writer takes nothing off.
    struct Case {
        int perSession;
        bool readOnly;
        long long expected;
    } cases[] = {
        { 800, false, 4000 * 1024 - 800 * 1024 },
        { 2000, false, 4000 * 1024 - 800 * 1024 },
        { 100, false, 4000 * 1024 - 100 * 1024 },
        { 800, true, 4000 * 1024 },
    };
    for (const Case& c : cases) {
        settings.values["imageOnTheFly"] = "false";
        settings.values["maxMBytesPerSession"] = std::to_string(c.perSession);
        // The image lies beside the spool directory, not in it, and is still expected to count as
        // being on the spool.
        settings.writers = { { root + "/cdimage0.iso", c.readOnly } };
        auto store = makeStore();
        EXPECT_EQ(store->getMaxSizeInKBytes(), c.expected) << c.perSession << (c.readOnly ? " read-only" : "");
        EXPECT_EQ(store->isImageOnSpool(0), !c.readOnly);
        EXPECT_TRUE(exists(root + "/cdimage0.iso"));
    }
}

TEST_F(StoreTest, AnUncreatableImageFileThrows)
{
    settings.values["imageOnTheFly"] = "false";
    // The directories above the image do not exist, so the file cannot be created.
    settings.writers = { { root + "/missing/dir/cdimage0.iso", false } };
    try {
        makeStore();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("can't create imageFile"));
    }
}

TEST_F(StoreTest, OverBudgetRemovesTheOldestInactiveSessionsFirst)
{
    settings.values["maxMBytesInSpoolDir"] = "1";
    // The sessions are made in another order than their age, so removal has to go by the directory
    // time: a, then b, then c.
    makeOldSession("old-b", 400, 2000);
    makeOldSession("old-a", 400, 1000);
    makeOldSession("old-c", 400, 3000);
    auto store = makeStore();
    FakeClient client(1);
    auto session = openSession(*store, client, "s");
    UniqueFd fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    store->write("x", 1, fd.get()); // 1201 KB > 1024: the oldest goes
    EXPECT_FALSE(exists(spool + "/old-a"));
    EXPECT_TRUE(exists(spool + "/old-b"));
    EXPECT_TRUE(exists(spool + "/old-c"));
    EXPECT_EQ(store->getSizeInKBytes(), 801);
    // 801 + 300 = 1101 KB is over the limit of 1024 again, so old-b goes as well and 701 KB
    // remain.
    std::string more(300 * 1024, 'y');
    store->write(more.data(), static_cast<long long>(more.size()), fd.get());
    EXPECT_FALSE(exists(spool + "/old-b"));
    EXPECT_TRUE(exists(spool + "/old-c"));
    EXPECT_EQ(store->getSizeInKBytes(), 701);
    // The two left are old-c and the open session, which was never a candidate for removal.
    EXPECT_EQ(store->getSessionsTotal(), 2);
}

TEST_F(StoreTest, EqualTimesRemoveTheEntryReadFirst)
{
    settings.values["maxMBytesInSpoolDir"] = "1";
    for (const char* id : { "eq-1", "eq-2", "eq-3" })
        makeOldSession(id, 600, 5000);
    std::string first;
    // The order of readdir is up to the file system, so the test reads it for itself and takes the
    // first entry that is not hidden. This has to happen before the store removes anything.
    DIR* dir = ::opendir(spool.c_str());
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            first = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    auto store = makeStore();
    // Going from 1800 to 1200 KB is not enough for a limit of 1024, so a second session goes and
    // 600 KB remain.
    store->freeSpace(); // 1800 KB: two must go, the first read goes first
    EXPECT_FALSE(exists(spool + "/" + first));
    EXPECT_EQ(store->getSessionsTotal(), 1);
    EXPECT_EQ(store->getSizeInKBytes(), 600);
}

TEST_F(StoreTest, OutOfDiskSpaceWhenEverySessionIsOpen)
{
    settings.values["maxMBytesInSpoolDir"] = "1";
    auto store = makeStore();
    FakeClient client(1);
    auto session = openSession(*store, client, "s");
    UniqueFd fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    // One kilobyte more than the whole budget. The only session is open and may not be removed, so
    // no space can be gained.
    std::string data(1025 * 1024, 'z');
    try {
        store->write(data.data(), static_cast<long long>(data.size()), fd.get());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("out of disk space"));
    }
    EXPECT_EQ(fileSize(root + "/out"), 0) << "the write must not be made";
    EXPECT_TRUE(exists(spool + "/user-s"));
}

TEST_F(StoreTest, TheDiskReserveCountsLikeTheBudget)
{
    // A reserve larger than any disk: only removal can help, and there is nothing to remove.
    settings.values["reservedMBytes"] = "2000000";
    auto store = makeStore();
    // 2000000 MB is about 2.1 * 10^12 bytes, far beyond a 32-bit integer, so the calculation needs
    // 64 bits to stay positive.
    EXPECT_GT(store->getReservedBlocks(), 0) << "2 TB of reserve must not wrap around";
    UniqueFd fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_THROW(store->write("x", 1, fd.get()), Exception);
}

TEST_F(StoreTest, SessionIDsAreEscapedNotCut)
{
    const std::string longName(100, 'n');
    // The first plain "-" in an ID separates user from name, so a "-" inside either part becomes
    // %2D and a "/" becomes %2F. The percent sign is escaped too: the name "-" gives "%2D", while
    // the name "%2D" gives "%252D", and the two stay apart. Spaces, colons and UTF-8 bytes pass
    // unchanged, and a name of ".." is written as %2E%2E.
    struct Case {
        std::string user;
        std::string name;
        std::string id;
    } cases[] = {
        { "anna", "music", "anna-music" },
        { "anna", "My Disc_2 \xc3\xa4", "anna-My Disc_2 \xc3\xa4" },
        { "a-b/c", "x-y/z", "a%2Db%2Fc-x%2Dy%2Fz" },
        { "anna", "", "anna-" },
        { ":Linux-anna-host", "0001", ":Linux%2Danna%2Dhost-0001" },
        { "../..", "..", "..%2F..-%2E%2E" },
        { "50%", "%2D", "50%25-%252D" },
        { "", "", "-" },
        { "u", longName, "u-" + longName },
        { std::string(80, 'u'), "x", std::string(80, 'u') + "-x" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Store::makeSessionID(String(c.user), String(c.name)).str(), c.id) << c.user << "/" << c.name;
}

TEST_F(StoreTest, OwnerAndSessionPairsNeverShareAnID)
{
    const std::string common(64, 'u');
    // These pairs would collide if odd characters were replaced by "_", if long parts were cut, or
    // if the separator were not escaped. For example, "a" with "b-c" and "a-b" with "c" would both
    // be a-b-c; escaped they are a-b%2Dc and a%2Db-c.
    const std::pair<std::string, std::string> pairs[][2] = {
        { { "a-b", "s" }, { "a_b", "s" } },
        { { "a/b", "s" }, { "a_b", "s" } },
        { { common + "1", "s" }, { common + "2", "s" } },
        { { "a", "b-c" }, { "a-b", "c" } },
        { { "a", "b%2Dc" }, { "a%2Db", "c" } },
        { { ":anna-maria", "0001" }, { "anna-maria", "0001" } },
        { { "u", std::string(70, 'n') + "1" }, { "u", std::string(70, 'n') + "2" } },
    };
    for (const auto& pair : pairs)
        EXPECT_NE(Store::makeSessionID(String(pair[0].first), String(pair[0].second)),
            Store::makeSessionID(String(pair[1].first), String(pair[1].second)))
            << pair[0].first << "/" << pair[0].second << " and " << pair[1].first << "/" << pair[1].second;
}

TEST_F(StoreTest, ListSessionsReadsTheNamesBackFromTheUsersPrefix)
{
    makeOldSession("a%2Db%2Fc-one", 1, 1000);
    makeOldSession("a%2Db%2Fc-two%2Dparts", 1, 1000);
    makeOldSession("a_b_c-three", 1, 1000);
    // Escapes are written with capital digits. This name would read back as "not-one", which
    // escapes to not%2Done, so no session could have been stored under it.
    makeOldSession("a%2Db%2Fc-not%2done", 1, 1000);
    makeOldSession("alice-kept", 1, 1000);
    auto store = makeStore();
    auto names = store->listSessions("a-b/c", 100);
    // Sorted because the order in which the store lists sessions is not part of what is tested.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u) << "a name no session name escapes to is not listed";
    EXPECT_EQ(names[0], String("one"));
    EXPECT_EQ(names[1], String("two-parts"));
    // The second argument limits how many names come back, even if more would match.
    EXPECT_EQ(store->listSessions("a-b/c", 1).size(), 1u);
    EXPECT_EQ(store->listSessions("a_b_c", 100), std::vector<String> { String("three") });
    // An ID of safe characters is the one it always was: such a session stays its owner's.
    EXPECT_EQ(store->listSessions("alice", 100), std::vector<String> { String("kept") });
}

TEST_F(StoreTest, ASessionWhoseIDWouldNotFitIsRefused)
{
    auto store = makeStore();
    FakeClient client(1);
    const std::string user(200, 'u');
    // 200 characters of user, the separator and 54 of name make 255, the longest file name common
    // Linux file systems take. One more character in the name below makes 256.
    auto fits = store->createSession(client, String(user), String(std::string(254 - user.size(), 's')), true);
    EXPECT_EQ(fits->getId().length(), 255);
    // Closed before the refused attempt, so that the counters at the end show only what that
    // attempt left behind.
    fits.reset();
    try {
        store->createSession(client, String(user), String(std::string(255 - user.size(), 's')), true);
        ADD_FAILURE() << "an ID of 256 characters was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("The session name is too long."));
    }
    EXPECT_EQ(store->getOpenSessions(), 0);
    EXPECT_EQ(store->getSessionQueue().getCount(), 0) << "a refused session leaves no place in the queue";
}

TEST_F(StoreTest, CreateSessionRules)
{
    auto store = makeStore();
    FakeClient first(1), second(2);
    auto session = store->createSession(first, "u", "s", true);
    EXPECT_EQ(session->getDir(), String(spool + "/u-s"));
    EXPECT_EQ(readFile(spool + "/u-s/ZEDavuzov.info"), "") << "a new session's info file is empty";
    EXPECT_EQ(store->getOpenSessions(), 1);
    EXPECT_EQ(store->getSessionsTotal(), 1);
    // Asking to replace does not help against an active session: both values are refused, and the
    // second connection must lose its place in the queue each time.
    for (bool replace : { true, false }) {
        try {
            store->createSession(second, "u", "s", replace);
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage(), String("The session ID is already active."));
        }
        EXPECT_EQ(store->getSessionQueue().getRank(2), Queue::notQueued);
    }
    ::mkdir((spool + "/u-bare").c_str(), 0700);
    // The directory exists but has no info file, so it cannot be reopened when replace is false.
    try {
        store->createSession(second, "u", "bare", false);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("Cannot get session directory."));
    }
    try {
        store->removeSession("u-s");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("Cannot remove an active session."));
    }
    // Destroying the session frees its slot and its place in the queue but leaves the directory,
    // since removeAfterClose is false. Only now may removeSession delete it.
    session.reset();
    EXPECT_EQ(store->getOpenSessions(), 0);
    EXPECT_EQ(store->getSessionQueue().getRank(1), Queue::notQueued);
    store->removeSession("u-s");
    EXPECT_FALSE(exists(spool + "/u-s"));
    EXPECT_EQ(store->getSessionsTotal(), 0);
}

TEST_F(StoreTest, ReopeningKeepsOrReplacesTheCounts)
{
    auto store = makeStore();
    FakeClient client(1);
    {
        // The inner scope matters: the session has to be closed before its info file is compared
        // below. The 3000 bytes count as 3 KB there.
        auto session = store->createSession(client, "u", "keep", true);
        std::string data(3000, 'd');
        session->putFileStart("f");
        session->putFileContinue(data.data(), static_cast<long long>(data.size()));
        session->putFileEnd(-1, 0);
    }
    EXPECT_EQ(readFile(spool + "/u-keep/ZEDavuzov.info"), "sizeInKBytes=3\nfiles=1\ntracks=1\n");
    {
        auto session = store->createSession(client, "u", "keep", false);
        EXPECT_EQ(session->getFiles(), 1);
        EXPECT_EQ(session->getTracks(), 1);
        // The info file keeps whole kilobytes, so the reopened session starts at 3072 bytes and
        // not at the 3000 that were written.
        EXPECT_EQ(session->getSizeInBytes(), 3 * 1024);
    }
    SessionCounts counts = store->sessionInfo("u", "keep");
    EXPECT_EQ(counts.files, 1);
    EXPECT_EQ(counts.tracks, 1);
    EXPECT_EQ(counts.sizeInKBytes, 3);
    // Reopening must not add the old size to the account a second time.
    EXPECT_EQ(store->getSizeInKBytes(), 3);
    {
        // Replacing empties the directory and takes its 3 KB off the account, but the session
        // itself is still there and counts as one.
        auto session = store->createSession(client, "u", "keep", true);
        EXPECT_EQ(session->getFiles(), 0);
        EXPECT_EQ(session->getSizeInBytes(), 0);
        EXPECT_FALSE(exists(spool + "/u-keep/track001"));
    }
    EXPECT_EQ(store->getSizeInKBytes(), 0);
    EXPECT_EQ(store->getSessionsTotal(), 1);
    // Asking about a session that does not exist gives zeros and does not throw.
    SessionCounts none = store->sessionInfo("u", "nothing");
    EXPECT_EQ(none.files + none.tracks + none.sizeInKBytes, 0);
}

TEST_F(StoreTest, RemovalNeverFollowsALink)
{
    std::string outside = root + "/outside";
    ::mkdir(outside.c_str(), 0700);
    writeTextFile(outside + "/precious", "keep me");
    // The links sit at two depths, one to a directory inside track001 and one to a file at the
    // top, so both the top level and the recursion into subdirectories are covered.
    makeOldSession("u-linked", 1, 1000);
    ::mkdir((spool + "/u-linked/track001").c_str(), 0700);
    ASSERT_EQ(::symlink(outside.c_str(), (spool + "/u-linked/track001/dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/precious").c_str(), (spool + "/u-linked/file").c_str()), 0);
    auto store = makeStore();
    store->removeSession("u-linked");
    EXPECT_FALSE(exists(spool + "/u-linked"));
    EXPECT_EQ(readFile(outside + "/precious"), "keep me");
}

TEST_F(StoreTest, SecondConnectionWaitsForTheOnlySlot)
{
    settings.values["maxOpenSessions"] = "1";
    auto store = makeStore();
    FakeClient first(1), second(2);
    auto held = store->createSession(first, "u", "one", true);
    std::atomic<bool> got { false };
    std::thread waiter([&] {
        auto session = store->createSession(second, "u", "two", true);
        got = true;
    });
    // Three polls prove that the second connection is in the wait before the slot is given up;
    // without this the thread might not have started yet.
    while (second.polls.load() < 3)
        ::usleep(1000);
    EXPECT_FALSE(got.load());
    held.reset();
    waiter.join();
    EXPECT_TRUE(got.load());
    std::lock_guard<std::mutex> guard(second.hintLock);
    ASSERT_FALSE(second.hints.empty());
    // The rank counts the jobs ahead, here just the session that is held.
    EXPECT_EQ(second.hints[0], "rank 1");
}

TEST_F(StoreTest, CancellingTheWaitLeavesTheQueue)
{
    settings.values["maxOpenSessions"] = "1";
    auto store = makeStore();
    FakeClient first(1), second(2);
    auto held = store->createSession(first, "u", "one", true);
    // Set before the call, so the first poll already reports the cancellation and no second thread
    // is needed.
    second.cancel = true;
    try {
        store->createSession(second, "u", "two", true);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("Waiting for session cancelled."));
    }
    EXPECT_EQ(store->getSessionQueue().getRank(2), Queue::notQueued);
    // The directory is made only once a slot has been won, so a cancelled wait leaves none.
    EXPECT_FALSE(exists(spool + "/u-two"));
}

// A clock on which a writer's buffer fills up again while the spool sleeps.
class RefillingClock : public ManualClock {
public:
    explicit RefillingClock(WriterState& writer) : writer(writer) {}
    void sleepMillis(int milliseconds) override
    {
        ManualClock::sleepMillis(milliseconds);
        slept += milliseconds;
        // The buffer is filled from within the sleep, so the waiting write itself brings about the
        // end of its wait and one thread is enough.
        if (slept >= 3000)
            writer.update([](WriterProgress& progress) { progress.fifo = 100; });
    }
    WriterState& writer;
    int slept = 0;
};

TEST_F(StoreTest, WritesWaitWhileADriveRefillsItsBuffer)
{
    auto store = makeStore();
    // Changed after the store was made: the store has to look at the shared writer table at the
    // time of each write. A drive that is writing with its buffer at 80 holds the write back.
    writers[2].update([](WriterProgress& progress) {
        progress.activity = Activity::writing;
        progress.fifo = 80;
    });
    RefillingClock clock(writers[2]);
    Clock::install(&clock);
    UniqueFd fd(::open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    store->write("abc", 3, fd.get());
    // The clock is a local object, so it has to be uninstalled before it goes out of scope.
    Clock::install(nullptr);
    // The buffer is full once 3000 ms have been slept, and the write must go on at that point
    // without another sleep.
    EXPECT_EQ(clock.slept, 3000);
    EXPECT_EQ(fileSize(root + "/out"), 3);
}

TEST_F(StoreTest, OfflineWaitSleepsOnTheClock)
{
    Queue queue;
    queue.add(7);
    queue.add(8);
    FakeClient client(8);
    client.offline = true;
    // Removes the job ahead during the fifth sleep, which lets job 8 move from rank 1 to rank 0
    // and ends the wait. The queue pointer must be set before the clock is installed.
    struct FreeingClock : ManualClock {
        Queue* queue;
        int sleeps = 0;
        void sleepMillis(int ms) override
        {
            ManualClock::sleepMillis(ms);
            if (++sleeps == 5)
                queue->remove(7);
        }
    } clock;
    clock.queue = &queue;
    Clock::install(&clock);
    bool cancelled = waitForService(client, queue, 0, 8);
    Clock::install(nullptr);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(clock.sleeps, 5);
    EXPECT_EQ(client.polls.load(), 0) << "an offline wait does not poll the client";
}

TEST_F(StoreTest, WritesSideBySideNeverOverrunTheBudget)
{
    // Eight writers at once into a budget of 2 MB, with no session to delete: each write either
    // fits and is on the disk, or is refused before any of its bytes are written.
    settings.values["maxMBytesInSpoolDir"] = "2";
    auto store = makeStore();
    // This hides the fixture's writer table of the same name; here it is the number of threads.
    constexpr int writers = 8;
    constexpr long long chunk = 100 * 1024;
    std::atomic<long long> written { 0 };
    std::atomic<int> refusals { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back([&, i] {
            std::string path = root + "/out" + std::to_string(i);
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
            std::string data(static_cast<size_t>(chunk), static_cast<char>('a' + i));
            for (int k = 0; k < 10; ++k) {
                // Refusals are caught inside the thread, because an exception that leaves a thread
                // function ends the whole program.
                try {
                    store->write(data.data(), chunk, fd.get());
                    written += chunk;
                } catch (const Exception& e) {
                    EXPECT_EQ(e.getMessage(), String("out of disk space"));
                    refusals += 1;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    long long onDisk = 0;
    for (int i = 0; i < writers; ++i)
        onDisk += fileSize(root + "/out" + std::to_string(i));
    EXPECT_EQ(onDisk, written.load()) << "every accepted write is whole, no refused one left a byte";
    EXPECT_LE(written.load(), 2LL * 1024 * 1024) << "the budget holds with the writes side by side";
    EXPECT_GE(written.load(), 2LL * 1024 * 1024 - chunk) << "and is used up to the last chunk that fits";
    // The 80 attempts ask for 8000 KB against a limit of 2048. Twenty chunks make 2000 KB and a
    // further one would make 2100, so 20 writes are accepted and 60 refused.
    EXPECT_EQ(refusals.load(), writers * 10 - static_cast<int>(written.load() / chunk));
}

TEST_F(StoreTest, SavingBeforeTheEndLetsAWriteInProgressFinish)
{
    auto store = makeStore();
    // A write that cannot finish yet: into a pipe that is full.
    int fds[2];
    // Non-blocking at first, so that the filling loop ends with an error when the pipe is full.
    // The flag is then cleared, which makes the store's one-byte write block.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    std::string block(65536, 'p');
    while (::write(writeEnd.get(), block.data(), block.size()) > 0) {
    }
    ::fcntl(writeEnd.get(), F_SETFL, 0);
    std::thread writer([&] { store->write("x", 1, writeEnd.get()); });
    // The account grows before the bytes are written, so it shows that the writer has got as far
    // as its write. The loop gives up after about a second instead of hanging.
    for (int i = 0; i < 1000 && store->getSizeInKBytes() == 0; ++i)
        ::usleep(1000);
    ASSERT_EQ(store->getSizeInKBytes(), 1) << "the write is counted, and waits for room";
    std::atomic<bool> saved { false };
    std::thread saver([&] {
        store->saveOpenSessions();
        saved = true;
    });
    ::usleep(200000);
    EXPECT_FALSE(saved.load()) << "the save waits for the write";
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    // Emptying the pipe gives the blocked write its room, and with that the save can go on. The
    // read end is non-blocking so that this loop stops when nothing is left.
    while (::read(readEnd.get(), block.data(), block.size()) > 0) {
    }
    writer.join();
    saver.join();
    EXPECT_TRUE(saved.load());
}

// A waiting connection whose client stays silent: each poll lasts until the queue raises the
// wake-up, or runs out after pollLimitMs (the second of a real poll, made long here).
class SilentClient : public FakeClient {
public:
    using FakeClient::FakeClient;
    // Long enough that a missed wake-up shows as a very slow test as well as in pollsRunOut.
    int pollLimitMs = 30000;
    std::atomic<int> pollsRunOut { 0 };
    std::atomic<int> reports { 0 };
    void reportWriters() override { reports += 1; }
    bool wasCancelledUnlessWoken(int, WakeEvent& wake) override
    {
        // Counted before the wait starts, so a test that sees the count may raise the wake-up a
        // moment early, and the event has to keep it until waitMillis is reached.
        polls += 1;
        if (!wake.waitMillis(pollLimitMs))
            pollsRunOut += 1;
        // Cancellation is never reported, so only a change in the queue can end the wait.
        return false;
    }
};

TEST(QueueTest, AJobLeavingTheQueueEndsTheWaitsBehindItAtOnce)
{
    // Job 8 waits behind 7, job 9 behind both; as 7 leaves, 8 is served within the poll it is
    // in, and 9 moves up a rank (it is told so) without its poll running out either.
    Queue queue;
    queue.add(7);
    queue.add(8);
    queue.add(9);
    SilentClient second(8), third(9);
    // Time stands still: every wake comes within the same second.
    ManualClock clock;
    Clock::install(&clock);
    std::atomic<bool> served { false };
    std::thread waiter([&] {
        EXPECT_FALSE(waitForService(second, queue, 0, 8));
        served = true;
    });
    std::thread behind([&] { EXPECT_FALSE(waitForService(third, queue, 0, 9)); });
    // Both connections must be in their first poll before job 7 leaves, otherwise they would not
    // be woken from one and the counts below would differ.
    while (second.polls.load() < 1 || third.polls.load() < 1)
        ::usleep(1000);
    EXPECT_FALSE(served.load());
    queue.remove(7);
    waiter.join();
    EXPECT_EQ(second.polls.load(), 1);
    EXPECT_EQ(second.pollsRunOut.load(), 0) << "the wait ended only when its poll ran out";
    // A second poll means that job 9 has woken, looked at its new rank and gone back to waiting,
    // so its hint for that rank should be there.
    while (third.polls.load() < 2)
        ::usleep(1000);
    {
        std::lock_guard<std::mutex> guard(third.hintLock);
        EXPECT_EQ(third.hints, (std::vector<std::string> { "rank 2", "rank 1" }));
    }
    // Being served does not take a job out of the queue. Job 8 is removed here by hand, which lets
    // job 9 reach rank 0.
    queue.remove(8);
    behind.join();
    // Uninstalled only after both threads are joined, since they use the clock while they wait.
    Clock::install(nullptr);
    EXPECT_EQ(third.pollsRunOut.load(), 0);
    // Woken within the second, the wait sends the writer report once for it, not per wake.
    EXPECT_EQ(third.polls.load(), 2);
    EXPECT_EQ(third.reports.load(), 1);
}

TEST(QueueTest, RanksAndCapacity)
{
    // Room for three jobs, so the fourth add is refused. Ranks start at 0, which puts job 20 at
    // rank 1.
    Queue queue(3);
    queue.add(10);
    queue.add(20);
    queue.add(30);
    EXPECT_EQ(queue.getRank(20), 1);
    EXPECT_EQ(queue.getRank(99), Queue::notQueued);
    try {
        queue.add(40);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("too many users at the same time"));
    }
    queue.remove(10);
    // Removing a job that is not queued changes nothing: the ranks and the count below reflect
    // only the removal of job 10.
    queue.remove(99);
    EXPECT_EQ(queue.getRank(20), 0);
    EXPECT_EQ(queue.getRank(30), 1);
    EXPECT_EQ(queue.getCount(), 2);
}

} // namespace
