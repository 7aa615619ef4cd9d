/*
 * Runs the DVD tools on the leased writer and turns their output into progress, medium figures and
 * exceptions. burnDVD() formats if needed, then calls growisofs(), which builds the arguments,
 * starts the process and feeds its lines to a GrowisofsRun that lives for that one run. The medium
 * figures travel through the lease's WriterState: growisofs() sets them before the start, the line
 * handler lowers them, and the end of the run reads them back. Failures leave as exceptions,
 * except a device that cannot be opened, which growisofs() returns as false so that burnDVD() can
 * try again.
 */
#include "burn/DvdWrite.h"

#include "burn/CdWrite.h"
#include "burn/DvdText.h"
#include "burn/ImageBuilder.h"
#include "burn/JobReporter.h"
#include "burn/MediumType.h"
#include "burn/ScratchDirectory.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "process/Process.h"
#include "process/ToolRun.h"
#include "store/WriterState.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <sys/stat.h>

namespace {

// The capacity assumed for a DVD whose size is not known, in 2048-byte blocks.
constexpr long long defaultDvdBlocks = 2295104;

// A BD of unknown size holds what its type holds; a DVD the usual.
long long assumedBlocks(const String& mediumType)
{
    // growisofs() asks for this only when the recorded total is 0; blanking uses it every time,
    // with the requested type.
    return isBlurayMedium(mediumType) ? mediumCapacity(mediumType) : defaultDvdBlocks;
}

// A DVD step starts: the fifo full, the percentage at 0, the job's clock running.
void startActivity(JobReporter& reporter, Activity activity)
{
    // Each call restarts the clock, so the write after a format, or a retry, counts its time from
    // its own start.
    time_t now = Clock::instance().now();
    reporter.update([activity, now](WriterProgress& progress) {
        progress.fifo = 100;
        progress.percentDone = 0;
        progress.activity = activity;
        progress.jobStart = now;
    });
}

// stat() follows links, so a link to a directory counts; a missing path or any other error gives
// false.
bool isDirectory(const String& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Either one makes a dry run: the job's own option or a setting with the laser disabled.
bool laserOff(const BurnOptions& options, const BurnSettings& settings)
{
    return options.laserOff || !settings.laser;
}

// A count of extents growisofs's mkisofs printed, in other units: past the range of long long it
// stays at the limit instead of overflowing.
long long extentsTimes(long long extents, long long factor)
{
    // The builtin returns true on overflow, so the product is used only when it is exact: 1000
    // extents times 2048 give 2048000 bytes.
    long long product;
    return __builtin_mul_overflow(extents, factor, &product) ? LLONG_MAX : product;
}

// Seconds without a line, counted by a run's silence handler.
class SilenceLimit {
public:
    explicit SilenceLimit(int limit) : m_limit(limit) {}
    void reset() { m_silent = 0; }
    // True when this second reaches the limit.
    bool tick() { return ++m_silent >= m_limit; }

private:
    int m_limit;
    // tick() counts before it compares: with a limit of 120, the first 119 ticks after a reset
    // return false and the 120th returns true.
    int m_silent = 0;
};

// Shared by writing and blanking. The number goes only to the log; the message carries the last
// error text if there was one.
String growisofsFailure(int result, const String& lastError)
{
    Log::instance().logf(1, "result of growisofs = %d", result);
    // Every result but 0 is a failed write: growisofs ends with an errno after a failure.
    if (!lastError.isEmpty())
        return String("growisofs [") + lastError + "]";
    return "growisofs failed";
}

} // namespace

std::vector<String> buildGrowisofsArgs(const GrowisofsArgsInput& in)
{
    std::vector<String> args;
    // -M appends a session and -Z begins a new one. Only a directory on a medium that is not
    // blank, with no fresh disc requested, is appended; an image or a copy gets -Z.
    args.push_back(in.source == DvdSource::directory && !in.fresh && !in.blankMedium ? "-M" : "-Z");
    // The device must follow directly, as it is the value of -M or -Z. An image or a copy uses the
    // form device=source, for example /dev/sr0=/data/a.iso; a directory's content follows later as
    // mkisofs arguments.
    args.push_back(in.source == DvdSource::directory ? in.rawDevice : in.rawDevice + "=" + in.sourcePath);
    // The suboptions are joined by commas into one argument: a fresh BD-R gets
    // "-use-the-force-luke=notray,tty,spare:none".
    String force = "-use-the-force-luke=notray";
    if (in.fresh)
        force += ",tty";
    if (in.doubleLayer)
        force += ",4gms";
    // growisofs would otherwise give a blank BD-R a spare area first, leaving less room than
    // the fit check counted.
    if (in.blurayRecordable)
        force += ",spare:none";
    args.push_back(force);
    if (in.dryRun)
        args.push_back("-dry-run");
    if (in.overburn)
        args.push_back("-overburn");
    if (in.speed > 0)
        args.push_back(String("-speed=") + String::valueOf(in.speed));
    if (in.dvdVideo)
        args.push_back("-dvd-video");
    return args;
}

// The reporter and both records are held by reference or pointer and must outlive the run.
GrowisofsRun::GrowisofsRun(JobReporter& reporter, WriterState& medium, const String& rawDevice, WriterState* copySource)
    : m_reporter(reporter)
    , m_medium(medium)
    , m_rawDevice(rawDevice)
    , m_copySource(copySource)
{
}

// The tests after the two stop cases are independent, so one line may set several things. The stop
// cases come first and return, so an aborting line changes no figures.
void GrowisofsRun::line(const String& line)
{
    // Lines that still arrive after a stop are dropped, so the first reason stands.
    if (m_stop)
        return;
    m_silent = 0;
    m_reporter.toolLine("MKISOFS", line);
    GrowisofsLine meaning = parseGrowisofsLine(line);
    if (meaning.unableToOpen) {
        // Kept apart from the text, because this is the one stop reason that leads to a retry
        // instead of an exception.
        m_deviceUnopened = true;
        m_stop = String("unable to open ") + m_rawDevice;
        return;
    }
    if (meaning.failure) {
        m_stop = *meaning.failure;
        return;
    }
    // An error line does not end the run by itself: the latest one is remembered and used only if
    // the result is not 0.
    if (meaning.errorText)
        m_lastError = *meaning.errorText;
    if (meaning.reloadingTray)
        m_trayReloaded = true;
    if (meaning.fixating) {
        // From here the run allows 300 silent seconds instead of 120, and nothing lowers the limit
        // again.
        m_timeout = 300;
        m_fixating = true;
        m_reporter.begin(Activity::fixating);
        m_reporter.hint("fixating");
    }
    if (meaning.sessionOffsets) {
        // The second offset counts the 2048-byte blocks already in use. With 256000 of 2295104
        // used, blocksCurrent becomes 2039104 and the log says 500 MB, as 512 blocks make 1 MB.
        long long next = meaning.sessionOffsets->second;
        MediumInfo now = m_medium.getMediumInfo();
        now.blocksCurrent = now.blocksTotal - next;
        m_medium.setMediumInfo(now);
        // Handed to mkisofsPercent() with the later percentage lines; a run without session
        // offsets keeps 0.0.
        m_baseline = -1.0;
        Log::instance().logf(2, "%lld MB already in use", next / 512);
    }
    if (meaning.bytes) {
        // The maximum keeps the count from falling when a later line names a smaller number.
        m_written = std::max(m_written, meaning.bytes->first);
        long long percent = growisofsPercent(meaning.bytes->first, meaning.bytes->second);
        m_reporter.percent(static_cast<double>(percent));
        MediumInfo now = m_medium.getMediumInfo();
        // This subtracts the whole size of the write, not the bytes so far, so it shows what will
        // be left at the end: 1048576000 bytes take 512000 of 2295104 blocks and leave 1783104.
        now.blocksRemaining = now.blocksTotal - meaning.bytes->second / 2048;
        m_medium.setMediumInfo(now);
    }
    if (meaning.extentsWritten) {
        // One extent is 2048 bytes, or 2 KB: 300000 extents count as 614400000 bytes and 600000
        // KB, logged as 585 MB.
        long long extents = *meaning.extentsWritten;
        m_written = std::max(m_written, extentsTimes(extents, 2048));
        m_reporter.hint(JobReporter::percentText(100));
        m_reporter.update([extents](WriterProgress& progress) { progress.kbWritten = extentsTimes(extents, 2); });
        MediumInfo now = m_medium.getMediumInfo();
        now.blocksRemaining = now.blocksTotal - extents;
        m_medium.setMediumInfo(now);
        Log::instance().logf(2, "mkisofs extentsWritten = %lld MB", extentsTimes(extents, 2) / 1024);
    }
    if (meaning.kilobytes)
        m_reporter.hint(String("KByte ") + String::valueOf(*meaning.kilobytes));
    if (meaning.mkisofsPercent) {
        double percent = mkisofsPercent(*meaning.mkisofsPercent, m_baseline);
        m_reporter.percent(percent);
        if (m_copySource)
            m_copySource->update([percent](WriterProgress& progress) { progress.percentDone = static_cast<int>(percent); });
    }
}

std::optional<String> GrowisofsRun::failure(int result, bool cancelled) const
{
    // Cancelling comes first, since a cancelled tool may also end with a result other than 0 and
    // would then be reported as a failed write.
    if (cancelled)
        return String("writing cancelled");
    if (result != 0)
        return growisofsFailure(result, m_lastError);
    return std::nullopt;
}

bool GrowisofsRun::silence()
{
    // The reason is tested before counting, so a run that is already stopping is not ended a
    // second time for silence.
    if (m_stop || ++m_silent < m_timeout)
        return false;
    // While fixating the drive may take long for the lead-out; the run then ends as if the
    // output had.
    if (!m_fixating)
        m_stop = String("growisofs timeout");
    return true;
}

// For /dev/sr0, the tree /tmp/e and speed 4 the list is -Z /dev/sr0 /tmp/e -use-the-force-luke
// -speed=4; a speed of 0 or less adds no option.
std::vector<String> buildDvdBlankArgs(const String& rawDevice, const String& emptyTree, bool dryRun, int speed)
{
    std::vector<String> args { "-Z" };
    if (emptyTree.isEmpty()) {
        args.push_back(rawDevice + "=/dev/zero");
    } else {
        args.push_back(rawDevice);
        args.push_back(emptyTree);
    }
    args.push_back("-use-the-force-luke");
    if (dryRun)
        args.push_back("-dry-run");
    if (speed > 0)
        args.push_back(String("-speed=") + String::valueOf(speed));
    return args;
}

std::vector<String> buildDvdFormatArgs(const String& rawDevice, bool force)
{
    std::vector<String> args;
    if (force)
        args.push_back("-force");
    // Without -gui the tool shows its progress in place, without a line end, for the whole format.
    args.push_back("-gui");
    args.push_back(rawDevice);
    return args;
}

DvdWrite::DvdWrite(WriterJob& job, DvdSource source, int sourceWriter)
    : m_job(job)
    , m_source(source)
    , m_sourceWriter(sourceWriter)
{
}

void DvdWrite::burnDVD()
{
    BurnOptions options = m_job.options();
    WriterState& state = m_job.lease.state();
    if (options.format) {
        run_DVDplusRW_format(true);
    } else {
        // This branch relies on the recorded type and state, so both must be in the WriterState
        // before the call. A state of 1 means blank. The forced format above looks at neither.
        String type = state.getMediumType();
        if (state.getMediumInfo().state == 1 && (type == "DVD+RW" || type == "DVD-RW" || type == "BD-RE"))
            run_DVDplusRW_format(false);
    }
    // Only an unopenable device brings the loop round again; any other failure leaves growisofs()
    // as an exception. Runs 1 and 2 are logged as retries, and the third failure throws.
    for (int run = 1;; run++) {
        if (growisofs())
            return;
        String reason = String("unable to open ") + m_job.lease.writer().rawDevice;
        if (run >= 3)
            throw Exception(reason);
        Log::instance().logf(3, "ServerPro::burnDVD() retry %d: %s", run, reason.c_str());
    }
}

// The arguments of one growisofs run (with mkisofs's for a directory session) and its start.
void DvdWrite::startGrowisofs(Process& growisofs, const MediumInfo& medium)
{
    Config& config = Config::instance();
    WriterState& state = m_job.lease.state();
    BurnOptions options = m_job.options();
    JobContext& context = m_job.context();
    const String& top = m_job.source.topEntry;
    GrowisofsArgsInput in;
    in.source = m_source;
    in.fresh = options.blankTOC || options.format;
    in.blankMedium = medium.state == 1;
    in.rawDevice = m_job.lease.writer().rawDevice;
    // For a directory sourcePath stays empty, as buildGrowisofsArgs() reads it only for the other
    // two sources.
    if (m_source == DvdSource::copy)
        in.sourcePath = config.writer(m_sourceWriter).rawDevice;
    else if (m_source == DvdSource::image)
        in.sourcePath = top;
    in.doubleLayer = state.getMediumType() == "DVD+R_DL";
    in.blurayRecordable = state.getMediumType() == "BD-R" || state.getMediumType() == "BD-R_DL";
    in.dryRun = laserOff(options, m_job.settings());
    in.overburn = m_job.settings().overburnSupport;
    in.speed = options.speed;
    // Both spellings are tried, since file names may be case-sensitive. Without such a directory
    // the request is dropped and the burn goes on as a plain data session.
    in.dvdVideo = options.DVDVideo && m_source == DvdSource::directory
        && (isDirectory(top + "/VIDEO_TS") || isDirectory(top + "/video_ts"));
    for (const String& arg : buildGrowisofsArgs(in))
        growisofs.addArg(arg);
    // growisofs starts this mkisofs; only the child's environment says so.
    growisofs.setEnv("MKISOFS", m_job.settings().tools.mkisofs);
    if (m_source == DvdSource::directory) {
        // growisofs reads its own options anywhere in the list, also where mkisofs expects a
        // value: a client's text must not be one.
        if (options.volumeID.startsWith("-"))
            throw Exception("invalid volume ID");
        if (options.bootImage.startsWith("-"))
            throw Exception("invalid boot image");
        // mkisofsArguments() fills root while it builds the list, so start() has to come after the
        // loop. The two false values ask for neither an output file nor a mere size, because
        // growisofs takes the image as a stream.
        String root;
        for (const String& arg : ImageBuilder(m_job).mkisofsArguments(false, false, root))
            growisofs.addArg(arg);
        growisofs.setLogFile(context.toolLogName());
        growisofs.logArgs();
        growisofs.start(root, false);
    } else {
        growisofs.logArgs();
        growisofs.setLogFile(context.toolLogName());
        growisofs.start(nullptr, false);
    }
}

bool DvdWrite::growisofs()
{
    WriterState& state = m_job.lease.state();
    const WriterInfo& writer = m_job.lease.writer();
    JobContext& context = m_job.context();
    String sourceText = m_source == DvdSource::copy ? String("copy") : m_job.source.topEntry;

    JobReporter reporter = m_job.reporter();
    startActivity(reporter, Activity::writing);
    MediumInfo medium = state.getMediumInfo();
    // The total must not stay 0: the line handler subtracts from it, and the remaining blocks
    // would turn negative.
    if (medium.blocksTotal == 0)
        medium.blocksTotal = assumedBlocks(state.getMediumType());
    // The whole medium counts as available until a session offset line tells how much is in use.
    medium.blocksCurrent = medium.blocksTotal;
    state.setMediumInfo(medium);
    context.sendHint("growisofs started");
    logMessage(3, String("ServerPro::growisofs ") + sourceText);

    Process growisofs(m_job.settings().tools.growisofs);
    startGrowisofs(growisofs, medium);

    // Without a valid table index the pointer stays null, and the run then updates no second
    // record.
    WriterState* copySource = m_source == DvdSource::copy && m_sourceWriter >= 0 ? &WriterTable::instance()[m_sourceWriter] : nullptr;
    GrowisofsRun write(reporter, state, writer.rawDevice, copySource);
    ToolRun run(growisofs, [this] { return m_job.cancel.pollRunning(); });
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            write.line(line);
            // terminate() ends the tool and stop() the ToolRun around it; the reason itself is
            // raised only after run() has returned.
            if (write.stopReason()) {
                growisofs.terminate();
                run.stop();
            }
        },
        [&write] { return !write.silence(); });
    int result = outcome.result;
    // After silence the process is still running, so it is ended here and its result fetched.
    // While fixating no stop reason is set, so this result decides whether the write succeeded.
    if (outcome.end == ToolOutcome::End::silence) {
        growisofs.terminate();
        result = growisofs.getResult();
    }
    // growisofs has already reloaded the tray itself, so the verification needs no further reload.
    if (write.trayReloaded())
        m_job.reloadBeforeVerify = false;
    // This has to precede the next test: the stop reason is set in this case too, and throwing it
    // would rule out the retry.
    if (write.deviceUnopened())
        return false;
    if (write.stopReason())
        throw Exception(*write.stopReason());
    long long written = write.bytesWritten();
    // Counted for the statistics whether or not the write ends well, as for CDs.
    reporter.update([written](WriterProgress& progress) { progress.bytesWritten += written; });
    // Read afresh, because the line handler changed the record during the run and the copy in
    // medium is out of date.
    MediumInfo end = state.getMediumInfo();
    // The client gets KB, two for each block: 2295104 blocks are sent as 4590208.
    context.sendMessage("HINT", String("capacity ") + String::valueOf(end.blocksTotal * 2) + " " + String::valueOf(end.blocksCurrent * 2)
            + " " + String::valueOf(end.blocksRemaining * 2));
    Log::instance().logf(4, "blocks0 = %lld, blocks1 = %lld, blocks2 = %lld", end.blocksTotal, end.blocksCurrent, end.blocksRemaining);
    if (std::optional<String> failure = write.failure(result, outcome.end == ToolOutcome::End::cancelled))
        throw Exception(*failure);
    // The medium no longer counts as blank, so the next burn does not format it unasked and a
    // directory session is appended with -M.
    end.state = 0;
    state.setMediumInfo(end);
    return true;
}

