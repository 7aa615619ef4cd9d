#pragma once
// What every step of a job on one writer works with: the job's cancellation (and through it the
// connection), the lease of the writer (and through it the job's settings), the session's data
// and the time the burn started.

#include "burn/BurnOptions.h"
#include "burn/BurnSettings.h"
#include "burn/CancelSource.h"
#include "burn/JobContext.h"
#include "burn/JobReporter.h"
#include "burn/WriterLease.h"

#include <ctime>

struct WriterJob {
    CancelSource& cancel;
    WriterLease& lease;
    const BurnSource& source;
    time_t burnStart;
    // Retry flag of run_cdrecord: the next attempt closes the CD.
    bool withoutMulti = false;
    // The verification reloads the tray first, unless growisofs has just reloaded it.
    bool reloadBeforeVerify = true;

    JobContext& context() const { return cancel.context(); }
    BurnOptions options() const { return cancel.context().options(); }
    JobReporter reporter() const { return JobReporter(cancel.context(), lease.state()); }
    const BurnSettings& settings() const { return lease.settings(); }
};
