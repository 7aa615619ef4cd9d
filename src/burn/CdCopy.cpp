/*
 * Copies a disc from one drive to another by running cdrdao or cdrecord and following its output.
 * Each run method resets the writer's progress, builds the argument list from a plain input
 * struct, starts the tool and lets ToolRun hand over its lines until it ends or the job is
 * cancelled. Progress lines go through one shared method that updates the client and both drives.
 * The medium data is a local copy that the tool object works on and that is stored back after the
 * run.
 */
#include "burn/CdCopy.h"

#include "burn/BurnText.h"
#include "burn/CdWrite.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "process/Cdrdao.h"
#include "process/Cdrecord.h"
#include "process/ToolRun.h"
#include "store/WriterState.h"

std::vector<String> buildCdrdaoCopyArgs(const CdrdaoCopyInput& in)
{
    std::vector<String> args { "copy", "-n" };
    String extra = in.cdrdaoArgs;
    // The replacement is made before the text is split into words, so the mark may stand inside a
    // word. With writerIndex 2, "a${ID}b" has the mark at 1, keeps "a", skips its 5 characters and
    // becomes "a2b". A second mark stays as it is.
    int id = extra.indexOf(std::string_view("${ID}"));
    if (id >= 0)
        extra = extra.substring(0, id) + String::valueOf(in.writerIndex) + extra.substring(id + 5);
    for (const String& word : argumentWords(extra))
        args.push_back(word);
    if (in.simulate)
        args.push_back("--simulate");
    args.push_back("--speed");
    // The speed is passed in any case: a requested 0 with a defaultSpeed of 8 gives "--speed 8".
    // The cdrecord list below leaves the option out instead.
    args.push_back(String::valueOf(in.speed > 0 ? in.speed : in.defaultSpeed));
    args.push_back("-v");
    args.push_back("2");
    args.push_back("--source-device");
    args.push_back(in.sourceDevice);
    args.push_back("--device");
    args.push_back(in.device);
    return args;
}

std::vector<String> buildCdrecordCopyArgs(const CdrecordCopyInput& in)
{
    std::vector<String> args = argumentWords(in.cdrecordArgs);
    if (in.burnFree)
        args.push_back("driveropts=burnfree");
    if (in.dummy)
        args.push_back("-dummy");
    // A gracetime of 0 is a real value and is passed; only a negative one leaves the option out.
    if (in.gracetime >= 0)
        args.push_back(String("gracetime=") + String::valueOf(in.gracetime));
    if (in.multi)
        args.push_back("-multi");
    if (in.speed > 0)
        args.push_back(String("speed=") + String::valueOf(in.speed));
    args.push_back("-v");
    // -isosize applies to the track that follows it, so it has to come before the source device.
    // cdrecord then takes the track's length from the ISO 9660 file system instead of the device's
    // size.
    args.push_back("-isosize");
    args.push_back(in.sourceRawDevice);
    return args;
}

CdCopy::CdCopy(WriterJob& job, int readerIndex)
    : m_job(job)
    , m_reader(readerIndex)
    , m_settings(job.settings())
{
}

void CdCopy::startWriting()
{
    m_job.reporter().update([](WriterProgress& progress) {
        progress.jobStart = Clock::instance().now();
        progress.fifo = 100;
        progress.percentDone = 0;
        progress.activity = Activity::writing;
    });
}

void CdCopy::progress(int written, int total, int fifo)
{
    JobReporter reporter = m_job.reporter();
    reporter.hint(trackHint(written, total));
    // Whole percent, rounded down: 350 of 700 MB gives 50. A total of 0 counts as finished, which
    // also avoids dividing by zero.
    int percent = total == 0 ? 100 : written * 100 / total;
    reporter.update([&](WriterProgress& progress) {
        progress.percentDone = percent;
        progress.fifo = fifo;
    });
    // The reader's own record gets the percentage only; fifo and activity belong to the writer.
    WriterTable::instance()[m_reader].update([percent](WriterProgress& progress) { progress.percentDone = percent; });
}

