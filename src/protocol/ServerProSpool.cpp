// The spool commands of the command protocol: sessions, uploads, projects and the export
// directory listings.

#include "audio/AudioInfo.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/InputStream.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "protocol/ClientLimits.h"
#include "protocol/ServerPro.h"
#include "net/Socket.h"
#include "store/Session.h"
#include "store/Store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A decimal (or, for modes, octal) number word as the client sends it; leading text that is not
// a number gives 0, as the old clients expect.
long long parseNumber(const String& word, int base = 10)
{
    // strtoll stops at the first character that is no digit of the base: with base 8 "644" gives
    // 420 and "648" gives 52, and a value out of range is clamped to the limits of long long. Use
    // requireLength instead where the number says how many bytes follow.
    return std::strtoll(word.c_str(), nullptr, base);
}

// A byte count announced by an upload: the stream can only stay in step when it is a number.
long long requireLength(const String& word)
{
    // Unlike parseNumber, a word that is no count is refused here: taking it for 0 would leave the
    // announced bytes in the stream to be read as commands.
    long long value = 0;
    if (!ServerPro::parseLength(word, value))
        throw Exception("error in command");
    return value;
}

String withoutTrailingSlashes(const String& path)
{
    return File(path).getPath();
}

Store& requireStore(std::shared_ptr<Store>& holder)
{
    // The caller's holder shares ownership of the store, so the returned reference stays valid for
    // as long as that holder lives. Keep it in a local variable that outlives the last use of the
    // reference.
    holder = Store::instance();
    if (!holder)
        throw Exception("spool not available");
    return *holder;
}

String exportPath(const String& path)
{
    // Only joins the path to the export directory. A ".." component is not looked for here;
    // refusing it is the job of the nameArgs bits in the command's table row.
    return withoutTrailingSlashes(Config::instance().getActiveValue("exportDir") + "/" + path);
}

bool statPath(const String& path, struct stat& st)
{
    // stat follows symbolic links: a link to a directory counts as a directory, and a link whose
    // target is gone fails like a missing file.
    return ::stat(path.c_str(), &st) == 0;
}

bool endsWithEither(const String& name, const char* lower, const char* upper)
{
    // Just the two given spellings match: "a.mp3" and "a.MP3" do, "a.Mp3" does not.
    return name.endsWith(lower) || name.endsWith(upper);
}

// " MP3 <seconds>" and the like for audio files, "" for others.
String playingTimeText(const String& name, const String& path)
{
    const char* label = endsWithEither(name, ".mp3", ".MP3") ? " MP3 "
        : endsWithEither(name, ".ogg", ".OGG")               ? " OGG "
        : endsWithEither(name, ".wav", ".WAV")               ? " WAV "
                                                             : nullptr;
    // The label doubles as the type switch below: its second character, M, O or W, picks the
    // parser, so a new label needs a different letter there.
    if (!label)
        return String();
    // Stays 0 when a parser throws, so such a file still gets its label, as in " MP3 0".
    long long seconds = 0;
    try {
        if (label[1] == 'M')
            seconds = MP3Info(path).playingTime();
        else if (label[1] == 'O')
            seconds = OggInfo(path).playingTime();
        else
            seconds = WAVInfo(path).playingTime();
    } catch (const Exception& e) {
        // A file that is not what its name says is listed without a playing time.
        logMessage(3, "list: " + path + ": " + e.getMessage());
    }
    return String(label) + seconds;
}

// Files (not directories) and kilobytes, each file rounded up, to a depth of 10.
void treeSize(const String& path, int depth, long long& files, long long& kilobytes)
{
    // The totals are added to, never cleared, so the caller must start them at 0. A directory that
    // cannot be read adds nothing and raises no error.
    auto names = directoryEntries(path);
    if (!names)
        return;
    for (const String& name : *names) {
        String child = path + "/" + name;
        struct stat st;
        if (!statPath(child, st))
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The depth counts the levels left, this one included: a call with 10 reads the
            // directory itself and nine levels below it. This also ends a walk through links that
            // lead back up the tree.
            if (depth > 1)
                treeSize(child, depth - 1, files, kilobytes);
        } else {
            files += 1;
            // Rounds up per file: 1 byte and 1024 bytes both count as 1 KB, 1025 bytes as 2 KB, an
            // empty file as 0.
            kilobytes += (st.st_size + 1023) / 1024;
        }
    }
}

