#include "burn/ImageBuilder.h"

#include "burn/BurnManifest.h"
#include "burn/BurnText.h"
#include "burn/LargeFiles.h"
#include "burn/MediumCheck.h"
#include "burn/PreFlight.h"
#include "burn/WriterJob.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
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

namespace {

const char* const identification = "ZEDavuzov Pro 2.8.1";
// Where Debian and older systems keep the boot loader of an isolinux session.
const char* const isolinuxSources[] = { "/usr/lib/ISOLINUX/isolinux.bin", "/usr/lib/syslinux/isolinux.bin" };

bool isDirectory(const String& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a boot loader into the session at target: only when target is absent or a link (the
// link is removed, never written through), and the new file is created exclusively.
long long copyBootLoader(const String& source, const String& target, long long& bytesRead)
{
    bytesRead = 0;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return 0;
        if (::unlink(target.c_str()) != 0)
            return 0;
    }
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return 0;
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return 0;
    long long written = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytesRead += n;
        ssize_t w = ::write(out.get(), buffer, static_cast<size_t>(n));
        if (w != n)
            break;
        written += w;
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
        long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
        return bootImageArgs(options.bootImage, size);
    }
    String prefix;
    String dir = root + "/isolinux";
    if (!isDirectory(dir)) {
        dir = root + "/boot/isolinux";
        prefix = "boot/";
    }
    String cfg = dir + "/isolinux.cfg";
    struct stat st;
    if (!isDirectory(dir) || ::lstat(cfg.c_str(), &st) != 0)
        return {};
    logMessage(5, String("boot: ") + cfg + " found");
    String bin = dir + "/isolinux.bin";
    if (::lstat(bin.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
        for (const char* source : isolinuxSources) {
            long long bytesRead = 0;
            long long written = copyBootLoader(source, bin, bytesRead);
            if (bytesRead > 0) {
                logMessage(5, String("boot: ") + bin + " " + String::valueOf(written) + " of " + String::valueOf(bytesRead) + " bytes");
                break;
            }
        }
    }
    if (::lstat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    ::chmod(bin.c_str(), 0644);
    if (::access(bin.c_str(), W_OK) != 0)
        return {};
    logMessage(5, String("boot: ") + bin + " OK");
    return { "-b", prefix + "isolinux/isolinux.bin", "-c", prefix + "isolinux/boot.cat", "-no-emul-boot", "-boot-load-size", "4",
        "-boot-info-table" };
}

// The previous session for "-M": the writer's device (a file drive's file); in simulation mode the disc image of the
// virtual drive, which the real mkisofs can read.
String ImageBuilder::previousSessionSource()
{
    Config& config = Config::instance();
    const WriterInfo& writer = m_job.lease.writer();
    if (!config.getActiveBoolean("simulation"))
        return fileDrivePath(writer.device).value_or(writer.device);
    String cdrecord = config.getToolPath("cdrecord");
    int slash = cdrecord.lastIndexOf('/');
    Process vdrive(slash >= 0 ? cdrecord.substring(0, slash + 1) + "vdrive" : String("vdrive"));
    vdrive.addArg(String("path"));
    vdrive.addArg(writer.rawDevice);
    vdrive.start(nullptr, false);
    std::optional<String> path;
    int result = ToolRun(vdrive).run(0, [&path](const String& line) {
        if (!path)
            path = line;
    }).result;
    if (result != 0 || !path)
        return writer.device;
    return *path;
}

std::unique_ptr<Process> ImageBuilder::startMkisofs(bool toFile, bool printSize, bool separateStderr)
{
    Config& config = Config::instance();
    String root;
    std::vector<String> args = mkisofsArguments(toFile, printSize, root);
    auto mkisofs = std::make_unique<Process>(config.getToolPath("mkisofs"));
    for (const String& arg : args)
        mkisofs->addArg(arg);
    mkisofs->setLogFile(m_job.context().toolLogName());
    mkisofs->logArgs();
    mkisofs->start(root, separateStderr);
    return mkisofs;
}

std::vector<String> ImageBuilder::mkisofsArguments(bool toFile, bool printSize, String& root)
{
    Config& config = Config::instance();
    WriterJob& job = m_job;
    WriterState& state = job.lease.state();
    BurnOptions options = job.options();
    const WriterInfo& writer = job.lease.writer();
    MediumInfo medium = state.getMediumInfo();
    String mediumType = state.getMediumType();
    bool cdr = mediumType.startsWith("CD-R");
    if ((medium.sessionStart < 0 || medium.nextWritableAddress < 0) && medium.state != 1 && cdr) {
        MediumCheck(job.cancel, job.lease).msinfo();
        medium = state.getMediumInfo();
    }
    root = job.source.topEntry;
    while (root.length() > 1 && root.endsWith("/"))
        root = root.substring(0, root.length() - 1);
    if (!isDirectory(root))
        throw Exception("no directory");

    MkisofsArgsInput in;
    in.mkisofsArgs = config.getActiveValue("mkisofsArgs");
    in.largeFileArgs = largeFileArgs(root);
    in.printSize = printSize;
    in.HFS = options.HFS;
    in.joliet = options.joliet;
    in.rockRidge = options.rockRidge;
    if (toFile)
        in.outputFile = writer.imageFile;
    in.volumeID = options.volumeID;
    in.utf8 = config.getMkisofsUTF8();
    PreFlight::refuseUnholdableNames(root, nameRules(in.mkisofsArgs, options.joliet, in.utf8));
    in.now = Clock::instance().now();
    String key = !options.writeProtectionKey.isEmpty() ? options.writeProtectionKey : options.acceptKey;
    in.preparer = key.isEmpty() ? String(identification) : String("Key: ") + key + ", " + identification;
    in.burnStart = job.burnStart;
    in.userId = job.context().client().userId;
    in.organization = config.getOrganization();
    in.sessionStart = medium.sessionStart;
    in.nextWritableAddress = medium.nextWritableAddress;
    in.multisession = cdr;
    in.importPrevious = !options.blankTOC && !options.hideContents;
    if (cdr && medium.nextWritableAddress > 0 && in.importPrevious)
        in.device = previousSessionSource();
    in.bootArgs = bootOptions(root);
    String defaults = config.getActiveValue("defaultFilesDir");
    while (defaults.length() > 1 && defaults.endsWith("/"))
        defaults = defaults.substring(0, defaults.length() - 1);
    if (!defaults.isEmpty() && isDirectory(defaults))
        in.defaultFilesDir = defaults;
    in.manifestDir = BurnManifest::prepareDiscFile(job.settings(), job.source);

    return buildMkisofsArgs(in);
}

void ImageBuilder::run_mkisofs()
{
    Config& config = Config::instance();
    WriterState& state = m_job.lease.state();
    JobContext& context = m_job.context();
    bool onTheFly = config.getActiveBoolean("imageOnTheFly");
    logMessage(2, String("Server::run_mkisofs") + m_job.source.topEntry);
    state.percentDone = 0;
    state.state = WriterState::makingImage;
    std::unique_ptr<Process> mkisofs = startMkisofs(!onTheFly, onTheFly, false);
    String errorLine;
    ToolOutcome outcome;
    try {
        outcome = ToolRun(*mkisofs).run(120, [&](const String& line) {
            context.sendMessage("MKISOFS", line);
            if (errorLine.isEmpty() && isMkisofsError(line))
                errorLine = line;
            MkisofsLine meaning = parseMkisofsLine(line);
            switch (meaning.kind) {
            case MkisofsLine::totalExtents:
                state.totalExtents = meaning.number;
                break;
            case MkisofsLine::extentsWritten:
                state.kbWritten = meaning.number;
                Log::instance().logf(3, "mkisofs extentsWritten = %lld MB", meaning.number / 1024);
                break;
            case MkisofsLine::kilobytes:
                context.sendMessage("HINT", String("KByte ") + String::valueOf(meaning.number));
                break;
            case MkisofsLine::percent: {
                double percent = percentOfMkisofsLine(line).value_or(0);
                char text[64];
                snprintf(text, sizeof text, "percentDone %f", percent);
                context.sendMessage("HINT", text);
                state.percentDone = static_cast<int>(percent);
                break;
            }
            case MkisofsLine::none:
                break;
            }
        });
    } catch (const Exception&) {
        outcome.end = ToolOutcome::End::silence;
    }
    if (outcome.end == ToolOutcome::End::silence) {
        mkisofs->terminate();
        throw Exception("mkisofs timeout");
    }
    if (mkisofs->getResult() != 0) {
        String failure = mkisofsFailure(errorLine);
        logMessage(1, failure);
        throw Exception(failure);
    }
}

void ImageBuilder::createISOImage()
{
    Config& config = Config::instance();
    JobContext& context = m_job.context();
    logMessage(2, String("Server::createISOImage()") + m_job.source.topEntry);
    context.sendHint("writer reserved");
    context.sendHint("CD detected");
    context.sendHint("making image");
    std::unique_ptr<Process> mkisofs = startMkisofs(false, false, true);
    String errorLine;
    int limitMB = config.getActiveInt("transferLimitMB");
    long long budgetKB = static_cast<long long>(limitMB) * 1024;
    int out = mkisofs->stdoutReadFd();
    int err = mkisofs->stderrReadFd();
    bool errOpen = err >= 0;

    // Sectors go out in batches: one write carries many 701 lines with their sectors, and the
    // image pipe is widened so that mkisofs and this thread each move large pieces at a time.
    constexpr size_t batchLimit = 1024 * 1024;
    std::string batch;
    batch.reserve(batchLimit + 4096);
    std::vector<char> input(1024 * 1024);
    ::fcntl(out, F_SETPIPE_SZ, 1024 * 1024);
    const String linePrefix = context.replyLine(701, "sector ");
    char sector[2048];
    int sectorFill = 0;
    long long sectors = 0;
    long long placeholderSectors = 0;
    auto flush = [&] {
        if (!batch.empty())
            context.sendBytes(batch.data(), batch.size());
        batch.clear();
    };
    auto handleSector = [&](const char* sector) {
        sectors++;
        if (placeholderSectors > 0) {
            placeholderSectors--;
            return;
        }
        if (std::optional<Placeholder> placeholder = parsePlaceholderSector(sector, 2048)) {
            flush();
            context.sendReply(702, placeholder->text, 10);
            placeholderSectors = (placeholder->size + 2047) / 2048 - 1;
            if (placeholderSectors < 0)
                placeholderSectors = 0;
            return;
        }
        if (budgetKB < 2) {
            flush();
            throw Exception(String("The transfer of image files is currently") + " limited by the owner of the server to" + " "
                + String::valueOf(limitMB) + " MB!");
        }
        budgetKB -= 2;
        char number[24];
        int length = snprintf(number, sizeof number, "%lld\n", sectors);
        batch.append(linePrefix.view());
        batch.append(number, static_cast<size_t>(length));
        batch.append(sector, 2048);
        if (batch.size() >= batchLimit)
            flush();
    };
    for (;;) {
        struct pollfd fds[2] = { { out, POLLIN, 0 }, { errOpen ? err : -1, POLLIN, 0 } };
        int ready = ::poll(fds, 2, 120 * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            mkisofs->terminate();
            throw Exception("mkisofs timeout");
        }
        if (fds[1].revents) {
            try {
                do {
                    std::optional<String> line = mkisofs->readLine(1);
                    if (!line) {
                        errOpen = false;
                        break;
                    }
                    context.sendMessage("MKISOFS", *line);
                    if (errorLine.isEmpty() && isMkisofsError(*line))
                        errorLine = *line;
                    if (std::optional<double> percent = percentOfMkisofsLine(*line)) {
                        char text[64];
                        snprintf(text, sizeof text, "percentDone %f", *percent);
                        context.sendMessage("HINT", text);
                    }
                } while (mkisofs->hasBufferedLine());
            } catch (const Exception&) {
                // A partial line stays buffered until its end arrives.
            }
        }
        if (fds[0].revents) {
            ssize_t n = ::read(out, input.data(), input.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                flush();
                Log::instance().logf(3, "sectors = %lld", sectors);
                logMessage(3, "image complete");
                break;
            }
            size_t used = 0;
            while (used < static_cast<size_t>(n)) {
                if (sectorFill == 0 && static_cast<size_t>(n) - used >= sizeof sector) {
                    handleSector(input.data() + used);
                    used += sizeof sector;
                    continue;
                }
                size_t take = std::min(static_cast<size_t>(n) - used, sizeof sector - static_cast<size_t>(sectorFill));
                memcpy(sector + sectorFill, input.data() + used, take);
                sectorFill += static_cast<int>(take);
                used += take;
                if (sectorFill == sizeof sector) {
                    handleSector(sector);
                    sectorFill = 0;
                }
            }
        }
    }
    while (errOpen) {
        std::optional<String> line = mkisofs->readLine(5);
        if (!line)
            break;
        if (errorLine.isEmpty() && isMkisofsError(*line))
            errorLine = *line;
    }
    if (mkisofs->getResult() != 0) {
        String failure = mkisofsFailure(errorLine);
        logMessage(1, failure);
        throw Exception(failure);
    }
}
