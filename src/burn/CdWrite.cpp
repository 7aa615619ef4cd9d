/*
 * Burns and blanks discs with cdrecord. run_cdrecord repeats single attempts, each of which sets
 * up cdrecord, optionally with mkisofs feeding its standard input, and follows both through
 * ToolRun. CdrecordWriting turns each line or second of silence into a step, and the attempt's
 * handlers carry that step out by throwing, stopping, resetting the device or going on. An attempt
 * either returns an end that the loop can act on, or throws when trying again is no use. Blanking
 * is a separate, single run with progress estimated from the time passed.
 */
#include "burn/CdWrite.h"

#include "burn/BurnText.h"
#include "burn/ImageBuilder.h"
#include "burn/MediumCheck.h"
#include "burn/WriterJob.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/RootGate.h"
#include "process/ToolRun.h"
#include "store/WriterState.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

// Handles one cdrecord line and tells the caller what to do next; it stops nothing itself.
// Failures and the restart request return before the line is counted or sent to the client.
CdrecordWriting::Step CdrecordWriting::line(const String& line, const CdrecordEvent& event, int fixationSeconds)
{
    using Kind = CdrecordEvent::Kind;
    if (event.kind == Kind::failure)
        return Step::fail;
    if (event.kind == Kind::restartWithoutMulti)
        return Step::restartWithoutMulti;
    // Any other line starts the silence count again, so the limit in silence() is for unbroken
    // silence and not for the whole burn.
    m_silentSeconds = 0;
    Log& log = Log::instance();
    log.logCategory("imageOTF", "cdrecord %d", ++m_lines);
    m_reporter.toolLine("CDRECORD", line);
    switch (event.kind) {
    case Kind::capacity:
        m_reporter.hint(capacityHint(m_medium));
        break;
    case Kind::progress:
        m_reporter.hint(trackHint(event.writtenMB, event.totalMB));
        m_percent = event.totalMB == 0 ? 100 : event.writtenMB * 100 / event.totalMB;
        // A figure below the last one starts the next track.
        if (event.writtenMB < m_writtenMB)
            m_writtenBefore += m_writtenMB;
        // For tracks of 300 and 200 MB, the first figure of the second track is below 300, so 300
        // goes to m_writtenBefore and the finished track stays counted while this field starts
        // over.
        m_writtenMB = event.writtenMB;
        m_reporter.update([&](WriterProgress& progress) {
            progress.percentDone = m_percent;
            progress.fifo = event.fifo;
            progress.mbWritten = event.writtenMB;
            progress.mbTotal = event.totalMB;
        });
        break;
    case Kind::fixating:
        // From here silence is expected, and silence() changes from its long limit to the fixation
        // clock once fixationRunning() says so.
        m_fixating = true;
        m_percent = 0;
        m_reporter.update([](WriterProgress& progress) {
            progress.fifo = 100;
            progress.percentDone = 0;
            progress.activity = Activity::fixating;
        });
        m_reporter.hint("fixating");
        break;
    case Kind::fixated:
        m_percent = 100;
        m_reporter.percent(100);
        log.logf(5, "Fixating speed = %d%s%s, estimated = %d", m_medium.writeSpeed, m_medium.erasable ? ", RW" : "",
            m_medium.blocksTotal == m_medium.blocksCurrent ? ", first session" : "", fixationSeconds);
        break;
    case Kind::deviceLost:
        // Other lines in between do not reset this count. The first ten losses are ignored, the
        // 11th asks for a device reset, and the 12th, coming after that reset, stops the run.
        m_deviceLost++;
        if (m_deviceLost == 11)
            return Step::resetDevice;
        if (m_deviceLost == 12)
            return Step::stop;
        break;
    default:
        break;
    }
    return Step::carryOn;
}

// Called for each second without output. While writing, the 3600th silent second in a row is a
// timeout; while fixating, m_ticks lets 599 pass and gives up on the 600th. The fixation
// percentage comes from these ticks and the estimate, not from cdrecord's output.
CdrecordWriting::Step CdrecordWriting::silence(int fixationSeconds)
{
    if (!fixationRunning())
        return ++m_silentSeconds >= 3600 ? Step::timeout : Step::carryOn;
    if (++m_ticks > 599)
        return Step::timeout;
    m_percent = fixationPercent(m_ticks, fixationSeconds);
    m_reporter.percent(m_percent);
    if (m_percent < 100)
        Log::instance().logCategory("fixating", "percent = %d", m_percent);
    else
        Log::instance().logf(5, "Fixating percent = %d", m_percent);
    return Step::carryOn;
}

