#pragma once
// The benchmarks' timing of plinth: how long an upload through plinth takes, read off its --json
// events.

#include "Sandbox.h"

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// plinth with the arguments against the box's server: the seconds from its first upload event to
// its last (the last comes after every reply), or -1.
inline double plinthUpload(const Sandbox& box, const std::vector<std::string>& args)
{
    std::vector<std::string> argv { box.binDir() + "/plinth", "--json", "--server", "127.0.0.1:" + std::to_string(box.port()) };
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = box.environment();
    env.push_back("HOME=" + box.path("home"));
    ::mkdir(box.path("home").c_str(), 0700);
    std::vector<char*> argp, envp;
    for (std::string& arg : argv)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(devNull, 2);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(devNull);
    std::optional<std::chrono::steady_clock::time_point> first, last;
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            if (std::string_view(pending).substr(0, end).find("\"stage\":\"upload\"") == std::string_view::npos)
                continue;
            if (!first)
                first = now;
            last = now;
        }
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    if (!first || !last || *last <= *first)
        return -1;
    return std::chrono::duration<double>(*last - *first).count();
}

