#pragma once
// A directory only this server's user can reach, for scratch files of the tools (readcd's two
// sectors, the empty tree that blanks a DVD): "<TMPDIR or /tmp>/ZEDavuzov-<uid>", mode 0700.
// Nothing in it is at a name another user could have prepared: the directory is made without
// following a link, and used only when it is a real directory of ours that nobody else may
// enter.

#include "core/String.h"

// The directory's path, created when missing. Throws "cannot make scratch directory <path>".
String scratchDirectory();
// An empty directory of that name inside it (created when missing, emptied of nothing: a
// directory that holds entries is refused). Throws as above.
String emptyScratchDirectory(const char* name);