// Audio tracks, uploaded or taken from the server, need audio CD support and their decoder
// switched on.
void requireAudioSupport(const String& type)
{
    // Other types, such as "iso", "inf" or the "continue" of putTrack, pass without a look at the
    // configuration. "wav" needs no decoder switch, only the audio CD support.
    if (!(type == "wav" || type == "mp3" || type == "ogg"))
        return;
    Config& config = Config::instance();
    if (!config.getActiveBoolean("audioCDSupport"))
        throw Exception("no audio CD support");
    if (type == "mp3" && !config.getActiveBoolean("MP3decoding"))
        throw Exception("no MP3 decoding");
    if (type == "ogg" && !config.getActiveBoolean("oggDecoding"))
        throw Exception("no ogg decoding");
}

// Lets a unique_ptr own the digest context, so it is freed on the error paths of sendDigest that
// throw.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

// ---------------------------------------------------------------- sessions

void ServerPro::openSessionCommand(const CommandArgs& args, bool replace)
{
    char number[16];
    std::snprintf(number, sizeof number, "%04d", m_connectionNumber);
    bool named = args.count >= 1;
    String name = named ? args[1] : String(number);
    String owner = ownerId();
    // A client that is not logged in always works in a session named by its connection number, for
    // example "0007" for connection 7, whatever name it sent. The name it sent still becomes the
    // volume ID below.
    if (!isLoggedIn())
        name = number;
    // The open session is let go before anything that can refuse, so after a refusal by the limits
    // or the store the connection has no session open.
    m_session.reset();
    ClientLimits::instance().requireSessionAllowance(m_connectionNumber);
    std::shared_ptr<Store> store;
    m_session = requireStore(store).createSession(*this, owner, name, replace);
    // A temporary session is removed once the client moves to another one. With equal ids the
    // stored session is the one just opened, and removing it would take the new session away.
    if (m_hasTemporarySession && !m_temporarySessionId.equals(m_session->getId())) {
        removeStoredSession(m_temporarySessionId);
        m_hasTemporarySession = false;
    }
    // Sessions that nobody could ask for by name later are remembered as temporary: those of
    // guests, and those opened without a name.
    if (!isLoggedIn() || !named) {
        m_temporarySessionId = m_session->getId();
        m_hasTemporarySession = true;
    }
    // Only openSession can find earlier contents, so only it reports the counts; they must go out
    // before the final reply.
    if (!replace) {
        sendMessage("HINT", "files %d", m_session->getFiles());
        sendMessage("HINT", "tracks %d", m_session->getTracks());
    }
    // Options of the previous session must not carry over. The volume ID is set after the reset,
    // which would otherwise wipe it.
    m_options.reset();
    if (named)
        m_options.volumeID = args[1];
    replyOK();
    m_sessionStartTime = Clock::instance().now();
}

void ServerPro::cmdNewSession(const CommandArgs& args)
{
    openSessionCommand(args, true);
}

void ServerPro::cmdOpenSession(const CommandArgs& args)
{
    openSessionCommand(args, false);
}

void ServerPro::cmdCloseSession(const CommandArgs&)
{
    // Closing with no session open is no error: the reset of an empty pointer does nothing and the
    // reply is still OK.
    m_session.reset();
    replyOK();
}

void ServerPro::cmdGetSessionInfo(const CommandArgs& args)
{
    HeldReply reply(*this);
    std::shared_ptr<Store> store;
    SessionCounts counts = requireStore(store).sessionInfo(ownerId(), args[1]);
    sendMessage("HINT", "files %d", counts.files);
    sendMessage("HINT", "tracks %d", counts.tracks);
    replyOK();
}

void ServerPro::cmdListSessions(const CommandArgs&)
{
    HeldReply reply(*this);
    std::shared_ptr<Store> store;
    for (const String& name : requireStore(store).listSessions(ownerId(), 100))
        sendInfoLine("HINT", name);
    replyOK();
}

