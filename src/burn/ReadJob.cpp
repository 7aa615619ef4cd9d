/*
 * Reads the disc in a reserved drive with two readcd passes: the first yields the size of the
 * image, the second reads that many blocks into the session. The lease is taken before the medium
 * is touched, and its destructor gives the drive back on every way out, the rethrow at the end
 * included.
 */
#include "burn/ReadJob.h"

#include "burn/BurnSettings.h"
#include "burn/CancelSource.h"
#include "burn/DiscRead.h"
#include "burn/JobContext.h"
#include "burn/JobReporter.h"
#include "burn/MediumCheck.h"
#include "burn/WriterLease.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "store/WriterState.h"

void ReadJob::run(JobContext& context, Session& session)
{
    const BurnSettings settings = BurnSettings::read(Config::instance());
    BurnOptions options = context.options();
    CancelSource cancel(context);
    WriterLease lease = WriterLease::reserve(cancel, settings, context.getConnectionNumber() * 100, options.writer, "CD", 1);
    MediumCheck medium(cancel, lease);
    try {
        medium.waitForMedium();
        medium.readTOC();
        JobReporter reporter(context, lease.state());
        reporter.hint("readcd started");
        reporter.update([](WriterProgress& progress) { progress.activity = Activity::reading; });
        DiscRead read(cancel, lease);
        long long size = read.run_readcd(0, 0);
        // Without a positive size from the first pass, the extent count in the writer's progress
        // is used; if that is not positive either, the job fails before the second pass.
        if (size <= 0) {
            size = reporter.progress().totalExtents;
            if (size <= 0)
                throw Exception("No ISO 9660 image");
        }
        reporter.hint("readcd started");
        read.run_readcd(0, size, &session);
        reporter.update([](WriterProgress& progress) { progress.percentDone = 100; });
        medium.openTray();
        logMessage(3, "readcd success");
    } catch (const Exception&) {
        // The inner try keeps a failing eject from replacing the error that ended the job: it is
        // only logged, and the first exception is rethrown.
        try {
            if (settings.ejectOnDone && !medium.noDisc(false))
                medium.openTray();
        } catch (const Exception& e) {
            logMessage(3, String("ReadJob: ") + e.getMessage());
        }
        throw;
    }
}