CdWrite::CdWrite(WriterJob& job)
    : m_job(job)
    , m_settings(job.settings())
{
}

// A power calibration error is tried again with the tray opened and loaded in between, and the
// third attempt's error is thrown. A restart without multi is accepted from the first attempt
// only. So a restart, then a calibration error, leaves one more attempt.
void CdWrite::run_cdrecord()
{
    MediumCheck tray(m_job.cancel, m_job.lease);
    for (int attempt = 1;; attempt++) {
        CdWriteAttempt result = run_cdrecord2();
        switch (result.end) {
        case CdWriteAttempt::End::written:
            return;
        case CdWriteAttempt::End::powerCalibrationError:
            if (attempt >= 3)
                throw Exception(result.failure);
            tray.openTray();
            tray.loadTray();
            break;
        case CdWriteAttempt::End::restartWithoutMulti:
            if (attempt != 1)
                throw Exception("restartWithoutMulti");
            // Kept in the job, where addCdrecordArgs reads it, so every later attempt leaves multi
            // off as well.
            m_job.withoutMulti = true;
            break;
        }
        Log::instance().logf(3, "Server::run_cdrecord() retry %d", attempt);
    }
}

void CdWrite::addCdrecordArgs(Cdrecord& cdrecord, bool onTheFly)
{
    WriterState& state = m_job.lease.state();
    BurnOptions options = m_job.options();
    const BurnSource& source = m_job.source;
    CdrecordArgsInput in;
    in.cdrecordArgs = m_settings.cdrecordArgs;
    in.overburn = options.overburn;
    in.overburnSupportArgs = m_settings.overburnSupportArgs;
    if (options.overburn)
        cdrecord.setOverburnAllowed(true);
    in.DAO = options.DAO;
    in.wantsTAO = m_settings.cdrecordWantsTAO;
    in.burnFree = m_settings.useBurnFree && state.burnFreeSupported.load();
    in.dummy = options.laserOff || !m_settings.laser;
    in.gracetime = m_settings.gracetime;
    in.multi = !options.closeCD && !m_job.withoutMulti;
    in.speed = options.speed;
    in.onTheFly = onTheFly;
    // Taken from the writer's progress record and not worked out here, so it has to be set before
    // the attempt begins.
    in.totalExtents = state.progress().totalExtents;
    in.directory = source.isDirectory;
    in.imageFile = m_job.lease.writer().imageFile;
    in.tracks = source.tracks;
    in.hasTrackInfo = source.hasTrackInfo;
    for (const String& arg : buildCdrecordArgs(in))
        cdrecord.addArg(arg);
}

// Starts mkisofs and makes its output cdrecord's standard input. The caller has to keep the
// returned process for as long as cdrecord reads from it.
std::unique_ptr<Process> CdWrite::startFeeder(Cdrecord& cdrecord)
{
    std::unique_ptr<Process> mkisofs = ImageBuilder(m_job).startMkisofs(false, false, true);
    pid_t pid = mkisofs->getPid();
    if (pid > 0) {
        struct sched_param param {};
        param.sched_priority = RootGate::schedulerPriority;
        // The helper behind RootGate is asked only when the direct call is refused. If both fail,
        // the burn goes on at normal priority with just a log entry.
        if (sched_setscheduler(pid, SCHED_RR, &param) != 0
            && RootGate::setScheduler(m_settings.rootGatePath, pid) != 0)
            logMessage(2, String("Cannot set mkisofs scheduler to RR ") + RootGate::schedulerPriority);
    }
    // cdrecord gets a descriptor of its own, apart from the one the mkisofs object holds. dup does
    // not carry over the close-on-exec flag, so it is set again; otherwise other programs started
    // meanwhile would hold the pipe open.
    int fd = ::dup(mkisofs->stdoutReadFd());
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        cdrecord.setStdin(fd);
    }
    return mkisofs;
}