void ServerPro::cmdRemoveSession(const CommandArgs& args)
{
    HeldReply reply(*this);
    std::shared_ptr<Store> store;
    if (!requireStore(store).removeUserSession(ownerId(), args[1]))
        throw Exception("no such session");
    logMessage(3, "session " + args[1] + " removed");
    replyOK("session removed");
}

// ---------------------------------------------------------------- projects

// Replies name a project by the client's name, and its directory relative to projectsDir.
String ServerPro::projectPath(const String& name) const
{
    // With an empty name this is the user's own project directory, which cmdListProjects reads;
    // with "backup" it is the file "backup" inside it.
    String path = Config::instance().getActiveValue("projectsDir") + "/" + userPathComponent(ownerId());
    return name.isEmpty() ? path : path + "/" + name;
}

void ServerPro::cmdListProjects(const CommandArgs&)
{
    HeldReply reply(*this);
    String path = projectPath(String());
    auto names = directoryEntries(path);
    if (!names)
        throw Exception("Cannot open the directory " + userPathComponent(ownerId()));
    // The store is optional here, unlike in requireStore: without one the projects are still
    // listed, with the counts a fresh SessionCounts holds.
    std::shared_ptr<Store> store = Store::instance();
    for (const String& name : *names) {
        SessionCounts counts;
        // The counts are those of the session that bears the project's name, not something read
        // from the project file.
        if (store)
            counts = store->sessionInfo(ownerId(), name);
        struct stat st;
        // The modification time is sent as 0 when the file can no longer be examined, for instance
        // because it was removed after the directory was read.
        long long mtime = statPath(path + "/" + name, st) ? static_cast<long long>(st.st_mtime) : 0;
        sendMessage("HINT", "%s %d %d %lld %lld", encodeName(name).c_str(), counts.files, counts.tracks, counts.sizeInKBytes, mtime);
    }
    replyOK();
}

void ServerPro::cmdSaveProject(const CommandArgs& args)
{
    // A recording still under way ends first, even if the new file then cannot be opened.
    closeProjectFile();
    String path = projectPath(args[1]);
    makeParentDirs(path);
    // "w" empties an existing project of the same name; "e" sets close-on-exec, so programs
    // started by the server do not inherit the file.
    m_projectFile.reset(std::fopen(path.c_str(), "we"));
    if (!m_projectFile)
        throw Exception("Cannot open " + args[1]);
    logMessage(3, "project " + args[1] + " started");
    replyOK();
}

void ServerPro::cmdLoadProject(const CommandArgs& args)
{
    HeldReply reply(*this);
    // Closed before the read, so that loading the project being recorded finds its file complete
    // and nothing more is added to it.
    closeProjectFile();
    String path = projectPath(args[1]);
    UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file)
        throw Exception("Cannot open " + args[1]);
    char line[4096];
    // fgets takes at most 4095 characters at a time, so a longer line reaches the client as
    // several HINT lines.
    while (std::fgets(line, sizeof line, file.get())) {
        // Cuts at the first CR or LF, which handles both line endings; a last line without either
        // is kept whole, as strcspn then stops at the terminator.
        size_t length = std::strcspn(line, "\r\n");
        line[length] = '\0';
        sendInfoLine("HINT", String(line));
    }
    replyOK();
}

// ---------------------------------------------------------------- uploads

void ServerPro::cmdMkdir(const CommandArgs& args)
{
    requireSession().mkdir(args[1], static_cast<time_t>(parseNumber(args[3])));
    replyOK("directory created");
}

void ServerPro::cmdPutFile(const CommandArgs& args)
{
    // The length is checked before the session is touched. It is added to the transfer total
    // before the file is stored, so an upload that then fails is counted too.
    long long length = requireLength(args[2]);
    m_transferred += static_cast<unsigned long long>(length);
    requireSession().putFile(args[1], commandStream(), length, static_cast<int>(parseNumber(args[3], 8)),
        static_cast<time_t>(parseNumber(args[4])));
    replyOK("file stored");
}

void ServerPro::cmdPutFileStart(const CommandArgs& args)
{
    putFileStart(args[1]);
    replyOK("file created");
}

