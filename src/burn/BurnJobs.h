#pragma once
// The job flows of the burn commands, each from the reservation of its writer to its release:
// a session burnt as often as the client asked (on several writers at once when it may), the
// blanking of a rewritable medium, and the image of a session streamed to the client. Each
// throws the message the command answers with ERR; the writer is free again before it does.

#include "core/String.h"

class JobContext;
struct BurnSource;

class BurnSessionJob {
public:
    // Throws "empty session", the reservation's messages and the first failure of a copy.
    static void run(JobContext& context, const BurnSource& source);
};

class BlankJob {
public:
    // commandLine: the whole "blank" line, whose words choose the mode.
    static void run(JobContext& context, const String& commandLine);
};

class ImageJob {
public:
    static void run(JobContext& context, const BurnSource& source);
};
