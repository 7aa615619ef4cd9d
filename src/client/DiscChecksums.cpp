/*
 * Reads, writes and checks lines that pair a SHA-256 digest with a path. checkDirectory ties the
 * parts together: it opens the directory once, reads the whole list through that descriptor,
 * parses it line by line, and for each path that passes staysInside lets openInside find the file
 * and sha256Of hash it. openInside walks one path component at a time relative to open directory
 * descriptors, so the decision to follow a link is made here and not by the kernel. A bad entry
 * becomes an outcome in the results, while an unreadable list or a malformed line throws and gives
 * no results.
 */
#include "client/DiscChecksums.h"

#include "core/Exception.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isHexDigest(const std::string& text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Undoes escaped in one pass from the left, so an escaped backslash followed by "n" stays a
// backslash and an "n". A backslash before another character is dropped, and one at the very end
// is kept.
std::string unescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '\\' ? std::string("\\\\") : c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return out;
}

// A path a checksum file may name: relative, without "..", inside the directory checked.
bool staysInside(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return false;
    size_t start = 0;
    // "<=" lets the last component be looked at even when it is empty, as in "a/". Only a whole
    // component ".." is refused: "a/../b" fails although it would end inside, "..a" passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// The components of a relative path, in order.
std::deque<std::string> components(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

enum class Opened { File, Missing, LinkOutside };

// Opens the relative path below the directory root for reading. The kernel follows no link on
// the way (a disc can hold one to any file of this machine): each link is read and followed
// here, and only while it stays below root. ".." goes back along the directories walked, never
// above root; an absolute target is refused, as where the disc is mounted is not known.
Opened openInside(int root, const std::string& path, UniqueFd& file)
{
    // Enough for any real tree; a loop of links ends here.
    constexpr int maxLinks = 40;
    // The last entry is the directory the next name is looked up in; with none, that is root.
    std::vector<UniqueFd> walked; // the directories entered below root
    std::deque<std::string> todo = components(path);
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        // Empty names come from doubled or trailing slashes and mean the same directory, as "."
        // does.
        if (name.empty() || name == ".")
            continue;
        // This ".." can only come from a link's target when the path has passed staysInside. It
        // returns to the directory really walked through.
        if (name == "..") {
            if (walked.empty())
                return Opened::LinkOutside;
            walked.pop_back();
            continue;
        }
        int at = walked.empty() ? root : walked.back().get();
        struct stat info;
        if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return Opened::Missing;
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            ssize_t length = ::readlinkat(at, name.c_str(), target, sizeof target);
            // readlinkat cuts a long target without an error, so a completely full buffer is taken
            // as cut short. The 41st link on one path gives up here.
            if (length <= 0 || static_cast<size_t>(length) >= sizeof target || ++links > maxLinks)
                return Opened::Missing;
            std::string text(target, static_cast<size_t>(length));
            if (text[0] == '/')
                return Opened::LinkOutside;
            std::deque<std::string> parts = components(text);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        bool last = todo.empty();
        // O_NOFOLLOW: a link put there since the look above is not followed either.
        UniqueFd opened(::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY)));
        // With O_NOFOLLOW, ELOOP means that the name itself has turned into a link.
        if (!opened)
            return errno == ELOOP ? Opened::LinkOutside : Opened::Missing;
        // A directory opens here as well; reading it then fails, so checkDirectory reports it as
        // Missing.
        if (last)
            file = std::move(opened);
        else
            walked.push_back(std::move(opened));
    }
    // A path that ends in the directory it began in (a link to ".") names no file.
    return file ? Opened::File : Opened::Missing;
}

// SHA-256 of what is left to read from fd; nothing when a read fails.
std::optional<std::string> sha256Of(int fd)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = readSome(fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0)
            return std::nullopt;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    // Two hex digits and the terminating NUL. "%02x" gives lower case, the form parseFileLine
    // brings its digests to.
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

} // namespace

std::optional<ChecksumLine> DiscChecksums::fromManifestInfo(const std::string& text)
{
    // 64 digits, one blank and at least one character of path make 66.
    if (text.size() < 66 || text[64] != ' ' || !isHexDigest(text.substr(0, 64)))
        return std::nullopt;
    return ChecksumLine { text.substr(0, 64), unescaped(text.substr(65)) };
}

// The leading backslash appears only when escaping changed the path; parseFileLine takes it as the
// sign to undo the escapes.
std::string DiscChecksums::fileLine(const ChecksumLine& line)
{
    std::string path = escaped(line.path);
    return (path != line.path ? "\\" : "") + line.sha256 + "  " + path + "\n";
}

std::optional<ChecksumLine> DiscChecksums::parseFileLine(const std::string& line)
{
    bool marked = !line.empty() && line[0] == '\\';
    std::string rest = marked ? line.substr(1) : line;
    // 64 digits, a blank, a mode character and at least one character of path make 67.
    if (rest.size() < 67 || !isHexDigest(rest.substr(0, 64)) || rest[64] != ' ' || (rest[65] != ' ' && rest[65] != '*'))
        return std::nullopt;
    std::string path = rest.substr(66);
    std::string sha = rest.substr(0, 64);
    // The list may use capitals, while checkDirectory compares the digests as plain strings.
    for (char& c : sha)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Without the mark, backslashes in the path are ordinary characters and must stay.
    return ChecksumLine { sha, marked ? unescaped(path) : path };
}

// A plain open, so links are followed wherever they lead, unlike in checkDirectory.
std::optional<std::string> DiscChecksums::fileSha256(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    return sha256Of(file.get());
}

std::vector<ChecksumResult> DiscChecksums::checkDirectory(const std::string& dir)
{
    std::string listPath = dir + "/SHA256SUMS";
    UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd list;
    if (!root || openInside(root.get(), "SHA256SUMS", list) != Opened::File)
        throw Exception("cannot read " + String(listPath));
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = readSome(list.get(), chunk, sizeof chunk);
        if (n < 0)
            throw Exception("cannot read " + String(listPath));
        if (n == 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }

    std::vector<ChecksumResult> results;
    size_t start = 0;
    int number = 0;
    // A last line without a line feed is taken too: end becomes the size of the text and start
    // then passes it.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank lines are skipped, so that the number in the error matches the
        // file.
        ++number;
        if (line.empty())
            continue;
        std::optional<ChecksumLine> entry = parseFileLine(line);
        if (!entry)
            throw Exception("%s line %d is not a checksum line", listPath.c_str(), number);
        ChecksumResult result { entry->path };
        // Refused by the text of the path alone, before anything is opened.
        if (!staysInside(entry->path)) {
            result.outcome = ChecksumResult::Outcome::Refused;
        } else {
            UniqueFd file;
            Opened opened = openInside(root.get(), entry->path, file);
            // A file that opens but fails while being read gives no digest and counts as Missing,
            // not Failed.
            std::optional<std::string> sha = opened == Opened::File ? sha256Of(file.get()) : std::nullopt;
            if (opened == Opened::LinkOutside)
                result.outcome = ChecksumResult::Outcome::LinkOutside;
            else if (!sha)
                result.outcome = ChecksumResult::Outcome::Missing;
            else
                result.outcome = *sha == entry->sha256 ? ChecksumResult::Outcome::Ok : ChecksumResult::Outcome::Failed;
        }
        results.push_back(result);
    }
    return results;
}