void ServerPro::cmdPutFileContinue(const CommandArgs& args)
{
    long long length = requireLength(args[1]);
    m_transferred += static_cast<unsigned long long>(length);
    // No reply is sent from this handler, unlike those of the start and the end of the upload.
    putFileContinue(length);
}

void ServerPro::cmdPutFileEnd(const CommandArgs& args)
{
    // In an upload by pieces the mode (octal) and the time come only with the end, since
    // cmdPutFileStart takes just the name.
    putFileEnd(static_cast<int>(parseNumber(args[1], 8)), static_cast<time_t>(parseNumber(args[2])));
    replyOK("file closed");
}

void ServerPro::cmdPutDummy(const CommandArgs& args)
{
    const String& tag = args[5];
    // No bytes follow this command, so the lenient parser will do: a word that is no number gives
    // 0, which the next check refuses.
    long long size = parseNumber(args[2]);
    // The 20 leaves room for the ten fixed characters of the text below and ten digits of the
    // size. A tag of 3 characters thus needs a size of at least 23.
    if (tag.length() > 1024 || size < tag.length() + 20)
        throw Exception("error in command");
    // With size 5000 and a tag "abc" that encoding leaves as it is, the text is "///... 5000 abc
    // *".
    String contents = String("///... ") + size + " " + encodeName(tag) + " *";
    requireSession().putDummy(args[1], contents, size, static_cast<int>(parseNumber(args[3], 8)),
        static_cast<time_t>(parseNumber(args[4])));
    replyOK("dummy created");
}

void ServerPro::cmdPutTrack(const CommandArgs& args)
{
    const String& type = args[1];
    long long length = requireLength(args[2]);
    m_transferred += static_cast<unsigned long long>(length);
    // Checked before newTrack, so a refused type leaves no empty track in the session.
    requireAudioSupport(type);
    Session& session = requireSession();
    InputStream& input = commandStream();
    // "continue" adds its bytes to the track begun by an earlier putTrack; every other type begins
    // a new one.
    if (!(type == "continue")) {
        // A refusal leaves the track's bytes to the dispatcher, which takes them off the stream.
        session.newTrack(type, false);
        // burnSource hands this flag on to the burn. It is set only after newTrack has succeeded.
        if (type == "inf")
            m_hasTrackInfo = true;
    }
    session.putTrack(input, length);
    replyOK("file stored");
}

void ServerPro::cmdRemove(const CommandArgs& args)
{
    requireSession().remove(args[1]);
    replyOK("file removed");
}

// ---------------------------------------------------------------- server files

void ServerPro::cmdLinkFile(const CommandArgs& args)
{
    const String& path = args[1];
    Config& config = Config::instance();
    String file = exportPath(path);
    struct stat st;
    // The verifier is linked from the program directory when the export directory has no copy; a
    // copy there takes precedence.
    if (!statPath(file, st) && File(file).getName() == "MD5Verify.jar")
        file = config.getActiveValue("binDir") + "/MD5Verify.jar";
    // Looks again because the path may just have changed; this also fills st for the directory
    // test below.
    if (!statPath(file, st))
        throw Exception("The file " + path + " does not exist on the server");
    requireSession().linkFile(file, args[2]);
    // The digests are sent before the final reply, and kilobytes runs on through all files of the
    // tree.
    if (args.count == 3 && args[3] == "md5") {
        long long kilobytes = 0;
        if (S_ISDIR(st.st_mode))
            sendDigests(file, path, String(), 0, kilobytes);
        else
            sendDigest(file, path, File(file).getName(), kilobytes);
    }
    replyOK("file linked");
}

void ServerPro::sendDigests(const String& dir, const String& clientPath, const String& relative, int depth, long long& kilobytes)
{
    // Links may point back up the tree; a depth limit keeps such a loop finite.
    if (depth > 32)
        return;
    auto names = directoryEntries(dir);
    if (!names)
        throw Exception("Cannot read the directory " + clientPath + " on the server");
    for (const String& name : *names) {
        String path = dir + "/" + name;
        // The top call passes an empty relative path, so the names sent have no leading slash:
        // "a.txt", then "sub/b.txt". Errors use the client's path and not the server's.
        String childRelative = relative.isEmpty() ? name : relative + "/" + name;
        String childClient = clientPath + "/" + name;
        struct stat st;
        if (!statPath(path, st))
            throw Exception("Cannot read " + childClient + " on the server");
        if (S_ISDIR(st.st_mode))
            sendDigests(path, childClient, childRelative, depth + 1, kilobytes);
        else
            sendDigest(path, childClient, childRelative, kilobytes);
    }
}

