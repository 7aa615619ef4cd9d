/*
 * Reads a disc through a readcd child process, or straight from the file when the drive is a file
 * drive. The long read puts the sectors into a session's track through an InputStream subclass,
 * whose hooks relay readcd's messages, report the percentage and notice a cancel while the session
 * pulls the data. The probe has its own poll loop instead and hands the bytes to VolumeProbe. A
 * stream that gives up early looks to the session like a plain end of data, so the callers ask the
 * stream for its reason before they look at the session's error.
 */
#include "burn/DiscRead.h"

#include "burn/BurnSettings.h"
#include "burn/CancelSource.h"
#include "burn/DvdText.h"
#include "burn/JobContext.h"
#include "burn/JobReporter.h"
#include "burn/MediumType.h"
#include "burn/ScratchDirectory.h"
#include "process/ToolRun.h"
#include "burn/WriterLease.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/Process.h"
#include "process/ReadcdOutput.h"
#include "store/Session.h"
#include "store/WriterState.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

constexpr int sectorSize = 2048;

// readcd's messages on its standard error, sent to the client; its progress lines at most once
// a second.
class ReadcdMessages {
public:
    ReadcdMessages(Process& readcd, JobContext& context) : m_readcd(readcd), m_context(context) {}

    // Reads the complete lines there are; false once the stream has ended.
    bool relay()
    {
        // The loop empties what the reader has already buffered. poll only sees the pipe, so a
        // line left in the buffer would wait there until readcd writes something more.
        do {
            String line;
            LineReader::Status status = m_readcd.nextLine(1, line);
            if (status == LineReader::Status::end)
                return false;
            // A partial line stays buffered until its end arrives.
            if (status == LineReader::Status::silence)
                return true;
            if (std::holds_alternative<ReadcdAddress>(interpretReadcdLine(line))) {
                long long second = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
                // continue jumps to the loop's condition, so a skipped progress line still ends
                // the loop when nothing more is buffered.
                if (second == m_lastAddrSecond)
                    continue;
                m_lastAddrSecond = second;
            }
            m_context.sendMessage("READCD", line);
        } while (m_readcd.hasBufferedLine());
        return true;
    }

private:
    Process& m_readcd;
    JobContext& m_context;
    // Clock second of the last progress line sent; -1 matches no real second, so the first one
    // gets through.
    long long m_lastAddrSecond = -1;
};

// The sectors readcd writes to its standard output, as the stream the session's track is
// filled from. While it waits for data it relays readcd's messages, reports the percentage and
// watches for a cancel; a time-out or a cancel ends the stream early and is kept as failure().
class ReadcdStream : public InputStream {
public:
    ReadcdStream(Process& readcd, CancelSource& cancel, WriterState& state, long long sectors)
        : InputStream(readcd.stdoutReadFd(), 1 << 20)
        , m_readcd(readcd)
        , m_cancel(cancel)
        , m_reporter(cancel.context(), state)
        , m_messages(readcd, cancel.context())
        , m_sectors(sectors)
    {
    }

    // The end of the messages, once the data has ended.
    void drainMessages()
    {
        // Has to run before the caller asks for readcd's result, so that the client also gets the
        // lines written after the last sector.
        while (m_messagesOpen)
            m_messagesOpen = m_messages.relay();
    }
    const std::optional<String>& failure() const { return m_failure; }

protected:
    // Runs before data is read; false ends the stream. Whoever fills the track then sees an early
    // end, and m_failure holds the real reason.
    bool awaitInput() override
    {
        // After a time-out or a cancel readcd has already been told to end, so the stream stays
        // ended.
        if (m_failure)
            return false;
        for (;;) {
            // poll skips a negative descriptor. Without the -1, the ended message stream would
            // report a hang-up on each turn and the loop would spin.
            struct pollfd fds[2] = { { m_fd, POLLIN, 0 }, { m_messagesOpen ? m_readcd.stderrReadFd() : -1, POLLIN, 0 } };
            // Two minutes without data or messages is the limit. A message line alone restarts the
            // wait, so a drive that retries and says so is not given up.
            if (pollFor(fds, 2, 120 * 1000) == 0) {
                m_readcd.terminate();
                m_failure = String("readcd timeout");
                return false;
            }
            if (fds[1].revents)
                m_messagesOpen = m_messages.relay();
            // Asked after the messages and before the data, so a cancel wins even when sectors are
            // ready.
            if (m_cancel.pollRunning()) {
                logMessage(5, "cancelling readcd...");
                m_readcd.cancel();
                m_failure = String("reading cancelled");
                return false;
            }
            // A hang-up sets revents too, so the end of the data also returns true and is then
            // found by the read itself.
            if (fds[0].revents)
                return true;
        }
    }