void CdCopy::run_cdrdaoCopy()
{
    Config& config = Config::instance();
    BurnOptions options = m_job.options();
    JobContext& context = m_job.context();
    JobReporter reporter = m_job.reporter();
    startWriting();
    logMessage(4, "Server::run_cdrdaoCopy");
    MediumInfo medium = m_job.lease.state().getMediumInfo();
    Cdrdao cdrdao(m_settings.tools.cdrdao, &medium);
    CdrdaoCopyInput in;
    in.cdrdaoArgs = m_settings.cdrdaoArgs;
    in.writerIndex = m_job.lease.index();
    // Either the job's laserOff or a configuration without laser is enough to make this a
    // simulation.
    in.simulate = options.laserOff || !m_settings.laser;
    in.speed = options.speed;
    in.defaultSpeed = m_settings.defaultSpeed;
    in.sourceDevice = config.writer(m_reader).device;
    in.device = m_job.lease.writer().device;
    for (const String& arg : buildCdrdaoCopyArgs(in))
        cdrdao.addArg(arg);
    cdrdao.logArgs();
    cdrdao.setLogFile(context.toolLogName());
    cdrdao.start(nullptr, false);
    // pollRunning rather than poll, so that a client's "noop" does not end a running copy.
    ToolRun run(cdrdao, [this] { return m_job.cancel.pollRunning(); });
    String lastError;
    // No time limit: silence only gives the client's cancellation a look.
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            reporter.toolLine("CDRECORD", line);
            const CdrdaoEvent& event = cdrdao.event();
            // Each error replaces the one before, so the exception thrown at the end carries the
            // last one.
            if (event.kind == CdrdaoEvent::Kind::error)
                lastError = event.text;
            else if (event.kind == CdrdaoEvent::Kind::progress)
                progress(event.writtenMB, event.totalMB, event.buffer);
        },
        [] { return true; });
    // Stored before the outcome is judged, so that what was learned about the medium is kept after
    // a cancelled or failed copy too.
    m_job.lease.state().setMediumInfo(medium);
    // Asked before the result, because a tool stopped by a cancel may end with any result and must
    // not be reported as a tool failure.
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("copying cancelled");
    // A copy that cdrdao did not finish is no copy.
    if (outcome.result != 0) {
        Log::instance().logf(1, "result of cdrdao = %d", outcome.result);
        throw Exception(lastError.isEmpty() ? String("cdrdao failed") : lastError);
    }
}

void CdCopy::run_cdrecordCopy()
{
    Config& config = Config::instance();
    BurnOptions options = m_job.options();
    JobContext& context = m_job.context();
    JobReporter reporter = m_job.reporter();
    WriterState& state = m_job.lease.state();
    startWriting();
    logMessage(4, "Server::run_cdrecordCopy");
    MediumInfo medium = state.getMediumInfo();
    Cdrecord cdrecord(m_settings.tools.cdrecord, m_job.lease.writer().device, &medium);
    CdrecordCopyInput in;
    in.cdrecordArgs = m_settings.cdrecordArgs;
    in.burnFree = m_settings.useBurnFree && state.burnFreeSupported.load();
    in.dummy = options.laserOff || !m_settings.laser;
    in.gracetime = m_settings.gracetime;
    // The session is left open for more unless the job asks to close the CD.
    in.multi = !options.closeCD;
    in.speed = options.speed;
    // cdrskin reads a file drive's disc as the plain file.
    String source = config.writer(m_reader).rawDevice;
    in.sourceRawDevice = fileDrivePath(source).value_or(source);
    for (const String& arg : buildCdrecordCopyArgs(in))
        cdrecord.addArg(arg);
    cdrecord.logArgs();
    cdrecord.setLogFile(context.toolLogName());
    cdrecord.start(nullptr, false);
    ToolRun run(cdrecord, [this] { return m_job.cancel.pollRunning(); });
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            // Checked before the line is passed on: an ending error reaches the caller as the
            // exception's text, not as a tool line.
            if (std::optional<String> error = cdrecord.endingError())
                throw Exception(*error);
            reporter.toolLine("CDRECORD", line);
            const CdrecordEvent& event = cdrecord.event();
            if (event.kind == CdrecordEvent::Kind::capacity) {
                reporter.hint(capacityHint(medium));
            } else if (event.kind == CdrecordEvent::Kind::progress) {
                progress(event.writtenMB, event.totalMB, event.fifo);
            } else if (event.kind == CdrecordEvent::Kind::fixating) {
                // Fixating starts its own count at 0, so the percentage falls back after the
                // tracks are written.
                reporter.update([](WriterProgress& progress) {
                    progress.fifo = 100;
                    progress.percentDone = 0;
                    progress.activity = Activity::fixating;
                });
                reporter.hint("fixating");
            }
        },
        [] { return true; });
    // As with cdrdao, the medium is stored before a cancel or a failure throws.
    state.setMediumInfo(medium);
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("copying cancelled");
    if (outcome.result == 0) {
        // cdrskin says "single session" of every write onto a file drive, whose disc stays
        // appendable.
        if (medium.singleSession && !fileDrivePath(m_job.lease.writer().device))
            reporter.hint("CD was closed");
        return;
    }
    throw Exception(cdrecord.failureText());
}
