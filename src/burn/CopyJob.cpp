#include "burn/CopyJob.h"

#include "burn/BurnHistory.h"
#include "burn/BurnSettings.h"
#include "burn/CancelSource.h"
#include "burn/CdCopy.h"
#include "burn/CdWrite.h"
#include "burn/DvdWrite.h"
#include "burn/JobContext.h"
#include "burn/MediumCheck.h"
#include "burn/MediumType.h"
#include "burn/Verify.h"
#include "burn/WriterJob.h"
#include "burn/WriterLease.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

void CopyJob::run(JobContext& context)
{
    Config& config = Config::instance();
    const BurnSettings settings = BurnSettings::read(config);
    BurnOptions options = context.options();
    CancelSource cancel(context);
    int job = context.getConnectionNumber() * 100;
    // The reader holds its drive for the whole copy: with one drive the writer would be waited
    // for until the client gives up.
    if (config.getWriterCount() < 2)
        throw Exception("A copy needs a second drive: this server has only one");
    // The reader is not taken from the drive the copy needs: the writer named, or the only one
    // that can write the medium (else the job would wait for itself).
    std::shared_ptr<WriterQueues> queues = WriterQueues::instance();
    int spared = -1;
    if (queues) {
        std::vector<int> writers = options.writer.isEmpty() ? queues->writersForMedium(config, options.medium, options.speed)
                                                            : std::vector<int> { queues->writerNamed(config, options.writer) };
        if (writers.size() == 1)
            spared = writers[0];
    }
    // The reader waits under a job number of its own, negative so that it names the reader.
    WriterLease reader = WriterLease::reserve(cancel, settings, -job - 1, "", "CD", 1, spared);
    int readerIndex = reader.index();
    MediumCheck::ejectDrive(readerIndex, settings.tools.cdrecord, reader.writer().device);
    WriterLease writer = WriterLease::reserve(cancel, settings, job, options.writer, options.medium, options.speed);
    time_t start = Clock::instance().now();
    writer.state().update([start](WriterProgress& progress) { progress.jobStart = start; });
    BurnSource none;
    WriterJob copyJob { cancel, writer, none, Clock::instance().now() };
    const WriterInfo& master = reader.writer();
    context.sendMessage("INFO", String("Please insert the master CD into the drive No.") + String::valueOf(master.number) + " ("
            + master.ident + ")!");

    MediumCheck medium(cancel, writer);
    int copies = options.copies < 1 ? 1 : options.copies;
    for (int copy = 1; copy <= copies; copy++) {
        medium.waitForMedium();
        const char* tool;
        if (isGrowisofsMedium(writer.state().getMediumType())) {
            tool = "growisofs";
            context.sendHint("cdrecord started");
            reader.state().update([](WriterProgress& progress) { progress.activity = Activity::reading; });
            logMessage(5, String("Choosing command... ") + tool);
            DvdWrite(copyJob, DvdSource::copy, readerIndex).burnDVD();
        } else {
            // cdrecord copies the ISO volume of the master's first track: of a master with more
            // tracks (every CD of several sessions) the copy would lack the rest and still pass.
            if (!settings.cdrdao) {
                int tracks = MediumCheck(cancel, reader).masterTrackCount();
                // (A file drive's table of contents lists no tracks: cdrecord reads it whole.)
                if (tracks == 0 && !fileDrivePath(master.device))
                    throw Exception("No master CD can be read in the drive No.%d", master.number);
                if (tracks > 1)
                    throw Exception("Cannot copy the master CD: it holds %d tracks or sessions, and cdrecord copies only the first", tracks);
            }
            if (options.blankTOC) {
                context.sendHint("blanking TOC");
                CdWrite(copyJob).run_cdrecordBlank("fast");
            }
            context.sendHint("cdrecord started");
            reader.state().update([](WriterProgress& progress) { progress.activity = Activity::reading; });
            CdCopy cd(copyJob, readerIndex);
            if (settings.cdrdao) {
                tool = "cdrdao";
                cd.run_cdrdaoCopy();
            } else {
                tool = "cdrecord";
                cd.run_cdrecordCopy();
            }
        }
        if (options.verify)
            Verify(copyJob, readerIndex).verify();
        BurnHistory::record(copyJob, 'C', "OK");
        medium.openTray();
        String success = String(tool) + " success";
        if (copies > 1)
            success += String(" (copy ") + String::valueOf(copy) + ")";
        logMessage(3, success);
    }
    MediumCheck::ejectDrive(readerIndex, settings.tools.cdrecord, reader.writer().device);
}
