#pragma once
// The client side of the command protocol: the opening after the first line, commands with
// their arguments encoded for the protocol version in use, replies collected up to their final
// line, and uploads. Not thread-safe: one user at a time.
//
//   auto client = ProtocolClient::connect("localhost", 12411);
//   client->open().requireOK();
//   client->setProtocol(4);
//   client->command("newSession", { "backup" }).requireOK();
//   client->putFile("notes/a b.txt", "/home/me/a b.txt").requireOK();
//
// A reply ERR is an answer like any other and comes back as a Reply. A failure of the connection
// itself (the server closed it, sent nothing within the time-out, or the bytes could not be sent)
// throws an Exception and closes the connection, since the replies that follow could no longer be
// matched with their commands.

#include "client/LineChannel.h"

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One reply: the final line and the information and numbered lines that came before it.
struct Reply {
    bool ok = false;
    // The text after "OK " or "ERR ".
    String text;
    // The lines before the final line, as received ("HINT files 2", "701 10 %", ...).
    std::vector<String> lines;

    // "OK " or "ERR " and the text.
    String finalLine() const;
    // The texts of the lines "<tag> <text>" with this tag, in order.
    std::vector<String> tagged(std::string_view tag) const;
    // Throws an Exception with the text when the reply is ERR.
    const Reply& requireOK() const;
};

class ProtocolClient {
public:
    static constexpr int defaultTimeoutMs = 60000;
    // Called with each information or numbered line as it arrives (progress during a burn).
    using LineHandler = std::function<void(const String& line)>;

    // Speaks over transport; every wait for the server ends after timeoutMs (negative: no limit).
    explicit ProtocolClient(std::unique_ptr<Transport> transport, int timeoutMs = defaultTimeoutMs);
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // A plain TCP connection to host:port; throws the Exception of TcpTransport::connect.
    static std::unique_ptr<ProtocolClient> connect(const String& host, int port, int timeoutMs = defaultTimeoutMs);

    // Sends the first line "ORVP" alone (the server reads it apart from the command stream) and
    // reads the opening. The reply is the admission: OK "connected", or ERR and the reason, after
    // which the server ends the connection.
    Reply open();
    // Reads the opening on a connection whose first line went out already (after a switch of the
    // transport): the INFO banner, the HINT feature lines and the greeting up to the final line.
    Reply readOpening();
    // The text of the opening's first INFO line ("ZEDavuzov Pro 2.8.1").
    const String& banner() const { return m_banner; }
    // The texts of the opening's HINT lines ("mp3", "maxSpeed 48", "md5=1", ...).
    const std::vector<String>& features() const { return m_features; }
    // The texts of the opening's other INFO lines: the server's greeting.
    const std::vector<String>& greeting() const { return m_greeting; }
    // True when a feature is exactly name or name followed by a blank or "=".
    bool hasFeature(std::string_view name) const;
    // What follows "name " or "name=" in the feature line; nullopt when there is none.
    std::optional<String> featureValue(std::string_view name) const;

    // Sends the command with encoded arguments and collects its reply.
    Reply command(std::string_view command, const std::vector<String>& arguments = {}, const LineHandler& onLine = {});
    // The command line followed at once by data (the bytes an upload command announced).
    Reply commandWithData(std::string_view command, const std::vector<String>& arguments, std::string_view data);
    // "setProtocol" and the version; the arguments of later commands are encoded for it.
    Reply setProtocol(int version);
    int protocolVersion() const { return m_protocolVersion; }

    // Uploads contents as the file name of the open session, with mode and modification time.
    Reply putFile(const String& name, std::string_view contents, int mode, time_t modificationTime);
    // Uploads the regular file localPath in pieces, with its mode and modification time.
    // Throws an Exception when it cannot be read (nothing is sent then).
    Reply putFile(const String& name, const String& localPath);
    // Called with the count of bytes of file data sent so far.
    using SentHandler = std::function<void(long long sent)>;
    // The command line followed by the next length bytes of the open file fd, read in blocks;
    // localPath names the file in messages. A file that ends early or fails to read closes the
    // connection with an Exception, since the server counts the announced bytes.
    Reply commandWithFile(std::string_view command, const std::vector<String>& arguments, int fd, long long length, const String& localPath, const SentHandler& onSent = {});

    // Pipelining: commands sent without waiting for their replies, which the caller then reads
    // with readReply, one per command and in order. It keeps the count of replies owed small
    // (the server stops reading while its replies wait to be read). Small commands wait in a
    // send buffer for the ones that follow, up to sendBatchBytes; any read of a reply sends
    // what waits first.
    static constexpr size_t sendBatchBytes = 64 * 1024;
    void sendCommand(std::string_view command, const std::vector<String>& arguments);
    // commandWithFile without the wait for its reply.
    void sendCommandWithFile(std::string_view command, const std::vector<String>& arguments, int fd, long long length, const String& localPath, const SentHandler& onSent = {});
    // Sends what waits in the send buffer.
    void flush();

    // "createImage": the image of the open session, sector by sector (each "701 sector N" line
    // is followed by 2048 bytes) to sink, or to the file localPath. The 701 lines are not kept
    // in the reply; the 702 lines of files the client holds itself are (in the file, their
    // sectors are zeros, for the caller to fill with the file it holds).
    using SectorSink = std::function<void(std::string_view sector)>;
    Reply createImage(const SectorSink& sink, const LineHandler& onLine = {});
    Reply createImage(const String& localPath, const LineHandler& onLine = {});

    // A line that gets no reply of its own ("cancel" during a wait, "W" lines), sent as is.
    void sendLine(std::string_view line);
    // The next reply: every line up to the next line that starts with "OK " or "ERR ".
    Reply readReply(const LineHandler& onLine = {});

    int timeout() const { return m_timeoutMs; }
    void setTimeout(int timeoutMs) { m_timeoutMs = timeoutMs; }
    // The line connection underneath, for raw use and a switch of the transport.
    LineChannel& channel() { return m_channel; }
    bool isOpen() const { return m_channel.isOpen(); }
    void close() { m_channel.close(); }

private:
    // readReply, keeping the lines for which keep is true.
    Reply readReplyKeeping(const std::function<bool(const String& line)>& keep);
    // Closes the connection and throws message.
    [[noreturn]] void fail(const String& message);
    // Sends what waits in the send buffer and then bytes, together when they are small.
    void sendChecked(std::string_view bytes);
    // Adds bytes to the send buffer, sending it once it holds sendBatchBytes.
    void queue(std::string_view bytes);
    // The encoded command line with its line feed; throws before anything is sent.
    String commandLine(std::string_view command, const std::vector<String>& arguments) const;
    void sendCommandLine(std::string_view command, const std::vector<String>& arguments);
    // Remembers the version after an OK to "setProtocol".
    void noteProtocol(std::string_view command, const std::vector<String>& arguments, const Reply& reply);

    LineChannel m_channel;
    std::string m_outgoing; // commands waiting to be sent with the ones that follow
    int m_timeoutMs;
    int m_protocolVersion = 1;
    String m_banner;
    std::vector<String> m_features;
    std::vector<String> m_greeting;
};
