/*
 * Works out how many sectors a session needs and compares that with the room on a disc, either as
 * a report on the writers or as a refusal before a burn. The size comes from the source files or
 * from an mkisofs run that prints it; the room comes from the ATIP and multisession position of a
 * CD, or from what a DVD or BD reports and the capacity of its type. The report leases a free
 * writer for the look, while the refusal uses the lease the job already holds and ends in an
 * exception.
 */
#include "burn/PreFlight.h"

#include "burn/BurnSettings.h"
#include "burn/BurnText.h"
#include "burn/CancelSource.h"
#include "burn/DvdText.h"
#include "burn/DvdWrite.h"
#include "burn/JobContext.h"
#include "burn/LargeFiles.h"
#include "burn/MediumCheck.h"
#include "burn/MediumType.h"
#include "burn/WriterJob.h"
#include "burn/WriterLease.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/Process.h"
#include "process/ToolRun.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>

namespace {

struct Medium {
    const char* name;
    long long sectors;
};

// The usual capacities, in sectors of 2048 bytes.
const Medium usualMedia[] = {
    { "CD-R 650 MB", 333000 },
    { "CD-R 700 MB", 359849 },
    { "DVD 4.7 GB", 2295104 },
    { "DVD DL 8.5 GB", 4173824 },
    { "BD-R 25 GB", 12219392 },
    { "BD-R DL 50 GB", 24438784 },
};

long long fileSize(const String& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// ATIP of the disc in the writer: its lead-out and whether it is erasable.
void readAtip(const WriterLease& lease, DiscRoom& room)
{
    AtipFacts atip = readAtip(lease.settings().tools.cdrecord, lease.writer().device);
    if (atip.leadOut >= 0) {
        room.leadOut = atip.leadOut;
        room.known = true;
    }
    room.erasable = room.erasable || atip.erasable;
    room.dvd = room.dvd || atip.dvdDriver;
}

// A DVD has no ATIP: its room is what dvd+rw-mediainfo reports, read as the DVD burn reads it.
void readDvdRoom(CancelSource& cancel, WriterLease& lease, DiscRoom& room)
{
    DvdMediaInfo info = DvdWrite::run_DVDplusRW_mediainfo(lease, cancel.context());
    if (info.mediumType.isEmpty() || !info.mediumType.startsWith("DVD") || info.trackSize <= 0)
        return;
    room.known = true;
    room.medium = info.mediumType;
    room.erasable = info.mediumType.endsWith("RW") || info.mediumType == "DVD-RAM";
    room.freeSectors = dvdFreeBlocks(info);
    // When no next writable address is reported, it is taken as the used part of the track:
    // 2295104 blocks with 2000000 free give 295104.
    room.nextWritable = info.nextWritable >= 0 ? info.nextWritable : info.trackSize - room.freeSectors;
}

DiscRoom lookAtDisc(CancelSource& cancel, WriterLease& lease)
{
    DiscRoom room;
    MediumCheck check(cancel, lease);
    if (check.noDisc(false))
        return room;
    room.disc = true;
    readAtip(lease, room);
    // The ATIP run has to come first, since it tells whether cdrecord used its DVD driver;
    // mediainfo is asked when that run gave no lead-out and DVD support is on.
    if (!room.known && room.dvd && lease.settings().dvdSupport) {
        readDvdRoom(cancel, lease, room);
        return room;
    }
    if (!room.known)
        return room;
    try {
        // msinfo leaves its pair in the writer's state, from where it is read back. If it throws,
        // both addresses stay 0 and freeSectors reckons with a first session.
        check.msinfo();
        MediumInfo medium = lease.state().getMediumInfo();
        room.sessionStart = medium.sessionStart;
        room.nextWritable = medium.nextWritableAddress;
    } catch (const Exception&) {
        // No session on it yet.
    }
    room.freeSectors = PreFlight::freeSectors(room.leadOut, room.nextWritable);
    return room;
}

} // namespace

void PreFlight::refuseIfTooBig(WriterJob& job)
{
    if (job.options().overburn)
        return;
    String type = job.lease.state().getMediumType();
    if (isGrowisofsMedium(type)) {
        refuseIfTooBigForType(job, type);
        return;
    }
    if (!type.startsWith("CD"))
        return;
    long long sectors = imageSectors(job.context(), job.settings(), job.source);
    DiscRoom room;
    readAtip(job.lease, room);
    if (!room.known)
        return;
    MediumInfo medium = job.lease.state().getMediumInfo();
    // A negative address is no usable position, so the disc is asked here. If that fails too, the
    // address is clamped to 0 below and the disc is measured as a blank one.
    if (medium.sessionStart < 0 || medium.nextWritableAddress < 0) {
        try {
            MediumCheck(job.cancel, job.lease).msinfo();
        } catch (const Exception&) {
        }
        medium = job.lease.state().getMediumInfo();
    }
    room.freeSectors = freeSectors(room.leadOut, medium.nextWritableAddress > 0 ? medium.nextWritableAddress : 0);
    // The comparison is in sectors while the message rounds up to whole MB, so 348600 sectors
    // against 348599 free are refused with 681 MB on both sides.
    if (sectors > room.freeSectors)
        throw Exception("session does not fit: image " + megabytes(sectors) + " MB, " + megabytes(room.freeSectors) + " MB free on the disc");
}

void PreFlight::refuseUnholdableNames(const String& root, const NameRules& rules)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path top(root.str());
    // With the error_code overloads a filesystem error ends the walk instead of throwing.
    // Directories are entries as well, so their names are tested like those of files.
    for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (std::optional<String> problem = nameProblem(name, rules))
            throw Exception("file name cannot go on the disc: " + printableName(it->path().lexically_relative(top).string()) + " "
                + *problem);
    }
}

