#pragma once
// Files of 4 GiB or more in a session. ISO 9660 holds no such size in one extent: the image gets
// the form the configured mkisofs can write (found at reload), several extents at ISO level 3 or
// UDF beside a cut ISO 9660 size, and a CD, which could never hold such a file, is refused
// before anything is built or written.

#include "config/Config.h"
#include "core/String.h"

#include <optional>
#include <vector>

struct BurnSource;

struct LargeFile {
    String path; // from the session's top, "/dir/name"
    long long size = 0;
};

// The first file of 4 GiB or more below root (links followed, as mkisofs follows them); nothing
// when there is none.
std::optional<LargeFile> findLargeFile(const String& root);

// The mkisofs arguments a directory session needs for its large files, in the form the mkisofs
// in use has: none without such a file. Throws "<path> is <n> MB: mkisofs can write no file of
// 4 GiB or more" when it has no form for one.
std::vector<String> largeFileArgs(const String& root, Config::LargeFiles form);

// Throws "session does not fit on a CD: <path> is <n> MB, a file of 4 GiB or more needs a DVD or
// BD" for a directory session holding such a file.
void refuseLargeFileOnCD(const BurnSource& source);
