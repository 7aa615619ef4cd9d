#pragma once
// The spool directory: one subdirectory per upload session, a limited number of open sessions
// (further connections wait in `sessionQueue`), a running account of the kilobytes held, and
// room made on demand by deleting the least recently used inactive sessions. Every byte an
// upload stores passes through write(), so accounting and space checks come before the disk.
//
// One Store per process (instance()), replaced by initServer only while no session is open.
// Thread-safe: `m_lock` guards every counter and every change of the spool tree made here; the
// wait in `sessionQueue` and the writes of upload data happen outside it. Failures throw Exception with the user's message.

#include "core/String.h"
#include "core/UniqueFd.h"
#include "store/Queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

class Session;
class SpoolSettings;
class WriterTable;
struct SessionCounts;

class Store : public std::enable_shared_from_this<Store> {
public:
    static constexpr int maxWriters = 20;
    static constexpr int queueCapacity = 1000;

    // Reads spoolDir, maxOpenSessions, the budget and the reserve from settings (which must
    // outlive the store), prepares the image files when images are not made on the fly, and scans
    // the spool. Throws "spoolDir does not exist", "can't create imageFile", "can't stat
    // imageFile", "can't stat spoolDir" or the settings' lookup exceptions.
    explicit Store(const SpoolSettings& settings, WriterTable& writers);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The process-wide store; null when there is none (a failed creation).
    static std::shared_ptr<Store> instance();
    static void install(std::shared_ptr<Store> store);
    // initServer's step: a new store from the configuration, or none when that fails (the
    // message is logged at level 1).
    static void initialize();

    // A session slot for the client (waiting in sessionQueue while all slots are taken) and the
    // session directory of userName/sessionName. replace: start empty, removing an existing
    // session of that ID; otherwise continue it. Throws "The session name is too long." (an ID
    // longer than a directory name may be), "Waiting for session cancelled.", "The session ID
    // is already active.", "Cannot get session directory.".
    std::unique_ptr<Session> createSession(ServiceClient& client, const String& userName, const String& sessionName, bool replace);
    // Deletes an inactive session. Throws "Cannot remove an active session.".
    void removeSession(const String& sessionID);
    // Deletes the user's session of that name, listing and all, on a client's request; false
    // when the user has none. Throws "Cannot remove an active session.".
    bool removeUserSession(const String& userName, const String& sessionName);
    // Called by the Session destructor only: frees its slot and lets the next connection in.
    void unregister(Session& session);
    // The connection numbers of the open sessions, one per session.
    std::vector<int> openSessionConnections();
    // Brings the info files of the open sessions up to date, before the process ends, once the
    // writes in progress have ended (one second at most).
    void saveOpenSessions();

    // Writes all bytes to fd (a file in the spool), accounted as ceil(length/1024) KB, after
    // making room; the write itself runs outside the lock. Throws "out of disk space", "bad file descriptor", "file to big", "hardware
    // error", "unknown error". The KB stay accounted when the write fails.
    void write(const char* buffer, long long length, int fd);
    // The same for length bytes a pipe holds, moved into fd without passing through memory here,
    // accounted as kBytes KB: the caller's share of the KB of the whole file it moves in pieces.
    void splice(int pipeFd, long long length, long long kBytes, int fd);
    // Takes KB written for a file that was dropped again off the spool's total.
    void release(long long kBytes);
    // Brings the spool within its budget and the disk above its reserve, deleting the oldest
    // inactive sessions. Throws "out of disk space" when nothing is left to delete.
    void freeSpace();

    // Session names of the user's spool entries (read back from their IDs), in directory order,
    // at most max.
    std::vector<String> listSessions(const String& userName, int max);
    String sessionPath(const String& sessionID) const;
    // Counts of a session that need not be open; all 0 when its directory does not exist.
    SessionCounts sessionInfo(const String& userName, const String& sessionName);

    // Escaped user name, "-", escaped session name (escapeNameComponent with "-" escaped too):
    // distinct (user, session) pairs never share an ID, and nothing is cut. Names of safe bytes
    // only (no "-", "/", "%" or control byte) keep the IDs they always had.
    static String makeSessionID(const String& userName, const String& sessionName);

    // Figures for the status pages (read under the lock).
    int getOpenSessions();
    int getSessionsTotal();
    long long getSizeInKBytes();
    // Bytes of upload data written to the spool since the process started, over every store.
    static long long getBytesUploaded() { return s_bytesUploaded.load(); }
    long long getMaxSizeInKBytes() const { return m_maxSizeInKBytes; }
    int getMaxOpenSessions() const { return m_maxOpenSessions; }
    long long getReservedBlocks() const { return m_reservedBlocks; }
    int getBlockSize() const { return m_blockSize; }
    bool isImageOnSpool(int writer) const { return writer >= 0 && writer < maxWriters && m_imageOnSpool[writer]; }
    const String& getSpoolDir() const { return m_spoolDir; }
    Queue& getSessionQueue() { return m_sessionQueue; }
    const SpoolSettings& getSettings() const { return m_settings; }
    WriterTable& getWriters() const { return m_writers; }

private:
    // Admits length bytes and runs step(done) until they are all written; step returns the
    // count it wrote, or -1 with errno set.
    void transfer(long long length, long long kBytes, const std::function<ssize_t(long long done)>& step);
    // A store is replaced at every initServer; what was uploaded stays counted.
    static inline std::atomic<long long> s_bytesUploaded { 0 };

    std::unique_ptr<Session> createSessionLocked(int connectionNumber, const String& id, bool replace);
    bool isOpen(const String& id) const;
    void removeLocked(const String& id);
    void removeOldestInactive();
    void deleteTree(const String& path);
    long long imageReserveBlocks() const;
    long long toBlocks(long long bytes) const;
    long long freeBlocks() const;
    // write's accounting and space check, under the lock.
    void admit(long long length, long long kBytes);

    const SpoolSettings& m_settings;
    WriterTable& m_writers;
    std::mutex m_lock;
    String m_spoolDir;
    int m_maxOpenSessions = 0;
    int m_openSessions = 0; // guarded by m_lock, as are the fields down to m_sizeInKBytes
    int m_sessionsTotal = 0;
    std::vector<Session*> m_slots;
    Queue m_sessionQueue { queueCapacity };
    int m_blockSize = 0;
    long long m_reservedBlocks = 0;
    long long m_maxSizeInKBytes = 0;
    long long m_sizeInKBytes = 0;
    // Blocks admitted to writes still in progress; the room above the reserve at the last check,
    // less what was admitted since, and the time of that check.
    long long m_blocksInFlight = 0;
    int m_writesInFlight = 0;
    std::condition_variable m_writesDone; // m_writesInFlight has come down to 0
    long long m_headroomBlocks = 0;
    std::chrono::steady_clock::time_point m_headroomCheckedAt {};
    UniqueFd m_spoolFd; // for the free-space figures, without a path lookup each time
    bool m_imageOnSpool[maxWriters] = {};
    bool m_imageOnTheFly = true;
    int m_imageMBytes = 0; // space kept for each image file on the spool: min(maxMBytesPerSession, 800)
};
