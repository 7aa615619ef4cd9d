#pragma once
// plinth, the command-line client: one command per job of the server, spoken over the command
// protocol (version 6), with this server's own commands where the protocol has none. Exit
// status: 0 success, 1 the job failed, 2 wrong usage, 3 the server cannot be reached or refused
// the login.

#include <string>

namespace Plinth {

enum ExitStatus { Success = 0, JobFailed = 1, Usage = 2, Unreachable = 3 };

// A failure that ends plinth with a status and a sentence; run() reports it.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] inline void fail(int status, const std::string& message)
{
    throw Failure { status, message };
}

// Runs plinth with the command-line arguments (argv[0] included) and returns the exit status.
int run(int argc, char** argv);

} // namespace Plinth
