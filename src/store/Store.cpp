/*
 * Keeps the account of the spool directory: which sessions are open, how many exist, how many KB
 * they hold and how much disk room is left. A session is admitted through a queue, gets a slot in
 * m_slots and gives both back in unregister. Upload bytes pass through write or splice into
 * transfer, which books them in admit, moves them without the lock and takes them out of the
 * in-flight counts at the end. When room runs short, freeSpace deletes inactive sessions, oldest
 * first. The counts are guarded by m_lock, and the helpers that change them expect the caller to
 * hold it.
 */
#include "store/Store.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "store/Session.h"
#include "store/SpoolSettings.h"
#include "store/SpoolTree.h"
#include "store/WriterState.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Guards only the pointer; each store has its own m_lock for its accounts.
std::mutex instanceLock;
std::shared_ptr<Store> currentStore; // guarded by instanceLock

// "-" parts the owner from the session name, so neither part may hold one raw.
constexpr std::string_view sessionIDReserved = "-";

// Takes the size from the info file instead of adding up the files, so what is charged for a
// session at startup and taken off at its removal is the recorded figure.
long long recordedSize(const String& dir)
{
    SessionCounts counts;
    readSessionInfo(dir + "/" + Session::infoFileName, counts);
    return counts.sizeInKBytes;
}

// The info file is what makes a directory count as a session: without it the startup scan and the
// search for the oldest session pass the directory over.
bool hasInfoFile(const String& dir)
{
    struct stat st;
    return ::stat((dir + "/" + Session::infoFileName).c_str(), &st) == 0;
}

} // namespace

