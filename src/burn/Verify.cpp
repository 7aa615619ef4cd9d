/*
 * Checks a burnt medium by running the verify tool on the source and the writer's device.
 * Verify::verify() gets the drive ready, builds the tool's arguments and passes each output line
 * to a VerifyRun, which turns it into progress or counted differences. When the tool has ended,
 * VerifyRun::failure() weighs the differences, the cancellation, the last message and the result,
 * and the text it returns is thrown as the step's error.
 */
#include "burn/Verify.h"

#include "burn/DiscRead.h"
#include "burn/BurnText.h"
#include "burn/JobReporter.h"
#include "burn/MediumCheck.h"
#include "burn/MediumType.h"
#include "process/ToolRun.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/File.h"
#include "log/Log.h"
#include "process/Process.h"
#include "store/Manifest.h"
#include "store/WriterState.h"

#include <variant>

void Verify::verify()
{
    logMessage(3, "Server::verify()");
    Config& config = Config::instance();
    const BurnSettings& settings = m_job.settings();
    BurnOptions options = m_job.options();
    JobContext& context = m_job.context();
    WriterState& state = m_job.lease.state();
    if (options.laserOff || !settings.laser)
        return;
    const BurnSource& source = m_job.source;
    bool copy = m_copySource >= 0;
    // A source that is neither a copy nor a directory is checked only if its top entry contains
    // ".iso"; anything else returns before the client is told of a verification.
    if (!copy && !source.isDirectory && source.topEntry.indexOf(".iso") < 0)
        return;

    JobReporter reporter = m_job.reporter();
    reporter.begin(Activity::verifying);
    context.sendHint("verifying");
    if (m_job.reloadBeforeVerify) {
        context.sendHint("reload medium");
        MediumCheck tray(m_job.cancel, m_job.lease);
        tray.openTray();
        tray.loadTray();
        context.sendHint("reload medium done");
    } else {
        // The reload is skipped for one verification only: setting the flag back makes the next
        // one on this job reload the tray again.
        m_job.reloadBeforeVerify = true;
    }
    // This pass comes before the tool starts, so a drive that cannot read the disc fails here with
    // readcd's own message.
    DiscRead(m_job.cancel, m_job.lease).run_readcd();

    Process tool(settings.tools.verify);
    // A BD writer reads at its DVD speed: there is no item of its own for it.
    int speed = m_job.lease.readSpeed(isGrowisofsMedium(state.getMediumType()));
    if (speed > 0)
        tool.addArg("maxSpeed=%d", speed);
    // The checksums taken at the upload stand in for a second read of the session's files.
    if (!copy && source.isDirectory && !source.manifest.empty() && !source.sessionDir.isEmpty()) {
        String checksums = source.sessionDir + "/ZEDavuzov.verify.sha256";
        // The manifest is optional: if it cannot be written, the failure is logged and the tool
        // runs without that argument.
        try {
            writeFileAtomically(checksums, Manifest::text(source.manifest.entries()).view(), 0600);
            tool.addArg(String("manifest=") + checksums);
        } catch (const Exception& e) {
            logMessage(3, "Server::verify(): " + e.getMessage());
        }
    }
    // The order of these two matters: what should be on the disc comes first, the device just
    // written second.
    tool.addArg(copy ? config.writer(m_copySource).rawDevice : source.topEntry);
    tool.addArg(m_job.lease.writer().rawDevice);
    tool.logArgs();
    tool.setLogFile(context.toolLogName());
    tool.start(nullptr, false);

    MediumInfo written = state.getMediumInfo();
    long long expectedKB = 0;
    // The used blocks are converted to KB by way of 512-byte units: 1000 used blocks of 2048 bytes
    // give 1000 * 4 / 2 = 2000 KB. If no block counts as used, the size stays 0 until the tool
    // reports a total.
    if (written.blocksCurrent > written.blocksRemaining)
        expectedKB = (written.blocksCurrent - written.blocksRemaining) * (written.sectorSize / 512) / 2;
    VerifyRun check(reporter, expectedKB, settings.logLevel <= 4);
    ToolRun run(tool, [this] { return m_job.cancel.pollRunning(); });
    // Silence only gives the client's cancellation a look; the tool has no time limit.
    ToolOutcome outcome = run.run(1, [&check](const String& line) { check.line(line); }, [] { return true; });
    bool cancelled = outcome.end == ToolOutcome::End::cancelled;
    if (std::optional<String> failure = check.failure(outcome.result, cancelled, !copy && source.isDirectory))
        throw Exception(*failure);
}

void VerifyRun::line(const String& line)
{
    if (!line.isEmpty())
        m_reporter.toolLine("DAZovudaz", line);
    VerifyEvent event = interpretVerifyLine(line);
    if (auto* total = std::get_if<VerifyTotal>(&event)) {
        // The tool's own total replaces the estimate from the medium: 700 MB become 716800 KB. A
        // total of 0 is raised to 1024, so that the percentage is not reckoned against zero.
        m_expectedKB = total->megabytes * 1024;
        if (m_expectedKB == 0)
            m_expectedKB = 1024;
    } else if (auto* progress = std::get_if<VerifyProgress>(&event)) {
        m_reporter.percent(verifyPercent(progress->value, m_expectedKB));
    } else if (std::holds_alternative<VerifyDifference>(event)) {
        if (m_logErrors)
            logMessage(2, line);
        // The text is kept whether or not it is logged, since failure() may need it as the error
        // message.
        m_lastText = line;
        m_errors++;
    } else {
        m_lastText = line;
    }
}

std::optional<String> VerifyRun::failure(int result, bool cancelled, bool directorySession) const
{
    // Counted differences come before everything else: a directory session cancelled after 3 of
    // them reports "3 verify errors", not the cancellation.
    if (m_errors > 0 && directorySession)
        return String::valueOf(m_errors) + " verify errors";
    if (cancelled)
        return String("verifying cancelled");
    // This is tested before the result, so the message fails the verification even when the tool
    // ends with 0.
    if (m_lastText.indexOf("No medium found") >= 0) {
        // Nothing was compared: a disc that could not be read back is not a verified one.
        logMessage(2, "verify: No medium found");
        return String("verifying failed: No medium found");
    }
    // Differences in an image or a copy are not turned into a count; there the tool's result
    // decides, and its last message is the error.
    if (result != 0)
        return m_lastText;
    return std::nullopt;
}
