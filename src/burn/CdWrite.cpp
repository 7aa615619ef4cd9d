#include "burn/CdWrite.h"

#include "burn/BurnText.h"
#include "burn/ImageBuilder.h"
#include "burn/MediumCheck.h"
#include "process/ToolRun.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/RootGate.h"
#include "store/WriterState.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

String percentText(double value)
{
    char text[64];
    snprintf(text, sizeof text, "percentDone %f", value);
    return text;
}

} // namespace

int configuredGracetime(Config& config)
{
    int value = config.getActiveInt("gracetime");
    const ConfigItem& item = config.getItem("gracetime");
    return item.defaultValue && item.defaultValue->toString().equals(String::valueOf(value)) ? -1 : value;
}

CdrecordWriting::CdrecordWriting(JobContext& context, WriterState& state, const MediumInfo& medium)
    : m_context(context)
    , m_state(state)
    , m_medium(medium)
{
}

CdrecordWriting::Step CdrecordWriting::line(const String& line, const CdrecordEvent& event, int fixationSeconds)
{
    using Kind = CdrecordEvent::Kind;
    if (event.kind == Kind::failure)
        return Step::fail;
    if (event.kind == Kind::restartWithoutMulti)
        return Step::restartWithoutMulti;
    m_silentSeconds = 0;
    Log& log = Log::instance();
    log.logCategory("imageOTF", "cdrecord %d", ++m_lines);
    m_context.sendMessage("CDRECORD", line);
    switch (event.kind) {
    case Kind::capacity: {
        Capacity c = capacityOf(m_medium);
        m_context.sendMessage("HINT", String("capacity ") + String::valueOf(c.total) + " " + String::valueOf(c.current) + " "
                + String::valueOf(c.free));
        break;
    }
    case Kind::progress:
        m_context.sendMessage("HINT", String("Track 01: ") + String::valueOf(event.writtenMB) + " of " + String::valueOf(event.totalMB));
        m_percent = event.totalMB == 0 ? 100 : event.writtenMB * 100 / event.totalMB;
        m_state.percentDone = m_percent;
        m_state.fifo = event.fifo;
        // A figure below the last one starts the next track.
        if (event.writtenMB < m_writtenMB)
            m_writtenBefore += m_writtenMB;
        m_writtenMB = event.writtenMB;
        m_state.mbWritten = event.writtenMB;
        m_state.mbTotal = event.totalMB;
        break;
    case Kind::fixating:
        m_fixating = true;
        m_percent = 0;
        m_state.fifo = 100;
        m_state.percentDone = 0;
        m_state.state = WriterState::fixating;
        m_context.sendHint("fixating");
        break;
    case Kind::fixated:
        m_percent = 100;
        m_state.percentDone = 100;
        m_context.sendMessage("HINT", "percentDone 100");
        log.logf(5, "Fixating speed = %d%s%s, estimated = %d", m_medium.writeSpeed, m_medium.erasable ? ", RW" : "",
            m_medium.blocksTotal == m_medium.blocksCurrent ? ", first session" : "", fixationSeconds);
        break;
    case Kind::deviceLost:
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

CdrecordWriting::Step CdrecordWriting::silence(int fixationSeconds)
{
    if (!fixationRunning())
        return ++m_silentSeconds >= 3600 ? Step::timeout : Step::carryOn;
    if (++m_ticks > 599)
        return Step::timeout;
    m_percent = fixationPercent(m_ticks, fixationSeconds);
    m_state.percentDone = m_percent;
    m_context.sendMessage("HINT", String("percentDone ") + String::valueOf(m_percent));
    if (m_percent < 100)
        Log::instance().logCategory("fixating", "percent = %d", m_percent);
    else
        Log::instance().logf(5, "Fixating percent = %d", m_percent);
    return Step::carryOn;
}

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
            m_job.withoutMulti = true;
            break;
        }
        Log::instance().logf(3, "Server::run_cdrecord() retry %d", attempt);
    }
}

void CdWrite::addCdrecordArgs(Cdrecord& cdrecord, bool onTheFly)
{
    Config& config = Config::instance();
    WriterState& state = m_job.lease.state();
    BurnOptions options = m_job.options();
    const BurnSource& source = m_job.source;
    CdrecordArgsInput in;
    in.cdrecordArgs = config.getActiveValue("cdrecordArgs");
    in.overburn = options.overburn;
    in.overburnSupportArgs = config.getActiveValue("overburnSupportArgs");
    if (options.overburn)
        cdrecord.setOverburnAllowed(true);
    in.DAO = options.DAO;
    in.wantsTAO = config.getActiveBoolean("cdrecordWantsTAO");
    in.burnFree = config.getActiveBoolean("useBurnFree") && state.burnFreeSupported.load();
    in.dummy = options.laserOff || !config.getLaser();
    in.gracetime = configuredGracetime(config);
    in.multi = !options.closeCD && !m_job.withoutMulti;
    in.speed = options.speed;
    in.onTheFly = onTheFly;
    in.totalExtents = state.totalExtents.load();
    in.directory = source.isDirectory;
    in.imageFile = m_job.lease.writer().imageFile;
    in.tracks = source.tracks;
    in.hasTrackInfo = source.hasTrackInfo;
    for (const String& arg : buildCdrecordArgs(in))
        cdrecord.addArg(arg);
}

