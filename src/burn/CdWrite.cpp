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

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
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

void CdWrite::run_cdrecord()
{
    MediumCheck tray(m_job.cancel, m_job.lease);
    for (int attempt = 1;; attempt++) {
        try {
            run_cdrecord2();
            return;
        } catch (const Exception& e) {
            const String& message = e.getMessage();
            if (attempt < 3 && message.indexOf("power calibration area error") >= 0) {
                tray.openTray();
                tray.loadTray();
            } else if (attempt == 1 && message.equals(std::string_view("restartWithoutMulti"))) {
                m_job.withoutMulti = true;
            } else {
                throw;
            }
            Log::instance().logf(3, "Server::run_cdrecord() retry %d", attempt);
        }
    }
}

void CdWrite::run_cdrecord2()
{
    Config& config = Config::instance();
    WriterState& state = m_job.lease.state();
    const WriterInfo& writer = m_job.lease.writer();
    BurnOptions options = m_job.options();
    JobContext& context = m_job.context();
    const BurnSource& source = m_job.source;
    bool onTheFly = config.getActiveBoolean("imageOnTheFly") && source.isDirectory;

    state.jobStart = Clock::instance().now();
    state.fifo = 100;
    state.percentDone = 0;
    state.mbWritten = 0;
    state.mbTotal = 0;
    state.state = WriterState::writing;
    logMessage(4, "Server::run_cdrecord2");

    MediumInfo medium = state.getMediumInfo();
    Cdrecord cdrecord(config.getToolPath("cdrecord"), writer.device, &medium);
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
    in.imageFile = writer.imageFile;
    in.tracks = source.tracks;
    in.hasTrackInfo = source.hasTrackInfo;
    for (const String& arg : buildCdrecordArgs(in))
        cdrecord.addArg(arg);

    std::unique_ptr<Process> mkisofs;
    if (onTheFly) {
        mkisofs = ImageBuilder(m_job).startMkisofs(false, false, true);
        pid_t pid = mkisofs->getPid();
        if (pid > 0) {
            struct sched_param param {};
            param.sched_priority = RootGate::schedulerPriority;
            if (sched_setscheduler(pid, SCHED_RR, &param) != 0
                && RootGate::setScheduler(config.getActiveValue("rootGatePath"), pid) != 0)
                logMessage(2, String("Cannot set mkisofs scheduler to RR ") + RootGate::schedulerPriority);
        }
        int fd = ::dup(mkisofs->stdoutReadFd());
        if (fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            cdrecord.setStdin(fd);
        }
    }
    cdrecord.logArgs();
    cdrecord.setLogFile(context.toolLogName());
    cdrecord.start(nullptr, false);

    Log& log = Log::instance();
    int cdrecordFd = cdrecord.stdoutReadFd();
    int mkisofsFd = mkisofs ? mkisofs->stderrReadFd() : -1;
    int ticks = 0;
    int silentSeconds = 0;
    int deviceLost = 0;
    long long writtenBefore = 0; // MB of the tracks finished before the one being written
    int cdrecordLines = 0;
    int mkisofsLines = 0;
    String mkisofsError;
    bool cancelled = false;
    bool ended = false;
    while (!ended) {
        bool fixating = state.state.load() == WriterState::fixating;
        bool watchMkisofs = mkisofsFd >= 0 && !(fixating && state.percentDone.load() < 100);
        struct pollfd fds[2] = { { cdrecordFd, POLLIN, 0 }, { watchMkisofs ? mkisofsFd : -1, POLLIN, 0 } };
        int ready = cdrecord.hasBufferedLine() ? 1 : ::poll(fds, 2, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (!cancelled && m_job.cancel.pollRunning()) {
            cancelled = true;
            logMessage(5, "cancelling cdrecord...");
            cdrecord.cancel();
            if (mkisofs)
                mkisofs->terminate();
        }
        if (ready == 0) {
            if (fixating && state.percentDone.load() < 100) {
                ticks++;
                if (ticks > 599)
                    throw Exception("cdrecord timeout");
                int percent = fixationPercent(ticks, cdrecord.fixationSeconds());
                state.percentDone = percent;
                context.sendMessage("HINT", String("percentDone ") + String::valueOf(percent));
                if (percent < 100)
                    log.logCategory("fixating", "percent = %d", percent);
                else
                    log.logf(5, "Fixating percent = %d", percent);
            } else if (++silentSeconds >= 3600) {
                throw Exception("cdrecord timeout");
            }
            continue;
        }
        silentSeconds = 0;
        if (fds[1].revents && mkisofs) {
            try {
                do {
                    std::optional<String> line = mkisofs->readLine(1);
                    if (!line) {
                        mkisofsFd = -1;
                        break;
                    }
                    log.logCategory("imageOTF", "mkisofs %d", ++mkisofsLines);
                    if (mkisofsError.isEmpty() && isMkisofsError(*line))
                        mkisofsError = *line;
                } while (mkisofs->hasBufferedLine());
            } catch (const Exception&) {
            }
        }
        if (!fds[0].revents && !cdrecord.hasBufferedLine())
            continue;
        try {
            do {
                std::optional<String> line = cdrecord.readLine(1);
                if (!line) {
                    ended = true;
                    break;
                }
                log.logCategory("imageOTF", "cdrecord %d", ++cdrecordLines);
                context.sendMessage("CDRECORD", *line);
                if (cdrecord.writeState() == 1) {
                    Capacity c = capacityOf(medium);
                    context.sendMessage("HINT", String("capacity ") + String::valueOf(c.total) + " " + String::valueOf(c.current) + " "
                            + String::valueOf(c.free));
                } else if (cdrecord.writeState() == 2) {
                    int written = cdrecord.getMBWritten();
                    int total = cdrecord.getMBTotal();
                    context.sendMessage("HINT", String("Track 01: ") + String::valueOf(written) + " of " + String::valueOf(total));
                    state.percentDone = total == 0 ? 100 : written * 100 / total;
                    state.fifo = cdrecord.fifo();
                    // A figure below the last one starts the next track.
                    if (written < state.mbWritten.load())
                        writtenBefore += state.mbWritten.load();
                    state.mbWritten = written;
                    state.mbTotal = total;
                } else if (line->startsWith("Fixating...")) {
                    state.fifo = 100;
                    state.percentDone = 0;
                    state.state = WriterState::fixating;
                    context.sendHint("fixating");
                } else if (line->startsWith("Fixating time:")) {
                    state.percentDone = 100;
                    context.sendMessage("HINT", "percentDone 100");
                    log.logf(5, "Fixating speed = %d%s%s, estimated = %d", medium.writeSpeed, medium.erasable ? ", RW" : "",
                        medium.blocksTotal == medium.blocksCurrent ? ", first session" : "", cdrecord.fixationSeconds());
                } else if (line->indexOf("No such device or address.") >= 0 && line->indexOf("Cannot send SCSI cmd via ioctl") >= 0) {
                    deviceLost++;
                    if (deviceLost == 11)
                        MediumCheck(m_job.cancel, m_job.lease).resetSCSI();
                    if (deviceLost == 12) {
                        ended = true;
                        break;
                    }
                }
            } while (cdrecord.hasBufferedLine());
        } catch (const Exception& e) {
            if (!e.getMessage().equals(std::string_view("timeout"))) {
                state.setMediumInfo(medium);
                throw;
            }
        }
    }
    state.setMediumInfo(medium);
    state.bytesWritten += (writtenBefore + state.mbWritten.load()) * 1048576LL;
    int result = cdrecord.getResult();
    int imageResult = 0;
    if (mkisofs) {
        // cdrecord has read the whole image: mkisofs ends by itself, and its result counts.
        bool ending = result == 0 && !cancelled;
        try {
            while (ending && mkisofsFd >= 0 && mkisofs->readLine(10)) {
            }
        } catch (const Exception&) {
            ending = false; // silent for ten seconds: it will not end by itself
        }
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
        if (medium.singleSession && !fileDrivePath(writer.device))
            context.sendHint("CD was closed");
        return;
    }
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
