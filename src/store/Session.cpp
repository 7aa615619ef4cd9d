#include "store/Session.h"

#include "audio/AudioInfo.h"
#include "audio/AudioToWAV.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/InputStream.h"
#include "core/SystemCall.h"
#include "log/Log.h"
#include "store/Manifest.h"
#include "store/Sha256.h"
#include "store/SpoolSettings.h"
#include "store/SpoolTree.h"
#include "store/Store.h"
#include "store/WriterState.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int chunkSize = 16384;
// Uploads reach the store in large pieces: each write takes the store's lock and checks the disk.
constexpr int copyChunkSize = 256 * 1024;
constexpr int firstHashedChunkSize = 64 * 1024;
constexpr int zeroBlockSize = 65536;

String stripTrailingSlashes(const String& path)
{
    int end = path.length();
    while (end > 1 && path.charAt(end - 1) == '/')
        --end;
    return path.substring(0, end);
}

// Creates every missing directory of path (mode 0700), the last component too when asked.
void makeDirs(const String& path, bool includeLast)
{
    std::string p = path.str();
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i < p.size() && p[i] != '/')
            continue;
        if (i == p.size() && !includeLast)
            break;
        if (p[i - 1] == '/')
            continue;
        ::mkdir(p.substr(0, i).c_str(), 0700);
    }
}

// Access and modification time of an open file or directory: never through a name.
void setTimes(int fd, time_t mtime)
{
    struct timespec times[2] = { { mtime, 0 }, { mtime, 0 } };
    ::futimens(fd, times);
}

UniqueFd openDirectoryNoLink(const String& path)
{
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void skipInput(InputStream& input, long long count)
{
    while (count > 0) {
        int step = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        int skipped = input.skip(step);
        if (skipped <= 0)
            return;
        count -= skipped;
    }
}

} // namespace

bool readSessionInfo(const String& path, SessionCounts& counts)
{
    UniqueFile file(::fopen(path.c_str(), "re"));
    if (!file)
        return false;
    char line[1024];
    while (::fgets(line, sizeof line, file.get())) {
        if (line[0] == '#')
            continue;
        size_t length = ::strcspn(line, "\r\n");
        line[length] = '\0';
        size_t nameEnd = ::strcspn(line, " \t=");
        String name(line, static_cast<int>(nameEnd));
        const char* value = line + nameEnd;
        value += ::strspn(value, " \t=");
        if (name.isEmpty() && *value == '\0')
            continue;
        long long number;
        if (::sscanf(value, "%lld", &number) != 1)
            continue;
        if (name == "sizeInKBytes")
            counts.sizeInKBytes = number;
        else if (name == "files")
            counts.files = static_cast<int>(number);
        else if (name == "tracks")
            counts.tracks = static_cast<int>(number);
    }
    return true;
}

String formatSessionInfo(const SessionCounts& counts)
{
    return String("sizeInKBytes=") + counts.sizeInKBytes + "\nfiles=" + counts.files + "\ntracks=" + counts.tracks + "\n";
}

Session::Session(std::shared_ptr<Store> store, int connectionNumber, const String& id, const String& dir)
    : m_store(std::move(store))
    , m_connectionNumber(connectionNumber)
    , m_id(id)
    , m_dir(stripTrailingSlashes(dir))
    , m_maxKBytes(static_cast<long long>(m_store->getSettings().getInt("maxMBytesPerSession")) * 1024)
{
    struct stat st;
    if (::stat(m_dir.c_str(), &st) != 0) {
        makeDirs(m_dir, true);
        m_dirFd = openDirectoryNoLink(m_dir);
        UniqueFd fd(m_dirFd ? ::openat(m_dirFd.get(), infoFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666) : -1);
        if (!fd)
            throw Exception("internal error: Cannot create infofile.");
        m_infoFile = std::move(fd);
        return;
    }
    m_dirFd = openDirectoryNoLink(m_dir);
    SessionCounts counts;
    counts.sizeInKBytes = (m_sizeInBytes + 1023) / 1024;
    if (!m_dirFd || !readSessionInfo(m_dir + "/" + infoFileName, counts))
        throw Exception("internal error: Cannot read sessionInfo.");
    m_files = counts.files;
    // An info file that lags behind (an old crash) must not make a new track take the name of
    // one that exists, perhaps a link to a server file.
    m_tracks = std::max(counts.tracks, highestTrackOnDisk());
    m_sizeInBytes = counts.sizeInKBytes * 1024;
    Log::instance().logf(3, "read previous session: files=%d, tracks=%d, size_KB=%lld", counts.files, counts.tracks, counts.sizeInKBytes);
}

