#include "burn/Verify.h"

#include "burn/BurnText.h"
#include "burn/MediumCheck.h"
#include "burn/ToolRun.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/File.h"
#include "daemon/Log.h"
#include "process/Process.h"
#include "store/Manifest.h"
#include "store/WriterState.h"

void Verify::verify()
{
    Config& config = Config::instance();
    WriterState& state = m_job.lease.state();
    JobContext& context = m_job.context();
    const BurnSource& source = m_job.source;
    logMessage(3, "Server::verify()");
    if (m_job.options().laserOff || !config.getLaser())
        return;
    if (!source.isDirectory && source.topEntry.indexOf(".iso") < 0)
        return;
    state.percentDone = 0;
    state.state = WriterState::verifying;
    context.sendHint("verifying");
    // The drive reads the disc as it now is, not what its cache kept of the writing.
    context.sendHint("reload medium");
    MediumCheck tray(m_job.cancel, m_job.lease);
    tray.openTray();
    tray.loadTray();
    context.sendHint("reload medium done");

    const WriterInfo& writer = m_job.lease.writer();
    Process tool(config.getToolPath("verify"));
    String mediumClass = state.getMediumType().indexOf("DVD") >= 0 ? "DVD" : "CD";
    int speed = config.getDeviceInt(m_job.lease.index(), mediumClass.view());
    if (speed > 0)
        tool.addArg("maxSpeed=%d", speed);
    // The checksums taken at the upload stand in for a second read of the session's files.
    if (source.isDirectory && !source.manifest.empty() && !source.sessionDir.isEmpty()) {
        String checksums = source.sessionDir + "/ZEDavuzov.verify.sha256";
        try {
            writeFileAtomically(checksums, Manifest::text(source.manifest).view(), 0600);
            tool.addArg(String("manifest=") + checksums);
        } catch (const Exception& e) {
            logMessage(3, "Server::verify(): " + e.getMessage());
        }
    }
    tool.addArg(source.topEntry);
    tool.addArg(writer.rawDevice);
    tool.logArgs();
    tool.setLogFile(context.toolLogName());
    tool.start(nullptr, false);

    MediumInfo medium = state.getMediumInfo();
    long long expectedKB = medium.blocksCurrent > medium.blocksRemaining
        ? (medium.blocksCurrent - medium.blocksRemaining) * (medium.sectorSize / 512) / 2
        : 0;
    int errors = 0;
    String last;
    ToolRun run(tool, &m_job.cancel);
    // Silence only gives the client's cancellation a look; the tool has no time limit.
    int result = run.run(
        1,
        [&](const String& line) {
            if (!line.isEmpty())
                context.sendMessage("DAZovudaz", line);
            VerifyLine meaning = parseVerifyLine(line);
            if (meaning.kind == VerifyLine::total) {
                expectedKB = meaning.number * 1024;
                if (expectedKB == 0)
                    expectedKB = 1024;
            } else if (meaning.kind == VerifyLine::progress) {
                int percent = verifyPercent(meaning.number, expectedKB);
                context.sendMessage("HINT", String("percentDone ") + String::valueOf(percent));
                state.percentDone = percent;
            } else if (meaning.kind == VerifyLine::difference) {
                if (config.getLogLevel() <= 4)
                    logMessage(2, line);
                last = line;
                errors++;
            } else {
                last = line;
            }
        },
        [] {});
    bool cancelled = run.wasCancelled();
    if (errors > 0 && source.isDirectory)
        throw Exception(String::valueOf(errors) + " verify errors");
    if (last.indexOf("No medium found") >= 0 || cancelled)
        return;
    if (result != 0)
        throw Exception(last.isEmpty() ? String("verify failed") : last);
}
