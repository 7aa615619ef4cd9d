#pragma once
// Shared pieces of the fuzz targets: the input as the descriptor or the file a reader takes, a
// scratch directory for the readers that want a path, and the checks that turn a broken
// property into a crash the fuzzer keeps.

#include "log/Log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzz {

// Aborts with the broken property, so the fuzzer writes the input out.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

inline std::string_view text(const uint8_t* data, size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Writes everything or aborts: a short write would make the run test something else.
inline void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) {
            std::perror("fuzz write");
            std::abort();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// A descriptor that reads the bytes and then end of stream (an anonymous file, rewound).
inline int memoryFile(std::string_view bytes)
{
    int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    writeAll(fd, bytes);
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// One end of a socket pair that reads the bytes and then end of stream; the other end is
// closed. The bytes must fit the socket's buffer (the targets cut their input well below it).
inline int socketWith(std::string_view bytes)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    int size = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    writeAll(fds[1], bytes);
    ::close(fds[1]);
    return fds[0];
}

// A directory of this process, made on first use and removed when the process ends. It lies in
// memory where the system offers that: the file readers rewrite their files on every input.
inline const std::string& scratchDir()
{
    struct Dir {
        std::string path;
        Dir()
        {
            std::error_code error;
            std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK) == 0
                ? std::filesystem::path("/dev/shm")
                : std::filesystem::temp_directory_path();
            std::string pattern = (base / "zedfuzz-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                std::perror("mkdtemp");
                std::abort();
            }
            path = pattern;
        }
        ~Dir()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Dir dir;
    return dir.path;
}

inline void writeFile(const std::string& path, std::string_view bytes)
{
    FILE* file = std::fopen(path.c_str(), "we");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// The log keeps quiet: the fuzzer runs millions of inputs, and a message is not what is tested.
inline void quietLog()
{
    Log::instance().configure(0, false, "");
}

} // namespace fuzz
