#pragma once
// The text of small files the pages are made of (head, header, footer, the message catalogues,
// the pages themselves), kept in memory between requests. Every look-up checks the file with
// one stat: a file that changed (time, size, inode) is read again, and a file changed within
// the last seconds is never trusted from memory, so that a change inside one tick of the file
// system's clock is seen too. Thread-safe.

#include "core/String.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class FileCache {
public:
    // Files larger than this are read every time and not kept.
    static constexpr long long maxFileSize = 1024 * 1024;
    static constexpr int maxEntries = 256;

    // now: the wall clock that file times are compared with (tests set it ahead).
    using Now = struct timespec (*)();
    explicit FileCache(Now now = nullptr) : m_now(now) {}

    // A file's text, shared by every reader while the file stays as it was.
    struct Text {
        explicit Text(String text) : content(std::move(text)) {}
        const String content;
        // What a reader works out from the content once (the page server: the markers it holds),
        // kept with it; 0 until set.
        mutable std::atomic<std::uint64_t> note { 0 };
    };

    // The whole file into content, like readWholeFile; false when it cannot be read.
    bool read(const String& path, String& content);
    // The same without a copy; null when the file cannot be read.
    std::shared_ptr<const Text> share(const String& path);

private:
    struct Entry {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified {};
        struct timespec changed {};
        std::shared_ptr<const Text> text;
    };

    Now m_now;
    std::mutex m_lock;
    std::map<std::string, Entry> m_entries; // guarded by m_lock
};