std::unique_ptr<Process> CdWrite::startFeeder(Cdrecord& cdrecord)
{
    std::unique_ptr<Process> mkisofs = ImageBuilder(m_job).startMkisofs(false, false, true);
    pid_t pid = mkisofs->getPid();
    if (pid > 0) {
        struct sched_param param {};
        param.sched_priority = RootGate::schedulerPriority;
        if (sched_setscheduler(pid, SCHED_RR, &param) != 0
            && RootGate::setScheduler(Config::instance().getActiveValue("rootGatePath"), pid) != 0)
            logMessage(2, String("Cannot set mkisofs scheduler to RR ") + RootGate::schedulerPriority);
    }
    int fd = ::dup(mkisofs->stdoutReadFd());
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        cdrecord.setStdin(fd);
    }
    return mkisofs;
}

CdWriteAttempt CdWrite::run_cdrecord2()
{
    Config& config = Config::instance();
    WriterState& state = m_job.lease.state();
    JobContext& context = m_job.context();
    bool onTheFly = config.getActiveBoolean("imageOnTheFly") && m_job.source.isDirectory;

    state.jobStart = Clock::instance().now();
    state.fifo = 100;
    state.percentDone = 0;
    state.mbWritten = 0;
    state.mbTotal = 0;
    state.state = WriterState::writing;
    logMessage(4, "Server::run_cdrecord2");

    MediumInfo medium = state.getMediumInfo();
    Cdrecord cdrecord(config.getToolPath("cdrecord"), m_job.lease.writer().device, &medium);
    addCdrecordArgs(cdrecord, onTheFly);
    std::unique_ptr<Process> mkisofs = onTheFly ? startFeeder(cdrecord) : nullptr;
    cdrecord.logArgs();
    cdrecord.setLogFile(context.toolLogName());
    cdrecord.start(nullptr, false);

    CdrecordWriting writing(context, state, medium);
    ToolRun run(cdrecord, [this] { return m_job.cancel.pollRunning(); });
    int mkisofsLines = 0;
    String mkisofsError;
    if (mkisofs)
        run.watchAlso(*mkisofs, [&](const String& line) {
            writing.feederLine();
            Log::instance().logCategory("imageOTF", "mkisofs %d", ++mkisofsLines);
            if (mkisofsError.isEmpty() && isMkisofsError(line))
                mkisofsError = line;
        });
    bool restart = false;
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            const CdrecordEvent& event = cdrecord.event();
            switch (writing.line(line, event, cdrecord.fixationSeconds())) {
            case CdrecordWriting::Step::fail:
                if (event.terminate)
                    cdrecord.terminate();
                state.setMediumInfo(medium);
                throw Exception(event.text);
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
    if (restart)
        return { CdWriteAttempt::End::restartWithoutMulti, "" };
    state.bytesWritten += writing.writtenMB() * 1048576LL;
    int result = outcome.result;
    bool cancelled = outcome.end == ToolOutcome::End::cancelled;
    int imageResult = 0;
    if (mkisofs) {
        // cdrecord has read the whole image: mkisofs ends by itself, and its result counts;
        // silent for ten seconds, it will not.
        bool ending = result == 0 && !cancelled;
        if (ending && !run.secondEnded())
            ending = ToolRun(*mkisofs).run(10, {}).end != ToolOutcome::End::silence;
        if (!ending)
            mkisofs->terminate();
        imageResult = mkisofs->getResult();
    }
    if (result > 1000 && result < 1000 + 65)
        Log::instance().logf(1, "cdrecord ended by signal %d", result - 1000);
    if (cancelled)
        throw Exception("writing cancelled");
    if (result == 0 && imageResult != 0) {
        String failure = mkisofsFailure(mkisofsError);
        logMessage(1, failure);
        throw Exception(failure);
    }
    if (result == 0) {
        // cdrskin says "single session" of every write onto a file drive, whose disc stays
        // appendable.
        if (medium.singleSession && !fileDrivePath(m_job.lease.writer().device))
            context.sendHint("CD was closed");
        return {};
    }
    if (cdrecord.output().powerCalibrationFailed())
        return { CdWriteAttempt::End::powerCalibrationError, cdrecord.failureText() };
    throw Exception(cdrecord.failureText());
}

void CdWrite::run_cdrecordBlank(const String& mode)
{
    Config& config = Config::instance();
    WriterState& state = m_job.lease.state();
    JobContext& context = m_job.context();
    BurnOptions options = m_job.options();
    state.percentDone = 0;
    state.state = WriterState::blanking;
    logMessage(4, "Server::run_cdrecordBlank");
    MediumInfo medium = state.getMediumInfo();
    Cdrecord cdrecord(config.getToolPath("cdrecord"), m_job.lease.writer().device, &medium);
    cdrecord.addArg(String("blank=") + mode);
    int gracetime = configuredGracetime(config);
    if (gracetime >= 0)
        cdrecord.addArg("gracetime=%d", gracetime);
    if (options.speed > 0)
        cdrecord.addArg("speed=%d", options.speed);
    cdrecord.addArg(String("-v"));
    cdrecord.logArgs();
    cdrecord.setLogFile(context.toolLogName());
    cdrecord.start(nullptr, false);
    time_t started = Clock::instance().now();
    ToolRun run(cdrecord, [this] { return m_job.cancel.pollRunning(); });
    ToolOutcome outcome = run.run(
        1, [&](const String& line) { context.sendMessage("CDRECORD", line); },
        [&] {
            int estimate = blankEstimateSeconds(mode, medium.blocksTotal, medium.writeSpeed);
            double percent = blankPercent(Clock::instance().now() - started, estimate);
            context.sendMessage("HINT", percentText(percent));
            state.percentDone = static_cast<int>(percent);
            return true;
        });
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("blanking cancelled");
    int result = outcome.result;
    if (result != 0) {
        state.setMediumInfo(medium);
        throw Exception(cdrecord.failureText());
    }
    context.sendMessage("HINT", percentText(100));
    state.percentDone = 100;
    medium.state = 1;
    state.setMediumInfo(medium);
}
