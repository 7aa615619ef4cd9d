/*
 * Runs the burn, blank and image jobs on reserved writers. A burn picks how many writers to use:
 * one is served on the calling thread, several get a Worker each. Every writer's thread goes
 * through burnOnWriter, runWriterJob and burnCopies, taking copies from one shared CopyCounter
 * until none is left. A failure is recorded in burnCopies, held in runWriterJob for the cleanup,
 * and then thrown to the caller or kept in Worker::Shared. Blanking and image making reserve a
 * single writer and skip the copy loop.
 */
#include "burn/BurnJobs.h"

#include "burn/BurnHistory.h"
#include "burn/BurnManifest.h"
#include "burn/BurnSettings.h"
#include "burn/BurnText.h"
#include "burn/CdWrite.h"
#include "burn/DvdWrite.h"
#include "burn/ImageBuilder.h"
#include "burn/LargeFiles.h"
#include "burn/MediumCheck.h"
#include "burn/MediumType.h"
#include "burn/PreFlight.h"
#include "burn/ServerStop.h"
#include "burn/Verify.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/Thread.h"
#include "log/Log.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace {

// The copies of one job, shared by its workers.
struct CopyCounter {
    // Guards left and finished. requested is set before any worker starts and not changed later,
    // so it is read without the lock.
    std::mutex lock;
    // Copies no writer has taken yet; one being burnt is in neither left nor finished.
    int left = 0;
    int finished = 0;
    int requested = 1;
};

char sessionLetter(const BurnSource& source)
{
    if (source.isDirectory)
        return 'S';
    // The first track alone decides between audio and other tracks.
    if (!source.tracks.empty() && source.tracks.front().endsWith(".wav"))
        return 'A';
    return 'I';
}

// The copy loop on one reserved writer.
void burnCopies(WriterJob& job, CopyCounter& copies)
{
    JobContext& context = job.context();
    JobReporter reporter = job.reporter();
    BurnOptions options = job.options();
    MediumCheck medium(job.cancel, job.lease);
    char letter = sessionLetter(job.source);
    for (;;) {
        {
            // Checking and taking a copy are one locked step, so two writers cannot both take the
            // last one. With 3 copies on 2 writers, whichever is done first takes the third.
            std::lock_guard<std::mutex> guard(copies.lock);
            if (copies.left <= 0)
                return;
            copies.left--;
        }
        try {
            // A stop lets the copy being written end, but no other begins.
            if (ServerStop::instance().isStopping()) {
                std::lock_guard<std::mutex> guard(copies.lock);
                // The throw leaves this block and so releases the lock before the handler below
                // may take it again; std::mutex must not be locked twice by one thread.
                throw Exception(copies.finished == 0 ? ServerStop::cancelText() : ServerStop::copiesText(copies.finished, copies.requested));
            }
            medium.waitForMedium();
            const char* tool = "cdrecord";
            // Asked after the wait and anew for each copy, since the next disc may be of another
            // type.
            if (isGrowisofsMedium(job.lease.state().getMediumType())) {
                tool = "growisofs";
                letter = 'D';
                PreFlight::refuseIfTooBig(job);
                DvdWrite(job, job.source.isDirectory ? DvdSource::directory : DvdSource::image).burnDVD();
            } else {
                refuseLargeFileOnCD(job.source);
                CdWrite writer(job);
                if (options.blankTOC) {
                    reporter.hint("blanking TOC");
                    writer.run_cdrecordBlank("fast");
                }
                // After blanking but before the image is made, so a refusal does not cost an
                // mkisofs run.
                PreFlight::refuseIfTooBig(job);
                if (job.source.isDirectory) {
                    reporter.hint("making image");
                    ImageBuilder(job).run_mkisofs();
                    reporter.hint("image ready");
                }
                reporter.hint("cdrecord started");
                writer.run_cdrecord();
            }
            // Comes before the "OK" record and the count: a copy whose verification throws is
            // recorded as a failure and does not count as finished.
            if (options.verify)
                Verify(job).verify();
            BurnHistory::record(job, letter, "OK");
            if (job.settings().ejectOnDone)
                medium.openTray();
            int number;
            {
                std::lock_guard<std::mutex> guard(copies.lock);
                // The number is kept while locked, so each reply names its own copy even if
                // another writer finishes meanwhile.
                number = ++copies.finished;
            }
            String success = String(tool) + " success";
            // A single copy is only logged here; with several, the client gets a reply for each
            // one.
            if (copies.requested == 1)
                logMessage(3, success);
            else
                context.sendReply(101, success + " (copy " + String::valueOf(number) + ")", 2);
        } catch (const Exception& e) {
            const String& message = e.getMessage();
            // A copy this writer's part gave up when cancelled is left for another writer.
            if (job.cancel.isCancelled()) {
                std::lock_guard<std::mutex> guard(copies.lock);
                copies.left++;
            }
            try {
                // Runs ahead of record(), which takes its block counts from the lease's state. An
                // error here is swallowed so that the first message stays the one recorded, sent
                // and rethrown.
                medium.readTOC();
            } catch (const Exception&) {
            }
            BurnHistory::record(job, letter, message);
            Log::instance().logError(message);
            context.sendReply(401, message, 2);
            // Ends this writer's loop; copies still left go to the other writers, if there are
            // any.
            throw;
        }
    }
}