// Makes one attempt. It returns written, restartWithoutMulti or powerCalibrationError, and throws
// for everything else.
CdWriteAttempt CdWrite::run_cdrecord2()
{
    WriterState& state = m_job.lease.state();
    JobContext& context = m_job.context();
    bool onTheFly = m_settings.imageOnTheFly && m_job.source.isDirectory;

    JobReporter reporter = m_job.reporter();
    reporter.update([](WriterProgress& progress) {
        progress.jobStart = Clock::instance().now();
        progress.fifo = 100;
        progress.percentDone = 0;
        progress.mbWritten = 0;
        progress.mbTotal = 0;
        progress.activity = Activity::writing;
    });
    logMessage(4, "Server::run_cdrecord2");

    MediumInfo medium = state.getMediumInfo();
    Cdrecord cdrecord(m_settings.tools.cdrecord, m_job.lease.writer().device, &medium);
    addCdrecordArgs(cdrecord, onTheFly);
    // The feeder has to come before cdrecord.start, because it sets the standard input that
    // cdrecord is started with.
    std::unique_ptr<Process> mkisofs = onTheFly ? startFeeder(cdrecord) : nullptr;
    cdrecord.logArgs();
    cdrecord.setLogFile(context.toolLogName());
    cdrecord.start(nullptr, false);

    CdrecordWriting writing(reporter, medium);
    ToolRun run(cdrecord, [this] { return m_job.cancel.pollRunning(); });
    int mkisofsLines = 0;
    String mkisofsError;
    if (mkisofs)
        run.watchAlso(*mkisofs, [&](const String& line) {
            writing.feederLine();
            Log::instance().logCategory("imageOTF", "mkisofs %d", ++mkisofsLines);
            // The first error line is kept, as later ones are often only its consequences.
            if (mkisofsError.isEmpty() && isMkisofsError(line))
                mkisofsError = line;
        });
    bool restart = false;
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            const CdrecordEvent& event = cdrecord.event();
            switch (writing.line(line, event, cdrecord.fixationSeconds())) {
            // The medium is stored here because the exception skips the store after the run.
            case CdrecordWriting::Step::fail:
                if (event.terminate)
                    cdrecord.terminate();
                state.setMediumInfo(medium);
                throw Exception(event.text);
            // The flag outlives the run and tells this deliberate stop from a real failure.
            case CdrecordWriting::Step::restartWithoutMulti:
                cdrecord.terminate();
                restart = true;
                run.stop();
                break;
            case CdrecordWriting::Step::resetDevice:
                MediumCheck(m_job.cancel, m_job.lease).resetSCSI();
                break;
            case CdrecordWriting::Step::stop:
                run.stop();
                break;
            default:
                break;
            }
            // Whether mkisofs is watched follows the fixation state, which a line or a silent
            // second can change, so both handlers set it.
            run.setSecondWatched(!writing.fixationRunning());
        },
        [&] {
            bool goOn = writing.silence(cdrecord.fixationSeconds()) != CdrecordWriting::Step::timeout;
            run.setSecondWatched(!writing.fixationRunning());
            return goOn;
        });
    if (outcome.end == ToolOutcome::End::silence)
        throw Exception("cdrecord timeout");
    state.setMediumInfo(medium);
    // Comes before the result is judged: cdrecord was terminated on purpose, and its result would
    // look like a failure.
    if (restart)
        return { CdWriteAttempt::End::restartWithoutMulti, "" };
    // Adds to the sum of earlier attempts. The LL factor makes the product 64 bits wide: 700 MB is
    // 734003200 bytes, but 2048 MB would already overflow a 32-bit int.
    reporter.update([&](WriterProgress& progress) { progress.bytesWritten += writing.writtenMB() * 1048576LL; });
    bool cancelled = outcome.end == ToolOutcome::End::cancelled;
    int imageResult = mkisofs ? feederResult(*mkisofs, outcome.result == 0 && !cancelled, run.secondEnded()) : 0;
    return endOfAttempt(cdrecord, outcome.result, cancelled, imageResult, mkisofsError, medium);
}