void DvdWrite::run_DVDplusRW_format(bool force)
{
    JobContext& context = m_job.context();
    JobReporter reporter = m_job.reporter();
    startActivity(reporter, Activity::writing);
    context.sendHint("dvd-format started");
    logMessage(3, "ServerPro::run_DVDplusRW_format");
    Process format(m_job.settings().tools.dvdRwFormat);
    for (const String& arg : buildDvdFormatArgs(m_job.lease.writer().rawDevice, force))
        format.addArg(arg);
    format.logArgs();
    format.setLogFile(context.toolLogName());
    format.start(nullptr, false);
    ToolRun run(format, [this] { return m_job.cancel.pollRunning(); });
    // Each line restarts the count, so a long format passes as long as its progress keeps coming.
    SilenceLimit silence(120);
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            silence.reset();
            reporter.toolLine("MKISOFS", line);
            if (std::optional<double> percent = formatPercent(line))
                reporter.percent(*percent);
        },
        [&silence] { return !silence.tick(); });
    if (outcome.end == ToolOutcome::End::silence) {
        format.terminate();
        throw Exception("run_DVDplusRW_format timeout");
    }
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("formatting cancelled");
    // A bad result is only logged, and burnDVD() goes on to the write; just silence and cancelling
    // throw here.
    int result = outcome.result;
    if (result != 0)
        Log::instance().logf(1, "result of dvd+rw-format = %d", result);
}

