#pragma once
// One command-protocol connection: its state, its burn options, the line transport (framing,
// replies, information and numbered lines) and the connection start, loop and end. The burn
// flows are member functions of this class family; DVDplusRW replaces the DVD steps and
// ServerPro adds the command table.
//
// Threads: the connection's own thread reads the command stream and runs the commands; worker
// threads of a multi-writer burn may send lines too, which `m_lineLock` keeps whole. Only the
// connection's thread reads; a line for a worker reaches it through its writer's forwardedLine.

#include "burn/BurnOptions.h"
#include "burn/JobContext.h"
#include "core/File.h"
#include "core/String.h"
#include "store/Queue.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

class JobRecord;
class Socket;
class Session;
class Thread;
struct WaitLine;

// An owner id (Server::ownerId) as one path component that stands for that id alone and cannot
// leave the directory it is put in (escapeNameComponent). Throws "invalid user name" for "".
String userPathComponent(const String& userId);

class Server : public ServiceClient {
public:
    static constexpr int lineBufferSize = 8192;
    static constexpr int maxWords = 6;
    static constexpr int maxLineStrDumps = 100;

    // Takes the socket for the connection (not owned; it outlives this object). A socket without
    // a descriptor gives a closed object that is not initialised further and ends silently.
    explicit Server(Socket& socket);
    virtual ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Virtual operations of the family, in their slot order.
    virtual String userIDText();
    virtual void checkMediumType(const String& mediumType);
    virtual void putFileContinue(long long length);
    virtual void putFileEnd(int mode, time_t modificationTime);
    virtual void putFileStart(const String& name);
    virtual void reportFeatures();
    void reportWriters() override;

    // Greeting, feature report, greeting file and admission; then the command loop until quit.
    void runConnection();

    bool isClosed() const { return m_closed; }

