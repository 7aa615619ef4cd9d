/*
 * Speaks the line protocol with the server: builds command lines, sends them with any upload bytes
 * and collects the answer up to its OK or ERR line. Small commands and files may wait in
 * m_outgoing to share a write; sendChecked() sends what waits before anything newer, and
 * readReplyKeeping() flushes first, so the order on the wire is the order of the calls. Each
 * command sent needs one reply read, in the same order. A failed read or write goes through
 * fail(), which closes the channel, whereas an ERR reply is an ordinary Reply that requireOK() can
 * turn into an exception.
 */
#include "client/ProtocolClient.h"

#include "client/CommandLine.h"
#include "core/Exception.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The space is part of the test, so a line such as "OKAY" does not end a reply.
bool isFinal(const String& line)
{
    return line.startsWith("OK ") || line.startsWith("ERR ");
}

// The server takes upload bytes off the stream only once its checks of the command passed; one
// it refuses early leaves them to be read as commands. Its name check can be made here first.
bool hasParentComponent(std::string_view name)
{
    // Compares whole components between slashes: "a/../b" and ".." are caught, while "a..b" and
    // "..." pass.
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        std::string_view component = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component == "..")
            return true;
        if (end == std::string_view::npos)
            return false;
        start = end + 1;
    }
}

// At most nine digits, so the largest value is 999999999 and std::stoi in noteProtocol() cannot
// overflow an int.
bool isDecimal(const String& text)
{
    if (text.isEmpty() || text.length() > 9)
        return false;
    for (int i = 0; i < text.length(); i++)
        if (text.charAt(i) < '0' || text.charAt(i) > '9')
            return false;
    return true;
}

// The mask drops the file type bits of st_mode: a regular file's 0100644 becomes "0644".
String octal(int mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode) & 07777u);
    return text;
}

} // namespace

// ---------------------------------------------------------------- Reply

String Reply::finalLine() const
{
    return String(ok ? "OK " : "ERR ") + text;
}

// The tag has to be followed by a space, so that "701" does not match "7015 x"; from "701 abc" the
// text "abc" is returned. Order of arrival is kept.
std::vector<String> Reply::tagged(std::string_view tag) const
{
    std::vector<String> texts;
    for (const String& line : lines)
        if (line.length() > static_cast<int>(tag.size()) && line.startsWith(tag) && line.charAt(static_cast<int>(tag.size())) == ' ')
            texts.push_back(line.substring(static_cast<int>(tag.size()) + 1));
    return texts;
}

// Returns the reply itself, so the call can be chained onto the command. The exception carries the
// server's text without the "ERR " in front.
const Reply& Reply::requireOK() const
{
    if (!ok)
        throw Exception(text);
    return *this;
}

// ---------------------------------------------------------------- connection

ProtocolClient::ProtocolClient(std::unique_ptr<Transport> transport, int timeoutMs)
    : m_channel(std::move(transport))
    , m_timeoutMs(timeoutMs)
{
}

std::unique_ptr<ProtocolClient> ProtocolClient::connect(const String& host, int port, int timeoutMs)
{
    return std::make_unique<ProtocolClient>(TcpTransport::connect(host, port, timeoutMs), timeoutMs);
}

// Closes before throwing: after a broken exchange it is unknown how far the two sides got, and a
// later command could be taken for data or matched with the wrong reply.
void ProtocolClient::fail(const String& message)
{
    m_channel.close();
    throw Exception(message);
}

void ProtocolClient::sendChecked(std::string_view bytes)
{
    // If bytes are already waiting and both fit one batch, they leave together in a single write;
    // otherwise the waiting ones go first, in a write of their own.
    if (!m_outgoing.empty() && m_outgoing.size() + bytes.size() <= sendBatchBytes) {
        m_outgoing.append(bytes);
        bytes = std::string_view();
    }
    try {
        if (!m_outgoing.empty()) {
            // The buffer is emptied before the send, so that a send that throws does not leave the
            // same bytes queued.
            std::string waiting = std::move(m_outgoing);
            m_outgoing.clear();
            m_channel.send(waiting, m_timeoutMs);
        }
        if (!bytes.empty())
            m_channel.send(bytes, m_timeoutMs);
    } catch (const Exception& e) {
        fail(e.getMessage());
    }
}