void DvdWrite::run_cdrecordBlank(const String& mode)
{
    BurnOptions options = m_job.options();
    // The requested type decides here, not the one recorded for the loaded disc.
    if (!(options.medium == "DVD-RW") && !(options.medium == "DVD+RW") && !(options.medium == "BD-RE")) {
        CdWrite(m_job).run_cdrecordBlank(mode);
        return;
    }
    // growisofs has no list of modes to show: any mode but "all" would overwrite the disc.
    if (mode == "help")
        throw Exception("DVD blanking modes: all fast");
    WriterState& state = m_job.lease.state();
    JobContext& context = m_job.context();
    const WriterInfo& writer = m_job.lease.writer();
    JobReporter reporter = m_job.reporter();
    startActivity(reporter, Activity::blanking);
    MediumInfo medium = state.getMediumInfo();
    // Blanking frees the whole disc, so both figures take the size assumed for the type, whatever
    // was recorded before.
    medium.blocksCurrent = medium.blocksTotal = assumedBlocks(options.medium);
    state.setMediumInfo(medium);
    context.sendHint("growisofs started");
    logMessage(3, String("DVDplusRW::run_cdrecordBlank") + mode);

    Process growisofs(m_job.settings().tools.growisofs);
    // An empty tree written over the old one; ours alone, so nobody can fill it.
    String emptyTree = mode == "all" ? String() : emptyScratchDirectory("blank");
    for (const String& arg : buildDvdBlankArgs(writer.rawDevice, emptyTree, laserOff(options, m_job.settings()), options.speed))
        growisofs.addArg(arg);
    // Needed for the empty tree, which growisofs turns into a file system by running mkisofs.
    growisofs.setEnv("MKISOFS", m_job.settings().tools.mkisofs);
    growisofs.logArgs();
    growisofs.setLogFile(context.toolLogName());
    growisofs.start(nullptr, false);

    ToolRun run(growisofs, [this] { return m_job.cancel.pollRunning(); });
    // No GrowisofsRun is used here: lines do not end the run early or touch the medium figures,
    // and only the last error and the percentage are taken from them.
    String lastError;
    SilenceLimit silence(120);
    ToolOutcome outcome = run.run(
        1,
        [&](const String& line) {
            silence.reset();
            reporter.toolLine("MKISOFS", line);
            GrowisofsLine meaning = parseGrowisofsLine(line);
            if (meaning.errorText)
                lastError = *meaning.errorText;
            if (meaning.bytes)
                reporter.percent(static_cast<double>(growisofsPercent(meaning.bytes->first, meaning.bytes->second)));
        },
        [&silence] { return !silence.tick(); });
    if (outcome.end == ToolOutcome::End::silence) {
        growisofs.terminate();
        throw Exception("growisofs timeout");
    }
    if (outcome.end == ToolOutcome::End::cancelled)
        throw Exception("blanking cancelled");
    int result = outcome.result;
    if (result != 0)
        throw Exception(growisofsFailure(result, lastError));
    // The record is read again so that only the state changes. Blank, state 1, makes the next burn
    // format the disc first if its recorded type is rewritable.
    medium = state.getMediumInfo();
    medium.state = 1;
    state.setMediumInfo(medium);
}

