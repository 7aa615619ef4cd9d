#include "protocol/Server.h"

#include "burn/MediumCheck.h"
#include "burn/ServerStop.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "core/Thread.h"
#include "core/UniqueFd.h"
#include "core/Values.h"
#include "net/ListenSocket.h"
#include "log/Log.h"
#include "protocol/ClientLimits.h"
#include "protocol/InitServer.h"
#include "protocol/WaitLine.h"
#include "net/Socket.h"
#include "store/JobTable.h"
#include "store/WriterState.h"
#include "store/Session.h"
#include "store/Store.h"
#include "web/Status.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace {

// The server count lock guards the number of Server objects, the connection counter and the
// reload-pending flag; the history lock serialises the connects lines of all connections.
struct ServerCounts {
    std::mutex lock;
    int servers = 0;
    std::map<std::string, int> serversPerHost; // by peer address; addresses with none removed
    int connectionCounter = 0;
    bool reloadPending = false;
};

ServerCounts& counts()
{
    // A local static is built on first use, and the language lets one thread build it while others
    // wait.
    static ServerCounts instance;
    return instance;
}

std::mutex& historyLock()
{
    static std::mutex lock;
    return lock;
}

// Running number of the lineStr dumps of this process.
std::atomic<int> lineStrCounter { 0 };

String formatTime(time_t when, const char* format)
{
    struct tm local;
    // localtime_r writes into the caller's struct; localtime would share one result among the
    // connection threads.
    localtime_r(&when, &local);
    char text[64];
    // When the result does not fit, strftime leaves the buffer undefined, so a longer format needs
    // a larger buffer.
    strftime(text, sizeof text, format, &local);
    return String(text);
}

String vformat(int limit, const char* format, va_list args)
{
    std::string text(static_cast<size_t>(limit) + 1, '\0');
    int n = vsnprintf(text.data(), text.size(), format, args);
    if (n < 0)
        n = 0;
    // vsnprintf returns the length the full text would have had. With limit 4095 and a text of
    // 5000 characters n is 5000, and the result is cut to 4095; the extra byte above held the
    // terminating zero.
    text.resize(static_cast<size_t>(std::min(n, limit)));
    return String(text);
}