// Reads the limits, works out the room to keep for image files and then builds the account from
// the sessions already on disk. It throws when the spool or an image file cannot be used, so a
// store that exists has a valid m_spoolFd and block size.
Store::Store(const SpoolSettings& settings, WriterTable& writers)
    : m_settings(settings)
    , m_writers(writers)
{
    Log& log = Log::instance();
    String spoolDir = settings.getValue("spoolDir");
    // Drops trailing slashes but keeps a lone one: "/spool//" becomes "/spool", while "/" stays as
    // it is.
    int end = spoolDir.length();
    while (end > 1 && spoolDir.charAt(end - 1) == '/')
        --end;
    m_spoolDir = spoolDir.substring(0, end);

    m_maxOpenSessions = settings.getInt("maxOpenSessions");
    // The vector keeps this length; a null entry is a free slot. A negative setting gives no slots
    // at all.
    m_slots.assign(static_cast<size_t>(std::max(m_maxOpenSessions, 0)), nullptr);

    m_spoolFd.reset(::open(m_spoolDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statfs fs;
    if (!m_spoolFd || ::fstatfs(m_spoolFd.get(), &fs) != 0)
        throw Exception("spoolDir does not exist");
    // Must be set before the reserve below, which is divided by it. With blocks of 4096 bytes a
    // reserve of 100 MB is 25600 blocks.
    m_blockSize = static_cast<int>(fs.f_bsize > 0 ? fs.f_bsize : 1);
    // In 64 bits: a reserve of 2 GB or more must not wrap around.
    m_reservedBlocks = static_cast<long long>(settings.getInt("reservedMBytes")) * 1048576LL / m_blockSize;
    m_maxSizeInKBytes = static_cast<long long>(settings.getInt("maxMBytesInSpoolDir")) * 1024;
    m_sizeInKBytes = 0;

    // Read once: the configuration changes only at a reload, which creates a new store, and every
    // accounted write asks for the reserve.
    m_imageOnTheFly = settings.getBoolean("imageOnTheFly");
    // A session limit of 2000 MB still reserves only 800 MB per image; a limit of 500 MB reserves
    // 500.
    m_imageMBytes = std::min(settings.getInt("maxMBytesPerSession"), 800);
    if (!m_imageOnTheFly) {
        int writerCount = std::min(settings.writerCount(), maxWriters);
        for (int i = 0; i < writerCount; ++i) {
            String imageFile = settings.writerImageFile(i);
            // Shows at startup that the image file can be created, and makes sure that it exists
            // for the stat below. Whatever it held is cut to nothing.
            UniqueFd fd(::open(imageFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!fd)
                throw Exception("can't create imageFile");
            fd.reset();
            struct stat imageStat, spoolStat;
            if (::stat(imageFile.c_str(), &imageStat) != 0)
                throw Exception("can't stat imageFile");
            if (::stat(m_spoolDir.c_str(), &spoolStat) != 0)
                throw Exception("can't stat spoolDir");
            log.write(5, String("imageFileDevice = ") + static_cast<long long>(imageStat.st_dev) + ", spoolDirDevice = " + static_cast<long long>(spoolStat.st_dev));
            // An image takes room from the sessions only if it lies on the same file system as the
            // spool and its writer can write.
            m_imageOnSpool[i] = imageStat.st_dev == spoolStat.st_dev && !settings.writerIsReadOnly(i);
            // Each such image lowers the limit for the sessions: at 800 MB by 819200 KB.
            if (m_imageOnSpool[i])
                m_maxSizeInKBytes -= static_cast<long long>(m_imageMBytes) * 1024;
        }
    }

    auto entries = directoryEntries(m_spoolDir);
    if (!entries)
        throw Exception("spoolDir does not exist");
    m_sessionsTotal = 0;
    // Sessions left by an earlier run are charged again from their info files; other directory
    // entries are ignored.
    for (const String& name : *entries) {
        String path = m_spoolDir + "/" + name;
        if (!hasInfoFile(path))
            continue;
        m_sessionsTotal += 1;
        m_sizeInKBytes += recordedSize(path);
    }
    log.logf(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", m_sessionsTotal, m_sizeInKBytes, m_reservedBlocks);
}

Store::~Store() = default;

// Hands out a shared reference, so a store in use stays alive when install puts another in its
// place. The result is null when initialize failed.
std::shared_ptr<Store> Store::instance()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    return currentStore;
}

void Store::install(std::shared_ptr<Store> store)
{
    std::lock_guard<std::mutex> guard(instanceLock);
    currentStore = std::move(store);
}

void Store::initialize()
{
    try {
        // The new store is built completely before install swaps it in, so instance() goes on
        // returning the previous one until then.
        install(std::make_shared<Store>(configSpoolSettings(), WriterTable::instance()));
    } catch (const Exception& e) {
        Log::instance().write(1, e.getMessage());
        install(nullptr);
    }
}

String Store::makeSessionID(const String& userName, const String& sessionName)
{
    return escapeNameComponent(userName.view(), sessionIDReserved) + "-" + escapeNameComponent(sessionName.view(), sessionIDReserved);
}

// An ID ending in slashes would otherwise give a second spelling of the same directory.
String Store::sessionPath(const String& sessionID) const
{
    String path = m_spoolDir + "/" + sessionID;
    int end = path.length();
    while (end > 1 && path.charAt(end - 1) == '/')
        --end;
    return path.substring(0, end);
}

std::unique_ptr<Session> Store::createSession(ServiceClient& client, const String& userName, const String& sessionName, bool replace)
{
    String id = makeSessionID(userName, sessionName);
    // A cut name would be another session's: one that does not fit is refused.
    if (id.length() > NAME_MAX)
        throw Exception("The session name is too long.");
    int connection = client.getConnectionNumber();
    // On success the queue entry stays for as long as the session is open, and unregister takes it
    // out. Any failure below must remove it here, or the connection would keep its place in the
    // queue.
    m_sessionQueue.add(connection);
    try {
        if (waitForService(client, m_sessionQueue, m_maxOpenSessions - 1, connection))
            throw Exception("Waiting for session cancelled.");
        std::lock_guard<std::mutex> guard(m_lock);
        return createSessionLocked(connection, id, replace);
    } catch (...) {
        m_sessionQueue.remove(connection);
        throw;
    }
}

// Expects m_lock to be held from the check for an open session to the filling of the slot, so that
// two connections cannot open the same ID.
std::unique_ptr<Session> Store::createSessionLocked(int connectionNumber, const String& id, bool replace)
{
    if (isOpen(id))
        throw Exception("The session ID is already active.");
    String dir = sessionPath(id);
    bool isNew;
    if (hasInfoFile(dir)) {
        if (replace) {
            removeLocked(id);
            isNew = true;
        } else {
            // The directory's time decides which session removeOldestInactive deletes first.
            // Reopening a session therefore makes it the youngest, even if nothing is stored in it
            // this time.
            time_t now = Clock::instance().now();
            struct timespec times[2] = { { now, 0 }, { now, 0 } };
            ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
            isNew = false;
        }
    } else {
        // Something has this name but no info file, so it is neither a session to resume nor a
        // free name.
        struct stat st;
        if (::stat(dir.c_str(), &st) == 0)
            throw Exception("Cannot get session directory.");
        isNew = true;
    }
    // The slot is found before the session exists: a session destroyed here would unregister
    // under the lock we hold.
    auto slot = std::find(m_slots.begin(), m_slots.end(), nullptr);
    if (slot == m_slots.end())
        throw Exception("internal error in Store::createSession3");
    // Runs under m_lock, which is not recursive: nothing called from here may lock it again. If
    // the constructor throws, the slot and the counts are still untouched.
    auto session = std::make_unique<Session>(shared_from_this(), connectionNumber, id, dir);
    // A resumed session is already in the total. A replaced one was taken off by removeLocked, so
    // a total of 5 goes to 4 and back to 5.
    if (isNew)
        m_sessionsTotal += 1;
    *slot = session.get();
    m_openSessions += 1;
    return session;
}

// The lock keeps each session in its slot, and so alive, while its number is read.
std::vector<int> Store::openSessionConnections()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<int> connections;
    for (const Session* session : m_slots)
        if (session)
            connections.push_back(session->getConnectionNumber());
    return connections;
}

// Compares with the slots only and takes no lock itself; the answer holds only while the caller
// keeps m_lock.
bool Store::isOpen(const String& id) const
{
    for (const Session* session : m_slots)
        if (session && session->getId() == id)
            return true;
    return false;
}

void Store::unregister(Session& session)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto slot = std::find(m_slots.begin(), m_slots.end(), &session);
        if (slot != m_slots.end()) {
            *slot = nullptr;
            m_openSessions -= 1;
        } else {
            Log::instance().write(3, "internal error in Store::unregister");
        }
    }
    // Done after the slot is cleared and the lock released, so that a connection let in by this
    // removal finds a free slot.
    m_sessionQueue.remove(session.getConnectionNumber());
}

