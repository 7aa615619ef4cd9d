// The burn commands of the protocol: they hand the job to the burn flows with this connection's
// view (BurnContext) and report the outcome.

#include "protocol/ServerPro.h"

#include "burn/BurnJobs.h"
#include "burn/CopyJob.h"
#include "burn/DriveJobs.h"
#include "burn/JobContext.h"
#include "burn/PreFlight.h"
#include "burn/ReadJob.h"
#include "burn/ServerStop.h"
#include "core/Exception.h"
#include "core/Thread.h"
#include "log/Log.h"
#include "protocol/Authentication.h"
#include "protocol/ClientLimits.h"
#include "net/Socket.h"
#include "store/JobTable.h"
#include "store/Session.h"
#include "store/WriterState.h"
#include "web/Status.h"

#include <functional>
#include <mutex>
#include <sys/stat.h>

class ServerPro::BurnContext : public JobContext {
public:
    // kind: the word "jobs" lists the job under; nullptr for a command that is no job of the
    // queue (a check before a burn).
    explicit BurnContext(ServerPro& server, const char* kind = nullptr)
        : m_server(server)
        , m_job(ClientLimits::instance().startJob(server.m_connectionNumber))
    {
        m_client.userId = server.m_userId;
        m_client.userIDText = server.userIDText();
        m_client.peerAddress = server.m_peerAddress;
        m_client.clientHost = server.m_clientHost;
        m_client.clientName = server.m_clientName;
        m_client.language = server.m_language;
        m_client.sessionStart = server.m_sessionStartTime;
        if (kind) {
            if (ServerStop::instance().isStopping())
                throw Exception(ServerStop::instance().jobRefusal());
            m_record = JobTable::instance().add(server.ownerId(), server.isLoggedIn(), server.m_peerAddress, kind, server.m_connectionNumber);
            server.m_jobRecord = m_record.get();
            server.m_jobAnnounced = false;
        }
    }

    ~BurnContext()
    {
        if (!m_record)
            return;
        m_server.m_jobRecord = nullptr;
        m_record->finish(false, "the job ended without a result");
        JobTable::instance().retire(m_record);
    }
    BurnContext(const BurnContext&) = delete;
    BurnContext& operator=(const BurnContext&) = delete;

    // Runs the job and sends its final OK; its outcome, either way, is kept for its followers.
    void run(const std::function<void()>& job, const String& okText)
    {
        try {
            job();
        } catch (const Exception& e) {
            if (!m_record)
                throw;
            if (!ServerStop::instance().cancelledJob(m_record->number())) {
                m_record->finish(false, e.getMessage());
                throw;
            }
            // Said before the record leaves the running jobs: the stop waits for that, and the
            // reply must reach the client first.
            String text = ServerStop::cancelText();
            m_record->finish(false, text);
            m_server.replyERR(text);
            throw Exception(text);
        }
        if (m_record)
            m_record->finish(true, okText);
        m_job.release();
        m_server.replyOK(okText);
    }

    int getConnectionNumber() const override { return m_server.m_connectionNumber; }
    bool isOffline() const override { return m_server.m_offline; }
    void sendHint(const String& text) override { m_server.sendInfoLine("HINT", text); }
    void reportWriters() override { m_server.reportWriters(); }
    bool wasCancelled(int pollSeconds) override { return m_server.wasCancelled(pollSeconds); }
    bool wasCancelledUnlessWoken(int pollSeconds, WakeEvent& wake) override { return m_server.wasCancelledUnlessWoken(pollSeconds, wake); }
    // Known for the lines the connection's thread reads; a worker's forwarded lines are taken
    // inside wasCancelled.
    bool lastLineWasNoop() const override { return isConnectionThread() && m_server.lastWaitWasNoop(); }
    void sendMessage(const char* tag, const String& text) override { m_server.sendInfoLine(tag, text); }
    void sendReply(int number, const String& text, int logLevel) override { m_server.sendReply(number, text, logLevel); }

    String replyLine(int number, const String& text) override
    {
        String line = String::valueOf(number);
        int held = WriterTable::instance().findHeldBy(Thread::currentThread());
        if (m_server.m_options.protocolVersion == 5 && held >= 0)
            line += String(" W") + String::valueOf(held);
        return line + " " + text;
    }

    void sendBytes(const char* data, size_t length) override
    {
        if (m_server.m_offline)
            return;
        std::lock_guard<std::mutex> guard(m_server.m_lineLock);
        if (!m_server.sendRaw(data, static_cast<int>(length)))
            throw Exception("Unexpected end of outStream");
    }

    void replyOK(const String& text) override { m_server.replyOK(text); }
    void setOffline(bool offline) override { m_server.m_offline = offline; }
    // A cancel of the job from another connection ("cancelJob") counts as the client's own.
    bool cancelRequested() const override { return m_server.m_cancelRequested || (m_record && m_record->isCancelled()); }
    BurnOptions options() const override { return m_server.optionsCopy(); }
    const JobClient& client() const override { return m_client; }

