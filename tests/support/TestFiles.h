#pragma once
// File helpers shared by the tests: a temporary directory removed with everything in it, whole
// text files read and written, a few facts about a file, and a shell command's output.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// A fresh directory under the temporary directory, named after prefix.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "zedtest")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::string(std::strerror(errno)));
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }

    // Removes the whole tree now; false when some of it could not be removed.
    bool remove() const
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
        return !error;
    }

private:
    std::string m_path;
};

// The whole file, or nothing when it cannot be read (a directory included).
inline std::optional<std::string> readTextFileIfAny(const std::string& path)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole file; "" when it cannot be read.
inline std::string readTextFile(const std::string& path)
{
    return readTextFileIfAny(path).value_or("");
}

// Writes the whole file, replacing its content; throws when it cannot.
inline void writeTextFile(const std::string& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Replaces the file by a new one with exactly these permission bits.
inline void writeTextFile(const std::string& path, std::string_view content, std::filesystem::perms mode)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    writeTextFile(path, content);
    std::filesystem::permissions(path, mode);
}

// The text cut at its line ends; a last line without one still counts.
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The permission bits of what the path names (links followed), 0 when it does not exist.
inline unsigned fileMode(const std::string& path)
{
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status))
        return 0;
    return static_cast<unsigned>(status.permissions()) & 07777;
}

// The size in bytes of the file the path names (links followed), -1 when there is none.
inline long long fileSize(const std::string& path)
{
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long long>(size);
}

// The text as one word of a shell command line, whatever it holds.
inline std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The standard output of a shell command; "" when it cannot be started.
inline std::string capture(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}
