#pragma once
// One upload area in the spool: a directory of numbered tracks (a data track holds a directory
// tree, an image track an ISO image, an audio track a CD-format WAV file) and the info file
// "ZEDavuzov.info" with its counts, which survives the connection.
//
// Created only by Store::createSession and used by the one connection thread that opened it
// (saveInfo excepted). Every byte stored goes through copy()/copy2() and Store::write. Every
// write stays inside the session directory: each name is opened component by component from it
// without following a symbolic link, whatever links the session holds. Operations throw
// Exception with the user's message; an upload that fails consumes the rest of its announced
// bytes from the input stream first, so the command stream stays in step.

#include "core/AlignedBuffer.h"
#include "core/String.h"
#include "core/UniqueFd.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AudioToWAV;
class BackgroundDigest;
class Sha256;
struct ManifestEntry;
class DeferredManifest;
class InputStream;
class Store;

// The counts of the info file.
struct SessionCounts {
    int files = 0;
    int tracks = 0;
    long long sizeInKBytes = 0;
    bool operator==(const SessionCounts&) const = default;
};

// Reads the lines "sizeInKBytes", "files" and "tracks" of an info file (configuration-file
// syntax, other names ignored). False when the file cannot be opened.
bool readSessionInfo(const String& path, SessionCounts& counts);
// The three lines of an info file, in their order.
String formatSessionInfo(const SessionCounts& counts);

class Session {
public:
    static constexpr const char* infoFileName = "ZEDavuzov.info";

    // A new session (no directory yet) creates its directory (mode 0700) and an empty info file;
    // an existing one reads its counts back (its track count is at least the highest track
    // number in the directory, so no track is ever reused). Throws "internal error: Cannot
    // create infofile.", "internal error: Cannot read sessionInfo.".
    Session(std::shared_ptr<Store> store, int connectionNumber, const String& id, const String& dir);
    // Closes an open audio track and an open file, writes the info file, gives the slot back and,
    // with removeSessions set, removes the directory. Never throws.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Creates (replacing whatever is there) the file name in the data track; it stays open.
    // Throws "cannot open file", "file name contains link".
    void putFileStart(const String& name);
    // Appends exactly length bytes of the stream to the open file. Throws "no open file",
    // "session too big", "unexpected end of inStream" and the store's write errors.
    void putFileContinue(InputStream& input, long long length);
    void putFileContinue(const char* buffer, long long length);
    // Closes the open file; with mode >= 0 sets its permission bits (mode & 0777: never
    // set-user-id, set-group-id or sticky) and both times to mtime, on the file written.
    void putFileEnd(int mode, time_t mtime);
    void putFile(const String& name, InputStream& input, long long length, int mode, time_t mtime);
    // A file of size bytes: content, then zero bytes.
    void putDummy(const String& name, const String& content, long long size, int mode, time_t mtime);
    // The directory name (and its missing parents) in the data track, with both times set.
    void mkdir(const String& name, time_t mtime);
    // Deletes a file, link or directory tree of the data track (links are never followed).
    void remove(const String& name);
    // A symbolic link name in the data track pointing at target, a file on the server.
    void linkFile(const String& target, const String& name);

    // Starts a track of the type ("dir", "image", "iso", "wav", "mp3", "ogg", "inf" or any other)
    // and makes it current; audio types start their decoder unless linkOnly. Returns the track
    // number. "inf" names the current track's information file and counts no track.
    int newTrack(const String& type, bool linkOnly);
    // Appends length bytes of the stream to the current track, decoding audio on the way.
    // Throws "cannot store track", "unexpected end of converter" and the errors of copy2.
    void putTrack(InputStream& input, long long length);
    // A track from a file on the server: a symbolic link for data and CD-format WAV files,
    // decoded otherwise. Throws "Cannot open track <path> on the server" and WAVInfo's errors.
    void linkTrack(const String& serverPath, const String& type);
    // Asks the file system for the blocks of length more bytes of the current track at once, for
    // a track whose length is known before its bytes come.
    void reserveTrackSpace(long long length);
    // Removes the current track, which did not come whole (a read that failed): its file, its
    // number and the bytes it added to the session's and the spool's size.
    void discardCurrentTrack();
    // Finishes the current audio track: the decoder's last output and the WAV header. A track
    // that decoded to no audio at all is removed and throws "audio track contains no audio".
    void closeAudioTrack();

