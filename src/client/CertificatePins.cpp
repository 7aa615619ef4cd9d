/*
 * Keeps server fingerprints in a text file, one line per server with the name and the fingerprint
 * separated by white space. CertificatePins::find() returns the first match;
 * CertificatePins::store() builds the whole new content in memory and then replaces the file in
 * one step.
 */
#include "client/CertificatePins.h"

#include "core/Exception.h"
#include "core/SystemCall.h"
#include "core/File.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Creates each missing directory of path, mode 0700.
void makeDirectories(const std::string& path)
{
    // The search starts at 1 to pass over the root: "/a/b/c" makes "/a" and "/a/b" here and the
    // full path after the loop. For a directory that exists mkdir() merely fails, which is
    // ignored.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
}

} // namespace

std::optional<std::string> CertificatePins::find(const std::string& server) const
{
    std::ifstream in(m_path);
    if (!in) {
        // A missing file means that nothing is pinned yet; any other failure is thrown, so that it
        // does not pass for an unknown server.
        if (errno == ENOENT)
            return std::nullopt;
        throw Exception(errorText(m_path));
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, fingerprint;
        if (words >> name >> fingerprint && name == server)
            return fingerprint;
    }
    return std::nullopt;
}

void CertificatePins::store(const std::string& server, const std::string& fingerprint) const
{
    std::string kept;
    {
        std::ifstream in(m_path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string name;
            // Old entries of this server are dropped, so the line added below is its only one;
            // other lines are carried over, even those that hold no name.
            if (words >> name && name == server)
                continue;
            kept += line + "\n";
        }
    }
    kept += server + " " + fingerprint + "\n";
    size_t slash = m_path.rfind('/');
    // A path without a slash, or with just the leading one, has no parent directory to make.
    if (slash != std::string::npos && slash > 0)
        makeDirectories(m_path.substr(0, slash));
    writeFileAtomically(String(m_path), kept, 0600);
}
