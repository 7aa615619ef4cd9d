/*
 * Gives a job exclusive use of one writer for as long as a lease object lives.
 * WriterLease::reserve() joins the queues, waits its turn, takes a writer and fills in that
 * writer's record; a guard takes the job out of the queues again if the waiting or the taking
 * fails. The lease can be moved, and an index of -1 marks one that holds nothing. Its destructor
 * undoes the reservation.
 */
#include "burn/WriterLease.h"

#include "burn/BurnSettings.h"
#include "burn/CancelSource.h"
#include "burn/JobContext.h"
#include "config/Config.h"
#include "config/ToolCheck.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/Thread.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <sys/stat.h>

namespace {

// Leaves the queues again when the reservation does not complete.
struct QueueGuard {
    std::shared_ptr<WriterQueues> queues;
    int job;
    bool armed = true;
    ~QueueGuard()
    {
        if (armed)
            queues->releaseWriter(job);
    }
};

} // namespace

WriterLease WriterLease::reserve(CancelSource& cancel, const BurnSettings& settings, int job, const String& writerName,
    const String& medium, int speed, int spared)
{
    std::shared_ptr<WriterQueues> queues = WriterQueues::instance();
    if (!queues)
        throw Exception("Internal error: no writer queues");
    Config& config = Config::instance();
    // The allowance is checked before the job is enqueued, so a refused client leaves nothing
    // behind in the queues.
    cancel.context().requireWriterAllowance();
    if (!writerName.isEmpty())
        queues->enqueueForWriter(config, job, writerName);
    else
        queues->enqueueForMedium(config, job, medium, speed, spared);
    // The guard is set up only once the enqueue has succeeded; from here an exception takes the
    // job out of the queues.
    QueueGuard guard { queues, job };

    JobContext& context = cancel.context();
    // A cancellation that is already known skips the wait. Both cases end in the same exception,
    // whose wording depends on the sign of the job number.
    if (cancel.isCancelled() || waitForService(cancel, *queues, 0, job)) {
        cancel.cancel();
        throw Exception(String("waiting for ") + (job < 0 ? "reader" : "writer") + " cancelled");
    }
    int index = queues->takeWriter(job);
    if (index < 0)
        throw Exception("Internal error: Has no writer");
    WriterState& state = WriterTable::instance()[index];
    if (state.activity() != Activity::free)
        Log::instance().logf(1, "FIXME: Server::reserveDevice %d %d", job, index);
    const JobClient& client = context.client();
    time_t now = Clock::instance().now();
    // The last time is a deadline, with waitForCD in minutes: 10 gives now + 600 seconds. The cast
    // comes before the multiplication, so the product is computed as time_t.
    state.reserve(Thread::currentThread(), context.getConnectionNumber(), client.peerAddress, client.clientHost, now,
        now + static_cast<time_t>(settings.waitForCD) * 60, client.userId);
    guard.armed = false;
    WriterInfo writer = config.getWriterInfo(index);
    // The raw device becomes usable for the server's user (never in simulation mode).
    ToolCheck(config).prepareDevice(writer.rawDevice);
    return WriterLease(queues, settings, job, index, std::move(writer), config.getReadSpeeds(index));
}

WriterLease::WriterLease(std::shared_ptr<WriterQueues> queues, const BurnSettings& settings, int job, int index, WriterInfo writer,
    ReadSpeeds readSpeeds)
    : m_queues(std::move(queues))
    , m_settings(settings)
    , m_job(job)
    , m_index(index)
    , m_writer(std::move(writer))
    , m_readSpeeds(readSpeeds)
{
}

WriterLease::WriterLease(WriterLease&& other) noexcept
    : m_queues(std::move(other.m_queues))
    , m_settings(other.m_settings)
    , m_job(other.m_job)
    , m_index(other.m_index)
    , m_writer(std::move(other.m_writer))
    , m_readSpeeds(other.m_readSpeeds)
{
    // The source is marked as holding nothing, or its destructor would give back the writer that
    // this lease now owns.
    other.m_index = -1;
}

WriterLease::~WriterLease()
{
    release();
}

WriterState& WriterLease::state() const
{
    // Valid only while the lease holds a writer: after a move or a release the index is -1.
    return WriterTable::instance()[m_index];
}

void WriterLease::release() noexcept
{
    if (m_index < 0)
        return;
    // This function is noexcept and runs in the destructor, so an Exception escaping from here
    // would end the process; it is logged and the release goes on.
    try {
        // A configured mode below 1 means that the device's permissions are left alone, as they
        // are in simulation.
        if (!m_settings.simulation && m_writer.rawDeviceMode >= 1 && !m_writer.rawDevice.isEmpty())
            ::chmod(fileDrivePath(m_writer.rawDevice).value_or(m_writer.rawDevice).c_str(), static_cast<mode_t>(m_writer.rawDeviceMode));
    } catch (const Exception& e) {
        Log::instance().logf(1, "WriterLease: %s", e.getMessage().c_str());
    }
    // The record is freed before the job leaves the queues, so that the next job to be given this
    // writer finds it free.
    state().release();
    if (m_queues)
        m_queues->releaseWriter(m_job);
    m_index = -1;
}