    // The checksums of the files uploaded into the data track at trackPath (a path firstTrack or
    // nextTrack gave), computed while they were written; files linked from the server or changed
    // after they were written are not in it.
    std::vector<ManifestEntry> manifest(const String& trackPath) const;
    // The same, read only when it is first used.
    DeferredManifest deferredManifest(const String& trackPath) const;

    // Tracks in number order: the path of the first/next one, or nothing.
    std::optional<String> firstTrack();
    std::optional<String> nextTrack();

    // The two write paths of all upload data. Throw "session too big" before any byte of the
    // chunk is written, "Session::copy: fd == -1" / "Session::copy2: fd == -1".
    void copy(const char* buffer, long long length, int fd);
    void copy2(InputStream& input, int fd, long long length);

    // Writes the info file when the counts differ from what it holds. Any thread: the Store
    // calls it for the open sessions before the process ends. Never throws.
    void saveInfo() noexcept;
    // Asked when an operation ends: true keeps the counts of that moment for saveDeferredInfo
    // instead of writing them (for a connection that has the next command at hand already, and
    // saves before it sends the replies or waits for its client). The connection's thread only.
    void setInfoDeferral(std::function<bool()> deferNow) { m_deferInfo = std::move(deferNow); }
    bool hasInfoDeferral() const { return static_cast<bool>(m_deferInfo); }
    // Writes the counts kept by the deferral, if any.
    void saveDeferredInfo() noexcept;

    const String& getId() const { return m_id; }
    const String& getDir() const { return m_dir; }
    int getConnectionNumber() const { return m_connectionNumber; }
    int getFiles() const { return m_files; }
    int getTracks() const { return m_tracks; }
    int getTrackIndex() const { return m_trackIndex; }
    long long getSizeInBytes() const { return m_sizeInBytes; }
    // Path of the current track (or its information file); empty when none.
    const String& getCurrent() const { return m_current; }
    bool hasAudioTrackOpen() const { return m_decoder != nullptr; }

private:
    // Brings the info file up to date when an operation ends, however it ends.
    class InfoSaver {
    public:
        explicit InfoSaver(Session& session) : m_session(session) {}
        ~InfoSaver() { m_session.operationEnded(); }
        InfoSaver(const InfoSaver&) = delete;
        InfoSaver& operator=(const InfoSaver&) = delete;

    private:
        Session& m_session;
    };

    // A name of the data track: the directory that holds it, opened from the session directory
    // without following a link (missing directories created), and its last component. The empty
    // name is the track itself. The directory is invalid when it cannot be opened for another
    // reason. Throws "file name contains link", "file name contains /../". The directory
    // descriptor is the session's (see m_placedDir): valid until the next placeInTrack.
    struct Placed {
        int dir = -1;
        std::string leaf;
        std::string path; // the name's components joined, as the manifest records it
        bool exists = false; // the leaf exists (and is no link)
        bool isDirectory = false;
    };
    // lookAtLeaf false leaves out the look at the leaf (exists stays false, and a link there is
    // not noticed): for a caller that creates the leaf exclusively first.
    Placed placeInTrack(const String& name, bool lookAtLeaf = true);
    // The directory name of the data track, opened (and created) the same way.
    UniqueFd openInTrack(const String& name);
    // The current track's (or information file's) name in the session directory.
    std::string currentName() const;
    std::string_view currentNameView() const;
    void ensureDataTrack();
    // nameless: the file gets its name only when it is closed (an upload of a known length,
    // dropped when it does not arrive whole); otherwise it is written under its name.
    void startFile(const String& name, bool nameless);
    void endFile(int mode, time_t mtime);
    // Closes the open file and gives it its name in the track.
    void closeOpenFile();
    // The record of the open file's checksum, appended when the file is closed.
    void recordDigest();
    void hashed(const char* buffer, long long length, int fd);
    // Drops the open file of an upload that did not arrive whole, with its count and its KB:
    // nothing half-written stays in the session.
    void discardOpenFile();
    int highestTrackOnDisk() const;
    void checkSize(long long length) const;
    // Rounds the byte count up to a whole KB, as every stored chunk is counted.
    void roundUpSize();
    // copy2 that also tells how many bytes it took from the stream.
    void copyFromStream(InputStream& input, int fd, long long length, long long& consumed, const char* fdMessage);
    // Reads and drops what the decoder still has, so it takes the rest of its announced input.
    void drainDecoder();
    // Removes the current track's file and takes back its number.
    void forgetCurrentTrack();