    void received(long long count) override
    {
        m_bytes += count;
        // Whole sectors are counted, rounded down: with m_sectors 1000, one megabyte is 512
        // sectors and gives 51 %. m_sectors is a divisor and must not be 0.
        int percent = static_cast<int>(m_bytes / sectorSize * 100 / m_sectors);
        // Reported only when it grows, so small reads do not flood the client; starting from -1
        // lets 0 % through.
        if (percent > m_lastPercent) {
            m_lastPercent = percent;
            m_reporter.percent(percent);
        }
    }

private:
    Process& m_readcd;
    CancelSource& m_cancel;
    JobReporter m_reporter;
    ReadcdMessages m_messages;
    bool m_messagesOpen = true;
    // The end sector of the read, counted from sector 0, not the count the caller asked for.
    long long m_sectors;
    long long m_bytes = 0;
    int m_lastPercent = -1;
    // Empty as long as the stream has not been cut short by a time-out or a cancel.
    std::optional<String> m_failure;
};

// The sectors of a file drive's disc, read from the file itself; reports the percentage and
// ends early on a cancel, kept as cancelled().
class FileDriveStream : public InputStream {
public:
    FileDriveStream(int fd, CancelSource& cancel, WriterState& state, long long sectors)
        : InputStream(fd, 1 << 20)
        , m_cancel(cancel)
        , m_reporter(cancel.context(), state)
        , m_sectors(sectors)
    {
    }

    bool cancelled() const { return m_cancelled; }

protected:
    bool awaitInput() override
    {
        // A file never keeps the reader waiting, so there is no poll or time-out here, just the
        // question about a cancel. The flag stays set once raised, and the stream stays ended.
        if (!m_cancelled && m_cancel.pollRunning())
            m_cancelled = true;
        return !m_cancelled;
    }

    void received(long long count) override
    {
        m_bytes += count;
        int percent = static_cast<int>(m_bytes / sectorSize * 100 / m_sectors);
        if (percent > m_lastPercent) {
            m_lastPercent = percent;
            m_reporter.percent(percent);
        }
    }

private:
    CancelSource& m_cancel;
    JobReporter m_reporter;
    long long m_sectors;
    long long m_bytes = 0;
    int m_lastPercent = -1;
    bool m_cancelled = false;
};

// Sectors 0 to endSector into the session's current track; the session's error, if any (the
// stream's own end comes back as "unexpected end of inStream").
std::optional<String> fillTrack(Session* session, InputStream& sectors, long long endSector)
{
    try {
        if (session) {
            // The room for the whole read is reserved before the first byte is put into the track.
            session->reserveTrackSpace(endSector * sectorSize);
            session->putTrack(sectors, endSector * sectorSize);
        }
    } catch (const Exception& e) {
        return e.getMessage();
    }
    return std::nullopt;
}

} // namespace

// The range starts at sector 0 whatever the caller wants to read; only its end varies.
std::vector<String> buildReadcdArgs(const String& device, int speed, long long lastSector, const String& output)
{
    return { String("dev=") + device, String("speed=") + String::valueOf(speed), String("sectors=0-") + String::valueOf(lastSector),
        String("f=") + output };
}

