/*
 * Prepares and runs mkisofs on a source directory, either to write or measure an image or to send
 * its sectors to the client. mkisofsArguments() is the common base, used by startMkisofs() and by
 * the DVD step; it gathers the options, the previous session and the boot loader. run_mkisofs()
 * passes the output lines to a MkisofsImageRun, while createISOImage() reads messages and image
 * from two pipes and feeds the image to ImageSectors. That class cuts the stream into sectors and
 * keeps position, budget and batch between calls, so flush() must follow the last add().
 */
#include "burn/ImageBuilder.h"

#include "burn/BurnManifest.h"
#include "burn/BurnText.h"
#include "burn/JobReporter.h"
#include "burn/LargeFiles.h"
#include "burn/MediumCheck.h"
#include "burn/PreFlight.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/Process.h"
#include "process/ToolRun.h"
#include "store/WriterState.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <variant>

namespace {

const char* const identification = "ZEDavuzov Pro 2.8.1";
// Where Debian and older systems keep the boot loader of an isolinux session.
const char* const isolinuxSources[] = { "/usr/lib/ISOLINUX/isolinux.bin", "/usr/lib/syslinux/isolinux.bin" };

// Sectors go out in batches: one write carries many 701 lines with their sectors.
constexpr size_t batchLimit = 1024 * 1024;

// lstat() does not follow links, so a link to a directory is not accepted.
bool isDirectory(const String& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a boot loader into the session at target: only when target is absent or a link (the
// link is removed, never written through), and the new file is created exclusively.
long long copyBootLoader(const String& source, const String& target, long long& bytesRead)
{
    // Every early return leaves 0 here, which tells bootOptions() to try the next source.
    bytesRead = 0;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return 0;
        if (::unlink(target.c_str()) != 0)
            return 0;
    }
    // The source is opened before the target is created, so a missing source leaves no empty file
    // behind.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return 0;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return 0;
    long long written = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = readSome(in.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        // Read and written bytes are counted apart: when a write fails, the log line of the caller
        // shows the difference.
        bytesRead += n;
        if (writeAll(out.get(), buffer, static_cast<size_t>(n)) != static_cast<size_t>(n))
            break;
        written += n;
    }
    return written;
}

} // namespace

std::vector<String> ImageBuilder::bootOptions(const String& root)
{
    BurnOptions options = m_job.options();
    if (!options.bootImage.isEmpty()) {
        struct stat st;
        String path = root + "/" + options.bootImage;
        // An explicit boot image ends the search for isolinux. Its path is relative to the root,
        // and a size of -1 stands for a file that stat() could not examine.
        long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        return bootImageArgs(options.bootImage, size);
    }
    // dir is a full path for the checks here, while prefix serves the mkisofs arguments, which are
    // relative to the session root. The two must change together.
    String prefix;
    String dir = root + "/isolinux";
    if (!isDirectory(dir)) {
        dir = root + "/boot/isolinux";
        prefix = "boot/";
    }
    String cfg = dir + "/isolinux.cfg";
    struct stat st;
    // Without the directory and its isolinux.cfg the session gets no boot arguments, which is not
    // an error.
    if (!isDirectory(dir) || ::lstat(cfg.c_str(), &st) != 0)
        return {};
    logMessage(5, String("boot: ") + cfg + " found");
    String bin = dir + "/isolinux.bin";
    if (::lstat(bin.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        for (const char* source : isolinuxSources) {
            long long bytesRead = 0;
            long long written = copyBootLoader(source, bin, bytesRead);
            // The first source that yields any bytes ends the search.
            if (bytesRead > 0) {
                logMessage(5, String("boot: ") + bin + " " + String::valueOf(written) + " of " + String::valueOf(bytesRead) + " bytes");
                break;
            }
        }
    }
    // Checked again because the copy may have failed: only a regular file may go on.
    if (::lstat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    ::chmod(bin.c_str(), 0644);
    // With -boot-info-table mkisofs patches the loader file in the source tree, so it has to be
    // writable.
    if (::access(bin.c_str(), W_OK) != 0)
        return {};
    logMessage(5, String("boot: ") + bin + " OK");
    // The load size counts 512-byte sectors, so 4 means 2048 bytes. mkisofs itself makes the boot
    // catalog boot.cat.
    return { "-b", prefix + "isolinux/isolinux.bin", "-c", prefix + "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4",
        "-boot-info-table" };
}

// The previous session for "-M": the writer's device (a file drive's file); in simulation mode the disc image of the
// virtual drive, which the real mkisofs can read.
String ImageBuilder::previousSessionSource()
{
    const BurnSettings& settings = m_job.settings();
    const WriterInfo& writer = m_job.lease.writer();
    if (!settings.simulation)
        return fileDrivePath(writer.device).value_or(writer.device);
    String cdrecord = settings.tools.cdrecord;
    int slash = cdrecord.lastIndexOf('/');
    // The helper is looked for beside cdrecord: /opt/t/cdrecord leads to /opt/t/vdrive, and a name
    // without a slash to plain vdrive.
    Process vdrive(slash >= 0 ? cdrecord.substring(0, slash + 1) + "vdrive" : String("vdrive"));
    vdrive.addArg(String("path"));
    vdrive.addArg(writer.rawDevice);
    vdrive.start(nullptr, false);
    std::optional<String> path;
    int result = ToolRun(vdrive).run(0, [&path](const String& line) {
        if (!path)
            path = line;
    }).result;
    // If the helper fails or prints nothing, the device itself is used instead of giving up.
    if (result != 0 || !path)
        return writer.device;
    return *path;
}

// The caller owns the running process and has to read its output. separateStderr is needed when
// the image comes through stdout, or messages would mix with the sectors.
std::unique_ptr<Process> ImageBuilder::startMkisofs(bool toFile, bool printSize, bool separateStderr)
{
    String root;
    std::vector<String> args = mkisofsArguments(toFile, printSize, root);
    auto mkisofs = std::make_unique<Process>(m_job.settings().tools.mkisofs);
    for (const String& arg : args)
        mkisofs->addArg(arg);
    mkisofs->setLogFile(m_job.context().toolLogName());
    mkisofs->logArgs();
    mkisofs->start(root, separateStderr);
    return mkisofs;
}

std::vector<String> ImageBuilder::mkisofsArguments(bool toFile, bool printSize, String& root)
{
    WriterJob& job = m_job;
    const BurnSettings& settings = job.settings();
    WriterState& state = job.lease.state();
    BurnOptions options = job.options();
    const WriterInfo& writer = job.lease.writer();
    MediumInfo medium = state.getMediumInfo();
    String mediumType = state.getMediumType();
    bool cdr = mediumType.startsWith("CD-R");
    // A CD that is not blank needs both addresses to be continued. msinfo() is run if either is
    // missing, and the record is read again because medium is only a copy.
    if ((medium.sessionStart < 0 || medium.nextWritableAddress < 0) && medium.state != 1 && cdr) {
        MediumCheck(job.cancel, job.lease).msinfo();
        medium = state.getMediumInfo();
    }
    root = job.source.topEntry;
    // The slashes must go before the check: with one at the end lstat() would follow a link and
    // accept it as a directory. A root of "/" alone is kept.
    while (root.length() > 1 && root.endsWith("/"))
        root = root.substring(0, root.length() - 1);
    if (!isDirectory(root))
        throw Exception("no directory");

    MkisofsArgsInput in;
    in.mkisofsArgs = settings.mkisofsArgs;
    in.largeFileArgs = largeFileArgs(root, settings.mkisofsLargeFiles);
    in.printSize = printSize;
    in.HFS = options.HFS;
    in.joliet = options.joliet;
    in.rockRidge = options.rockRidge;
    if (toFile)
        in.outputFile = writer.imageFile;
    in.volumeID = options.volumeID;
    in.utf8 = settings.mkisofsUTF8;
    // The rules depend on the mkisofs arguments, Joliet and UTF-8, so those fields must be set
    // before this call.
    PreFlight::refuseUnholdableNames(root, nameRules(in.mkisofsArgs, options.joliet, in.utf8));
    in.now = Clock::instance().now();
    // The write protection key takes precedence; the accept key is used only when that one is
    // empty.
    String key = !options.writeProtectionKey.isEmpty() ? options.writeProtectionKey : options.acceptKey;
    in.preparer = key.isEmpty() ? String(identification) : String("Key: ") + key + ", " + identification;
    in.burnStart = job.burnStart;
    in.userId = job.context().client().userId;
    in.organization = settings.organization;
    in.sessionStart = medium.sessionStart;
    in.nextWritableAddress = medium.nextWritableAddress;
    in.multisession = cdr;
    in.importPrevious = !options.blankTOC && !options.hideContents;
    // Only CDs name the previous session here; for a DVD growisofs does that itself with -M.
    if (cdr && medium.nextWritableAddress > 0 && in.importPrevious)
        in.device = previousSessionSource();
    // This may copy a boot loader into the source tree, also when only the size is asked for, so
    // the size includes it.
    in.bootArgs = bootOptions(root);
    String defaults = settings.defaultFilesDir;
    while (defaults.length() > 1 && defaults.endsWith("/"))
        defaults = defaults.substring(0, defaults.length() - 1);
    if (!defaults.isEmpty() && isDirectory(defaults))
        in.defaultFilesDir = defaults;
    in.manifestDir = BurnManifest::prepareDiscFile(job.settings(), job.source);

    return buildMkisofsArgs(in);
}

void MkisofsImageRun::line(const String& line)
{
    m_reporter.toolLine("MKISOFS", line);
    MkisofsEvent event = interpretMkisofsLine(line);
    if (auto* total = std::get_if<MkisofsTotalExtents>(&event)) {
        m_reporter.update([extents = total->extents](WriterProgress& progress) { progress.totalExtents = extents; });
    } else if (auto* written = std::get_if<MkisofsWritten>(&event)) {
        m_reporter.update([kilobytes = written->kilobytes](WriterProgress& progress) { progress.kbWritten = kilobytes; });
        Log::instance().logf(3, "mkisofs extentsWritten = %lld MB", written->kilobytes / 1024);
    } else if (auto* size = std::get_if<MkisofsSize>(&event)) {
        m_reporter.hint(String("KByte ") + String::valueOf(size->kilobytes));
    } else if (auto* percent = std::get_if<MkisofsPercent>(&event)) {
        m_reporter.percent(percent->percent);
    } else if (auto* error = std::get_if<MkisofsError>(&event); error && m_errorLine.isEmpty()) {
        // Only the first error line is kept for the failure text, whereas GrowisofsRun keeps the
        // last.
        m_errorLine = error->line;
    }
}

std::optional<String> MkisofsImageRun::failure(int result) const
{
    // Tested first, since a process ended for its silence may also return a result other than 0,
    // which would hide the timeout.
    if (m_timedOut)
        return String("mkisofs timeout");
    if (result != 0)
        return mkisofsFailure(m_errorLine);
    return std::nullopt;
}

ImageSectors::ImageSectors(JobContext& context, int limitMB)
    : m_context(context)
    , m_limitMB(limitMB)
    , m_budgetKB(static_cast<long long>(limitMB) * 1024)
    , m_linePrefix(context.replyLine(701, "sector "))
{
    // The batch is flushed as soon as it reaches the limit, so it exceeds it by less than one
    // sector with its line; the extra 4096 bytes leave room for that.
    m_batch.reserve(batchLimit + 4096);
}

void ImageSectors::flush()
{
    if (!m_batch.empty())
        m_context.sendBytes(m_batch.data(), m_batch.size());
    m_batch.clear();
}

// Takes pieces of any length: 3000 bytes give one sector and leave 952 in m_partial, and 1096 more
// complete the second.
void ImageSectors::add(const char* data, size_t length)
{
    size_t used = 0;
    while (used < length) {
        // Whole sectors are used straight from the caller's buffer, but only while no partial one
        // is waiting, or the order would break.
        if (m_partialFill == 0 && length - used >= sizeof m_partial) {
            sector(data + used);
            used += sizeof m_partial;
            continue;
        }
        size_t take = std::min(length - used, sizeof m_partial - m_partialFill);
        memcpy(m_partial + m_partialFill, data + used, take);
        m_partialFill += take;
        used += take;
        if (m_partialFill == sizeof m_partial) {
            sector(m_partial);
            m_partialFill = 0;
        }
    }
}

void ImageSectors::sector(const char* sector)
{
    // Placeholder and skipped sectors count too, so the number sent is the sector's place in the
    // image, starting at 1.
    m_sectors++;
    if (m_placeholderSectors > 0) {
        m_placeholderSectors--;
        return;
    }
    if (std::optional<Placeholder> placeholder = parsePlaceholderSector(sector, 2048)) {
        // Waiting sectors must go out before the 702 reply, so that the client receives everything
        // in image order.
        flush();
        m_context.sendReply(702, placeholder->text, 10);
        // The placeholder's first sector is the one at hand, hence the minus 1: 5000 bytes fill 3
        // sectors, so 2 more are skipped. A size of 0 would give -1 and is raised to 0.
        m_placeholderSectors = std::max((placeholder->size + 2047) / 2048 - 1, 0LL);
        return;
    }
    // Each sector sent costs 2 KB, so a limit of 1 MB lets 512 through and the next one throws,
    // after the batch has gone out. Placeholders returned above and cost nothing.
    if (m_budgetKB < 2) {
        flush();
        throw Exception(String("The transfer of image files is currently") + " limited by the owner of the server to" + " "
            + String::valueOf(m_limitMB) + " MB!");
    }
    m_budgetKB -= 2;
    // A long long takes at most 20 characters, so 24 also hold the line end and the terminating
    // zero.
    char number[24];
    int length = snprintf(number, sizeof number, "%lld\n", m_sectors);
    m_batch.append(m_linePrefix.view());
    m_batch.append(number, static_cast<size_t>(length));
    m_batch.append(sector, 2048);
    if (m_batch.size() >= batchLimit)
        flush();
}

void ImageBuilder::run_mkisofs()
{
    bool onTheFly = m_job.settings().imageOnTheFly;
    logMessage(2, String("Server::run_mkisofs") + m_job.source.topEntry);
    JobReporter reporter = m_job.reporter();
    reporter.begin(Activity::makingImage);
    // On the fly mkisofs only reports the size and writes no image file; otherwise it writes the
    // writer's image file.
    std::unique_ptr<Process> mkisofs = startMkisofs(!onTheFly, onTheFly, false);
    MkisofsImageRun run(reporter);
    ToolOutcome outcome = ToolRun(*mkisofs).run(120, [&run](const String& line) { run.line(line); });
    if (outcome.end == ToolOutcome::End::silence) {
        // Noted before failure() is asked, so that the timeout is reported and not the result of
        // the ended process.
        run.silence();
        mkisofs->terminate();
    }
    if (std::optional<String> failure = run.failure(mkisofs->getResult())) {
        if (!run.timedOut())
            logMessage(1, *failure);
        throw Exception(*failure);
    }
}

void ImageBuilder::createISOImage()
{
    JobContext& context = m_job.context();
    logMessage(2, String("Server::createISOImage()") + m_job.source.topEntry);
    context.sendHint("writer reserved");
    context.sendHint("CD detected");
    context.sendHint("making image");
    // stdout carries the raw image, so the messages need a pipe of their own.
    std::unique_ptr<Process> mkisofs = startMkisofs(false, false, true);
    String errorLine;
    auto message = [&](const String& line, bool toClient) {
        MkisofsEvent event = interpretMkisofsLine(line);
        if (auto* error = std::get_if<MkisofsError>(&event); error && errorLine.isEmpty())
            errorLine = error->line;
        // Messages read after the end of the image are searched for an error but not sent on.
        if (!toClient)
            return;
        context.sendMessage("MKISOFS", line);
        if (auto* percent = std::get_if<MkisofsPercent>(&event))
            context.sendMessage("HINT", JobReporter::percentText(percent->percent));
    };
    int out = mkisofs->stdoutReadFd();
    int err = mkisofs->stderrReadFd();
    bool errOpen = err >= 0;
    ImageSectors image(context, m_job.settings().transferLimitMB);
    // The image pipe is widened so that mkisofs and this thread each move large pieces at a time.
    std::vector<char> input(1024 * 1024);
    ::fcntl(out, F_SETPIPE_SZ, 1024 * 1024);
    for (;;) {
        // poll() ignores a descriptor of -1, so a closed stderr does not keep waking the loop.
        struct pollfd fds[2] = { { out, POLLIN, 0 }, { errOpen ? err : -1, POLLIN, 0 } };
        if (pollFor(fds, 2, 120 * 1000) <= 0) {
            mkisofs->terminate();
            throw Exception("mkisofs timeout");
        }
        if (fds[1].revents) {
            // poll() does not see lines already in the reader's buffer, so all complete ones are
            // taken before waiting again.
            do {
                String line;
                LineReader::Status status = mkisofs->nextLine(1, line);
                if (status == LineReader::Status::end)
                    errOpen = false;
                // A partial line stays buffered until its end arrives.
                if (status != LineReader::Status::line)
                    break;
                message(line, true);
            } while (mkisofs->hasBufferedLine());
        }
        if (fds[0].revents) {
            ssize_t n = readSome(out, input.data(), input.size());
            // The end of the image ends the loop even if stderr is still open; its remaining lines
            // are read below.
            if (n <= 0)
                break;
            image.add(input.data(), static_cast<size_t>(n));
        }
    }
    // Sends the last, unfilled batch. This comes before the result is checked, so the client gets
    // the sectors read so far even if mkisofs failed.
    image.flush();
    Log::instance().logf(3, "sectors = %lld", image.sectors());
    logMessage(3, "image complete");
    // The line that explains a failure may arrive only after the image has ended, so it is
    // collected before the result is judged.
    while (errOpen) {
        std::optional<String> line = mkisofs->readLine(5);
        if (!line)
            break;
        message(*line, false);
    }
    if (mkisofs->getResult() != 0) {
        String failure = mkisofsFailure(errorLine);
        logMessage(1, failure);
        throw Exception(failure);
    }
}
