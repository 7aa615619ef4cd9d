#pragma once
// The burn flows' view of one connection: the facts about the client, taken as values when the
// job starts, and the connection's public line transport and wait for the client's lines.
// While it lives the job counts against the client's jobs; a job of the queue is listed in the
// job table, which keeps the lines the connection sends for the job's followers.

#include "burn/JobContext.h"
#include "protocol/ClientLimits.h"

#include <functional>
#include <memory>
#include <mutex>

class JobRecord;
class Server;
class Thread;

class BurnContext : public JobContext {
public:
    // kind: the word "jobs" lists the job under; nullptr for a command that is no job of the
    // queue (a check before a burn). Throws the client limit's refusal and, for a job, the
    // refusal while the server stops.
    explicit BurnContext(Server& connection, const char* kind = nullptr);
    ~BurnContext() override;
    BurnContext(const BurnContext&) = delete;
    BurnContext& operator=(const BurnContext&) = delete;

    // Runs the job and sends its final OK; its outcome, either way, is kept for its followers.
    void run(const std::function<void()>& job, const String& okText);

    int getConnectionNumber() const override { return m_connectionNumber; }
    bool isOffline() const override;
    void sendHint(const String& text) override;
    void reportWriters() override;
    bool wasCancelled(int pollSeconds) override;
    bool wasCancelledUnlessWoken(int pollSeconds, WakeEvent& wake) override;
    // Known for the lines the connection's thread reads; a worker's forwarded lines are taken
    // inside wasCancelled.
    bool lastLineWasNoop() const override;
    void sendMessage(const char* tag, const String& text) override;
    void sendReply(int number, const String& text, int logLevel) override;
    String replyLine(int number, const String& text) override;
    void sendBytes(const char* data, size_t length) override;
    void replyOK(const String& text) override;
    void setOffline(bool offline) override;
    // A cancel of the job from another connection ("cancelJob") counts as the client's own.
    bool cancelRequested() const override;
    BurnOptions options() const override;
    const JobClient& client() const override { return m_client; }
    String toolLogName() override;
    bool isConnectionThread() const override;
    void addStatusRecord(const BurnRecord& record) override;
    bool sendMail(const String& subject, const String& address, const String& body) override;
    void setParallelJobs(int count) override;
    int writersAllowed() const override;
    void requireWriterAllowance() const override;

private:
    Server& m_connection;
    const int m_connectionNumber;
    Thread* const m_connectionThread;
    ClientLimits::JobGuard m_job; // counts against the client's jobs while it runs
    std::shared_ptr<JobRecord> m_record; // the job's entry in the job table, when it is a job
    const JobClient m_client;
    std::mutex m_toolLogLock;
};
