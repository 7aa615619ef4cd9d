#pragma once
// Deleting a file or directory tree of the spool. Symbolic links are removed, never followed:
// every directory is opened relative to its parent without following a link, so a link planted
// anywhere in the tree (even while the deletion runs) cannot lead it outside.

#include "core/String.h"

class WriterTable;

// Deletes path (file, link or whole tree); failures are ignored, like a tree that vanished.
// With writers given, waits before each entry while a writer refills its drive buffer.
void deleteSpoolTree(const String& path, const WriterTable* writers);