Session::~Session()
{
    Log& log = Log::instance();
    try {
        if (m_decoder)
            closeAudioTrack();
    } catch (const Exception& e) {
        log.write(3, "Session::~Session: " + e.getMessage());
    }
    closeOpenFile();
    saveInfo();
    m_store->unregister(*this);
    try {
        if (m_store->getSettings().removeSessions())
            m_store->removeSession(m_id);
    } catch (const Exception& e) {
        log.write(3, "Session::~Session: " + e.getMessage());
    }
}

int Session::highestTrackOnDisk() const
{
    int highest = 0;
    if (auto names = directoryEntries(m_dir))
        for (const String& name : *names) {
            int number;
            if (::sscanf(name.c_str(), "track%d", &number) == 1 && number > highest)
                highest = number;
        }
    return highest;
}

SessionCounts Session::currentCounts() const
{
    SessionCounts counts;
    bool nameless = m_openNameless.load();
    counts.sizeInKBytes = ((nameless ? m_sizeAtOpen.load() : m_sizeInBytes.load()) + 1023) / 1024;
    counts.files = m_files.load() - (nameless ? 1 : 0);
    counts.tracks = m_tracks.load();
    return counts;
}

void Session::saveInfo() noexcept
{
    saveCounts(currentCounts());
}

void Session::operationEnded() noexcept
{
    bool defer = false;
    try {
        defer = m_deferInfo && m_deferInfo();
    } catch (...) {
    }
    if (defer) {
        m_deferredCounts = currentCounts();
        return;
    }
    m_deferredCounts.reset();
    saveInfo();
}

void Session::saveDeferredInfo() noexcept
{
    if (!m_deferredCounts)
        return;
    SessionCounts counts = *m_deferredCounts;
    m_deferredCounts.reset();
    saveCounts(counts);
}