void VolumeProbe::add(const char* data, size_t length)
{
    // The pieces may be cut anywhere: 3000 bytes fill one sector and leave 952 in m_sector, and
    // the next 1096 complete the second. After the first descriptor the loop does nothing, so
    // later bytes are ignored.
    while (length > 0 && !m_found) {
        size_t take = std::min(length, sizeof m_sector - m_fill);
        memcpy(m_sector + m_fill, data, take);
        m_fill += take;
        data += take;
        length -= take;
        if (m_fill < sizeof m_sector)
            return;
        // Emptied before the sector is parsed, so the next bytes start a new sector whether or not
        // this one was a descriptor.
        m_fill = 0;
        std::optional<IsoVolume> volume = parsePrimaryVolumeDescriptor(m_sector);
        if (!volume)
            continue;
        m_found = true;
        m_size = volume->sectors;
        // A sector is 2 KB, so 1000 sectors are reported as 2000.
        m_context.sendHint(String("size/KB ") + String::valueOf(m_size * 2));
        Log::instance().logf(3, "size = %lld KB", m_size * 2);
        m_context.sendHint(String("volumeID ") + volume->volumeID);
        logMessage(3, String("volume ID = ") + volume->volumeID);
    }
}

long long DiscRead::readFileDrive(const String& file, long long endSector, long long count, Session* session)
{
    JobContext& context = m_cancel.context();
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because building the message could change errno.
        int error = errno;
        logMessage(2, errorText((String("cannot open ") + file).view(), error));
        throw Exception("readcd failed");
    }
    if (count > 0) {
        FileDriveStream sectors(fd.get(), m_cancel, m_lease.state(), endSector);
        std::optional<String> trackError = fillTrack(session, sectors, endSector);
        // Asked first: a cancel ends the stream early, which the session reports as an unexpected
        // end.
        if (sectors.cancelled())
            throw Exception("reading cancelled");
        // The session's own errors, such as a failed write, pass through unchanged. The comparison
        // is by text, so it must match the session's wording exactly.
        if (trackError && !(*trackError == "unexpected end of inStream"))
            throw Exception(*trackError);
        // What remains is a file shorter than the sectors asked for, reported in the words used
        // for a real drive.
        if (trackError)
            throw Exception("readcd failed");
        return 0;
    }
    // The probe reads in one go; with start 0 this is 32 sectors, or 65536 bytes. A shorter file
    // is no error, as the probe takes the n bytes there are.
    std::vector<char> buffer(static_cast<size_t>(endSector) * sectorSize);
    ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0)
        throw Exception("readcd failed");
    VolumeProbe probe(context);
    probe.add(buffer.data(), static_cast<size_t>(n));
    return probe.size();
}

int DiscRead::readSpeed()
{
    // The lease picks the speed by whether the medium is one that growisofs writes, so the medium
    // type has to be known before a read.
    return m_lease.readSpeed(isGrowisofsMedium(m_lease.state().getMediumType()));
}

void DiscRead::run_readcd()
{
    logMessage(2, "Server::run_readcd");
    if (std::optional<String> file = fileDrivePath(m_lease.writer().device)) {
        // A file drive's disc is the file: it can be read when it can be opened and read.
        UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
        char sectors[2 * sectorSize];
        // Only a failed open or read counts; a file shorter than the two sectors passes.
        if (!fd || ::pread(fd.get(), sectors, sizeof sectors, 0) < 0)
            throw Exception("readcd failed");
        return;
    }
    Process readcd(m_lease.settings().tools.readcd);
    // The two sectors go to a file of a directory only the server can enter.
    String target = scratchDirectory() + "/CD-" + String::valueOf(m_lease.index()) + "-S0";
    for (const String& arg : buildReadcdArgs(m_lease.writer().device, readSpeed(), 1, target))
        readcd.addArg(arg);
    readcd.logArgs();
    readcd.setLogFile(m_cancel.context().toolLogName());
    readcd.start(nullptr, false);
    // 120 is the limit of silence, after which readcd is terminated before the exception leaves.
    // Otherwise its result decides.
    if (ToolRun(readcd).run(120, {}).end == ToolOutcome::End::silence) {
        readcd.terminate();
        throw Exception("readcd timeout");
    }
    if (readcd.getResult() != 0)
        throw Exception("readcd failed");
}