void Store::saveOpenSessions()
{
    // Under the lock a session cannot leave its slot: its destructor waits in unregister. The
    // writes in progress are let finish first (a second at most), so that the files hold what
    // the counts say.
    std::unique_lock<std::mutex> guard(m_lock);
    // Waiting releases m_lock, which finishing transfers need to lower their count. After the
    // second is up the counts are saved whatever is still being written.
    m_writesDone.wait_for(guard, std::chrono::seconds(1), [this] { return m_writesInFlight == 0; });
    for (Session* session : m_slots)
        if (session)
            session->saveInfo();
}

void Store::removeSession(const String& sessionID)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (isOpen(sessionID))
        throw Exception("Cannot remove an active session.");
    removeLocked(sessionID);
}

bool Store::removeUserSession(const String& userName, const String& sessionName)
{
    String id = makeSessionID(userName, sessionName);
    // createSession refuses such a name, so no session can have it.
    if (id.length() > NAME_MAX)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (isOpen(id))
        throw Exception("Cannot remove an active session.");
    String dir = sessionPath(id);
    if (hasInfoFile(dir)) {
        removeLocked(id);
        return true;
    }
    // Sessions are made under the lock: a directory without its info file is a leftover that
    // listSessions shows all the same, and nothing of it is accounted.
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link with this name is not taken for a
    // leftover directory.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    Log::instance().write(3, "remove(" + dir + "), a session without its info file");
    deleteTree(dir);
    return true;
}

// Expects m_lock to be held and the session not to be open.
void Store::removeLocked(const String& id)
{
    Log& log = Log::instance();
    String dir = m_spoolDir + "/" + id;
    if (hasInfoFile(dir)) {
        // Read before the tree is deleted, because the info file goes with it.
        long long size = recordedSize(dir);
        log.write(5, String("Store::removeSession ") + size + " KB");
        m_sessionsTotal -= 1;
        m_sizeInKBytes = std::max(0LL, m_sizeInKBytes - size);
        log.write(5, "remove(" + dir + ")...");
        deleteTree(dir);
        log.write(3, "remove(" + dir + ")... done");
        log.write(3, String("Store: ") + m_sessionsTotal + " sessions, " + m_sizeInKBytes + " KB");
    } else {
        // Nothing was there (a temporary session already gone): nothing to take off the account.
        log.write(1, "FIXME: Try to remove " + dir);
    }
}

void Store::deleteTree(const String& path)
{
    deleteSpoolTree(path, &m_writers);
}

// Rounds up to whole blocks. With blocks of 4096 bytes, 1 and 4096 bytes take one block and 4097
// take two; zero or less takes none.
long long Store::toBlocks(long long bytes) const
{
    return bytes <= 0 ? 0 : (bytes - 1) / m_blockSize + 1;
}