// The per-writer frame: the copies, then the medium out and the image file emptied as asked.
void runWriterJob(WriterJob& job, CopyCounter& copies)
{
    const BurnSettings& settings = job.settings();
    time_t start = Clock::instance().now();
    job.lease.state().update([start](WriterProgress& progress) { progress.jobStart = start; });
    // Holds the failure back until the medium and the image file have been dealt with.
    std::optional<Exception> failure;
    try {
        burnCopies(job, copies);
    } catch (const Exception& e) {
        failure = e;
    }
    try {
        MediumCheck medium(job.cancel, job.lease);
        // Only for a failure, as burnCopies already opens the tray after each good copy. An error
        // in this step is logged and does not replace the burn's own failure.
        if (failure && settings.ejectOnDone && !medium.noDisc(false))
            medium.openTray();
    } catch (const Exception& e) {
        logMessage(3, String("runWriterJob: ") + e.getMessage());
    }
    // Empties the file but keeps it in place, after success and failure alike; with on-the-fly
    // images this step is skipped.
    if (settings.removeSessions && !settings.imageOnTheFly)
        ::truncate(job.lease.writer().imageFile.c_str(), 0);
    if (failure)
        throw *failure;
}

void burnOnWriter(CancelSource& cancel, const BurnSettings& settings, const BurnSource& source, time_t burnStart, int jobNumber,
    CopyCounter& copies)
{
    BurnOptions options = cancel.context().options();
    // The lease lives in this frame, around the whole work on the writer, cleanup included.
    WriterLease lease = WriterLease::reserve(cancel, settings, jobNumber, options.writer, options.medium, options.speed);
    WriterJob job { cancel, lease, source, burnStart };
    runWriterJob(job, copies);
}

// A worker of a job on several writers.
class Worker : public Thread {
public:
    // Held by shared_ptr, so it lasts until the last worker lets go of it, even after the job's
    // run() has returned.
    struct Shared {
        std::atomic<int> done { 0 };
        std::mutex lock;
        std::optional<Exception> failure; // the first failure, guarded by lock
    };

    Worker(CancelSource& cancel, const BurnSettings& settings, const BurnSource& source, time_t burnStart, int number,
        CopyCounter& copies, std::shared_ptr<Shared> shared)
        : m_cancel(cancel), m_settings(settings), m_source(source), m_burnStart(burnStart), m_number(number), m_copies(copies), m_shared(std::move(shared))
    {
    }

    void run() override
    {
        try {
            burnOnWriter(m_cancel, m_settings, m_source, m_burnStart, m_number, m_copies);
        } catch (const Exception& e) {
            Log::instance().logf(5, "worker %d: %s", m_number, e.getMessage().c_str());
            std::lock_guard<std::mutex> guard(m_shared->lock);
            // Later failures are only logged; the job reports the first.
            if (!m_shared->failure)
                m_shared->failure = e;
        }
        Log::instance().logf(5, "worker %d ready", m_number);
        // Must stay the last step and be reached after a failure too. The waiting run() goes on
        // once all are counted, and the settings, copies and cancel source this worker refers to
        // are its locals.
        m_shared->done++;
    }

private:
    CancelSource& m_cancel;
    const BurnSettings& m_settings;
    const BurnSource& m_source;
    time_t m_burnStart;
    int m_number;
    CopyCounter& m_copies;
    std::shared_ptr<Shared> m_shared;
};

} // namespace