void PreFlight::refuseIfTooBigForType(WriterJob& job, const String& type)
{
    long long capacity = mediumCapacity(type);
    if (capacity <= 0)
        return;
    MediumInfo medium = job.lease.state().getMediumInfo();
    // A disc to be blanked or formatted counts with the full capacity of its type, because its
    // present figure describes content that is about to go; the 0 passed on makes roomOnMedium
    // choose that capacity.
    bool fresh = medium.state == 1 || job.options().blankTOC || job.options().format;
    long long room = roomOnMedium(type, fresh ? 0 : medium.blocksTotal);
    long long sectors = imageSectors(job.context(), job.settings(), job.source);
    if (sectors > room)
        throw Exception("session does not fit: image " + megabytes(sectors) + " MB, " + megabytes(room) + " MB free on the disc");
}

long long PreFlight::roomOnMedium(const String& type, long long freeBlocks)
{
    long long capacity = mediumCapacity(type);
    // For DVD+R a report of 1000000 stays 1000000, while 0 or 3000000 gives 2295104. An unknown
    // type has capacity 0, so the result is 0 whatever is reported.
    return freeBlocks > 0 && freeBlocks < capacity ? freeBlocks : capacity;
}

long long PreFlight::freeSectors(long long leadOut, long long nextWritable)
{
    // With the lead-out at 359849, a first session at address 0 has 359849 - 11250 = 348599
    // sectors; a later one at 100000 has 359849 - 100000 - 6750 = 253099.
    long long room = leadOut - nextWritable - (nextWritable > 0 ? 6750 : 11250);
    return room > 0 ? room : 0;
}