// The blocks that images on the spool's file system may still need. What an image file already
// occupies is taken off, since the free-space figure no longer contains it: 800 MB with 300 MB
// written leaves 500 MB to reserve.
long long Store::imageReserveBlocks() const
{
    if (m_imageOnTheFly)
        return 0;
    long long perImage = toBlocks(static_cast<long long>(m_imageMBytes) * 1048576LL);
    long long reserve = 0;
    int writerCount = std::min(m_settings.writerCount(), maxWriters);
    for (int i = 0; i < writerCount; ++i) {
        if (!m_imageOnSpool[i])
            continue;
        reserve += perImage;
        struct stat st;
        if (::stat(m_settings.writerImageFile(i).c_str(), &st) == 0)
            reserve -= toBlocks(st.st_size);
    }
    return reserve;
}

// Counts the blocks open to ordinary users, without those the file system keeps for root. A failed
// query counts as no free block.
long long Store::freeBlocks() const
{
    struct statfs fs;
    if (!m_spoolFd || ::fstatfs(m_spoolFd.get(), &fs) != 0)
        return 0;
    return static_cast<long long>(fs.f_bavail);
}

// Deletes one inactive session per round and measures again, until both the disk reserve and the
// KB limit are kept. The loop ends otherwise only by an exception, such as "out of disk space"
// when no session is left to delete. Expects m_lock to be held.
void Store::freeSpace()
{
    Log& log = Log::instance();
    for (;;) {
        // Bytes admitted to other writes but not on the disk yet are as good as written.
        long long free = freeBlocks() - m_blocksInFlight;
        long long reserved = m_reservedBlocks + imageReserveBlocks();
        // With 30000 blocks free, 1000 in flight and 25600 reserved, 29000 exceeds the reserve and
        // the headroom is 3400 blocks.
        if (free > reserved && m_sizeInKBytes <= m_maxSizeInKBytes) {
            m_headroomBlocks = free - reserved;
            m_headroomCheckedAt = std::chrono::steady_clock::now();
            return;
        }
        log.logf(4, "freeSpace: free = %lld, reserved = %lld", free, reserved);
        if (m_sizeInKBytes > m_maxSizeInKBytes)
            log.logf(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld", m_sizeInKBytes, m_maxSizeInKBytes);
        // Marks the headroom as out of date before the removal, which may throw, so that the next
        // admit does not rely on the old figure.
        m_headroomCheckedAt = {};
        removeOldestInactive();
    }
}

void Store::removeOldestInactive()
{
    auto entries = directoryEntries(m_spoolDir);
    if (!entries)
        throw Exception("can't open spoolDir");
    String oldest;
    time_t oldestTime = 0;
    bool found = false;
    // Open sessions are never candidates. The caller's lock also keeps a session from being opened
    // between this choice and its deletion.
    for (const String& id : *entries) {
        if (isOpen(id))
            continue;
        String path = m_spoolDir + "/" + id;
        if (!hasInfoFile(path))
            continue;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            continue;
        // With equal times the one listed first is kept as the oldest.
        if (!found || st.st_mtime < oldestTime) {
            oldest = id;
            oldestTime = st.st_mtime;
            found = true;
        }
    }
    if (!found)
        throw Exception("out of disk space");
    removeLocked(oldest);
}

namespace {

// Free-space figures are measured again at least this often, and at every chunk once the room
// above the reserve is smaller than the margin.
constexpr auto headroomMaxAge = std::chrono::milliseconds(100);
// With blocks of 4096 bytes this is 16384 blocks.
constexpr long long headroomMarginBytes = 64LL * 1048576;

} // namespace

// Books a chunk before any of it is written. Between measurements the cached headroom is simply
// counted down, which saves a file system query per chunk.
void Store::admit(long long length, long long kBytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sizeInKBytes += kBytes;
    long long blocks = toBlocks(length);
    bool fresh = std::chrono::steady_clock::now() - m_headroomCheckedAt < headroomMaxAge;
    // A chunk of 1 MB is 256 blocks of 4096 bytes: with a headroom of 16640 blocks, 16384 would
    // remain, which is not above the margin, so the space is measured again.
    if (!fresh || m_sizeInKBytes > m_maxSizeInKBytes || m_headroomBlocks - blocks <= toBlocks(headroomMarginBytes))
        freeSpace();
    // Reached only if freeSpace did not throw, so a refused chunk never enters the in-flight
    // counts.
    m_headroomBlocks -= blocks;
    m_blocksInFlight += blocks;
    m_writesInFlight += 1;
}

void Store::write(const char* buffer, long long length, int fd)
{
    // The step refers to one object, so that the std::function holds it without an allocation.
    struct Piece {
        const char* buffer;
        long long length;
        int fd;
    } piece { buffer, length, fd };
    // Every chunk is charged in whole KB: 1 byte counts as 1 KB and 1025 bytes as 2.
    transfer(length, (length + 1023) / 1024,
        [&piece](long long done) { return ::write(piece.fd, piece.buffer + done, static_cast<size_t>(piece.length - done)); });
}

void Store::splice(int pipeFd, long long length, long long kBytes, int fd)
{
    transfer(length, kBytes, [&](long long done) {
        ssize_t n = ::splice(pipeFd, nullptr, fd, nullptr, static_cast<size_t>(length - done), SPLICE_F_MOVE);
        // Passed on as 0, this would leave done unchanged and transfer would loop forever; as an
        // error it ends there with "unknown error".
        if (n == 0) {
            // The caller counted bytes the pipe no longer holds.
            errno = EPIPE;
            return ssize_t(-1);
        }
        return n;
    });
}

void Store::transfer(long long length, long long kBytes, const std::function<ssize_t(long long done)>& step)
{
    // The lock covers the accounting and the space check only: the bytes themselves go to the
    // disk outside it, so that the sessions' uploads run side by side. Bytes admitted but not yet
    // written count as used in every check meanwhile, so no session can overrun the limits.
    m_writers.waitWhileWriting();
    admit(length, kBytes);
    long long blocks = toBlocks(length);
    // Takes the chunk out of the in-flight counts on return and on every exception alike. It is
    // created after admit, so it undoes only what was really booked. The last one wakes
    // saveOpenSessions.
    struct InFlight {
        Store& store;
        long long blocks;
        ~InFlight()
        {
            std::lock_guard<std::mutex> guard(store.m_lock);
            store.m_blocksInFlight -= blocks;
            store.m_writesInFlight -= 1;
            if (store.m_writesInFlight == 0)
                store.m_writesDone.notify_all();
        }
    } inFlight { *this, blocks };
    long long done = 0;
    // A step may move fewer bytes than asked for; the next one goes on from done.
    while (done < length) {
        ssize_t n = retryOnInterrupt([&] { return step(done); });
        if (n >= 0) {
            done += n;
            s_bytesUploaded += n;
            continue;
        }
        switch (errno) {
        case EBADF:
            throw Exception("bad file descriptor");
        case EFBIG:
            throw Exception("file to big");
        case EIO:
            throw Exception("hardware error");
        // The disk filled up despite the check, for instance through another program. Once
        // freeSpace has made room, the rest of the chunk is tried again. The guard ends with this
        // block, before the in-flight guard needs the same lock.
        case ENOSPC: {
            std::lock_guard<std::mutex> guard(m_lock);
            freeSpace();
            break;
        }
        default:
            throw Exception("unknown error");
        }
    }
}

void Store::release(long long kBytes)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Held at zero: taking 12 KB off an account of 10 leaves 0, not a negative size.
    m_sizeInKBytes = std::max(0LL, m_sizeInKBytes - kBytes);
}

