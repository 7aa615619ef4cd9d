#pragma once
// Where plinth takes a password from: a file private to its owner (for scripts), or the
// terminal with echo off. Never the command line, where other users could read it.

#include <string>

namespace Plinth {

// The first line of path. Fails with status Usage when the file cannot be read, is not a plain
// file, can be read by its group or others, or holds no password.
std::string readPasswordFile(const std::string& path);
// Asks on the controlling terminal with echo off. Fails with status Usage without a terminal.
std::string askPassword(const std::string& prompt);

} // namespace Plinth
