/*
 * Hands out file texts from memory while a stat shows the file unchanged, and reads them from disk
 * otherwise. The copying read is built on the sharing look-up, which compares the stat with the
 * stored entry and keeps a new text only if the file is settled and small enough. The lock covers
 * the map but not the disk read, so two threads may load the same file at once; the later one
 * replaces the entry.
 */
#include "web/FileCache.h"

#include "core/File.h"

#include <sys/stat.h>

namespace {

// A file changed this recently may change again within the same tick of its time stamps.
constexpr time_t settleSeconds = 2;

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool FileCache::read(const String& path, String& content)
{
    std::shared_ptr<const Text> text = share(path);
    if (!text)
        return false;
    content = text->content;
    return true;
}

std::shared_ptr<const FileCache::Text> FileCache::share(const String& path)
{
    String content;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return readWholeFile(path, content) ? std::make_shared<const Text>(std::move(content)) : nullptr;
    struct timespec now;
    if (m_now)
        now = m_now();
    else
        ::clock_gettime(CLOCK_REALTIME, &now);
    // Both times must lie more than two whole seconds back: at second 100, a file changed at 97 is
    // settled and one changed at 98 is not.
    bool settled = st.st_mtim.tv_sec + settleSeconds < now.tv_sec && st.st_ctim.tv_sec + settleSeconds < now.tv_sec;
    std::string key = path.str();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = m_entries.find(key);
        if (found != m_entries.end()) {
            const Entry& entry = found->second;
            if (settled && entry.device == st.st_dev && entry.inode == st.st_ino && entry.size == st.st_size
                && sameTime(entry.modified, st.st_mtim) && sameTime(entry.changed, st.st_ctim))
                return entry.text;
            m_entries.erase(found);
        }
    }
    if (!readWholeFile(path, content))
        return nullptr;
    auto text = std::make_shared<const Text>(std::move(content));
    // Kept only when what was read is what the stat saw.
    if (!settled || st.st_size > maxFileSize || text->content.length() != st.st_size)
        return text;
    std::lock_guard<std::mutex> guard(m_lock);
    // A full cache is emptied whole; texts already handed out live on through their shared
    // pointers.
    if (static_cast<int>(m_entries.size()) >= maxEntries)
        m_entries.clear();
    Entry& entry = m_entries[key];
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
    entry.size = st.st_size;
    entry.modified = st.st_mtim;
    entry.changed = st.st_ctim;
    entry.text = text;
    return text;
}
