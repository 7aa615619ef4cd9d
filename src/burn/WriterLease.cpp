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

// The queue wait's view of the job: the connection, with the client's lines read through the
// job's cancellation, so that a worker waits (and sees a cancel) like the connection's thread.
class JobServiceClient : public ServiceClient {
public:
    explicit JobServiceClient(CancelSource& cancel) : m_cancel(cancel) {}
    int getConnectionNumber() const override { return m_cancel.context().getConnectionNumber(); }
    // An offline job that was cancelled (from another connection) is no longer left to sleep
    // in the queue: the wait then asks, and learns of the cancel.
    bool isOffline() const override { return m_cancel.context().isOffline() && !m_cancel.isCancelled(); }
    void sendHint(const String& text) override { m_cancel.context().sendHint(text); }
    void reportWriters() override { m_cancel.context().reportWriters(); }
    bool wasCancelled(int pollSeconds) override { return m_cancel.poll(pollSeconds); }
    bool wasCancelledUnlessWoken(int pollSeconds, WakeEvent& wake) override { return m_cancel.poll(pollSeconds, &wake); }

private:
    CancelSource& m_cancel;
};

} // namespace

WriterLease WriterLease::reserve(CancelSource& cancel, const BurnSettings& settings, int job, const String& writerName,
    const String& medium, int speed, int spared)
{
    std::shared_ptr<WriterQueues> queues = WriterQueues::instance();
    if (!queues)
        throw Exception("Internal error: no writer queues");
    Config& config = Config::instance();
    cancel.context().requireWriterAllowance();
    if (!writerName.isEmpty())
        queues->enqueueForWriter(config, job, writerName);
    else
        queues->enqueueForMedium(config, job, medium, speed, spared);
    QueueGuard guard { queues, job };

    JobContext& context = cancel.context();
    JobServiceClient waiting(cancel);
    if (cancel.isCancelled() || waitForService(waiting, *queues, 0, job)) {
        cancel.cancel();
        throw Exception(String("waiting for ") + (job < 0 ? "reader" : "writer") + " cancelled");
    }
    int index = queues->takeWriter(job);
    if (index < 0)
        throw Exception("Internal error: Has no writer");
    WriterState& state = WriterTable::instance()[index];
    if (state.state.load() != WriterState::free)
        Log::instance().logf(1, "FIXME: Server::reserveDevice %d %d", job, index);
    const JobClient& client = context.client();
    time_t now = Clock::instance().now();
    state.reserve(Thread::currentThread(), context.getConnectionNumber(), client.peerAddress, client.clientHost, now,
        now + static_cast<time_t>(settings.waitForCD) * 60, client.userId);
    guard.armed = false;
    // The raw device becomes usable for the server's user (never in simulation mode).
    ToolCheck(config).prepareDevice(config.writer(index).rawDevice);
    return WriterLease(queues, settings, job, index);
}

WriterLease::WriterLease(std::shared_ptr<WriterQueues> queues, const BurnSettings& settings, int job, int index)
    : m_queues(std::move(queues))
    , m_settings(settings)
    , m_job(job)
    , m_index(index)
{
}

WriterLease::WriterLease(WriterLease&& other) noexcept
    : m_queues(std::move(other.m_queues))
    , m_settings(other.m_settings)
    , m_job(other.m_job)
    , m_index(other.m_index)
{
    other.m_index = -1;
}

WriterLease::~WriterLease()
{
    release();
}

WriterState& WriterLease::state() const
{
    return WriterTable::instance()[m_index];
}

const WriterInfo& WriterLease::writer() const
{
    return Config::instance().writer(m_index);
}

void WriterLease::release() noexcept
{
    if (m_index < 0)
        return;
    try {
        const WriterInfo& info = Config::instance().writer(m_index);
        if (!m_settings.simulation && info.rawDeviceMode >= 1 && !info.rawDevice.isEmpty())
            ::chmod(fileDrivePath(info.rawDevice).value_or(info.rawDevice).c_str(), static_cast<mode_t>(info.rawDeviceMode));
    } catch (const Exception& e) {
        Log::instance().logf(1, "WriterLease: %s", e.getMessage().c_str());
    }
    state().release();
    if (m_queues)
        m_queues->releaseWriter(m_job);
    m_index = -1;
}