std::vector<String> Store::listSessions(const String& userName, int max)
{
    // The ID made with an empty session name serves as the prefix shared by the user's sessions.
    // An owner's own "-" is escaped, so the first raw one ends the owner's part.
    String prefix = makeSessionID(userName, String());
    auto entries = directoryEntries(m_spoolDir);
    if (!entries)
        throw Exception("can't open spoolDir");
    std::vector<String> names;
    for (const String& name : *entries) {
        if (static_cast<int>(names.size()) >= max)
            break;
        if (!name.startsWith(prefix.view()))
            continue;
        // A name this store would not make for any session name is not one of the user's.
        if (auto sessionName = unescapeNameComponent(name.view().substr(static_cast<size_t>(prefix.length())), sessionIDReserved))
            names.push_back(*sessionName);
    }
    return names;
}

// Reads the info file without taking m_lock, so for an open session it gives the counts last
// saved, not those of the moment. A missing directory gives zeros.
SessionCounts Store::sessionInfo(const String& userName, const String& sessionName)
{
    String dir = sessionPath(makeSessionID(userName, sessionName));
    Log& log = Log::instance();
    log.write(3, "dir = " + dir);
    SessionCounts counts;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return counts;
    if (readSessionInfo(dir + "/" + Session::infoFileName, counts))
        log.logf(3, "read previous session: files=%d, tracks=%d, size_KB=%lld", counts.files, counts.tracks, counts.sizeInKBytes);
    return counts;
}

// This getter and the two below lock because connection threads change the counts at any time; the
// value may be out of date once returned.
int Store::getOpenSessions()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_openSessions;
}

int Store::getSessionsTotal()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sessionsTotal;
}

long long Store::getSizeInKBytes()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sizeInKBytes;
}