// With ending true and the output already at its end, the result is taken without the extra wait.
// In the other cases mkisofs is terminated first; after a failed or cancelled burn that result is
// not used, since endOfAttempt looks at it only when cdrecord ended with 0.
int CdWrite::feederResult(Process& mkisofs, bool ending, bool outputEnded)
{
    // cdrecord has read the whole image: mkisofs ends by itself, and its result counts; silent
    // for ten seconds, it will not.
    if (ending && !outputEnded)
        ending = ToolRun(mkisofs).run(10, {}).end != ToolOutcome::End::silence;
    if (!ending)
        mkisofs.terminate();
    return mkisofs.getResult();
}

// The order decides which cause is reported: a cancel first, then a failed image, then success,
// and only then cdrecord's own failures.
CdWriteAttempt CdWrite::endOfAttempt(
    const Cdrecord& cdrecord, int result, bool cancelled, int imageResult, const String& mkisofsError, const MediumInfo& medium)
{
    // Results from 1001 to 1064 stand for a signal: 1009 is logged as signal 9.
    if (result > 1000 && result < 1000 + 65)
        Log::instance().logf(1, "cdrecord ended by signal %d", result - 1000);
    if (cancelled)
        throw Exception("writing cancelled");
    // cdrecord can be content with an input that broke off, so its 0 counts only if mkisofs
    // succeeded too.
    if (result == 0 && imageResult != 0) {
        String failure = mkisofsFailure(mkisofsError);
        logMessage(1, failure);
        throw Exception(failure);
    }
    if (result == 0) {
        // cdrskin says "single session" of every write onto a file drive, whose disc stays
        // appendable.
        if (medium.singleSession && !fileDrivePath(m_job.lease.writer().device))
            m_job.reporter().hint("CD was closed");
        return {};
    }
    // Returned instead of thrown so that run_cdrecord can try again; the text goes along for the
    // last attempt.
    if (cdrecord.output().powerCalibrationFailed())
        return { CdWriteAttempt::End::powerCalibrationError, cdrecord.failureText() };
    throw Exception(cdrecord.failureText());
}

std::vector<String> cdrecordBlankArgs(const String& mode, int gracetime, int speed)
{
    std::vector<String> args { String("blank=") + mode };
    // Here too a gracetime of 0 is passed and a negative one is not; a speed of 0 leaves the
    // choice to cdrecord.
    if (gracetime >= 0)
        args.push_back(String("gracetime=") + String::valueOf(gracetime));
    if (speed > 0)
        args.push_back(String("speed=") + String::valueOf(speed));
    args.push_back("-v");
    return args;
}

void CdWrite::run_cdrecordBlank(const String& mode)
{
    WriterState& state = m_job.lease.state();
    JobContext& context = m_job.context();
    JobReporter reporter = m_job.reporter();
    reporter.begin(Activity::blanking);
    logMessage(4, "Server::run_cdrecordBlank");
    MediumInfo medium = state.getMediumInfo();
    Cdrecord cdrecord(m_settings.tools.cdrecord, m_job.lease.writer().device, &medium);
    for (const String& arg : cdrecordBlankArgs(mode, m_settings.gracetime, m_job.options().speed))
        cdrecord.addArg(arg);
    cdrecord.logArgs();
    cdrecord.setLogFile(context.toolLogName());
    cdrecord.start(nullptr, false);
    time_t started = Clock::instance().now();
    ToolRun run(cdrecord, [this] { return m_job.cancel.pollRunning(); });
    // The silence handler always goes on, so blanking has no time limit and ends with the tool or
    // a cancel.
    ToolOutcome outcome = run.run(
        1, [&](const String& line) { reporter.toolLine("CDRECORD", line); },
        [&] {
            // Worked out anew each time, as cdrecord's output may have changed the medium's
            // figures since the start.
            int estimate = blankEstimateSeconds(mode, medium.blocksTotal, medium.writeSpeed);
            reporter.percent(blankPercent(Clock::instance().now() - started, estimate));
            return true;
        });
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("blanking cancelled");
    if (outcome.result != 0) {
        state.setMediumInfo(medium);
        throw Exception(cdrecord.failureText());
    }
    reporter.percent(100.0);
    // Set only after blanking ended with 0; the failure path above stores the medium without this
    // change.
    medium.state = 1;
    state.setMediumInfo(medium);
}
