#include "burn/CdCopy.h"

#include "burn/BurnText.h"
#include "burn/CdWrite.h"
#include "process/ToolRun.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "process/Cdrdao.h"
#include "process/Cdrecord.h"
#include "store/WriterState.h"

std::vector<String> buildCdrdaoCopyArgs(const CdrdaoCopyInput& in)
{
    std::vector<String> args { "copy", "-n" };
    String extra = in.cdrdaoArgs;
    int id = extra.indexOf(std::string_view("${ID}"));
    if (id >= 0)
        extra = extra.substring(0, id) + String::valueOf(in.writerIndex) + extra.substring(id + 5);
    for (const String& word : argumentWords(extra))
        args.push_back(word);
    if (in.simulate)
        args.push_back("--simulate");
    args.push_back("--speed");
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
    if (in.gracetime >= 0)
        args.push_back(String("gracetime=") + String::valueOf(in.gracetime));
    if (in.multi)
        args.push_back("-multi");
    if (in.speed > 0)
        args.push_back(String("speed=") + String::valueOf(in.speed));
    args.push_back("-v");
    args.push_back("-isosize");
    args.push_back(in.sourceRawDevice);
    return args;
}

void CdCopy::startWriting()
{
    WriterState& state = m_job.lease.state();
    state.jobStart = Clock::instance().now();
    state.fifo = 100;
    state.percentDone = 0;
    state.state = WriterState::writing;
}

void CdCopy::progress(int written, int total, int fifo)
{
    WriterState& state = m_job.lease.state();
    m_job.context().sendMessage("HINT", String("Track 01: ") + String::valueOf(written) + " of " + String::valueOf(total));
    int percent = total == 0 ? 100 : written * 100 / total;
    state.percentDone = percent;
    state.fifo = fifo;
    WriterTable::instance()[m_reader].percentDone = percent;
}

void CdCopy::run_cdrdaoCopy()
{
    Config& config = Config::instance();
    BurnOptions options = m_job.options();
    JobContext& context = m_job.context();
    startWriting();
    logMessage(4, "Server::run_cdrdaoCopy");
    MediumInfo medium = m_job.lease.state().getMediumInfo();
    Cdrdao cdrdao(config.getToolPath("cdrdao"), &medium);
    CdrdaoCopyInput in;
    in.cdrdaoArgs = config.getActiveValue("cdrdaoArgs");
    in.writerIndex = m_job.lease.index();
    in.simulate = options.laserOff || !config.getLaser();
    in.speed = options.speed;
    in.defaultSpeed = config.getActiveInt("defaultSpeed");
    in.sourceDevice = config.writer(m_reader).device;
    in.device = m_job.lease.writer().device;
    for (const String& arg : buildCdrdaoCopyArgs(in))
        cdrdao.addArg(arg);
    cdrdao.logArgs();
    cdrdao.setLogFile(context.toolLogName());
    cdrdao.start(nullptr, false);
    ToolRun run(cdrdao, [this] { return m_job.cancel.pollRunning(); });
    String lastError;
    // No time limit: silence only gives the client's cancellation a look.
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            context.sendMessage("CDRECORD", line);
            if (line.startsWith("ERROR: "))
                lastError = line.substring(7);
            if (cdrdao.progress() == 1)
                progress(cdrdao.getMBWritten(), cdrdao.getMBTotal(), cdrdao.getBuffer());
        },
        [] { return true; });
    m_job.lease.state().setMediumInfo(medium);
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("copying cancelled");
    int result = outcome.result;
    // A copy that cdrdao did not finish is no copy.
    if (result != 0) {
        Log::instance().logf(1, "result of cdrdao = %d", result);
        throw Exception(lastError.isEmpty() ? String("cdrdao failed") : lastError);
    }
}

void CdCopy::run_cdrecordCopy()
{
    Config& config = Config::instance();
    BurnOptions options = m_job.options();
    JobContext& context = m_job.context();
    WriterState& state = m_job.lease.state();
    startWriting();
    logMessage(4, "Server::run_cdrecordCopy");
    MediumInfo medium = state.getMediumInfo();
    Cdrecord cdrecord(config.getToolPath("cdrecord"), m_job.lease.writer().device, &medium);
    CdrecordCopyInput in;
    in.cdrecordArgs = config.getActiveValue("cdrecordArgs");
    in.burnFree = config.getActiveBoolean("useBurnFree") && state.burnFreeSupported.load();
    in.dummy = options.laserOff || !config.getLaser();
    in.gracetime = configuredGracetime(config);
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
            context.sendMessage("CDRECORD", line);
            if (cdrecord.writeState() == 1) {
                Capacity c = capacityOf(medium);
                context.sendMessage("HINT", String("capacity ") + String::valueOf(c.total) + " " + String::valueOf(c.current) + " "
                        + String::valueOf(c.free));
            } else if (cdrecord.writeState() == 2) {
                progress(cdrecord.getMBWritten(), cdrecord.getMBTotal(), cdrecord.fifo());
            } else if (line.startsWith("Fixating...")) {
                state.fifo = 100;
                state.percentDone = 0;
                state.state = WriterState::fixating;
                context.sendHint("fixating");
            }
        },
        [] { return true; });
    state.setMediumInfo(medium);
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("copying cancelled");
    int result = outcome.result;
    if (result == 0) {
        // cdrskin says "single session" of every write onto a file drive, whose disc stays
        // appendable.
        if (medium.singleSession && !fileDrivePath(m_job.lease.writer().device))
            context.sendHint("CD was closed");
        return;
    }
    throw Exception(cdrecord.failureText());
}
