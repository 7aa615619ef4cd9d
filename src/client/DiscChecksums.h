#pragma once
// The checksum file of a burnt disc (SHA256SUMS, the format sha256sum -c reads): the lines
// plinth writes from the server's "manifest" INFO lines, and the check of a mounted disc, or any
// directory, against the SHA256SUMS at its root.

#include <optional>
#include <string>
#include <vector>

struct ChecksumLine {
    std::string sha256; // 64 lower-case hexadecimal digits
    std::string path; // as the file system has it, escapes undone
};

struct ChecksumResult {
    // Refused: the path climbs out of the directory; LinkOutside: a symbolic link on the way
    // leads out of it (an absolute target, or ".." above its root).
    enum class Outcome { Ok, Failed, Missing, Refused, LinkOutside };
    std::string path;
    Outcome outcome = Outcome::Ok;
};

class DiscChecksums {
public:
    // The text after "INFO manifest ": "<sha256> <path>" with the path escaped as in the file;
    // nothing when it is not of that form.
    static std::optional<ChecksumLine> fromManifestInfo(const std::string& text);
    // One line of the file: "<sha256>  <path>\n", escaped and marked with "\" as sha256sum does.
    static std::string fileLine(const ChecksumLine& line);
    // A line of the file read back (text or binary mode marker); nothing for a malformed one.
    static std::optional<ChecksumLine> parseFileLine(const std::string& line);

    // Checks every file that dir/SHA256SUMS lists. A path that is absolute or climbs out of dir
    // is refused, not read; symbolic links are followed only while they stay inside dir. Throws
    // Exception "cannot read <dir>/SHA256SUMS" (also when it is a link out of dir) and for a
    // malformed line "<dir>/SHA256SUMS line <n> is not a checksum line".
    static std::vector<ChecksumResult> checkDirectory(const std::string& dir);
    // SHA-256 of a file's bytes; nothing when it cannot be read.
    static std::optional<std::string> fileSha256(const std::string& path);
};
