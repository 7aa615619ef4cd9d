#pragma once
// Small ISO 9660 fixtures made at test time: programs run without a shell (genisoimage, the built
// tools), images written into a disc image file at a block, and single bytes flipped.

#include "TestFiles.h"

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct ProgramResult {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs a program found in PATH, or a built one when its name has no "/" and it is a file in
// TEST_BIN_DIR; standard input is /dev/null, both outputs are captured.
inline ProgramResult runProgram(std::vector<std::string> args, const std::string& scratch)
{
    std::string built = std::string(TEST_BIN_DIR) + "/" + args[0];
    if (args[0].find('/') == std::string::npos && ::access(built.c_str(), X_OK) == 0)
        args[0] = built;
    std::string outPath = scratch + "/.stdout", errPath = scratch + "/.stderr";
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ProgramResult result;
    result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    result.out = readTextFile(outPath);
    result.err = readTextFile(errPath);
    return result;
}

// Writes data into file at block (2048 bytes each), keeping what is around it.
inline void writeAtBlock(const std::string& file, long long block, const std::string& data)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(block * 2048)) != static_cast<ssize_t>(data.size()))
        throw std::runtime_error("cannot write " + file);
    ::close(fd);
}

inline void flipByte(const std::string& file, long long offset)
{
    std::string content = readTextFile(file);
    if (offset < 0 || offset >= static_cast<long long>(content.size()))
        throw std::runtime_error("no such byte in " + file);
    content[static_cast<size_t>(offset)] ^= 0x5a;
    writeTextFile(file, content);
}

// The lines of a text beginning with prefix.
inline std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}