String PreFlight::estimate(long long sectors, int speed, bool dvd, bool bluray)
{
    // A speed below 1 counts as 1, which keeps the divisor from being 0. check sets dvd for a BD
    // as well, so the BD rate has to be applied after this one.
    long long perSecond = (dvd ? 676LL : 75LL) * (speed < 1 ? 1 : speed);
    if (bluray)
        perSecond = 2195LL * (speed < 1 ? 1 : speed);
    // Rounded up to a full second: 2295104 sectors on a DVD at 8x go at 5408 a second, which makes
    // 425 seconds or 00:07:05.
    long long seconds = (sectors + perSecond - 1) / perSecond;
    char text[32];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

String PreFlight::megabytes(long long sectors)
{
    // Units of 1048576 bytes, rounded up: 359849 sectors are 702.8 and come out as 703.
    return String::valueOf((sectors * 2048 + 1048575) / 1048576);
}

long long PreFlight::imageSectors(JobContext& context, const BurnSettings& settings, const BurnSource& source)
{
    if (source.topEntry.isEmpty())
        throw Exception("empty session");
    if (!source.isDirectory) {
        long long bytes = 0;
        bool audio = !source.tracks.empty() && source.tracks.front().endsWith(".wav");
        for (const String& track : source.tracks)
            bytes += fileSize(track);
        if (audio)
            return (bytes + 2351) / 2352;
        return (bytes + 2047) / 2048;
    }
    BurnOptions options = context.options();
    MkisofsArgsInput in;
    in.mkisofsArgs = settings.mkisofsArgs;
    in.largeFileArgs = largeFileArgs(source.topEntry, settings.mkisofsLargeFiles);
    in.printSize = true;
    in.HFS = options.HFS;
    in.joliet = options.joliet;
    in.rockRidge = options.rockRidge;
    in.volumeID = options.volumeID;
    in.utf8 = settings.mkisofsUTF8;
    // Names are tested before mkisofs starts, so a bad one is reported with its path and no size
    // run is spent on it. The rules follow the same arguments and options as the run.
    refuseUnholdableNames(source.topEntry, nameRules(in.mkisofsArgs, options.joliet, in.utf8));
    in.now = Clock::instance().now();
    in.preparer = "";
    in.burnStart = in.now;
    in.userId = context.client().userId;
    in.organization = settings.organization;
    String defaults = File(settings.defaultFilesDir).getPath();
    struct stat st;
    if (!defaults.isEmpty() && ::stat(defaults.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        in.defaultFilesDir = defaults;
    Process mkisofs(settings.tools.mkisofs);
    for (const String& arg : buildMkisofsArgs(in))
        mkisofs.addArg(arg);
    mkisofs.logArgs();
    mkisofs.start(source.topEntry, false);
    // -1 marks that no total was printed, which tells a failed run from an image of 0 sectors.
    long long sectors = -1;
    String errorLine;
    // The callback fills the two locals by reference while the tool runs. A later total replaces
    // an earlier one, but of the error lines the first is kept for the message.
    ToolOutcome outcome = ToolRun(mkisofs).run(120, [&sectors, &errorLine](const String& line) {
        MkisofsEvent event = interpretMkisofsLine(line);
        if (auto* total = std::get_if<MkisofsTotalExtents>(&event))
            sectors = total->extents;
        else if (auto* error = std::get_if<MkisofsError>(&event); error && errorLine.isEmpty())
            errorLine = error->line;
    });
    if (outcome.end == ToolOutcome::End::silence) {
        mkisofs.terminate();
        throw Exception("mkisofs timeout");
    }
    if (outcome.result != 0 || sectors < 0) {
        String failure = mkisofsFailure(errorLine);
        logMessage(1, failure);
        throw Exception(failure);
    }
    return sectors;
}

int PreFlight::check(JobContext& context, const BurnSource& source)
{
    Config& config = Config::instance();
    const BurnSettings settings = BurnSettings::read(config);
    BurnOptions options = context.options();
    long long sectors = imageSectors(context, settings, source);
    context.sendMessage("INFO", String("checkBurn image ") + String::valueOf(sectors) + " sectors " + megabytes(sectors) + " MB");
    for (const Medium& medium : usualMedia)
        context.sendMessage("INFO", String("checkBurn on ") + medium.name + ": " + (sectors <= medium.sectors ? "fits" : "does not fit"));

    std::shared_ptr<WriterQueues> queues = WriterQueues::instance();
    if (!queues)
        throw Exception("Internal error: no writer queues");
    String mediumType = options.medium.isEmpty() ? String("CD-R") : options.medium;
    bool dvd = isGrowisofsMedium(mediumType);
    bool bluray = isBlurayMedium(mediumType);
    // A writer asked for by name is matched by its listing name, whatever its types or speed;
    // otherwise the queues choose those that suit the medium and speed.
    std::vector<int> writers = options.writer.isEmpty() ? queues->writersForMedium(config, mediumType, options.speed) : std::vector<int>();
    if (!options.writer.isEmpty())
        for (int i = 0; i < config.getWriterCount(); ++i)
            if (WriterQueues::listingName(config, i).equals(options.writer))
                writers.push_back(i);
    if (writers.empty())
        context.sendMessage("INFO", String("checkBurn no writer takes ") + mediumType
                + (options.speed > 0 ? String(" at ") + String::valueOf(options.speed) + "x" : String()));

    int fitting = 0;
    CancelSource cancel(context);
    for (int index : writers) {
        WriterInfo writer = config.getWriterInfo(index);
        String head = String("checkBurn writer ") + String::valueOf(writer.number) + " " + writer.ident + ": ";
        int maxSpeed = WriterQueues::writerSpeed(config, index, mediumType);
        // The client's speed counts if it is below the writer's maximum: on an 8x writer 4 gives
        // 4, while 16 or no speed gives 8.
        int speed = options.speed > 0 && options.speed < maxSpeed ? options.speed : maxSpeed;
        String timing = String(", about ") + estimate(sectors, speed, dvd, bluray) + " at " + String::valueOf(speed) + "x";
        WriterState& state = WriterTable::instance()[index];
        Activity now = state.activity();
        // A free drive with jobs in its queue is passed over as well, so the look does not get
        // ahead of them. The timing needs no disc and is still reported.
        if (now != Activity::free || queues->queue(index).getCount() > 0) {
            context.sendMessage("INFO", head + activityText(now) + ", not looked at" + timing);
            continue;
        }
        // Declared outside the block so that the findings outlast the lease, which ends with it.
        DiscRoom room;
        {
            // Taken for the look only; given back before the next writer.
            WriterLease lease = WriterLease::reserve(cancel, settings, context.getConnectionNumber() * 100 + 99,
                WriterQueues::listingName(config, index), mediumType, options.speed);
            room = lookAtDisc(cancel, lease);
        }
        if (!room.disc) {
            context.sendMessage("INFO", head + "no disc" + timing);
        } else if (!room.known) {
            context.sendMessage("INFO", head + "a disc of unknown capacity" + timing);
        } else {
            bool fits = sectors <= room.freeSectors;
            if (fits)
                fitting++;
            String medium = !room.medium.isEmpty() ? room.medium : String(room.erasable ? "CD-RW" : "CD-R");
            context.sendMessage("INFO", head + medium + ", " + megabytes(room.freeSectors) + " MB free, "
                    + (fits ? "fits" : "does not fit") + ", multisession " + String::valueOf(room.sessionStart) + ","
                    + String::valueOf(room.nextWritable) + timing);
        }
    }
    return fitting;
}