long long DiscRead::run_readcd(long long start, long long count, Session* session)
{
    Log& log = Log::instance();
    log.logf(2, "Server::run_readcd(%lld,%lld)", start, count);
    JobContext& context = m_cancel.context();
    // start only moves the end: start 100 and count 50 read sectors 0 to 150, not 100 to 150.
    // Without a count, 32 sectors are enough to reach the ISO 9660 primary volume descriptor,
    // which lies in sector 16.
    long long endSector = start + (count > 0 ? count : 32);
    if (std::optional<String> file = fileDrivePath(m_lease.writer().rawDevice))
        return readFileDrive(*file, endSector, count, session);
    Process readcd(m_lease.settings().tools.readcd);
    for (const String& arg : buildReadcdArgs(m_lease.writer().rawDevice, readSpeed(), endSector, "-"))
        readcd.addArg(arg);
    readcd.logArgs();
    for (int i = 1; i < readcd.getArgCount() && i <= 29; i++)
        context.sendMessage("READCD", String("arg ") + String::valueOf(i) + ": \"" + readcd.getArg(i) + "\"");
    readcd.setLogFile(context.toolLogName());
    readcd.start(nullptr, true);

    // A wide pipe lets readcd hand over a megabyte at a time.
    ::fcntl(readcd.stdoutReadFd(), F_SETPIPE_SZ, 1024 * 1024);
    if (count > 0) {
        readTrack(readcd, endSector, session);
        return 0;
    }
    return probeVolume(readcd);
}

void DiscRead::readTrack(Process& readcd, long long endSector, Session* session)
{
    // The sectors go to the track as they come, in one write of the session.
    ReadcdStream sectors(readcd, m_cancel, m_lease.state(), endSector);
    std::optional<String> trackError = fillTrack(session, sectors, endSector);
    // The order of the checks matters: the stream's own reason first, then the session's error,
    // then readcd's result. A time-out tested later would show up as "readcd failed".
    if (sectors.failure())
        throw Exception(*sectors.failure());
    if (trackError && !(*trackError == "unexpected end of inStream"))
        throw Exception(*trackError);
    sectors.drainMessages();
    // trackError can only be the early end here: readcd delivered too few sectors, which is a
    // failure even when its result is 0.
    if (readcd.getResult() != 0 || trackError)
        throw Exception("readcd failed");
}

long long DiscRead::probeVolume(Process& readcd)
{
    // The sectors up to the primary volume descriptor.
    JobContext& context = m_cancel.context();
    int out = readcd.stdoutReadFd();
    int err = readcd.stderrReadFd();
    ReadcdMessages messages(readcd, context);
    bool outOpen = true;
    bool errOpen = err >= 0;
    std::vector<char> buffer(64 * sectorSize);
    VolumeProbe probe(context);
    bool cancelled = false;
    // Runs until both streams have ended, also after the descriptor was found, so readcd can write
    // all its output and end by itself.
    while (outOpen || errOpen) {
        struct pollfd fds[2] = { { outOpen ? out : -1, POLLIN, 0 }, { errOpen ? err : -1, POLLIN, 0 } };
        if (pollFor(fds, 2, 120 * 1000) == 0) {
            readcd.terminate();
            throw Exception("readcd timeout");
        }
        if (fds[0].revents) {
            ssize_t n = readSome(out, buffer.data(), buffer.size());
            // An end and a read error both close the data side; readcd's result then tells whether
            // the read was good.
            if (n <= 0)
                outOpen = false;
            else
                probe.add(buffer.data(), static_cast<size_t>(n));
        }
        // Once the data has ended, the remaining messages are read without waiting for poll to
        // announce them.
        if (fds[1].revents || !outOpen)
            errOpen = messages.relay();
        // Asked until the first cancel only. The loop then goes on to collect readcd's last
        // output, and the exception follows after its end.
        if (!cancelled && m_cancel.pollRunning()) {
            logMessage(5, "cancelling readcd...");
            readcd.cancel();
            cancelled = true;
        }
    }
    int result = readcd.getResult();
    // Before the result, since a cancelled readcd may well return an error.
    if (cancelled)
        throw Exception("reading cancelled");
    if (result != 0)
        throw Exception("readcd failed");
    // 0 when no descriptor was found, which is no error here.
    return probe.size();
}
