#pragma once
// The records of finished burns: one line in "sessions" and one in "CDinfos" of the log
// directory, a row of the status page's latest burns, and for a failure the "CD-Writer-Error"
// mail to the configured address (a mail that cannot be sent is logged; it never fails the
// burn). Serialised by one process-wide lock.

#include "core/String.h"

struct WriterJob;

class BurnHistory {
public:
    // letter: S directory, A audio, I other tracks, D DVD, C copy. result: "OK" or the message.
    static void record(WriterJob& job, char letter, const String& result);
    // "%02d:%02d:%02d" of a span of seconds (hours modulo 24; negative counts as 0).
    static String span(long long seconds);
};