// Writes one to three bytes, enough for codes up to 0xFFFF, which is all that four hex digits can
// give. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void appendUTF8(String& out, unsigned code)
{
    if (code < 0x80) {
        out.append(static_cast<char>(code));
    } else if (code < 0x800) {
        out.append(static_cast<char>(0xC0 | (code >> 6)));
        out.append(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.append(static_cast<char>(0xE0 | (code >> 12)));
        out.append(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.append(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

String logDirPath()
{
    String dir = Config::instance().getActiveValue("logDir");
    return File(dir).getPath();
}

} // namespace

String userPathComponent(const String& userId)
{
    if (userId.isEmpty())
        throw Exception("invalid user name");
    return escapeNameComponent(userId.view());
}

Server::Server(Socket& socket)
    : m_socket(&socket)
{
    m_closed = socket.getFd() < 0;
    if (m_closed)
        return;
    time_t now = Clock::instance().now();
    logMessage(2, String("Server::Server started ") + formatTime(now, "%Y%m%d %H:%M:%S"));
    // The peer is known before the connection is counted: admission counts per address too.
    int peerPort = -1;
    String peer = peerAddressOf(socket.getFd(), &peerPort);
    if (!peer.isEmpty())
        m_peerAddress = peer;
    {
        std::lock_guard<std::mutex> guard(counts().lock);
        counts().servers++;
        counts().serversPerHost[m_peerAddress.str()]++;
        m_connectionNumber = ++counts().connectionCounter;
    }
    ClientLimits::instance().setClient(m_connectionNumber, String("address ") + m_peerAddress, m_peerAddress);
    m_ownerThread = Thread::currentThread();
    m_startTime = now;
    m_sessionStartTime = now;
    m_options.reset();
    if (peerPort >= 0)
        Log::instance().logf(2, "peerName <%s> port = %d", m_peerAddress.c_str(), peerPort);
    int on = 1;
    if (setsockopt(socket.getFd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        logMessage(1, errorText("setsockopt SO_KEEPALIVE"));
}

Server::~Server()
{
    if (m_closed)
        return;
    try {
        writeConnectsLine();
    } catch (const Exception& e) {
        logMessage(1, String("Server::~Server: ") + e.getMessage());
    }
    endSpool();
    ClientLimits::instance().forget(m_connectionNumber);
    m_projectFile.reset();
    bool reload;
    {
        std::lock_guard<std::mutex> guard(counts().lock);
        counts().servers--;
        auto host = counts().serversPerHost.find(m_peerAddress.str());
        if (host != counts().serversPerHost.end() && --host->second <= 0)
            counts().serversPerHost.erase(host);
        reload = counts().reloadPending;
    }
    if (reload)
        reloadWhenIdle();
    logMessage(2, String("Server::~Server terminated ") + formatTime(Clock::instance().now(), "%Y%m%d %H:%M:%S"));
}

int Server::serverCount()
{
    std::lock_guard<std::mutex> guard(counts().lock);
    return counts().servers;
}

int Server::serverCount(const String& peerAddress)
{
    std::lock_guard<std::mutex> guard(counts().lock);
    // find instead of [], which would insert an empty entry for an address that is merely asked
    // about.
    auto host = counts().serversPerHost.find(peerAddress.str());
    return host == counts().serversPerHost.end() ? 0 : host->second;
}

bool Server::reloadWhenIdle()
{
    std::lock_guard<std::mutex> guard(counts().lock);
    if (counts().servers > 0) {
        counts().reloadPending = true;
        return false;
    }
    Config::instance().reload();
    initServer();
    counts().reloadPending = false;
    return true;
}

void Server::writeConnectsLine()
{
    String path = logDirPath() + "/connects";
    time_t now = Clock::instance().now();
    long duration = static_cast<long>(now - m_startTime);
    if (duration < 0)
        duration = 0;
    // The id may come from the client ("user" words are decoded): a blank or a line feed in it
    // would move the fields or write a second line, and a long one would cut this line's own
    // line feed off.
    String user = historyField(m_userId);
    while (user.length() < 20)
        user.append(' ');
    char rest[64];
    snprintf(rest, sizeof rest, " %02ld:%02ld:%02ld %10llu\n", (duration / 3600) % 24, (duration / 60) % 60, duration % 60,
        m_transferred);
    String line = formatTime(m_startTime, "%Y%m%d %H:%M:%S") + " " + user + rest;
    std::lock_guard<std::mutex> guard(historyLock());
    UniqueFile file(fopen(path.c_str(), "ae"));
    if (!file)
        return;
    fputs(line.c_str(), file.get());
}

// ---------------------------------------------------------------- lines

void Server::writeLine(const String& text, bool finalReply)
{
    writeLine("", text.view(), finalReply);
}

void Server::writeLine(std::string_view prefix, std::string_view text, bool finalReply)
{
    // One line: up to the first line feed of the text.
    text = text.substr(0, text.find('\n'));
    String line(prefix);
    line.append(text);
    line.append('\n');
    std::lock_guard<std::mutex> guard(m_lineLock);
    bool own = Thread::currentThread() == m_ownerThread;
    if (own && m_holding) {
        // A long listing leaves in parts: what is held stays bounded.
        if (m_heldLines.length() + line.length() > maxHeldBytes)
            flushHeldLines();
        m_heldLines.append(line);
        return;
    }
    if (own && finalReply && m_heldLines.length() < maxHeldBytes && commandsAtHand()) {
        m_heldLines.append(line);
        return;
    }
    // A reply leaves only with the session's counts on the disk (see the info deferral).
    if (own && m_session)
        m_session->saveDeferredInfo();
    if (!m_heldLines.isEmpty()) {
        m_heldLines.append(line);
        flushHeldLines();
        return;
    }
    sendRaw(line.c_str(), line.length());
}

void Server::flushHeldLines()
{
    if (m_heldLines.isEmpty())
        return;
    if (m_session && Thread::currentThread() == m_ownerThread)
        m_session->saveDeferredInfo();
    sendRaw(m_heldLines.c_str(), m_heldLines.length());
    m_heldLines = String();
}

bool Server::sendRaw(const char* data, int length)
{
    int sent = m_socket->write(data, length);
    if (m_socket->sendTimedOut() && !m_sendTimeoutLogged.exchange(true))
        Log::instance().logf(1, "sendTimeout (%d s): %s does not take what is sent to it, connection closed",
            Config::instance().getActiveInt("sendTimeout"), m_peerAddress.c_str());
    return sent == length;
}

bool Server::holdLines()
{
    std::lock_guard<std::mutex> guard(m_lineLock);
    return std::exchange(m_holding, true);
}

void Server::releaseLines()
{
    std::lock_guard<std::mutex> guard(m_lineLock);
    m_holding = false;
    flushHeldLines();
}

Server::HeldReply::HeldReply(Server& server)
    : m_server(server)
    , m_outer(!server.holdLines())
{
}

Server::HeldReply::~HeldReply()
{
    if (!m_outer)
        return;
    std::lock_guard<std::mutex> guard(m_server.m_lineLock);
    m_server.m_holding = false;
    // While the next command waits in the input, the reply may go with the ones that follow.
    if (m_server.m_socket->getInput().buffered() == 0 || m_server.m_heldLines.length() >= maxHeldBytes)
        m_server.flushHeldLines();
}

void Server::sendHeldLines()
{
    std::lock_guard<std::mutex> guard(m_lineLock);
    // Inside holdLines and releaseLines nothing goes out here, even when the input stream asks for
    // it before a read.
    if (!m_holding)
        flushHeldLines();
}

bool Server::commandsAtHand()
{
    InputStream& input = m_socket->getInput();
    if (input.buffered() > 0)
        return true;
    // What a TLS or WebSocket stream makes of the bytes waiting is not known before it reads them.
    if (typeid(input) != typeid(InputStream))
        return false;
    struct pollfd ready = { m_socket->getFd(), POLLIN, 0 };
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

void Server::sendFinal(const char* prefix, const String& text)
{
    if (m_offline)
        return;
    if (m_openCommands <= 0) {
        Log::instance().logf(3, "error: openCommands = %d", m_openCommands);
        return;
    }
    m_openCommands--;
    writeLine(prefix, text.view().substr(0, 8191), true);
}

void Server::replyOK(const String& text)
{
    sendFinal("OK ", text);
}

void Server::replyERR(const String& text)
{
    sendFinal("ERR ", text);
}

void Server::replyOKf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    String text = vformat(8191, format, args);
    va_end(args);
    replyOK(text);
}

void Server::sendMessage(const char* tag, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    String text = vformat(4095, format, args);
    va_end(args);
    sendInfoLine(tag, text);
}

void Server::sendInfoLine(const char* tag, const String& text)
{
    // The limit applies to the text alone; the tag comes on top of it.
    String line = String(tag) + " " + (text.length() > 4095 ? text.substring(0, 4095) : text);
    // Tested at the start of the whole line, so any tag beginning with this word follows the
    // switch.
    if (line.startsWith("CDRECORD") && !m_showCdrecord)
        return;
    if (line.startsWith("MKISOFS") && !m_showMkisofs)
        return;
    // Information lines are not logged.
    deliverLine(line, 10);
}

String Server::numberedLine(int number, const String& text) const
{
    String line = String::valueOf(number);
    int held = WriterTable::instance().findHeldBy(Thread::currentThread());
    if (m_options.protocolVersion == 5 && held >= 0)
        line += String(" W") + String::valueOf(held);
    line += " ";
    line += text;
    return line;
}

void Server::sendReply(int number, const String& text, int logLevel)
{
    deliverLine(numberedLine(number, text), logLevel);
}

void Server::sendBytes(const char* data, size_t length)
{
    if (m_offline)
        return;
    std::lock_guard<std::mutex> guard(m_lineLock);
    if (!sendRaw(data, static_cast<int>(length)))
        throw Exception("Unexpected end of outStream");
}

void Server::deliverLine(const String& line, int logLevel)
{
    Thread* current = Thread::currentThread();
    bool ownThread = current == m_ownerThread;
    if (!ownThread && m_options.protocolVersion <= 5)
        return;
    String out = line;
    if (m_parallelJobs > 1 && m_options.protocolVersion > 5) {
        int held = WriterTable::instance().findHeldBy(current);
        if (held >= 0)
            out = String("W") + String::valueOf(held + 1) + " " + line;
    }
    announceJob();
    // Kept whether the client is there or not: a follower sees what the client would have.
    if (m_jobRecord)
        m_jobRecord->addLine(out);
    if (m_offline)
        return;
    if (logLevel <= 9 && Log::instance().isWanted(logLevel)) {
        int end = line.indexOf('\n');
        logMessage(logLevel, String("-> ") + (end >= 0 ? line.substring(0, end) : line));
    }
    writeLine(out);
}

void Server::announceJob()
{
    if (m_jobRecord && !m_jobAnnounced.exchange(true))
        deliverLine(String("HINT job ") + String::valueOf(m_jobRecord->number()), 10);
}

// ---------------------------------------------------------------- reading

bool Server::readCommandLine()
{
    InputStream& in = m_socket->getInput();
    bool ended = false;
    int length = in.readLine(m_lineBuffer, lineBufferSize - 1, ended);
    if (length < 0)
        return false;
    // A longer line is one line all the same: its rest is read and dropped, so that no piece of
    // it is ever taken for a command of its own.
    m_lineTooLong = false;
    if (!ended) {
        for (int c = in.read(); c >= 0 && c != '\n'; c = in.read())
            m_lineTooLong = true;
    }
    int stored = length;
    // Cut at the first carriage return; the rest of the line stays unused.
    for (int i = 0; i < length; i++)
        if (m_lineBuffer[i] == '\r') {
            length = i;
            break;
        }
    // Past the line the buffer holds zeros: only what this line or the last one wrote is cleared.
    int dirty = std::max(stored, m_lineLength);
    m_lineLength = length;
    if (dirty > length)
        memset(m_lineBuffer + length, 0, static_cast<size_t>(dirty - length));
    return true;
}

String Server::currentLine() const
{
    return String(m_lineBuffer, m_lineLength);
}

bool Server::lineHasControlCharacters() const
{
    for (int i = 0; i < m_lineLength; i++)
        if (static_cast<unsigned char>(m_lineBuffer[i]) < 0x20)
            return true;
    return false;
}

int Server::splitWords(const String& line, String words[maxWords])
{
    int count = 0;
    size_t i = 0;
    std::string_view text = line.view();
    size_t n = text.size();
    while (count < maxWords) {
        while (i < n && text[i] == ' ')
            i++;
        if (i >= n)
            break;
        size_t start = i;
        while (i < n && text[i] != ' ')
            i++;
        words[count++].assign(text.substr(start, i - start));
    }
    for (int k = count; k < maxWords; k++)
        words[k].clear();
    return count;
}

bool Server::isEncoded(const String& word, int protocolVersion)
{
    return word.view().find(protocolVersion <= 3 ? '\\' : '%') != std::string_view::npos;
}

String Server::decodeArgument(const String& word, int protocolVersion, bool utf8)
{
    // Most words carry no escape at all: they stand as they are.
    if (!isEncoded(word, protocolVersion))
        return word;
    String out;
    int n = word.length();
    if (protocolVersion <= 3) {
        for (int i = 0; i < n; i++) {
            char c = static_cast<char>(word.charAt(i));
            if (c == '\\' && i + 1 < n) {
                char next = static_cast<char>(word.charAt(++i));
                out.append(next == '_' ? ' ' : next);
            } else {
                out.append(c);
            }
        }
        return out;
    }
    for (int i = 0; i < n; i++) {
        char c = static_cast<char>(word.charAt(i));
        if (c != '%') {
            out.append(c);
            continue;
        }
        if (i + 1 < n && (word.charAt(i + 1) == 'u' || word.charAt(i + 1) == 'U')) {
            unsigned code = 0;
            bool valid = i + 5 < n;
            for (int k = 2; valid && k < 6; k++) {
                int h = hexDigitValue(word.charAt(i + k));
                valid = h >= 0;
                code = code * 16 + static_cast<unsigned>(h);
            }
            if (!valid || code == 0) {
                out.append('_');
                i += valid ? 5 : 1;
                continue;
            }
            i += 5;
            if (utf8)
                appendUTF8(out, code);
            else
                out.append(code < 256 ? static_cast<char>(code) : '_');
            continue;
        }
        int high = i + 1 < n ? hexDigitValue(word.charAt(i + 1)) : -1;
        int low = i + 2 < n ? hexDigitValue(word.charAt(i + 2)) : -1;
        if (high < 0 || low < 0 || high * 16 + low == 0) {
            out.append('_');
            if (high >= 0 && low >= 0)
                i += 2;
            continue;
        }
        out.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Makes a name one word without blanks or control bytes. UTF-8 sequences of two and three bytes
// are first turned into their code: C3 A9 gives E9 and is written %E9, and E2 82 AC is written
// %u20AC. Bytes that form no such sequence, four-byte ones included, are encoded one by one.
String Server::encodeName(const String& name)
{
    String out;
    int n = name.length();
    char hex[16];
    for (int i = 0; i < n;) {
        unsigned c = static_cast<unsigned char>(name.charAt(i));
        unsigned code = c;
        int used = 1;
        if (c >= 0xC0 && c < 0xE0 && i + 1 < n) {
            unsigned c1 = static_cast<unsigned char>(name.charAt(i + 1));
            if ((c1 & 0xC0) == 0x80) {
                code = ((c & 0x1F) << 6) | (c1 & 0x3F);
                used = 2;
            }
        } else if (c >= 0xE0 && c < 0xF0 && i + 2 < n) {
            unsigned c1 = static_cast<unsigned char>(name.charAt(i + 1));
            unsigned c2 = static_cast<unsigned char>(name.charAt(i + 2));
            if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80) {
                code = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
                used = 3;
            }
        }
        i += used;
        // The range begins behind the blank, which becomes %20; the percent sign becomes %25,
        // since it starts the encoded forms.
        if (code >= '!' && code <= '~' && code != '%') {
            out.append(static_cast<char>(code));
        } else if (code <= 255) {
            snprintf(hex, sizeof hex, "%%%02X", code);
            out.append(hex);
        } else {
            snprintf(hex, sizeof hex, "%%u%04X", code);
            out.append(hex);
        }
    }
    return out;
}

// ---------------------------------------------------------------- waits

bool Server::waitForLine(int pollSeconds, WakeEvent* wake)
{
    // A wait: what is held goes out now.
    sendHeldLines();
    bool own = Thread::currentThread() == m_ownerThread;
    if (own)
        m_lastWaitWasNoop = false;
    int held = WriterTable::instance().findHeldBy(Thread::currentThread());
    // The wait is made outside the options lock: workers read the options meanwhile.
    WaitArrival arrival = awaitLine(pollSeconds, wake, held);
    if (arrival.kind == WaitArrival::nothing)
        return false;
    if (arrival.kind == WaitArrival::closedBesideUpload) {
        logMessage(2, "Server::wasCancelled: the client closed the connection");
        return true;
    }
    if (arrival.kind == WaitArrival::streamEnded)
        return true;
    logCategoryLine(arrival.line);
    std::lock_guard<std::mutex> guard(m_optionsLock);
    WaitLine parsed = parseWaitLine(arrival.line, m_options.protocolVersion);
    bool ended = applyWaitLine(parsed, arrival, held);
    if (own && ended && arrival.kind == WaitArrival::streamLine)
        m_lastWaitWasNoop = parsed.command == WaitLine::Command::noop;
    return ended;
}

Server::WaitArrival Server::awaitLine(int pollSeconds, WakeEvent* wake, int held)
{
    WaitArrival arrival;
    if (held >= 0 && WriterTable::instance()[held].hasForwardedLine()) {
        arrival.kind = WaitArrival::forwardedLine;
        arrival.line = WriterTable::instance()[held].takeForwardedLine();
        return arrival;
    }
    if (Thread::currentThread() != m_ownerThread)
        return arrival;
    if (m_pendingLine && lineAnnouncesBytes()) {
        // The bytes on the stream are the pending upload's, not lines: they wait for it. A
        // client that has closed its side will never cancel or take the result, though, and
        // its job must not hold a writer for it: the close is seen without reading.
        if (clientHasClosed(pollSeconds, wake))
            arrival.kind = WaitArrival::closedBesideUpload;
        return arrival;
    }
    if (m_socket->getInput().buffered() == 0 && pollClient(POLLIN, pollSeconds, wake) == 0)
        return arrival;
    if (!readCommandLine()) {
        arrival.kind = WaitArrival::streamEnded;
        return arrival;
    }
    m_pendingLine = true;
    // A line cut short means nothing here; the command loop refuses it after the job.
    if (m_lineTooLong)
        return arrival;
    arrival.kind = WaitArrival::streamLine;
    arrival.line = currentLine();
    return arrival;
}

bool Server::applyWaitLine(const WaitLine& parsed, const WaitArrival& arrival, int held)
{
    // Only a line of the stream is the connection's pending line; a forwarded one was taken off
    // it when it was forwarded.
    bool fromStream = arrival.kind == WaitArrival::streamLine;
    auto taken = [&] {
        if (fromStream)
            m_pendingLine = false;
    };
    if (parsed.writer && *parsed.writer >= 0 && *parsed.writer < WriterTable::size && *parsed.writer != held) {
        // "W<n> <command>": a line for the holder of writer n. Only this connection's own job
        // may be steered: a line for a writer another client holds is dropped, never delivered.
        if (!WriterTable::instance()[*parsed.writer].forwardLine(m_connectionNumber, arrival.line))
            logMessage(2, String("Server::wasCancelled: ") + parsed.mark + " is not held by this connection, line ignored");
        taken();
        return false;
    }
    using Command = WaitLine::Command;
    const char* accept = nullptr;
    switch (parsed.command) {
    case Command::unknown:
        return false;
    case Command::cancel:
        taken();
        if (parsed.wholeCommandCancel)
            m_cancelRequested = true;
        sendReply(300, "cancelled", 3);
        return true;
    case Command::noop:
        return true;
    case Command::setBurnOffline:
        m_offline = true;
        m_options.burnOffline = true;
        logMessage(3, "Server::wasCancelled: setBurnOffline");
        taken();
        return false;
    case Command::setAcceptEmptyCD:
        m_options.rejectEmptyCD = false;
        accept = "setAcceptEmptyCD";
        break;
    case Command::setAcceptNonEmptyCD:
        m_options.waitForEmptyCD = false;
        accept = "setAcceptNonEmptyCD";
        break;
    case Command::setAcceptWithoutUserID:
        m_options.rejectWithoutUserID = false;
        accept = "setAcceptWithoutUserID";
        break;
    case Command::setAcceptKey:
        m_options.acceptKey = parsed.key;
        accept = "setAcceptKey2";
        break;
    case Command::setAcceptMedium:
        if (held >= 0)
            m_options.medium = WriterTable::instance()[held].getMediumType();
        accept = "setAcceptMedium";
        break;
    }
    taken();
    if (parsed.key.isEmpty())
        logMessage(3, String("Server::wasCancelled: ") + accept);
    else
        logMessage(3, String("Server::wasCancelled: ") + accept + " <" + parsed.key + ">");
    // The medium is examined again with the new options: the tray is closed for it.
    if (held >= 0)
        MediumCheck::loadDrive(Config::instance().getToolPath("cdrecord"), Config::instance().writer(held).device);
    return false;
}

bool Server::clientHasClosed(int waitSeconds, WakeEvent* wake)
{
    // The peer's close (or a reset) shows without taking any byte off the stream.
    return (pollClient(POLLRDHUP, waitSeconds, wake) & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

short Server::pollClient(short events, int waitSeconds, WakeEvent* wake)
{
    struct pollfd fds[2] = { { m_socket->getFd(), events, 0 }, { wake ? wake->fd() : -1, POLLIN, 0 } };
    int ready = retryOnInterrupt([&] { return poll(fds, wake ? 2 : 1, waitSeconds * 1000); });
    if (wake && (fds[1].revents & POLLIN) != 0)
        wake->take();
    return ready > 0 ? fds[0].revents : 0;
}

void Server::logCategoryLine(const String& line)
{
    if (Log::instance().isCategoryEnabled("cancel"))
        Log::instance().logCategoryText(String("line = <") + line + ">", "cancel");
}

// ---------------------------------------------------------------- names and files

String Server::toolLogName()
{
    String dir = logDirPath();
    return formatToolLogName(dir, ownerId(), m_startTime, ++m_toolRuns);
}

String Server::formatToolLogName(const String& logDir, const String& userId, time_t startTime, int run)
{
    char counter[32];
    // At least three digits: run 7 gives ".007" and run 1000 gives ".1000".
    snprintf(counter, sizeof counter, ".%03d", run);
    return logDir + "/" + userPathComponent(userId) + "/" + formatTime(startTime, "%Y%m%d%H%M%S") + counter;
}

namespace {

// A dump name: "pid", digits, ".", digits.
bool isLineStrName(const char* name)
{
    const char* p = name;
    if (strncmp(p, "pid", 3) != 0)
        return false;
    p += 3;
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        p++;
    if (p == digits || *p != '.')
        return false;
    digits = ++p;
    while (*p >= '0' && *p <= '9')
        p++;
    return p != digits && *p == '\0';
}

// Removes all but the newest `keep` dumps of the directory; only plain files with dump names are
// looked at, and none of them through a link.
void pruneLineStrDumps(int dirFd, int keep)
{
    // A second descriptor for the same directory, because closedir closes the one it was given and
    // dirFd belongs to the caller.
    UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd)
        return;
    DIR* dir = ::fdopendir(listFd.get());
    if (!dir)
        return;
    // From here closedir closes the descriptor; had fdopendir failed, listFd would still have
    // closed it.
    listFd.release();
    struct Dump {
        struct timespec modified;
        unsigned long long counter;
        std::string name;
    };
    std::vector<Dump> dumps;
    while (struct dirent* entry = ::readdir(dir)) {
        if (!isLineStrName(entry->d_name))
            continue;
        struct stat info;
        // A link is examined itself instead of its target, and is passed over as no regular file.
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        // strchr finds a dot here, since isLineStrName accepts no name without one.
        dumps.push_back({ info.st_mtim, std::strtoull(strchr(entry->d_name, '.') + 1, nullptr, 10), entry->d_name });
    }
    ::closedir(dir);
    if (static_cast<int>(dumps.size()) <= keep)
        return;
    // Newest first: by time, then by the running counter of dumps written within one tick.
    std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
        if (a.modified.tv_sec != b.modified.tv_sec)
            return a.modified.tv_sec > b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec)
            return a.modified.tv_nsec > b.modified.tv_nsec;
        return a.counter > b.counter;
    });
    for (size_t i = static_cast<size_t>(keep); i < dumps.size(); i++)
        ::unlinkat(dirFd, dumps[i].name.c_str(), 0);
}

std::mutex& lineStrLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

void Server::saveLineStr()
{
    // A client sending nothing but unknown commands must not fill the disk with dumps.
    time_t now = Clock::instance().now();
    if (m_lastLineStrDump == now) {
        logMessage(4, "saveLineStr(): one dump per connection and second");
        return;
    }
    // Noted before the attempt, so a dump that fails also uses up this second.
    m_lastLineStrDump = now;
    String dir = logDirPath() + "/lineStr";
    // One dump is written and the directory pruned before another connection starts, so two
    // threads do not prune the same list.
    std::lock_guard<std::mutex> guard(lineStrLock());
    // The result is not needed: the directory usually exists, and the open below fails when it is
    // missing or a link.
    mkdir(dir.c_str(), 0700);
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    char name[64];
    snprintf(name, sizeof name, "pid%04d.%03d", static_cast<int>(getpid()), ++lineStrCounter);
    // Without a directory the descriptor is -1, so the test below covers both failures.
    UniqueFd fd(dirFd ? ::openat(dirFd.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600) : -1);
    if (!fd) {
        logMessage(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    ssize_t n = write(fd.get(), m_lineBuffer, sizeof m_lineBuffer);
    fd.reset();
    if (n != static_cast<ssize_t>(sizeof m_lineBuffer))
        logMessage(3, "saveLineStr(): n != sizeof lineStr");
    // Pruned after writing, so the new dump counts among the maxLineStrDumps that remain.
    pruneLineStrDumps(dirFd.get(), maxLineStrDumps);
}

// ---------------------------------------------------------------- connection start and loop

void Server::runConnection()
{
    if (m_closed)
        return;
    // A client that stops reading must not hold the thread, and the writers its job holds,
    // for ever: a reply it does not take in within the time ends the connection.
    m_socket->setSendTimeout(Config::instance().getActiveInt("sendTimeout") * 1000);
    // The replies held leave before the connection could wait for its client: not while the next
    // commands are in the socket already, so that a stream of uploads is answered in few writes.
    m_socket->getInput().setBeforeFill([this] {
        if (!commandsAtHand())
            sendHeldLines();
    });
    struct Finish {
        Server& server;
        ~Finish()
        {
            server.sendHeldLines();
            server.m_socket->getInput().setBeforeFill(nullptr);
        }
    } finish { *this };
    {
        holdLines();
        struct Release {
            Server& server;
            ~Release() { server.releaseLines(); }
        } release { *this };
        sendInfoLine("INFO", "ZEDavuzov Pro 2.8.1");
        reportFeatures();
        String greeting;
        if (readWholeFile(Config::instance().getGreetingFile(), greeting)) {
            std::string_view text = greeting.view();
            while (!text.empty()) {
                size_t end = text.find('\n');
                sendInfoLine("INFO", String(text.substr(0, end)));
                if (end == std::string_view::npos)
                    break;
                text.remove_prefix(end + 1);
            }
        }
        m_openCommands++;
        admit();
    }
    while (!m_quit) {
        if (m_pendingLine) {
            m_pendingLine = false;
        } else if (idleTooLong()) {
            m_quit = true;
            break;
        } else if (!readCommandLine()) {
            logMessage(3, "fgets(..., inStream) == NULL");
            m_quit = true;
            break;
        }
        // Commands sent together: the session's info file is written with their held replies.
        if (m_session && !m_session->hasInfoDeferral())
            m_session->setInfoDeferral([this] { return m_socket->getInput().buffered() > 0; });
        try {
            executeLine();
        } catch (const Exception& e) {
            logMessage(1, String("exception: ") + e.getMessage());
            replyERR(e.getMessage());
        } catch (const char* text) {
            logMessage(1, String("msg: ") + text);
            replyERR(String(text));
        }
    }
}

bool Server::idleTooLong()
{
    // Only a connection that holds a session slot keeps others waiting by its silence.
    // The setting is looked up only when the connection could be idle: not between commands sent
    // together.
    if (!m_session || m_socket->getInput().buffered() > 0)
        return false;
    int seconds = Config::instance().getActiveInt("idleTimeout");
    if (seconds <= 0)
        return false;
    // The replies held back go out first: the client may be waiting for them.
    sendHeldLines();
    struct pollfd fds = { m_socket->getFd(), POLLIN, 0 };
    if (retryOnInterrupt([&] { return poll(&fds, 1, seconds * 1000); }) != 0)
        return false;
    Log::instance().logf(1, "idleTimeout (%d s): %s sent nothing while it held a session, connection closed", seconds,
        m_peerAddress.c_str());
    return true;
}

void Server::admit()
{
    Config& config = Config::instance();
    if (config.getErrorLevel() >= 100) {
        char host[256] = "localhost";
        gethostname(host, sizeof host - 1);
        replyERR(String("Server Configuration Error - see http://") + host + ":"
            + String::valueOf(config.getActiveInt("portNo")) + "/ for details");
        m_quit = true;
        return;
    }
    if (ServerStop::instance().isStopping()) {
        String refusal = ServerStop::instance().connectionRefusal();
        Log::instance().logf(1, "stopping: connection from %s refused", m_peerAddress.c_str());
        replyERR(refusal);
        m_quit = true;
        return;
    }
    // One machine cannot take all slots: over its share it is refused at once.
    int hostLimit = config.getActiveInt("maxConnectionsPerHost");
    if (hostLimit > 0 && serverCount(m_peerAddress) > hostLimit) {
        Log::instance().logf(1, "maxConnectionsPerHost (%d): %s has that many connections open, connection refused", hostLimit,
            m_peerAddress.c_str());
        replyERR(String::valueOf(hostLimit) + " connections from " + m_peerAddress + " (the maximum per host) are already open");
        m_quit = true;
        return;
    }
    int limit = config.getActiveInt("maxOpenConnections");
    for (int attempt = 0;; attempt++) {
        if (serverCount() <= limit) {
            replyOK("connected");
            return;
        }
        if (attempt == 5)
            break;
        // The greeting goes out before the wait for a free place.
        releaseLines();
        Clock::instance().sleepSeconds(1);
    }
    Log::instance().logf(1, "maxOpenConnections (%d): connection from %s refused", limit, m_peerAddress.c_str());
    replyERR(String::valueOf(limit) + " users (the maximum) are already connected");
    m_quit = true;
}

// ---------------------------------------------------------------- virtual steps

String Server::userIDText()
{
    return m_userId;
}

void Server::checkMediumType(const String& mediumType)
{
    // The base class can write no medium; a derived class such as DVDplusRW replaces this check.
    throw Exception(String("No ") + mediumType + " writer available!");
}

void Server::putFileContinue(long long length)
{
    // The file's bytes come on the same stream as the commands, so what is left unread here would
    // be taken for the next command line.
    requireSession().putFileContinue(m_socket->getInput(), length);
    replyOK("file continued");
}

void Server::putFileEnd(int mode, time_t modificationTime)
{
    requireSession().putFileEnd(mode, modificationTime);
}

void Server::putFileStart(const String& name)
{
    requireSession().putFileStart(name);
}

BurnOptions Server::optionsCopy() const
{
    std::lock_guard<std::mutex> guard(m_optionsLock);
    return m_options;
}

JobClient Server::jobClient()
{
    JobClient client;
    client.userId = m_userId;
    client.userIDText = userIDText();
    client.peerAddress = m_peerAddress;
    client.clientHost = m_clientHost;
    client.clientName = m_clientName;
    client.language = m_language;
    client.sessionStart = m_sessionStartTime;
    return client;
}

std::shared_ptr<JobRecord> Server::attachJobRecord(const char* kind)
{
    std::shared_ptr<JobRecord> record = JobTable::instance().add(ownerId(), isLoggedIn(), m_peerAddress, kind, m_connectionNumber);
    m_jobRecord = record.get();
    m_jobAnnounced = false;
    return record;
}

Session& Server::requireSession()
{
    // The exception reaches runConnection, which answers ERR, so a file command without a session
    // does not touch a null pointer.
    if (!m_session)
        throw Exception("no open session");
    return *m_session;
}

void Server::removeStoredSession(const String& sessionId)
{
    // The shared pointer keeps the store alive for this call, even when the process-wide one is
    // replaced meanwhile.
    std::shared_ptr<Store> store = Store::instance();
    if (!store)
        return;
    try {
        store->removeSession(sessionId);
    } catch (const Exception& e) {
        // Logged and not thrown on, since endSpool also runs in the destructor.
        logMessage(3, String("Server::removeStoredSession: ") + e.getMessage());
    }
}

void Server::reportWriters()
{
    // The status bookkeeping exists once the web side is set up; before that there is nothing
    // to report.
    try {
        Status::instance().reportWriters([this](int code, const String& text) { sendReply(code, text, 10); });
    } catch (const Exception&) {
    }
}

void Server::endSpool()
{
    // The session object goes before its stored data is removed. With the flag cleared afterwards,
    // a second call finds nothing to do.
    m_session.reset();
    if (m_hasTemporarySession) {
        removeStoredSession(m_temporarySessionId);
        m_hasTemporarySession = false;
    }
}
