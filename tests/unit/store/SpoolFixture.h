/*
 * Supplies the surroundings a Store needs in a test: a settings table, a scripted client and a
 * temporary directory that TearDown removes again. SetUp fills in default settings, and a test
 * then changes entries or lays out old sessions before it calls makeStore(), because the store
 * scans the spool as it is built. The fixture and the store work on the same writer table, so a
 * test can change a drive's state while the store is in use.
 */
#pragma once
// A temporary spool for the store and session tests: settings from a table, a client that
// answers the queue's questions, and small file helpers.

#include "TestFiles.h"
#include "core/Exception.h"
#include "store/Queue.h"
#include "store/Session.h"
#include "store/SpoolSettings.h"
#include "store/Store.h"
#include "store/WriterState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class TableSettings : public SpoolSettings {
public:
    std::map<std::string, std::string> values;
    bool removeAfterClose = false;
    struct Writer {
        std::string imageFile;
        bool readOnly = false;
    };
    std::vector<Writer> writers;

    String getValue(std::string_view name) const override { return String(find(name)); }
    int getInt(std::string_view name) const override { return std::stoi(find(name)); }
    bool getBoolean(std::string_view name) const override { return find(name) == "true"; }
    bool removeSessions() const override { return removeAfterClose; }
    int writerCount() const override { return static_cast<int>(writers.size()); }
    String writerImageFile(int writer) const override { return String(writers[static_cast<size_t>(writer)].imageFile); }
    bool writerIsReadOnly(int writer) const override { return writers[static_cast<size_t>(writer)].readOnly; }

private:
    // A setting that is absent throws instead of giving a default, and the three getters by name
    // go through here. The message is printed with an explicit length because a string_view need
    // not end in a null character.
    const std::string& find(std::string_view name) const
    {
        auto it = values.find(std::string(name));
        if (it == values.end())
            throw Exception("%.*s does not exist", static_cast<int>(name.size()), name.data());
        return it->second;
    }
};

class FakeClient : public ServiceClient {
public:
    explicit FakeClient(int number) : number(number) {}
    int number;
    bool offline = false;
    // Atomic because a test may set or read these while another thread sits in the wait.
    std::atomic<bool> cancel { false };
    std::atomic<int> polls { 0 };
    std::mutex hintLock;
    std::vector<std::string> hints;

    int getConnectionNumber() const override { return number; }
    bool isOffline() const override { return offline; }
    void sendHint(const String& text) override
    {
        std::lock_guard<std::mutex> guard(hintLock);
        hints.push_back(text.str());
    }
    void reportWriters() override {}
    bool wasCancelled(int) override
    {
        polls += 1;
        ::usleep(1000);
        return cancel.load();
    }
};

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir(spool.c_str(), 0700);
        settings.values = {
            { "spoolDir", spool + "/" },
            { "maxOpenSessions", "4" },
            { "reservedMBytes", "0" },
            { "maxMBytesInSpoolDir", "4000" },
            { "maxMBytesPerSession", "800" },
            { "imageOnTheFly", "true" },
            { "soxPath", "sox" },
            { "mpg123Path", "mpg123" },
            { "mpg123Args", "-q -r 44100 -s --stereo -" },
            { "ogg123Path", "ogg123" },
        };
    }
    void TearDown() override
    {
        ASSERT_TRUE(temp.remove()) << root;
    }

    std::shared_ptr<Store> makeStore() { return std::make_shared<Store>(settings, writers); }

    // A session directory left by an earlier run, with its info file and directory time.
    void makeOldSession(const std::string& id, long long sizeKB, time_t mtime)
    {
        std::string dir = spool + "/" + id;
        ::mkdir(dir.c_str(), 0700);
        writeTextFile(dir + "/ZEDavuzov.info", "sizeInKBytes=" + std::to_string(sizeKB) + "\nfiles=1\ntracks=1\n");
        // The time is set last: creating the info file in the directory moves the directory's
        // modification time to now.
        setTime(dir, mtime);
    }

    static void setTime(const std::string& path, time_t when)
    {
        struct timespec times[2] = { { when, 0 }, { when, 0 } };
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    static std::string readFile(const std::string& path)
    {
        // The marker tells an absent file from an empty one, which reads as "".
        return readTextFileIfAny(path).value_or("<missing>");
    }

    static bool exists(const std::string& path)
    {
        struct stat st;
        // lstat looks at the link itself, so a link with a missing target still counts as
        // existing.
        return ::lstat(path.c_str(), &st) == 0;
    }

    // Keep temp first: members are initialised in order of declaration, and root and spool take
    // their paths from it.
    TempDir temp { "spooltest" };
    const std::string& root = temp.path();
    const std::string spool = temp.file("spool");
    TableSettings settings;
    WriterTable writers;
};