void ServerPro::sendDigest(const String& file, const String& clientPath, const String& relative, long long& kilobytes)
{
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw Exception("Cannot read " + clientPath + " on the server");
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        throw Exception("Cannot read " + clientPath + " on the server");
    std::vector<char> block(65536);
    long long bytes = 0;
    for (;;) {
        // A negative result is a read error and 0 the end of the file; a short read in between is
        // simply hashed and counted.
        ssize_t n = readSome(fd.get(), block.data(), block.size());
        if (n < 0)
            throw Exception("Cannot read " + clientPath + " on the server");
        if (n == 0)
            break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n));
        bytes += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // The total covers all files so far, this one included: three files of 1 byte each report 1, 2
    // and 3 KB.
    kilobytes += (bytes + 1023) / 1024;
    sendReply(711, String() + kilobytes + " KB", 10);
    String hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < length; ++i) {
        // High half of the byte first: 0xa7 becomes "a7", and the 16 bytes of an MD5 digest become
        // 32 characters.
        hex.append(digits[digest[i] >> 4]);
        hex.append(digits[digest[i] & 15]);
    }
    sendReply(710, hex + "  " + encodeName(relative), 5);
}

void ServerPro::cmdLinkTrack(const CommandArgs& args)
{
    const String& path = args[1];
    // The type is tested before the file is looked up, so a client without audio support gets that
    // message even for a missing track.
    requireAudioSupport(args[2]);
    String file = exportPath(path);
    struct stat st;
    if (!statPath(file, st))
        throw Exception("Track " + path + " does not exist on the server");
    requireSession().linkTrack(file, args[2]);
    replyOK("track linked");
}

String ServerPro::listLine(const String& path, const String& shownName, bool withTreeSize)
{
    struct stat st;
    statPath(path, st);
    bool isDir = S_ISDIR(st.st_mode);
    // For a directory the number is the size of the directory entry itself, not of its contents.
    String line = String(isDir ? "d " : "f ") + static_cast<long long>(st.st_size) + " " + encodeName(shownName);
    if (!isDir)
        line += playingTimeText(shownName, path);
    else if (withTreeSize) {
        // For 3 files of 20 KB in all the text is " treeSizeKB 31000000020": the file count,
        // directly followed by the kilobytes plus 1000000000. The added amount keeps the second
        // part at ten digits while the total is below 9000000000 KB.
        long long files = 0, kilobytes = 0;
        treeSize(path, 10, files, kilobytes);
        line += String(" treeSizeKB ") + files + (kilobytes + 1000000000LL);
    }
    return line;
}

void ServerPro::cmdList(const CommandArgs& args)
{
    HeldReply reply(*this);
    String dir = exportPath(args[1]);
    struct stat st;
    if (!statPath(dir, st) || !S_ISDIR(st.st_mode))
        throw Exception("not a directory");
    auto names = directoryEntries(dir);
    if (!names)
        throw Exception("not a directory");
    for (const String& name : *names) {
        struct stat entry;
        // Entries that vanished since the directory was read, and links without a target, are left
        // out: listLine expects a path that exists.
        if (statPath(dir + "/" + name, entry))
            sendInfoLine("HINT", listLine(dir + "/" + name, name, false));
    }
    replyOK("list done");
}

void ServerPro::cmdStat(const CommandArgs& args)
{
    HeldReply reply(*this);
    String path = exportPath(args[1]);
    struct stat st;
    if (!statPath(path, st))
        throw Exception("does not exist");
    // The name goes back as the client gave it, and its ending decides whether a playing time is
    // added. Only this command asks for the tree size; in cmdList it would mean a walk through
    // every subdirectory.
    sendInfoLine("HINT", listLine(path, args[1], true));
    replyOK();
}