void ProtocolClient::queue(std::string_view bytes)
{
    // Too much to wait together: sendChecked() sends the waiting bytes and then these, so nothing
    // overtakes.
    if (m_outgoing.size() + bytes.size() > sendBatchBytes)
        sendChecked(bytes);
    else
        m_outgoing.append(bytes);
    if (m_outgoing.size() >= sendBatchBytes)
        flush();
}

void ProtocolClient::flush()
{
    if (!m_outgoing.empty())
        sendChecked(std::string_view());
}

Reply ProtocolClient::open()
{
    sendChecked("ORVP\n");
    return readOpening();
}

// "INFO " and "HINT " are both five characters long, hence the substring(5). The first INFO text
// becomes the banner and later ones the greeting; an empty first text leaves the banner open for
// the next. What an earlier opening stored is cleared first.
Reply ProtocolClient::readOpening()
{
    Reply reply = readReply();
    m_banner = String();
    m_features.clear();
    m_greeting.clear();
    for (const String& line : reply.lines) {
        if (line.startsWith("HINT "))
            m_features.push_back(line.substring(5));
        else if (!line.startsWith("INFO "))
            continue;
        else if (m_banner.isEmpty())
            m_banner = line.substring(5);
        else
            m_greeting.push_back(line.substring(5));
    }
    return reply;
}

// The name must end where the feature ends or at a space or '=': "size" matches "size", "size 5"
// and "size=5" but not "sizes".
bool ProtocolClient::hasFeature(std::string_view name) const
{
    for (const String& feature : m_features) {
        std::string_view text = feature.view();
        if (text.starts_with(name) && (text.size() == name.size() || text[name.size()] == ' ' || text[name.size()] == '='))
            return true;
    }
    return false;
}

