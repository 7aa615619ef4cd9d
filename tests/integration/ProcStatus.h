#pragma once
// The daemon's figures as /proc shows them, for the tests that watch its memory, threads and
// descriptors under load.

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/types.h>

// A figure of /proc/PID/status ("VmRSS" in KB, "Threads"); -1 when it is not there.
inline long procStatus(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// How many descriptors the process holds open.
inline int openDescriptors(pid_t pid)
{
    int count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent* entry = ::readdir(dir))
            count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}