    String toolLogName() override
    {
        std::lock_guard<std::mutex> guard(m_toolLogLock);
        return m_server.toolLogName();
    }

    bool isConnectionThread() const override { return Thread::currentThread() == m_server.m_ownerThread; }

    void addStatusRecord(const BurnRecord& record) override
    {
        try {
            Status::instance().addSessionRecord(record.date, record.time, record.user, record.sizeKB, record.result, record.project[0],
                record.project[1], record.project[2], record.project[3]);
        } catch (const Exception& e) {
            logMessage(3, String("addStatusRecord: ") + e.getMessage());
        }
    }

    bool sendMail(const String& subject, const String& address, const String& body) override
    {
        // The same check as for the address of a new account: nothing a mail program could
        // take for an option.
        if (!isPlainMailAddress(address)) {
            logMessage(1, String("invalid eMail address ") + address);
            return false;
        }
        return ::sendMail(subject, address, body);
    }

    void setParallelJobs(int count) override { m_server.setParallelJobs(count); }
    int writersAllowed() const override { return ClientLimits::instance().writersAllowed(m_server.m_connectionNumber); }
    void requireWriterAllowance() const override { ClientLimits::instance().requireWriterAllowance(m_server.m_connectionNumber); }

    // The session's tracks, read once before the job (worker threads must not walk the session).
    BurnSource source()
    {
        BurnSource source;
        Session& session = m_server.requireSession();
        std::optional<String> track = session.firstTrack();
        if (!track)
            return source;
        source.topEntry = *track;
        struct stat st;
        source.isDirectory = ::stat(track->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        source.sessionDir = session.getDir();
        if (source.isDirectory)
            source.manifest = session.deferredManifest(*track);
        while (track) {
            source.tracks.push_back(*track);
            track = session.nextTrack();
        }
        source.hasTrackInfo = m_server.m_hasTrackInfo;
        return source;
    }

private:
    ServerPro& m_server;
    ClientLimits::JobGuard m_job; // counts against the client's jobs while it runs
    std::shared_ptr<JobRecord> m_record; // the job's entry in the job table, when it is a job
    JobClient m_client;
    std::mutex m_toolLogLock;
};

namespace {

// The session ends with the burn command, whatever its outcome.
struct SessionCloser {
    std::unique_ptr<Session>& session;
    ~SessionCloser() { session.reset(); }
};

} // namespace

void ServerPro::cmdBurnSession(const CommandArgs& args)
{
    if (args.line.indexOf("multi") >= 0)
        m_options.closeCD = false;
    if (args.line.indexOf("offline") >= 0)
        m_options.burnOffline = true;
    m_cancelRequested = false;
    BurnContext context(*this, "burn");
    if (args.count == 1 && args[1].equals(std::string_view("--reserveWriterOffline"))) {
        announceJob();
        replyOK("reserving and burning offline");
        m_offline = true;
        m_options.burnOffline = true;
    }
    BurnSource source = context.source();
    SessionCloser closer { m_session };
    // The session is closed before the final reply: a client that has the reply may open the
    // next one at once.
    context.run([&] {
        BurnSessionJob::run(context, source);
        m_session.reset();
    }, "cdrecord success");
}

// Before a burn: what it would take and where it would fit, in INFO lines; nothing is written
// and the session stays open.
void ServerPro::cmdCheckBurn(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this);
    BurnSource source = context.source();
    int fitting = PreFlight::check(context, source);
    if (fitting == 0)
        replyOK("fits on no writer now");
    else
        replyOK(String("fits on ") + String::valueOf(fitting) + (fitting == 1 ? " writer" : " writers"));
}

void ServerPro::cmdBlank(const CommandArgs& args)
{
    m_cancelRequested = false;
    BurnContext context(*this, "blank");
    context.run([&] { BlankJob::run(context, args.line); }, "cdrecord success");
}

void ServerPro::cmdCreateImage(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this, "image");
    BurnSource source = context.source();
    SessionCloser closer { m_session };
    context.run([&] { ImageJob::run(context, source); }, "cdrecord success");
}

void ServerPro::runReadImage()
{
    m_cancelRequested = false;
    Session& session = requireSession();
    session.newTrack("iso", false);
    BurnContext context(*this, "read");
    try {
        context.run([&] { ReadJob::run(context, session); }, "readcd success");
    } catch (...) {
        // Part of a disc is no image: a later burn of the session must not take it for one.
        session.discardCurrentTrack();
        throw;
    }
}

void ServerPro::runBurnCopy()
{
    m_cancelRequested = false;
    BurnContext context(*this, "copy");
    context.run([&] { CopyJob::run(context); }, "cdrecord success");
}

// The drive commands that write nothing: what disc is in the writer named, and its tray.
void ServerPro::cmdDiscInfo(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this);
    DiscInfoJob::run(context);
    replyOK("disc info");
}

void ServerPro::cmdEject(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this);
    EjectJob::run(context);
    replyOK("tray open");
}