void Session::saveCounts(const SessionCounts& counts) noexcept
{
    std::lock_guard<std::mutex> guard(m_infoLock);
    if (m_recorded == counts)
        return;
    // In place on the open file: a few dozen bytes in one write, which a crash of the process
    // cannot tear (a shorter text leaves at most a piece of its last line behind until the
    // truncation, which the reader skips). Renaming a new file over the old one costs a flush
    // of its data on this file system each time.
    std::string text = formatSessionInfo(counts).str();
    if (!m_infoFile && m_dirFd) {
        m_infoFile.reset(::openat(m_dirFd.get(), infoFileName, O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat st;
        m_infoLength = m_infoFile && ::fstat(m_infoFile.get(), &st) == 0 ? static_cast<int>(st.st_size) : INT_MAX;
    }
    if (m_infoFile) {
        int length = static_cast<int>(text.size());
        if (::pwrite(m_infoFile.get(), text.data(), text.size(), 0) == length
            && (length >= m_infoLength || ::ftruncate(m_infoFile.get(), length) == 0)) {
            m_infoLength = length;
            m_recorded = counts;
            return;
        }
        m_infoFile.reset();
    }
    try {
        writeFileAtomically(m_dir + "/" + infoFileName, formatSessionInfo(counts).view(), 0600);
        m_recorded = counts;
    } catch (const Exception& e) {
        Log::instance().write(3, "Session: cannot write the info file: " + e.getMessage());
    } catch (const std::exception&) {
        Log::instance().write(3, "Session: cannot write the info file");
    }
}

namespace {

// Linking a nameless file in through /proc/self/fd needs /proc.
bool canNameTmpFiles()
{
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

// Names the nameless file: by its descriptor where the process may (that takes the capability
// to find files by descriptor), else through /proc, which costs a walk of several names.
bool linkNameless(int file, int dir, const char* leaf)
{
    static std::atomic<bool> byDescriptor { true };
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(file, "", dir, leaf, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM)
            return false;
        byDescriptor.store(false, std::memory_order_relaxed);
    }
    std::string self = "/proc/self/fd/" + std::to_string(file);
    return ::linkat(AT_FDCWD, self.c_str(), dir, leaf, AT_SYMLINK_FOLLOW) == 0;
}

} // namespace

void Session::closeOpenFile()
{
    recordDigest();
    if (m_openFile && !m_openNamed) {
        if (!linkNameless(m_openFile.get(), m_openDir, m_openLeaf.c_str())) {
            int error = errno;
            Log::instance().write(1, errorText("Session: cannot name the uploaded file " + m_openLeaf, error));
        }
    }
    m_openNameless = false;
    m_openFile.reset();
    m_openDir = -1;
    m_openDirOwned.reset();
    m_openLeaf.clear();
}

void Session::discardOpenFile()
{
    if (!m_openFile)
        return;
    if (m_openNamed)
        ::unlinkat(m_openDir, m_openLeaf.c_str(), 0);
    Log::instance().write(2, "Session: incomplete upload of " + String(m_openLeaf.c_str()) + " discarded");
    // Its checksum is of bytes that are not kept.
    m_digest.reset();
    m_openFile.reset();
    m_openDir = -1;
    m_openDirOwned.reset();
    m_openLeaf.clear();
    long long added = m_sizeInBytes - m_sizeAtOpen;
    if (added > 0) {
        m_sizeInBytes = m_sizeAtOpen.load();
        m_store->release((added + 1023) / 1024);
    }
    m_files -= 1;
    m_openNameless = false;
}

void Session::recordDigest()
{
    if (!m_digest)
        return;
    std::unique_ptr<Sha256> digest = std::move(m_digest);
    if (!Manifest::append(m_recordFile, m_dirFd.get(), Manifest::fileRecord(digest->hex(), m_digestBytes, m_digestTrack, m_digestPath)))
        Log::instance().write(3, "Session: cannot record the checksum of " + m_digestPath);
    // Setting up a digest costs about as much as hashing a small file: the next file takes this one.
    if (digest->restart())
        m_spareDigest = std::move(digest);
}

void Session::hashed(const char* buffer, long long length, int fd)
{
    if (m_digest && m_openFile && fd == m_openFile.get()) {
        m_digest->update(buffer, length);
        m_digestBytes += length;
    }
}

std::vector<ManifestEntry> Session::manifest(const String& trackPath) const
{
    String track = File(trackPath).getName();
    return Manifest::read(m_dir, track, trackPath);
}

DeferredManifest Session::deferredManifest(const String& trackPath) const
{
    return DeferredManifest(m_dir, File(trackPath).getName(), trackPath);
}

std::string_view Session::currentNameView() const
{
    std::string_view path = m_current.view();
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Session::currentName() const
{
    return std::string(currentNameView());
}

void Session::ensureDataTrack()
{
    // A track linked to a server directory is not ours to write into: uploads get a track of
    // their own.
    if (!m_current.isEmpty() && m_current == m_checkedDataTrack)
        return;
    struct stat st;
    if (!m_current.isEmpty() && ::fstatat(m_dirFd.get(), currentName().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        m_checkedDataTrack = m_current;
        return;
    }
    newTrack("dir", false);
}

namespace {

[[noreturn]] void throwNameError(int error)
{
    if (error == EINVAL)
        throw Exception("file name contains /../");
    throw Exception("file name contains link");
}

} // namespace

Session::Placed Session::placeInTrack(const String& name, bool lookAtLeaf)
{
    Placed placed;
    std::string_view text = name.view();
    size_t slash = text.rfind('/');
    std::string_view dirText = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    std::string_view leafText = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // Files of one directory usually come one after another: its descriptor, opened the safe
    // way, serves them all until the tree changes by another route than a new file. A name whose
    // directory part is the very text of the last one, in the same track, has its components:
    // only the leaf is new.
    bool plainLeaf = !leafText.empty() && leafText != "." && leafText != "..";
    if (plainLeaf && m_placedDir && m_placedByText && dirText == m_placedDirText && currentNameView() == m_placedParts.front()) {
        placed.leaf = leafText;
        placed.path = m_placedPath;
        if (!placed.path.empty())
            placed.path += '/';
        placed.path += leafText;
    } else {
        std::vector<std::string> components = splitSpoolName(text);
        for (const std::string& part : components) {
            if (!placed.path.empty())
                placed.path += '/';
            placed.path += part;
        }
        std::vector<std::string> parts;
        parts.reserve(components.size() + 1);
        parts.push_back(currentName());
        for (std::string& part : components)
            parts.push_back(std::move(part));
        placed.leaf = std::move(parts.back());
        parts.pop_back();
        if (placed.leaf == "..")
            throwNameError(EINVAL);
        if (!m_placedDir || parts != m_placedParts) {
            m_placedDir.reset();
            m_placedParts.clear();
            m_placedByText = false;
            UniqueFd dir = openSpoolDirectory(m_dirFd.get(), parts, true);
            if (!dir) {
                if (errno == ELOOP || errno == EINVAL)
                    throwNameError(errno);
                return placed;
            }
            m_placedDir = std::move(dir);
            m_placedParts = std::move(parts);
        }
        // A directory within the track (not the session directory of the empty name) serves the
        // next names with the same directory part, as sent.
        m_placedByText = plainLeaf && !m_placedParts.empty();
        if (m_placedByText) {
            // The leaf holds no '/': the directory's components are the path up to its last one.
            size_t cut = placed.path.rfind('/');
            m_placedDirText = dirText;
            m_placedPath = cut == std::string::npos ? std::string() : placed.path.substr(0, cut);
        }
    }
    placed.dir = m_placedDir.get();
    struct stat st;
    if (lookAtLeaf && ::fstatat(placed.dir, placed.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            throwNameError(ELOOP);
        placed.exists = true;
        placed.isDirectory = S_ISDIR(st.st_mode);
    }
    return placed;
}

UniqueFd Session::openInTrack(const String& name)
{
    std::vector<std::string> parts = splitSpoolName(name.view());
    parts.insert(parts.begin(), currentName());
    UniqueFd dir = openSpoolDirectory(m_dirFd.get(), parts, true);
    if (!dir && (errno == ELOOP || errno == EINVAL))
        throwNameError(errno);
    return dir;
}

void Session::putFileStart(const String& name)
{
    InfoSaver saver(*this);
    startFile(name, false);
}

void Session::startFile(const String& name, bool nameless)
{
    closeOpenFile();
    ensureDataTrack();
    Placed placed = placeInTrack(name, nameless);
    m_openNamed = false;
    if (placed.dir >= 0 && nameless && canNameTmpFiles()) {
        // An upload of a known length is written without a name and named once it is whole;
        // what stands at the name now is replaced.
        if (placed.exists) {
            deleteSpoolEntry(placed.dir, placed.leaf.c_str(), &m_store->getWriters());
            if (placed.isDirectory)
                m_checkedDataTrack = String();
        }
        m_openFile.reset(::openat(placed.dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    }
    if (!m_openFile && placed.dir >= 0) {
        m_openNamed = true;
        // Most names are new: created at once, the look at what is there only when that fails.
        m_openFile.reset(::openat(placed.dir, placed.leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!m_openFile && errno == EEXIST) {
            placed = placeInTrack(name, true);
            if (placed.exists) {
                deleteSpoolEntry(placed.dir, placed.leaf.c_str(), &m_store->getWriters());
                // The entry may have been the data track itself.
                if (placed.isDirectory)
                    m_checkedDataTrack = String();
            }
            m_openFile.reset(::openat(placed.dir, placed.leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        }
    }
    if (!m_openFile) {
        Log::instance().write(3, "Session::putFileStart: fopen");
        throw Exception("cannot open file");
    }
    // The placed directory belongs to the cache, which a command between the start and the end of
    // this file may move on: a file started by one command and ended by another keeps a
    // descriptor of its own to be named and removed in. One written within a single command
    // (nameless) is named before any other name is placed.
    if (nameless) {
        m_openDir = placed.dir;
    } else {
        m_openDirOwned.reset(::fcntl(placed.dir, F_DUPFD_CLOEXEC, 0));
        m_openDir = m_openDirOwned.get();
    }
    m_openLeaf = placed.leaf;
    m_sizeAtOpen = m_sizeInBytes.load();
    m_openNameless = !m_openNamed;
    m_files += 1;
    m_digest = m_spareDigest ? std::move(m_spareDigest) : std::make_unique<Sha256>();
    m_digestTrack = currentName();
    m_digestPath = String(placed.path);
    m_digestBytes = 0;
}

void Session::putFileContinue(InputStream& input, long long length)
{
    if (!m_openFile) {
        skipInput(input, length);
        Log::instance().write(3, "Session::putFileContinue: no open file");
        throw Exception("no open file");
    }
    long long consumed = 0;
    try {
        copyFromStream(input, m_openFile.get(), length, consumed, "Session::copy2: fd == -1");
    } catch (...) {
        skipInput(input, length - consumed);
        throw;
    }
}

void Session::putFileContinue(const char* buffer, long long length)
{
    if (!m_openFile) {
        Log::instance().write(3, "Session::putFileContinue: no open file");
        throw Exception("no open file");
    }
    copy(buffer, length, m_openFile.get());
}

void Session::putFileEnd(int mode, time_t mtime)
{
    InfoSaver saver(*this);
    endFile(mode, mtime);
}

void Session::endFile(int mode, time_t mtime)
{
    if (!m_openFile)
        return;
    if (mode >= 0) {
        // On the descriptor of the file written: its name may have been replaced meanwhile.
        ::fchmod(m_openFile.get(), static_cast<mode_t>(mode) & 0777);
        setTimes(m_openFile.get(), mtime);
    }
    closeOpenFile();
}

void Session::putFile(const String& name, InputStream& input, long long length, int mode, time_t mtime)
{
    InfoSaver saver(*this);
    try {
        startFile(name, true);
    } catch (...) {
        skipInput(input, length);
        throw;
    }
    try {
        putFileContinue(input, length);
    } catch (...) {
        discardOpenFile();
        throw;
    }
    endFile(mode, mtime);
}

void Session::putDummy(const String& name, const String& content, long long size, int mode, time_t mtime)
{
    InfoSaver saver(*this);
    startFile(name, true);
    try {
        copy(content.c_str(), content.length(), m_openFile.get());
        std::vector<char> zeros(zeroBlockSize, 0);
        long long remaining = size - content.length();
        while (remaining > 0) {
            long long step = remaining < zeroBlockSize ? remaining : zeroBlockSize;
            copy(zeros.data(), step, m_openFile.get());
            remaining -= step;
        }
    } catch (...) {
        discardOpenFile();
        throw;
    }
    endFile(mode, mtime);
}

void Session::mkdir(const String& name, time_t mtime)
{
    InfoSaver saver(*this);
    ensureDataTrack();
    UniqueFd dir = openInTrack(name);
    if (dir)
        setTimes(dir.get(), mtime);
}

void Session::remove(const String& name)
{
    InfoSaver saver(*this);
    ensureDataTrack();
    Placed placed = placeInTrack(name);
    if (placed.dir >= 0) {
        deleteSpoolEntry(placed.dir, placed.leaf.c_str(), &m_store->getWriters());
        std::string path;
        for (const std::string& part : splitSpoolName(name.view()))
            path += (path.empty() ? "" : "/") + part;
        Manifest::append(m_recordFile, m_dirFd.get(), Manifest::removalRecord(currentName(), String(path)));
    }
    m_checkedDataTrack = String();
}

void Session::linkFile(const String& target, const String& name)
{
    InfoSaver saver(*this);
    ensureDataTrack();
    Placed placed = placeInTrack(name);
    if (placed.dir < 0 || ::symlinkat(target.c_str(), placed.dir, placed.leaf.c_str()) != 0)
        throw Exception("cannot create link");
}

int Session::newTrack(const String& type, bool linkOnly)
{
    InfoSaver saver(*this);
    if (m_decoder)
        closeAudioTrack();
    const SpoolSettings& settings = m_store->getSettings();
    const char* extension = "";
    std::unique_ptr<AudioToWAV> decoder;
    if (type == "image" || type == "iso") {
        extension = ".iso";
    } else if (type == "inf") {
        if (!m_current.isEmpty()) {
            String name = File(m_current).getName();
            if (name.length() >= 4)
                m_current = m_current.substring(0, m_current.length() - 4) + ".inf";
        }
        return m_tracks;
    } else if (type == "wav") {
        extension = ".wav";
        if (!linkOnly)
            decoder = std::make_unique<WAVToWAV>(settings.getValue("soxPath"));
    } else if (type == "mp3") {
        extension = ".wav";
        if (!linkOnly)
            decoder = std::make_unique<MP3ToWAV>(settings.getValue("mpg123Path"), settings.getValue("mpg123Args"));
    } else if (type == "ogg") {
        extension = ".wav";
        if (!linkOnly)
            decoder = std::make_unique<OggToWAV>(settings.getValue("ogg123Path"), settings.getValue("soxPath"));
    }
    m_decoder = std::move(decoder);
    m_checkedDataTrack = String();
    int number = ++m_tracks;
    m_sizeAtTrackStart = m_sizeInBytes;
    char name[32];
    ::snprintf(name, sizeof name, "track%03d%s", number, extension);
    m_current = m_dir + "/" + name;
    m_trackIndex = number;
    return number;
}

void Session::putTrack(InputStream& input, long long length)
{
    InfoSaver saver(*this);
    // A linked track is a symbolic link to a server file: never append through it. Appended at
    // the end by a seek rather than O_APPEND, which splice refuses; the session has one writer.
    UniqueFd fd(m_current.isEmpty() ? -1 : ::openat(m_dirFd.get(), currentName().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd && ::lseek(fd.get(), 0, SEEK_END) < 0)
        fd.reset();
    if (!fd) {
        skipInput(input, length);
        throw Exception("cannot store track");
    }
    if (m_decoder) {
        m_decoder->setInput(input);
        m_decoder->addInput(length);
        try {
            const char* block;
            while (int n = m_decoder->read(&block))
                copy(block, n, fd.get());
        } catch (...) {
            drainDecoder();
            throw;
        }
        return;
    }
    long long consumed = 0;
    try {
        copyFromStream(input, fd.get(), length, consumed, "Session::copy2: fd == -1");
    } catch (...) {
        skipInput(input, length - consumed);
        throw;
    }
}

void Session::reserveTrackSpace(long long length)
{
    UniqueFd fd(m_current.isEmpty() ? -1 : ::openat(m_dirFd.get(), currentName().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Only a hint to the file system: where it cannot, the blocks are found as the bytes come.
    if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, st.st_size, length) != 0)
        Log::instance().write(4, errorText("Session::reserveTrackSpace"));
}

void Session::discardCurrentTrack()
{
    if (m_current.isEmpty())
        return;
    InfoSaver saver(*this);
    if (m_decoder) {
        drainDecoder();
        m_decoder.reset();
    }
    long long written = m_sizeInBytes - m_sizeAtTrackStart;
    if (written > 0) {
        m_sizeInBytes = m_sizeAtTrackStart;
        m_store->release((written + 1023) / 1024);
    }
    forgetCurrentTrack();
}

void Session::forgetCurrentTrack()
{
    ::unlinkat(m_dirFd.get(), currentName().c_str(), 0);
    m_tracks -= 1;
    m_trackIndex = m_tracks;
    m_current = String();
}

void Session::drainDecoder()
{
    try {
        const char* block;
        while (m_decoder->read(&block) > 0) {
        }
    } catch (const Exception&) {
    }
}

void Session::closeAudioTrack()
{
    Log& log = Log::instance();
    log.logCategory("audioToWAV", "Session::closeAudioTrack()");
    if (!m_decoder) {
        log.write(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    std::unique_ptr<AudioToWAV> decoder = std::move(m_decoder);
    decoder->finishInput();
    InfoSaver saver(*this);
    UniqueFd fd(::openat(m_dirFd.get(), currentName().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
        log.write(3, "Session::closeAudioTrack: cannot open " + m_current);
        throw Exception("cannot store track");
    }
    ::lseek(fd.get(), 0, SEEK_END);
    const char* block;
    while (int n = decoder->read(&block))
        copy(block, n, fd.get());
    if (decoder->getDataBytes() == 0) {
        // A decoder that understood nothing of its input exits quietly; burning that as a silent
        // track would hide the failure.
        fd.reset();
        forgetCurrentTrack();
        throw Exception("audio track contains no audio");
    }
    decoder->writeHeader(fd.get());
    log.logCategory("audioToWAV", "Session::closeAudioTrack() end");
}

void Session::linkTrack(const String& serverPath, const String& type)
{
    bool cdAudio = false;
    if (type == "wav")
        cdAudio = WAVInfo(serverPath).isCDAudio();
    if (type != "mp3" && type != "ogg" && (type != "wav" || cdAudio)) {
        newTrack(type, true);
        if (::symlinkat(serverPath.c_str(), m_dirFd.get(), currentName().c_str()) != 0)
            throw Exception("cannot create link");
        return;
    }
    UniqueFd fd(::open(serverPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Exception(String("Cannot open track ") + File(serverPath).getName() + " on the server");
    newTrack(type, false);
    struct stat st;
    long long size = ::fstat(fd.get(), &st) == 0 ? st.st_size : 0;
    InputStream input(fd.get(), chunkSize);
    putTrack(input, size);
}

std::optional<String> Session::firstTrack()
{
    if (m_decoder)
        closeAudioTrack();
    m_trackIndex = 0;
    return nextTrack();
}

std::optional<String> Session::nextTrack()
{
    DIR* dir = ::opendir(m_dir.c_str());
    if (!dir)
        return std::nullopt;
    String chosen;
    while (struct dirent* entry = ::readdir(dir)) {
        String name(entry->d_name);
        if (name.endsWith(".inf"))
            continue;
        int number;
        if (::sscanf(entry->d_name, "track%d", &number) == 1 && number == m_trackIndex + 1) {
            chosen = name;
            break;
        }
    }
    ::closedir(dir);
    if (chosen.isEmpty())
        return std::nullopt;
    String path = m_dir + "/" + chosen;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    m_current = path;
    m_trackIndex += 1;
    return path;
}

void Session::checkSize(long long length) const
{
    // Compared against the room left, so that a huge announced length cannot wrap the sum.
    if (length > m_maxKBytes * 1024 - m_sizeInBytes) {
        Log::instance().logf(1, "maxMBytesPerSession (%lld): %lld more bytes refused for session %s", m_maxKBytes / 1024, length,
            m_id.c_str());
        throw Exception("session too big");
    }
}

void Session::roundUpSize()
{
    if (m_sizeInBytes % 1024 != 0)
        m_sizeInBytes += 1024 - m_sizeInBytes % 1024;
}

void Session::copy(const char* buffer, long long length, int fd)
{
    checkSize(length);
    if (fd == -1)
        throw Exception("Session::copy: fd == -1");
    m_sizeInBytes += length;
    m_store->write(buffer, length, fd);
    hashed(buffer, length, fd);
    roundUpSize();
}

void Session::copy2(InputStream& input, int fd, long long length)
{
    long long consumed = 0;
    copyFromStream(input, fd, length, consumed, "Session::copy2: fd == -1");
}

void Session::copyFromStream(InputStream& input, int fd, long long length, long long& consumed, const char* fdMessage)
{
    checkSize(length);
    if (fd == -1)
        throw Exception("%s", fdMessage);
    bool hashing = m_digest && m_openFile && fd == m_openFile.get();
    if (m_copyBuffer.size() < static_cast<size_t>(copyChunkSize))
        m_copyBuffer = AlignedBuffer(static_cast<size_t>(copyChunkSize));
    char* buffer = m_copyBuffer.data();
    // From a few chunks on the hash runs beside the copy (below, the thread's start costs more
    // than it saves), on the chunks read into the hashing thread's buffers.
    bool hashBeside = hashing && length >= 4 * copyChunkSize;
    if (hashBeside && !m_hasher)
        m_hasher = std::make_unique<BackgroundDigest>(copyChunkSize);
    if (hashBeside)
        m_hasher->start(*m_digest);
    // No byte is still being hashed when this ends, however it ends: the digest may be dropped
    // and the file closed.
    struct HashedAll {
        BackgroundDigest* hasher;
        ~HashedAll()
        {
            if (hasher)
                hasher->wait();
        }
    } hashedAll { hashBeside ? m_hasher.get() : nullptr };
    long long remaining = length;
    // Bytes from a pipe (a reading tool's output) go to the file without a copy through here,
    // unless they are hashed on the way.
    bool moveFromPipe = !hashing;
    while (remaining > 0) {
        long long ready = moveFromPipe ? input.pipeBytesReady() : -1;
        if (ready == 0)
            throw Exception("unexpected end of inStream");
        if (ready > 0) {
            long long chunk = std::min(ready, remaining);
            long long done = length - remaining;
            m_sizeInBytes += chunk;
            m_store->splice(input.getFd(), chunk, (done + chunk + 1023) / 1024 - (done + 1023) / 1024, fd);
            input.tookFromDescriptor(chunk);
            consumed += chunk;
            remaining -= chunk;
            // Rounded once at the end, as the read chunks below (whole KB but the last) are.
            if (remaining == 0)
                roundUpSize();
            continue;
        }
        moveFromPipe = false;
        // The hashing thread waits for the first chunk of each file: a short one sets it going
        // sooner.
        int chunkSize = hashBeside && remaining == length ? firstHashedChunkSize : copyChunkSize;
        int chunk = remaining < chunkSize ? static_cast<int>(remaining) : chunkSize;
        char* target = hashBeside ? m_hasher->nextBuffer() : buffer;
        int got = 0;
        while (got < chunk) {
            int n = input.read(target, got, chunk - got);
            if (n < 1)
                throw Exception("unexpected end of inStream");
            got += n;
            consumed += n;
        }
        m_sizeInBytes += chunk;
        m_store->write(target, chunk, fd);
        if (hashBeside) {
            m_hasher->filled(chunk);
            m_digestBytes += chunk;
        } else {
            hashed(buffer, chunk, fd);
        }
        roundUpSize();
        remaining -= chunk;
    }
}
