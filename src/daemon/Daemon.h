#pragma once
// The program entry of the server: options, start-up order, privilege dropping, the pid file,
// the banner and the accept loop. The account tools and the server set-up of the layers above
// are reached through DaemonHooks, which main fills in.

#include "core/String.h"

#include <cstdio>
#include <ctime>

// Work of the layers above that the start-up runs at its fixed place. A null entry is skipped
// (the account tools then say that they are missing).
struct DaemonHooks {
    // Creates the writer queues, the spool store and the accounts object; runs after the first
    // reload (and again after every later reload, from the command protocol).
    void (*initServer)() = nullptr;
    // Once at start-up: read the burn history and start the status port thread when configured.
    void (*startStatus)() = nullptr;
    // At SIGTERM, before the process ends: writes what the next start reads back (the info
    // files of the open sessions).
    void (*beforeTermination)() = nullptr;
    // At SIGHUP, after the log is reopened: re-reads the configuration as a saved configuration
    // page does (at once, or when the last command connection ends).
    void (*reloadConfiguration)() = nullptr;
    // The account tools, started under the names VEVuruzad and VUDezizare; returns the status.
    int (*runAccountTool)(int argc, char** argv) = nullptr;
};

struct DaemonOptions {
    String configFile;
    bool foreground = false;
    bool toStdout = false;
    // Only read the configuration files and report their errors.
    bool checkConfig = false;
};

class Daemon {
public:
    static constexpr const char* name = "ZEDavuzov";
    static constexpr const char* edition = " Pro";
    static constexpr const char* version = "2.8.1";
    static constexpr const char* defaultPidFile = "/var/run/ZEDavuzov.pid";

    // Reads the options; false when an argument is not one of them.
    static bool parseOptions(int argc, char** argv, DaemonOptions& options);
    static void printUsage(FILE* out, const char* programName);
    // "*** ZEDavuzov Pro 2.8.1, 2007-03-05 09:07" in local time.
    static String bannerText(time_t now);
    // "uid = …, euid = …, gid = …, egid = …" of the calling process.
    static String idText();
    // True when the program name (any directory prefix) selects an account tool.
    static bool isAccountToolName(const char* programName);

    // The whole program: an account tool, the usage text, or the server. Returns the exit
    // status; the server itself only returns when its start-up or the accept loop fails.
    static int main(int argc, char** argv, const DaemonHooks& hooks);

    // --check-config: reads the configuration files as the start-up does, without starting
    // anything, prints each error as "FILE:LINE: message" on standard error, and returns 0 when
    // there is none, else 1.
    static int checkConfiguration(const String& configFile);

private:
    static int runServer(const DaemonOptions& options, const DaemonHooks& hooks);
};
