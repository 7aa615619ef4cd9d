/*
 * Answers what disc is in a named drive, or opens its tray, while holding the drive's lease. The
 * disc report first lets MediumCheck fill the writer's state and then reads the medium's data from
 * there. Sizes missing for a CD are worked out from its lead-out and next writable address. The
 * lease is a local object of each job, so it lasts until the job returns or throws.
 */
#include "burn/DriveJobs.h"

#include "burn/BurnSettings.h"
#include "burn/CancelSource.h"
#include "burn/JobContext.h"
#include "burn/MediumCheck.h"
#include "burn/MediumType.h"
#include "burn/WriterLease.h"
#include "config/Config.h"
#include "config/WriterInfo.h"
#include "core/Exception.h"
#include "process/Cdrecord.h"
#include "process/Process.h"
#include "process/ToolRun.h"
#include "store/WriterState.h"

#include <cstdio>
#include <optional>

namespace {

WriterLease reserveNamed(CancelSource& cancel, const BurnSettings& settings, JobContext& context)
{
    BurnOptions options = context.options();
    // Any free writer would do for a burn, but these ask about one drive.
    if (options.writer.isEmpty())
        throw Exception("name the writer (setWriter)");
    // Connection 7 gives job number 700, the numbering CopyJob uses for its writer.
    return WriterLease::reserve(cancel, settings, context.getConnectionNumber() * 100, options.writer, options.medium, options.speed);
}

// The volume name of the last session's ISO 9660 volume, "" when there is none.
String volumeName(const BurnSettings& settings, WriterLease& lease, long long sessionStart)
{
    Process verify(settings.tools.verify);
    verify.addArg(String("readISOHeader"));
    verify.addArg(lease.writer().rawDevice);
    // A negative start means that no session start is known; the volume is then looked for from
    // sector 0.
    verify.addArg("%lld", sessionStart < 0 ? 0LL : sessionStart);
    verify.logArgs();
    verify.start(nullptr, false);
    String volume;
    ToolRun(verify).run(0, [&volume](const String& line) {
        // The label is 12 characters long, hence at + 12. If several lines carry it, the last one
        // wins.
        int at = line.indexOf("volume ID = ");
        if (at >= 0)
            volume = line.substring(at + 12).trim();
    });
    return volume;
}

// The ATIP's start of the lead-out: the blocks a CD holds; -1 when it says none.
long long leadOut(const BurnSettings& settings, const WriterLease& lease)
{
    return readAtip(settings.tools.cdrecord, lease.writer().device).leadOut;
}

} // namespace

void DiscInfoJob::run(JobContext& context)
{
    run(context, BurnSettings::read(Config::instance()));
}

void DiscInfoJob::run(JobContext& context, const BurnSettings& settings)
{
    CancelSource cancel(context);
    WriterLease lease = reserveNamed(cancel, settings, context);
    MediumCheck medium(cancel, lease);
    auto say = [&context](const char* field, const String& value) { context.sendMessage("INFO", String("disc ") + field + " " + value); };
    // An empty drive ends the job here, before the steps that need a disc.
    if (medium.noDisc(false)) {
        say("medium", "none");
        return;
    }
    medium.classifyMedium();
    medium.readTOC();
    WriterState& state = lease.state();
    // A copy of the state at this moment, so it has to be taken after classifyMedium and readTOC.
    // What msinfo finds later does not reach it and is fetched again below.
    MediumInfo info = state.getMediumInfo();
    String type = state.getMediumType();
    say("medium", type.isEmpty() ? String("unknown") : type);
    bool blank = info.state == 1;
    say("blank", blank ? "yes" : "no");
    say("sessions", String::valueOf(blank ? 0 : medium.trackCount()));
    // 2048 bytes stand in when the medium's data name no sector size.
    long long sector = info.sectorSize > 0 ? info.sectorSize : 2048;
    long long total = info.blocksTotal, remaining = info.blocksRemaining;
    // With a lead-out at block 360000 and the next writable address at 100000, 260000 blocks are
    // free: 532480000 bytes at 2048 each. A blank CD counts from 0 and needs no msinfo.
    if (total <= 0 && !isGrowisofsMedium(type)) {
        // A CD: what the lead-out leaves after the next writable address.
        total = leadOut(settings, lease);
        long long next = 0;
        if (!blank) {
            medium.msinfo();
            next = lease.state().getMediumInfo().nextWritableAddress;
            info.sessionStart = lease.state().getMediumInfo().sessionStart;
        }
        remaining = total > next ? total - next : 0;
    }
    // A lead-out of -1 leaves total negative, and both lines are left out rather than sent with a
    // wrong size.
    if (total > 0) {
        say("free", String::valueOf(remaining * sector));
        say("capacity", String::valueOf(total * sector));
    }
    if (!blank) {
        String volume = volumeName(settings, lease, info.sessionStart);
        if (!volume.isEmpty())
            say("volume", volume);
    }
}

void EjectJob::run(JobContext& context)
{
    run(context, BurnSettings::read(Config::instance()));
}

void EjectJob::run(JobContext& context, const BurnSettings& settings)
{
    CancelSource cancel(context);
    WriterLease lease = reserveNamed(cancel, settings, context);
    MediumCheck(cancel, lease).openTray();
}
