#pragma once
// The server's side of the privileged helper: the calls it makes to the set-user-id program named
// by `rootGatePath`. The path is passed in because this layer sits below the configuration.

#include "core/String.h"

#include <sys/types.h>

class RootGate {
public:
    // The one real-time priority the helper grants (its own constant says the same).
    static constexpr int schedulerPriority = 10;

    // Checks a user id and clear password through the helper's "-pam" call: both go to its
    // standard input; every output line (30 seconds at most each) is logged at level 3. Passes
    // only when a line contained "authenticated" and the helper exited with 0; otherwise (also
    // when it cannot be started, or when either text holds a line feed or NUL, which would
    // split the helper's input lines) throws Exception "Could not authenticate with PAM". The
    // password goes only to the helper's input, never to the log.
    static void checkPAM(const String& rootGatePath, const String& userId, const String& password);
    // "resetSCSI": resets the SCSI bus of the first CD drive. Returns the helper's result.
    static int resetSCSI(const String& rootGatePath);
    // "prepareDevice <path> <uid>": the device becomes readable and writable by uid.
    static int prepareDevice(const String& rootGatePath, const String& devicePath, uid_t uid);
    // "setScheduler <pid> RR <schedulerPriority>": real-time round-robin scheduling for pid,
    // which the helper grants only to a child of this process.
    static int setScheduler(const String& rootGatePath, pid_t pid);
};
