#pragma once
// Server initialisation after a configuration (re)load: replaces the process-wide writer queues,
// spool store and accounts object. Does nothing while the configuration is in error (level 100
// or more); the previous objects then stay. Called by the program entry right after the first
// reload and by Server::reloadWhenIdle after every later one.

void initServer();

// The account tools "VEVuruzad <userid>" (change a password) and "VUDezizare <userid>" (add an
// account), chosen by the end of the program name. isAccountTool tells whether argv[0] names one;
// runAccountTool runs it with the terminal on standard input/output and returns the exit status:
// "--help" prints the usage; an id that could be read as an option or that the accounts file or
// a path cannot hold, an empty password, two different answers and, for VEVuruzad, an unknown
// id are refused with status 1.
bool isAccountTool(const char* programName);
int runAccountTool(int argc, char** argv);