void BurnSessionJob::run(JobContext& context, const BurnSource& source)
{
    Config& config = Config::instance();
    // Read once, so all writers of the job work with the same settings.
    const BurnSettings settings = BurnSettings::read(config);
    BurnOptions options = context.options();
    time_t burnStart = Clock::instance().now();
    CopyCounter copies;
    // A count below 1 means one copy.
    copies.requested = options.copies < 1 ? 1 : options.copies;
    copies.left = copies.requested;
    if (source.topEntry.isEmpty())
        throw Exception("empty session");

    int writers = 1;
    if (options.writer.isEmpty()) {
        std::shared_ptr<WriterQueues> queues = WriterQueues::instance();
        // Without queues the count is 0; the lower bound of 1 below still leads to the
        // single-writer path, where reserve() has the say.
        writers = queues ? queues->countForMedium(config, options.medium, options.speed) : 0;
    }
    // 3 fitting writers, 5 copies and 2 writers allowed give 2 workers. A writer chosen by name
    // always gives 1.
    int parallel = std::max(1, std::min({ writers, copies.requested, context.writersAllowed() }));
    CancelSource cancel(context);
    // Connection 7 gets job number 700, and its workers 700, 701 and so on.
    int base = context.getConnectionNumber() * 100;
    if (parallel == 1) {
        burnOnWriter(cancel, settings, source, burnStart, base, copies);
        // Reached only when all copies succeeded, as a failure leaves burnOnWriter as an
        // exception.
        BurnManifest::finish(context, settings, source, burnStart, base);
        return;
    }
    context.setParallelJobs(parallel);
    auto shared = std::make_shared<Worker::Shared>();
    int started = 0;
    for (int i = 0; i < parallel; i++) {
        auto* worker = new Worker(cancel, settings, source, burnStart, base + i, copies, shared);
        // A worker is deleted here only if its thread did not start. A started one is not touched
        // again, just awaited through shared->done.
        if (worker->start())
            started++;
        else
            delete worker;
    }
    // Compared with started, not parallel: a thread that never started would otherwise keep this
    // loop waiting for ever.
    while (shared->done.load() < started)
        cancel.poll(1);
    context.setParallelJobs(0);
    // A worker whose part failed or was cancelled gave its copy back to the others; the job
    // fails only when copies are missing.
    std::lock_guard<std::mutex> guard(shared->lock);
    std::lock_guard<std::mutex> counted(copies.lock);
    // burnCopies gives a copy back only on cancellation. One lost to another error stays missing,
    // so 2 of 3 finished ends in the first failure noted; "cancelled" stands in when none was, for
    // instance when no thread started.
    if (copies.finished < copies.requested)
        throw shared->failure ? *shared->failure : Exception("cancelled");
    BurnManifest::finish(context, settings, source, burnStart, base);
}

void BlankJob::run(JobContext& context, const String& commandLine)
{
    const BurnSettings settings = BurnSettings::read(Config::instance());
    BurnOptions options = context.options();
    CancelSource cancel(context);
    WriterLease lease = WriterLease::reserve(cancel, settings, context.getConnectionNumber() * 100, options.writer, options.medium, options.speed);
    // Blanking has nothing to write, but a WriterJob needs a source.
    BurnSource none;
    WriterJob job { cancel, lease, none, Clock::instance().now() };
    String mode = blankModeOf(commandLine);
    MediumCheck medium(cancel, lease);
    // The disc must be in before it can be read, and it is read before blanking and again after
    // it, since blanking changes its contents.
    medium.waitForMedium();
    medium.readATIP();
    medium.readTOC();
    job.reporter().hint("cdrecord started");
    DvdWrite(job, DvdSource::directory).run_cdrecordBlank(mode);
    medium.readTOC();
    if (settings.ejectOnDone)
        medium.openTray();
    logMessage(3, "cdrecord success");
}

void ImageJob::run(JobContext& context, const BurnSource& source)
{
    // Checked before the reservation, so an empty session does not occupy a writer.
    if (source.topEntry.isEmpty())
        throw Exception("empty session");
    const BurnSettings settings = BurnSettings::read(Config::instance());
    BurnOptions options = context.options();
    CancelSource cancel(context);
    // Nothing is burnt, yet a writer is reserved: image files belong to a writer.
    WriterLease lease = WriterLease::reserve(cancel, settings, context.getConnectionNumber() * 100, options.writer, options.medium, options.speed);
    WriterJob job { cancel, lease, source, Clock::instance().now() };
    ImageBuilder(job).createISOImage();
}