    // ---- line transport (every line of the connection goes through these) ----
    // Final replies "OK <text>" / "ERR <text>": sent only while a command is open, and never while
    // offline; each one closes one open command.
    void replyOK(const String& text = String());
    void replyERR(const String& text);
    void replyOKf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A tagged information line "<tag> <text>" ("INFO", "HINT", tool tags); CDRECORD and MKISOFS
    // texts only when the client asked for them.
    void sendMessage(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sendInfoLine(const char* tag, const String& text);
    // A numbered line "<number> <text>" with the writer marks of protocol versions 5 and 6.
    void sendReply(int number, const String& text, int logLevel);
    // The rules every information and numbered line obeys (offline, worker threads, "W" prefix,
    // logging with "-> " at levels up to 9).
    void deliverLine(const String& line, int logLevel);

    // The numbered line as sendReply sends it, without its line feed.
    String numberedLine(int number, const String& text) const;
    // Raw bytes to the client, nothing while offline. Throws "Unexpected end of outStream".
    void sendBytes(const char* data, size_t length);

    // Lines read while a job waits: true ends the wait as cancelled. The connection's thread
    // waits up to pollSeconds for a line of the command stream; a thread holding a writer takes
    // the line forwarded to it and does not wait. The line is then applied under the options
    // lock; lines a wait does not know stay pending for the command loop.
    bool wasCancelled(int pollSeconds) override { return waitForLine(pollSeconds, nullptr); }
    bool wasCancelledUnlessWoken(int pollSeconds, WakeEvent& wake) override { return waitForLine(pollSeconds, &wake); }
    // The connection thread's last wait that ended was ended by a "noop", which ends waits but
    // stops no running tool.
    bool lastWaitWasNoop() const { return m_lastWaitWasNoop; }
    // The client sent "cancel" during this command.
    bool cancelRequested() const { return m_cancelRequested; }
    void sendHint(const String& text) override { sendInfoLine("HINT", text); }

    // Name of the next tool output log of this connection, always inside logDir.
    String toolLogName();
    // logDir/<user as one component>/<start time YYYYMMDDhhmmss>.<run, three digits or more>
    static String formatToolLogName(const String& logDir, const String& userId, time_t startTime, int run);

    // Reload and re-initialise the server now when no connection exists (true), else when the
    // last ends (false).
    static bool reloadWhenIdle();
    // Number of Server objects in existence (the connection count of admission), in all and of
    // one peer address.
    static int serverCount();
    static int serverCount(const String& peerAddress);

    // Decoding of one argument in place, by the protocol version's rules.
    static String decodeArgument(const String& word, int protocolVersion, bool utf8);
    // Whether the word holds an escape that decodeArgument would turn.
    static bool isEncoded(const String& word, int protocolVersion);
    // The encoding of names the server sends: UTF-8 read where valid, every character outside
    // "!" to "~" and every "%" as %XX or %uXXXX.
    static String encodeName(const String& name);
    // Splits a line into at most maxWords blank-separated words; returns the count.
    static int splitWords(const String& line, String words[maxWords]);

    // Fields the burn flows and the store use.
    int getConnectionNumber() const override { return m_connectionNumber; }
    Thread* getOwnerThread() const { return m_ownerThread; }
    const String& getPeerAddress() const { return m_peerAddress; }
    const String& getClientHost() const { return m_clientHost; }
    const String& getUserId() const { return m_userId; }
    BurnOptions& getOptions() { return m_options; }
    // A copy taken under the options lock: while a job runs, the client's lines may change the
    // accept options and worker threads read them.
    BurnOptions optionsCopy() const;
    bool isOffline() const override { return m_offline; }
    void setOffline(bool offline) { m_offline = offline; }
    void setParallelJobs(int count) { m_parallelJobs = count; }
    // The facts about the client a job keeps, as they are now.
    JobClient jobClient();
    // Lists the connection's job (kind: the word "jobs" shows) in the job table; the lines the
    // connection sends are kept in its record until detachJobRecord.
    std::shared_ptr<JobRecord> attachJobRecord(const char* kind);
    void detachJobRecord() { m_jobRecord = nullptr; }

protected:
    // While one lives, the lines of the connection's own thread are held and leave together
    // when it ends: a reply built at once (a listing) goes in one write instead of one per
    // line, and with the replies before it while the client's next command is already waiting.
    class HeldReply {
    public:
        explicit HeldReply(Server& server);
        ~HeldReply();
        HeldReply(const HeldReply&) = delete;
        HeldReply& operator=(const HeldReply&) = delete;

    private:
        Server& m_server;
        bool m_outer; // false within another hold, which sends the lines
    };

    // Closes the open session and removes the temporary one from the store (connection end).
    void endSpool();
    // The open session; throws "no open session".
    Session& requireSession();
    // Removes a session from the store by id (spool commands, connection end).
    void removeStoredSession(const String& sessionId);
    // The line in m_lineBuffer as a text, and whether it holds a byte below 0x20.
    String currentLine() const;
    bool lineHasControlCharacters() const;
    void logCategoryLine(const String& line);
    // Waits up to the time for the client to close its side of the connection, reading nothing;
    // true when it has. A raised wake-up (taken) ends the wait early.
    bool clientHasClosed(int waitSeconds, WakeEvent* wake = nullptr);
    // Polls the client's socket for the events up to the time, ended early by a raised wake-up
    // (taken); the socket's returned events, 0 when it was not ready.
    short pollClient(short events, int waitSeconds, WakeEvent* wake);
    // wasCancelled, its wait ended early by a raised wake-up when there is one.
    bool waitForLine(int pollSeconds, WakeEvent* wake);
    // What a wait brought: nothing, the client's close (seen beside a pending upload, or the
    // command stream's end), or a line (from the command stream, or the one forwarded to the
    // writer the thread holds).
    struct WaitArrival {
        enum Kind { nothing, closedBesideUpload, streamEnded, streamLine, forwardedLine } kind = nothing;
        String line;
    };
    WaitArrival awaitLine(int pollSeconds, WakeEvent* wake, int held);
    // Acts on a line that arrived (held: the writer the thread holds, -1 for none); true when it
    // ends the wait. The options lock is held.
    bool applyWaitLine(const WaitLine& parsed, const WaitArrival& arrival, int held);
    // Writes bytes to the client (the line lock held by the caller when others may send too);
    // false when not all of them went out. Logs the send time-out once when it ends the
    // connection.
    bool sendRaw(const char* data, int length);
    // Reads one line of the command stream into m_lineBuffer (cut at CR/LF). A line of more than
    // 8191 bytes is read to its end as one line: the buffer keeps its first 8191 bytes and
    // m_lineTooLong is set. False at end of stream or on a read failure.
    bool readCommandLine();
    // Executes the line in m_lineBuffer (steps before the table, then the table).
    virtual void executeLine() = 0;
    // True when the line in m_lineBuffer is an upload whose bytes follow it on the stream.
    virtual bool lineAnnouncesBytes() const { return false; }
    bool isLoggedIn() const { return !m_passwordHash.equals(std::string_view("unknown")); }
    // The id the connection's sessions, projects and tool logs are kept under: the account, or
    // ":" and the id an anonymous client gave itself. No account id holds a ":" (the accounts
    // file's field separator), so a client cannot name itself into an account's files.
    String ownerId() const { return isLoggedIn() ? m_userId : String(":") + m_userId; }
    // Appends the connects history line of this connection.
    void writeConnectsLine();
    // Saves the whole line buffer under logDir/lineStr for diagnosis of an unknown command: at
    // most one dump per connection and second, and only the newest maxLineStrDumps are kept.
    void saveLineStr();

    Socket* m_socket;
    bool m_closed = false;
    std::mutex m_lineLock;
    int m_connectionNumber = 0;
    Thread* m_ownerThread = nullptr;
    time_t m_startTime = 0;
    time_t m_sessionStartTime = 0;
    char m_lineBuffer[lineBufferSize] = {};
    int m_lineLength = 0;
    bool m_lineTooLong = false;
    time_t m_lastLineStrDump = 0;
    int m_openCommands = 0;
    bool m_pendingLine = false;
    // Set by the connection and by the workers of a job on several writers.
    std::atomic<bool> m_offline = false;
    // Set by the connection's thread, read by the workers of a job.
    std::atomic<bool> m_cancelRequested = false;
    bool m_lastWaitWasNoop = false; // the connection's thread only
    mutable std::mutex m_optionsLock; // over m_options while a job runs
    bool m_quit = false;
    unsigned long long m_transferred = 0; // 64 bits: one DVD image alone passes 4 GB
    String m_peerAddress = "unknown";
    String m_language = "en";
    String m_clientName = "unknown";
    String m_clientSystem = "unknown";
    String m_clientSystemVersion = "unknown";
    String m_clientUser = "unknown";
    String m_clientHost = "unknown";
    String m_userId = "unknown";
    String m_passwordHash = "unknown";
    std::unique_ptr<Session> m_session;
    bool m_hasTemporarySession = false;
    String m_temporarySessionId;
    UniqueFile m_projectFile; // the project being recorded by saveProject
    bool m_showCdrecord = false;
    bool m_showMkisofs = false;
    bool m_hasTrackInfo = false;
    BurnOptions m_options;
    int m_parallelJobs = 0;
    int m_toolRuns = 0;
    // The job the connection runs, which keeps every line it sends (offline too) for followers on
    // other connections; set by the connection's thread around the job, whose workers end first.
    JobRecord* m_jobRecord = nullptr;
    // The job's number went to the client ("HINT job <n>"): before the job's first line, so that
    // a command refused at once answers as it always did.
    std::atomic<bool> m_jobAnnounced = false;
    void announceJob();

private:
    void sendFinal(const char* prefix, const String& text);
    // finalReply: an OK or ERR line, which the connection's own thread holds back while the
    // next command is already in the input buffer (a client sending commands without waiting
    // for each reply gets its replies in few writes). Held lines go out before the input is
    // read again, before any other line, and at a wait for a cancel.
    void writeLine(const String& line, bool finalReply = false);
    // The prefix and the text up to its first line feed, as one line.
    void writeLine(std::string_view prefix, std::string_view text, bool finalReply);
    // Sends the held lines now (m_lineLock held).
    void flushHeldLines();
    // Lines of the connection's own thread are held and sent together when holding ends (or
    // before anything else is sent): for a run of lines that follow one another at once, like
    // the greeting, one write and one segment instead of one per line.
    // holdLines: true when lines were held already.
    bool holdLines();
    void releaseLines();
    void sendHeldLines();
    // True when the next commands are at hand already: in the input buffer, or on a plain
    // connection waiting in the socket. The replies of the last ones then wait for theirs.
    bool commandsAtHand();
    void admit();
    // Waits for the client's next line; true when it holds a session and sent nothing for
    // idleTimeout seconds.
    bool idleTooLong();

    static constexpr int maxHeldBytes = 16384;
    String m_heldLines; // guarded by m_lineLock, as is m_holding
    bool m_holding = false;
    std::atomic<bool> m_sendTimeoutLogged { false };
};
