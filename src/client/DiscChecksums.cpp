/*
 * Reads, writes and verifies lines that pair a SHA-256 digest with a path. Paths are held
 * unescaped in ChecksumLine; fileLine escapes them for the file and parseFileLine undoes that.
 * checkDirectory loads the whole list, then takes it line by line and has fileSha256 hash only
 * files whose path passes staysInside.
 */
#include "client/DiscChecksums.h"

#include "core/Exception.h"

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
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

// "\n" and "\r" become line feed and carriage return, and any other escaped character stands for
// itself. A lone backslash at the very end is kept.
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

// The backslash has to be escaped too, or a name that really holds a backslash and an "n" would
// come back with a line feed.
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
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Compares whole path parts, so "a/../b" is refused while "a..b" passes.
        if (path.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

std::optional<ChecksumLine> DiscChecksums::fromManifestInfo(const std::string& text)
{
    // 64 digits, a blank and at least one character of path make 66; testing the size first keeps
    // text[64] in bounds.
    if (text.size() < 66 || text[64] != ' ' || !isHexDigest(text.substr(0, 64)))
        return std::nullopt;
    return ChecksumLine { text.substr(0, 64), unescaped(text.substr(65)) };
}

std::string DiscChecksums::fileLine(const ChecksumLine& line)
{
    std::string path = escaped(line.path);
    // The leading backslash tells the reader to undo escapes, so it appears only when escaping
    // changed the path.
    return (path != line.path ? "\\" : "") + line.sha256 + "  " + path + "\n";
}

std::optional<ChecksumLine> DiscChecksums::parseFileLine(const std::string& line)
{
    bool marked = !line.empty() && line[0] == '\\';
    std::string rest = marked ? line.substr(1) : line;
    // One more than in the manifest form, because a mode character, blank or "*", stands before
    // the path.
    if (rest.size() < 67 || !isHexDigest(rest.substr(0, 64)) || rest[64] != ' ' || (rest[65] != ' ' && rest[65] != '*'))
        return std::nullopt;
    std::string path = rest.substr(66);
    std::string sha = rest.substr(0, 64);
    // fileSha256 gives lower-case digits and checkDirectory compares the digests as text, so
    // upper-case ones must be folded.
    for (char& c : sha)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // In an unmarked line a backslash is part of the name and must stay.
    return ChecksumLine { sha, marked ? unescaped(path) : path };
}

std::optional<std::string> DiscChecksums::fileSha256(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    // Reading 1 MiB at a time keeps memory use independent of the file's size.
    std::vector<char> buffer(1 << 20);
    bool failed = false;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        // A failed read discards the digest, since one over part of the file would pass for a
        // changed file.
        if (n < 0) {
            failed = true;
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed)
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::vector<ChecksumResult> DiscChecksums::checkDirectory(const std::string& dir)
{
    std::string listPath = dir + "/SHA256SUMS";
    FILE* file = std::fopen(listPath.c_str(), "re");
    if (!file)
        throw Exception("cannot read " + String(listPath));
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);

    std::vector<ChecksumResult> results;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its line feed.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Counted before empty lines are skipped, so that the number in the message matches the
        // file.
        ++number;
        if (line.empty())
            continue;
        std::optional<ChecksumLine> entry = parseFileLine(line);
        // One malformed line ends the whole check, and the results gathered so far are lost.
        if (!entry)
            throw Exception("%s line %d is not a checksum line", listPath.c_str(), number);
        ChecksumResult result { entry->path };
        if (!staysInside(entry->path)) {
            result.outcome = ChecksumResult::Outcome::Refused;
        } else {
            std::optional<std::string> sha = fileSha256(dir + "/" + entry->path);
            // Missing also covers a file that exists but cannot be read, as fileSha256 does not
            // tell the two apart.
            if (!sha)
                result.outcome = ChecksumResult::Outcome::Missing;
            else
                result.outcome = *sha == entry->sha256 ? ChecksumResult::Outcome::Ok : ChecksumResult::Outcome::Failed;
        }
        results.push_back(result);
    }
    return results;
}
