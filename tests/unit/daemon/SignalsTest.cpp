#include "daemon/Signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

// A tool that is cancelled between its fork and its exec still has the server's handlers. It
// must end as the signal says; writing into the server's pipe instead made the server act on a
// signal meant for the tool (a cancelled burn ended the whole server with SIGTERM).
TEST(SignalsTest, AChildSignalledBeforeItsExecEndsByTheSignal)
{
    Signals::recordMainThread();
    Signals::install();
    for (int signal : { SIGHUP, SIGPIPE }) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::raise(signal);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "signal " << signal << ": status " << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal);
        }
    }
}