    std::shared_ptr<Store> m_store;
    int m_connectionNumber;
    String m_id;
    String m_dir;
    long long m_maxKBytes; // maxMBytesPerSession in KB; fixed while a session can be open
    UniqueFd m_dirFd; // the session directory: every name of the session is opened from here
    UniqueFd m_openFile;
    // An upload of a known length is written to a file without a name (O_TMPFILE) that gets its
    // name when it is closed: a server that ends in the middle leaves no half file behind.
    // Where the file system cannot, it is written under its name (m_openNamed) and removed on
    // discard.
    // The directory the open file is named in: m_placedDir while the file is written within
    // one command, else a descriptor of its own (m_openDirOwned), as commands between the start
    // and the end of the file may place other names.
    int m_openDir = -1;
    UniqueFd m_openDirOwned;
    std::string m_openLeaf;
    bool m_openNamed = false;
    // While a nameless file is open the info file counts the session without it (saveInfo
    // may run in another thread when the process ends).
    std::atomic<bool> m_openNameless = false;
    std::atomic<long long> m_sizeAtOpen = 0;
    String m_current;
    int m_trackIndex = 0;
    // Changed by the connection thread only; atomic because saveInfo may read them elsewhere.
    std::atomic<int> m_files = 0;
    std::atomic<int> m_tracks = 0;
    std::atomic<long long> m_sizeInBytes = 0;
    // The size when the current track was started, for taking a discarded track off again.
    long long m_sizeAtTrackStart = 0;
    std::mutex m_infoLock; // guards m_recorded and the writing of the info file
    std::optional<SessionCounts> m_recorded; // what the info file holds, once written
    void operationEnded() noexcept;
    SessionCounts currentCounts() const;
    void saveCounts(const SessionCounts& counts) noexcept;

    std::function<bool()> m_deferInfo;
    std::optional<SessionCounts> m_deferredCounts; // the connection's thread only
    std::unique_ptr<AudioToWAV> m_decoder;
    AlignedBuffer m_copyBuffer; // copy2's chunks, allocated at the first upload
    // The directory of the last name placed, by its components from the session directory (the
    // track first), opened without following a link. Only this session changes its tree, and
    // it deletes only the leaves of names it places: the directory stays the one those
    // components lead to.
    std::vector<std::string> m_placedParts;
    UniqueFd m_placedDir;
    // The directory part of the name that placed it, as sent, and its components below the track
    // joined; only while m_placedByText.
    bool m_placedByText = false;
    std::string m_placedDirText;
    std::string m_placedPath;
    String m_checkedDataTrack; // m_current when it was last seen to be a data directory
    UniqueFd m_infoFile; // the info file, rewritten in place
    UniqueFd m_recordFile; // the checksum records, opened at the first record
    int m_infoLength = 0; // its length as last written
    // The checksum of the open file, fed by every chunk written to it, and its name in the track.
    std::unique_ptr<Sha256> m_digest;
    std::unique_ptr<Sha256> m_spareDigest; // a spent digest set up again, for the next file
    String m_digestTrack;
    String m_digestPath;
    long long m_digestBytes = 0;
    // Hashes the chunks of large uploads beside the copy; made at the first one. Declared after
    // the copy buffer and the digest, so that it ends first.
    std::unique_ptr<BackgroundDigest> m_hasher;
};
