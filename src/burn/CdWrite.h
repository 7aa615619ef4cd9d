#pragma once
// Writing a CD with cdrecord (or wodim) on the reserved writer, and blanking a CD-RW: the
// argument list, mkisofs feeding cdrecord directly when the image is made on the fly, the
// progress relayed to the client and the writer's record, the retries after a power
// calibration error or a medium too full for another session, and the result.

#include "core/String.h"

class Config;
struct WriterJob;

// The gracetime item, or -1 while it keeps its default (then cdrecord is given none).
int configuredGracetime(Config& config);

class CdWrite {
public:
    explicit CdWrite(WriterJob& job) : m_job(job) {}

    // Up to three attempts of run_cdrecord2. Throws the last failure.
    void run_cdrecord();
    // One attempt. Throws "cdrecord timeout", "writing cancelled", the cdrecord error text or
    // "unknown cdrecord error".
    void run_cdrecord2();
    // Blanks the medium in the mode ("fast", "all", "session", "help").
    void run_cdrecordBlank(const String& mode);

private:
    WriterJob& m_job;
};
