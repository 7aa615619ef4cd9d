#pragma once
// Walking and deleting inside the spool. Symbolic links are never followed: every directory is
// opened relative to its parent without following a link, so a link planted anywhere in a
// session (by linkFile, or left by an earlier run) cannot lead a write or a deletion outside.

#include "core/String.h"
#include "core/UniqueFd.h"

#include <string>
#include <string_view>
#include <vector>

class WriterTable;

// The components of a relative name: runs of "/" count as one, "." components are dropped.
std::vector<std::string> splitSpoolName(std::string_view name);

// The directory reached from dirFd through components, each opened without following a link;
// missing ones are created (mode 0700) when create is set. On failure an invalid descriptor with
// errno ELOOP when a component is a symbolic link, EINVAL for a ".." component, otherwise the
// error of the failing call.
UniqueFd openSpoolDirectory(int dirFd, const std::vector<std::string>& components, bool create);

// Deletes the entry name of the directory dirFd (file, link or whole tree); failures are
// ignored, like a tree that vanished. With writers given, waits before each entry while a
// writer refills its drive buffer.
void deleteSpoolEntry(int dirFd, const char* name, const WriterTable* writers);

// Deletes path (file, link or whole tree) the same way.
void deleteSpoolTree(const String& path, const WriterTable* writers);