// The first feature with a value wins. One that is announced without a value gives nullopt, just
// as a missing one does; hasFeature() tells them apart.
std::optional<String> ProtocolClient::featureValue(std::string_view name) const
{
    for (const String& feature : m_features) {
        std::string_view text = feature.view();
        if (text.size() > name.size() && text.starts_with(name) && (text[name.size()] == ' ' || text[name.size()] == '='))
            return String(text.substr(name.size() + 1));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- commands

String ProtocolClient::commandLine(std::string_view command, const std::vector<String>& arguments) const
{
    // Checked before anything is sent: a refused command leaves the connection as it was.
    String line = CommandLine::build(command, arguments, m_protocolVersion);
    line.append('\n');
    return line;
}

// Sends at once, together with whatever waits; sendCommand() below queues instead, for callers
// that send several commands before they read the replies.
void ProtocolClient::sendCommandLine(std::string_view command, const std::vector<String>& arguments)
{
    sendChecked(commandLine(command, arguments).view());
}

void ProtocolClient::sendCommand(std::string_view command, const std::vector<String>& arguments)
{
    queue(commandLine(command, arguments).view());
}

// Later command lines are built for the version kept here, so it changes only after the server has
// said OK. command() calls this; sendCommand() followed by readReply() does not.
void ProtocolClient::noteProtocol(std::string_view command, const std::vector<String>& arguments, const Reply& reply)
{
    if (reply.ok && String(command).equalsIgnoreCase("setProtocol") && arguments.size() == 1 && isDecimal(arguments[0]))
        m_protocolVersion = std::stoi(arguments[0].str());
}

Reply ProtocolClient::command(std::string_view command, const std::vector<String>& arguments, const LineHandler& onLine)
{
    sendCommandLine(command, arguments);
    Reply reply = readReply(onLine);
    noteProtocol(command, arguments, reply);
    return reply;
}

Reply ProtocolClient::commandWithData(std::string_view command, const std::vector<String>& arguments, std::string_view data)
{
    String line = commandLine(command, arguments);
    // One write for the line and a small upload: two would cost the upload a round trip.
    if (static_cast<size_t>(line.length()) + data.size() <= sendBatchBytes) {
        std::string bytes(line.view());
        bytes.append(data);
        sendChecked(bytes);
    } else {
        sendChecked(line.view());
        sendChecked(data);
    }
    return readReply();
}

Reply ProtocolClient::setProtocol(int version)
{
    return command("setProtocol", { String::valueOf(version) });
}

// Reads an answer in which raw sectors are mixed with text lines and hands each sector to the sink
// as it arrives.
Reply ProtocolClient::createImage(const SectorSink& sink, const LineHandler& onLine)
{
    sendCommandLine("createImage", {});
    std::string_view sector;
    return readReplyKeeping([&](const String& line) {
        // Exactly 2048 raw bytes follow such a line. They must be taken off the stream before the
        // next line is read, or they would be parsed as reply lines.
        if (line.startsWith("701 ")) {
            LineChannel::ReadStatus status = LineChannel::ReadStatus::End;
            try {
                status = m_channel.readBytes(2048, sector, m_timeoutMs);
            } catch (const Exception& e) {
                fail(e.getMessage());
            }
            if (status != LineChannel::ReadStatus::Line)
                fail("The image ended within a sector");
            sink(sector);
            // False keeps the sector lines out of the reply; a 700 MB image has 358400 of them.
            return false;
        }
        if (onLine)
            onLine(line);
        return true;
    });
}

Reply ProtocolClient::createImage(const String& localPath, const LineHandler& onLine)
{
    // Opened before the command is sent, so a path that cannot be written costs no exchange with
    // the server.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(localPath.c_str(), "wbe"), fclose);
    if (!file)
        throw Exception("Cannot write %s", localPath.c_str());
    // After a failed write the rest is discarded but still read, so the connection stays in step;
    // the error is raised once the reply is complete.
    bool written = true;
    auto write = [&](std::string_view bytes) { written = written && fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size(); };
    Reply reply = createImage(write, [&](const String& line) {
        // The sectors of a file the client holds itself keep their place in the image as zeros.
        long long size = 0;
        if (line.startsWith("702 ") && sscanf(line.c_str() + 4, "%lld", &size) == 1 && size > 0) {
            // Rounded up to whole sectors: 5000 bytes give 7047 / 2048 = 3 sectors, thus 6144
            // zeros.
            std::string zeros(static_cast<size_t>((size + 2047) / 2048 * 2048), '\0');
            write(zeros);
        }
        if (onLine)
            onLine(line);
    });
    if (!written)
        throw Exception("Cannot write %s", localPath.c_str());
    return reply;
}

// Sends the line as given, without the checks that commandLine() makes, and does not wait for a
// reply.
void ProtocolClient::sendLine(std::string_view line)
{
    std::string bytes(line);
    bytes.push_back('\n');
    sendChecked(bytes);
}

Reply ProtocolClient::readReply(const LineHandler& onLine)
{
    return readReplyKeeping([&onLine](const String& line) {
        if (onLine)
            onLine(line);
        return true;
    });
}

// Collects the lines for which keep returns true. The flush matters: the server cannot answer a
// command that still waits in m_outgoing, and the read would run into its timeout. The timeout
// applies to each line, so a long job may take longer in total as long as lines keep coming.
Reply ProtocolClient::readReplyKeeping(const std::function<bool(const String& line)>& keep)
{
    flush();
    Reply reply;
    for (;;) {
        String line;
        LineChannel::ReadStatus status = LineChannel::ReadStatus::End;
        try {
            status = m_channel.readLine(line, m_timeoutMs);
        } catch (const Exception& e) {
            fail(e.getMessage());
        }
        if (status == LineChannel::ReadStatus::End)
            fail("The server closed the connection");
        if (status == LineChannel::ReadStatus::TimedOut)
            fail(String("No reply from the server within ") + String::valueOf(m_timeoutMs) + " ms");
        if (isFinal(line)) {
            reply.ok = line.startsWith("OK ");
            reply.text = line.substring(reply.ok ? 3 : 4);
            return reply;
        }
        if (keep(line))
            reply.lines.push_back(std::move(line));
    }
}

// ---------------------------------------------------------------- uploads

Reply ProtocolClient::putFile(const String& name, std::string_view contents, int mode, time_t modificationTime)
{
    if (hasParentComponent(name.view()))
        throw Exception("file name contains /../");
    return commandWithData("putFile", { name, String::valueOf(static_cast<long long>(contents.size())), octal(mode), String::valueOf(static_cast<long long>(modificationTime)) },
        contents);
}

Reply ProtocolClient::putFile(const String& name, const String& localPath)
{
    if (hasParentComponent(name.view()))
        throw Exception("file name contains /../");
    // Size, mode and time are taken from the open descriptor and not from the path, so they
    // describe the very file whose bytes are sent, even if the path is replaced meanwhile.
    UniqueFd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        throw systemError("open", localPath.view());
    struct stat info;
    if (::fstat(file.get(), &info) != 0)
        throw systemError("fstat", localPath.view());
    // The size is announced before the contents, and a pipe or device has none that could be
    // relied on.
    if (!S_ISREG(info.st_mode))
        throw Exception(localPath + " is not a regular file");

    return commandWithFile("putFile", { name, String::valueOf(static_cast<long long>(info.st_size)), octal(static_cast<int>(info.st_mode)), String::valueOf(static_cast<long long>(info.st_mtime)) },
        file.get(), info.st_size, localPath);
}

Reply ProtocolClient::commandWithFile(std::string_view command, const std::vector<String>& arguments, int fd, long long length, const String& localPath, const SentHandler& onSent)
{
    sendCommandWithFile(command, arguments, fd, length, localPath, onSent);
    return readReply();
}

// Leaves the reply unread: the caller has to fetch it with readReply(), as commandWithFile() does.
// length must be the byte count announced in the arguments; of a file that has grown, the extra
// bytes are not read.
void ProtocolClient::sendCommandWithFile(std::string_view command, const std::vector<String>& arguments, int fd, long long length, const String& localPath, const SentHandler& onSent)
{
    String line = commandLine(command, arguments);
    // The server counts the announced bytes: a file that changes meanwhile cannot be sent in step.
    long long sent = 0;
    auto readInto = [&](char* at, size_t want) {
        ssize_t got = readSome(fd, at, want);
        if (got < 0)
            fail(systemError("read", localPath.view()).getMessage());
        // By now the server may have been promised more bytes than exist, and would take the next
        // command for the missing ones, so fail() closes the connection.
        if (got == 0)
            fail(localPath + " became shorter while it was sent");
        sent += got;
        return static_cast<size_t>(got);
    };
    // A small file goes with its line into the send buffer, to leave with the commands behind
    // it; a large one has its line in front of its first block. No write is a short one alone.
    if (static_cast<unsigned long long>(line.length()) + static_cast<unsigned long long>(length) <= sendBatchBytes) {
        // The waiting commands, the line and the file are joined in one buffer. The result may
        // exceed a batch, and is then flushed below. onSent counts bytes read into the buffer
        // here, which may still be waiting.
        std::string bytes = std::move(m_outgoing);
        m_outgoing.clear();
        bytes.append(line.view());
        size_t at = bytes.size();
        bytes.resize(at + static_cast<size_t>(length));
        while (at < bytes.size()) {
            at += readInto(bytes.data() + at, bytes.size() - at);
            if (onSent)
                onSent(sent);
        }
        m_outgoing = std::move(bytes);
        if (m_outgoing.size() >= sendBatchBytes)
            flush();
        return;
    }
    constexpr size_t blockSize = 256 * 1024;
    // Room for the line plus one block. The first read goes behind the line; head is then 0, and
    // later blocks overwrite the buffer from its start. With a 40-byte line the first send is at
    // most 40 + 262144 bytes.
    std::vector<char> block(static_cast<size_t>(line.length()) + blockSize);
    std::copy(line.view().begin(), line.view().end(), block.begin());
    size_t head = static_cast<size_t>(line.length());
    for (long long left = length; left > 0; head = 0) {
        size_t got = readInto(block.data() + head, left < static_cast<long long>(blockSize) ? static_cast<size_t>(left) : blockSize);
        sendChecked(std::string_view(block.data(), head + got));
        // Reduced by what was actually read, as a read may return less than a full block.
        left -= static_cast<long long>(got);
        if (onSent)
            onSent(sent);
    }
}
