#include "burn/DiscRead.h"

#include "burn/CancelSource.h"
#include "burn/DvdText.h"
#include "burn/JobContext.h"
#include "burn/ScratchDirectory.h"
#include "burn/WriterLease.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "daemon/Log.h"
#include "process/Process.h"
#include "store/Session.h"
#include "store/WriterState.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int sectorSize = 2048;
// Sectors gathered before they are appended to the track at once.
constexpr size_t appendChunk = 1 << 20;

// Appends bytes to the session's current track.
void appendToTrack(Session& session, const char* data, size_t length)
{
    BufferInputStream input(static_cast<int>(length));
    memcpy(input.data(), data, length);
    session.putTrack(input, static_cast<long long>(length));
}

} // namespace

int DiscRead::readSpeed()
{
    const char* medium = m_lease.state().getMediumType().indexOf("DVD") >= 0 ? "DVD" : "CD";
    return Config::instance().getDeviceInt(m_lease.index(), medium);
}

void DiscRead::run_readcd()
{
    logMessage(2, "Server::run_readcd");
    Config& config = Config::instance();
    Process readcd(config.getToolPath("readcd"));
    readcd.addArg(String("dev=") + m_lease.writer().device);
    readcd.addArg("speed=%d", readSpeed());
    readcd.addArg(String("sectors=0-1"));
    // The two sectors go to a file of a directory only the server can enter.
    readcd.addArg(String("f=") + scratchDirectory() + "/CD-" + String::valueOf(m_lease.index()) + "-S0");
    readcd.logArgs();
    readcd.setLogFile(m_cancel.context().toolLogName());
    readcd.start(nullptr, false);
    for (;;) {
        std::optional<String> line;
        try {
            line = readcd.readLine(120);
        } catch (const Exception& e) {
            if (!(e.getMessage() == "timeout"))
                throw;
            readcd.terminate();
            throw Exception("readcd timeout");
        }
        if (!line)
            break;
    }
    if (readcd.getResult() != 0)
        throw Exception("readcd failed");
}

long long DiscRead::run_readcd(long long start, long long count, Session* session)
{
    Log& log = Log::instance();
    log.logf(2, "Server::run_readcd(%lld,%lld)", start, count);
    Config& config = Config::instance();
    JobContext& context = m_cancel.context();
    WriterState& state = m_lease.state();
    long long endSector = start + (count > 0 ? count : 32);
    Process readcd(config.getToolPath("readcd"));
    readcd.addArg(String("dev=") + m_lease.writer().rawDevice);
    readcd.addArg("speed=%d", readSpeed());
    readcd.addArg("sectors=0-%lld", endSector);
    readcd.addArg(String("f=-"));
    readcd.logArgs();
    for (int i = 1; i < readcd.getArgCount() && i <= 29; i++)
        context.sendMessage("READCD", String("arg ") + String::valueOf(i) + ": \"" + readcd.getArg(i) + "\"");
    readcd.setLogFile(context.toolLogName());
    readcd.start(nullptr, true);

    int out = readcd.stdoutReadFd();
    int err = readcd.stderrReadFd();
    bool outOpen = true;
    bool errOpen = err >= 0;
    std::vector<char> buffer(appendChunk + sectorSize);
    size_t filled = 0;
    long long sectorsRead = 0;
    long long size = 0;
    bool sizeFound = false;
    int lastPercent = -1;
    bool cancelled = false;
    long long lastAddrSecond = -1;

    // Whole sectors at the front of the buffer: probed, or appended to the track.
    auto takeSectors = [&](bool all) {
        size_t whole = filled / sectorSize * sectorSize;
        if (count == 0) {
            for (size_t at = 0; at < whole && !sizeFound; at += sectorSize) {
                if (std::optional<IsoVolume> volume = parsePrimaryVolumeDescriptor(reinterpret_cast<unsigned char*>(buffer.data() + at))) {
                    sizeFound = true;
                    size = volume->sectors;
                    context.sendHint(String("size/KB ") + String::valueOf(size * 2));
                    log.logf(3, "size = %lld KB", size * 2);
                    context.sendHint(String("volumeID ") + volume->volumeID);
                    logMessage(3, String("volume ID = ") + volume->volumeID);
                }
            }
        } else if (whole > 0 && (all || whole >= appendChunk)) {
            if (session)
                appendToTrack(*session, buffer.data(), whole);
            sectorsRead += static_cast<long long>(whole / sectorSize);
            int percent = static_cast<int>(sectorsRead * 100 / count);
            if (percent > lastPercent) {
                lastPercent = percent;
                state.percentDone = percent;
                context.sendMessage("HINT", String("percentDone ") + String::valueOf(percent));
            }
        } else {
            return;
        }
        memmove(buffer.data(), buffer.data() + whole, filled - whole);
        filled -= whole;
    };

    while (outOpen || errOpen) {
        struct pollfd fds[2] = { { outOpen ? out : -1, POLLIN, 0 }, { errOpen ? err : -1, POLLIN, 0 } };
        int ready = ::poll(fds, 2, 120 * 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            readcd.terminate();
            throw Exception("readcd timeout");
        }
        if (fds[0].revents) {
            ssize_t n = ::read(out, buffer.data() + filled, buffer.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                outOpen = false;
                takeSectors(true);
            } else {
                filled += static_cast<size_t>(n);
                takeSectors(false);
            }
        }
        if (fds[1].revents || !outOpen) {
            try {
                do {
                    std::optional<String> line = readcd.readLine(1);
                    if (!line) {
                        errOpen = false;
                        break;
                    }
                    if (line->startsWith("addr:")) {
                        long long second = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
                        if (second == lastAddrSecond)
                            continue;
                        lastAddrSecond = second;
                    }
                    context.sendMessage("READCD", *line);
                } while (readcd.hasBufferedLine());
            } catch (const Exception&) {
                // A partial line stays buffered until its end arrives.
            }
        }
        if (!cancelled && m_cancel.poll(0)) {
            logMessage(5, "cancelling readcd...");
            readcd.cancel();
            cancelled = true;
        }
    }
    int result = readcd.getResult();
    if (cancelled)
        throw Exception("reading cancelled");
    if (result != 0)
        throw Exception("readcd failed");
    return count == 0 ? size : 0;
}
