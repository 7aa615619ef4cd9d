#pragma once
// The files and directories a user names for a disc, read before anything is sent: every
// directory walked, every file opened once, so that a file that cannot be read stops the job
// before the first byte goes to the server. The protocol can make directories and files but no
// symbolic links of the client's own, so links are followed (a link to a directory is walked,
// a link that loops back into its own ancestors is an error).

#include "core/Exception.h"

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

struct TreeEntry {
    std::string name; // path on the disc, "/" separated, no leading "/"
    std::string localPath;
    bool isDirectory = false;
    mode_t mode = 0;
    time_t modificationTime = 0;
    long long size = 0;
};

struct LocalTree {
    // Directories before their contents, in a stable (sorted) order.
    std::vector<TreeEntry> entries;
    long long totalBytes = 0;
    int fileCount = 0;

    // A path as given that cannot be burnt at all: it does not exist, is neither a file nor a
    // directory, or would land on the disc under the name of another.
    struct WrongPath : Exception {
        using Exception::Exception;
    };

    // Each path goes to the root of the disc under its own name; "DIR/." puts the contents of
    // DIR there instead. Throws WrongPath for a path given that is wrong, and an Exception
    // naming the file or directory within that cannot be read or is a link loop.
    static LocalTree scan(const std::vector<std::string>& paths);
};