DvdMediaInfo DvdWrite::run_DVDplusRW_mediainfo(WriterLease& lease, JobContext& context)
{
    WriterState& state = lease.state();
    logMessage(3, "ServerPro::run_DVDplusRW_mediainfo");
    Process mediainfo(lease.settings().tools.dvdRwMediainfo);
    mediainfo.addArg(lease.writer().rawDevice);
    mediainfo.setLogFile(context.toolLogName());
    mediainfo.logArgs();
    mediainfo.start(nullptr, false);
    DvdMediaInfo info;
    // No cancel check is passed, so the run lasts until the tool ends or stays silent for 120
    // seconds.
    ToolOutcome outcome = ToolRun(mediainfo).run(120, [&info](const String& line) { readMediaInfoLine(line, info); });
    if (outcome.end == ToolOutcome::End::silence) {
        mediainfo.terminate();
        throw Exception("run_DVDplusRW_mediainfo timeout");
    }
    // If the tool named no type, the recorded one stays.
    if (!info.mediumType.isEmpty())
        state.setMediumType(info.mediumType);
    if (info.trackSize > 0)
        state.update([&info](WriterProgress& progress) {
            // The track size only fills a gap: a total that is already known is kept.
            if (progress.totalExtents <= 0)
                progress.totalExtents = info.trackSize;
        });
    MediumInfo medium = state.getMediumInfo();
    medium.state = info.blank ? 1 : 0;
    // The total is what can still be written. If that is 0, growisofs() later falls back to the
    // assumed size.
    medium.blocksTotal = info.freeBlocks;
    state.setMediumInfo(medium);
    // A bad result does not fail the call; whatever was read is already recorded and is returned
    // for the caller to judge.
    int result = mediainfo.getResult();
    if (result != 0)
        Log::instance().logf(1, "result of dvd+rw-mediainfo = %d", result);
    return info;
}
