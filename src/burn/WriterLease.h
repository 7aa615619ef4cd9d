#pragma once
// The right to use one writer for a job. Reserving enqueues the job with every writer that can
// serve it (or the one the client named), waits its turn while telling the client its rank, and
// takes the writer; the writer's record then names the calling thread as its owner. The lease
// carries the job's settings (which outlive it) and the writer's entry as it was when taken to
// every step on the writer. The end of
// the lease (on every path, exceptions included) gives the writer back: the record is free
// again with its medium data reset, the device mode of the raw device is restored, and the job
// leaves the queues. Move-only.

#include "config/WriterInfo.h"
#include "core/String.h"

#include <memory>

struct BurnSettings;
class CancelSource;
class Config;
class WriterQueues;
class WriterState;

class WriterLease {
public:
    // The named writer when writerName is not empty, else any for medium ("" = CD-R) at speed
    // but the spared one (when another would do).
    // Throws the queue's "not available" messages, "waiting for writer cancelled", or "waiting
    // for reader cancelled" for a negative job.
    static WriterLease reserve(CancelSource& cancel, const BurnSettings& settings, int job, const String& writerName,
        const String& medium, int speed, int spared = -1);

    WriterLease(WriterLease&& other) noexcept;
    WriterLease& operator=(WriterLease&&) = delete;
    WriterLease(const WriterLease&) = delete;
    ~WriterLease();

    int index() const { return m_index; }
    int job() const { return m_job; }
    const BurnSettings& settings() const { return m_settings; }
    WriterState& state() const;
    const WriterInfo& writer() const { return m_writer; }
    // The speed the writer reads its medium at (a BD at its DVD speed), as set when it was taken.
    int readSpeed(bool dvd) const { return dvd ? m_readSpeeds.dvd : m_readSpeeds.cd; }

private:
    WriterLease(std::shared_ptr<WriterQueues> queues, const BurnSettings& settings, int job, int index, WriterInfo writer,
        ReadSpeeds readSpeeds);
    void release() noexcept;

    std::shared_ptr<WriterQueues> m_queues;
    const BurnSettings& m_settings;
    int m_job;
    int m_index;
    WriterInfo m_writer;
    ReadSpeeds m_readSpeeds;
};
