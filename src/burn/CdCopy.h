#pragma once
// Copying the CD in a reader onto the medium in the reserved writer: with cdrdao (reader and
// writer both named to it) or with cdrecord reading the reader's device directly. Progress goes
// to the client and to both drives' records. Only the thread holding both drives uses it.

#include "burn/BurnSettings.h"
#include "core/String.h"

#include <vector>

struct WriterJob;

// Everything cdrdao's copy argument list depends on.
struct CdrdaoCopyInput {
    String cdrdaoArgs; // the configuration's words; the first "${ID}" becomes writerIndex
    int writerIndex = 0;
    bool simulate = false;
    int speed = 0; // the requested speed; 0 or less takes defaultSpeed
    int defaultSpeed = 0;
    String sourceDevice;
    String device;
};
std::vector<String> buildCdrdaoCopyArgs(const CdrdaoCopyInput& input);

// Everything cdrecord's copy argument list depends on (after "dev=").
struct CdrecordCopyInput {
    String cdrecordArgs;
    bool burnFree = false;
    bool dummy = false;
    int gracetime = -1; // -1: the default, not passed
    bool multi = true; // not closing the CD
    int speed = 0;
    String sourceRawDevice;
};
std::vector<String> buildCdrecordCopyArgs(const CdrecordCopyInput& input);

class CdCopy {
public:
    // readerIndex: the table index of the drive holding the master.
    // The settings are the job's (WriterJob::settings).
    CdCopy(WriterJob& job, int readerIndex);

    // Throws cdrdao's last "ERROR:" text or "cdrdao failed" when it does not end with 0, and
    // "copying cancelled".
    void run_cdrdaoCopy();
    // Throws the cdrecord error text, "unknown cdrecord error", "copying cancelled".
    void run_cdrecordCopy();

private:
    void startWriting();
    void progress(int written, int total, int fifo);

    WriterJob& m_job;
    int m_reader;
    const BurnSettings& m_settings;
};
