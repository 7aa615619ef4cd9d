#pragma once
// The jobs clients have handed to the server, numbered like a print queue: who ordered each,
// what it does, and every line it sent its client, so that another connection can list the
// jobs, cancel one, or follow one (a job that runs offline too) to its final reply. A record
// lives while its job runs and a while after it, for a late follower.
//
// Thread-safe: the table and each record have their own lock.

#include "core/String.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class JobRecord {
public:
    JobRecord(int number, const String& owner, bool ownerHasAccount, const String& peerAddress, const String& kind, int connection);

    int number() const { return m_number; }
    // The connection's owner id (an account, or ":" and an anonymous client's own name).
    const String& owner() const { return m_owner; }
    const String& kind() const { return m_kind; }
    int connection() const { return m_connection; }

    // True when the client may cancel it: the same account, or an anonymous client of the same
    // name from the same address (any client can give itself any anonymous name).
    bool belongsTo(const String& owner, bool hasAccount, const String& peerAddress) const;

    // A line the job sent (or would have sent, offline) to its client.
    void addLine(const String& line);
    // The final reply: ok and its text.
    void finish(bool ok, const String& text);
    bool isFinished() const;

    void cancel() { m_cancelled = true; }
    bool isCancelled() const { return m_cancelled.load(); }

    // The lines from number `next` on (counted from 0 over the job's whole life; lines older than
    // the kept ones are skipped), waiting up to timeoutMs for one when there is none yet and the
    // job still runs. next moves past what was returned. True once the job has finished and
    // nothing is left to read; then ok and text are its final reply.
    bool follow(long long& next, std::vector<String>& lines, int timeoutMs, bool& ok, String& text);

    // How many lines a record keeps: a burn sends a few per second, and the tools' own lines
    // come in dozens at its start. Enough to pick a job up where it is; twenty finished jobs
    // of two thousand held tens of megabytes.
    static constexpr size_t keptLines = 400;

private:
    const int m_number;
    const String m_owner;
    const bool m_ownerHasAccount;
    const String m_peerAddress;
    const String m_kind;
    const int m_connection;
    std::atomic<bool> m_cancelled { false };

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<String> m_lines; // guarded by m_lock, as are the fields below
    long long m_firstLine = 0; // number of m_lines.front()
    bool m_finished = false;
    bool m_ok = false;
    String m_result;
};

class JobTable {
public:
    // Finished jobs kept for late followers, newest last.
    static constexpr size_t keptFinished = 20;

    static JobTable& instance();

    JobTable() = default;
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // A new record with the next number.
    std::shared_ptr<JobRecord> add(const String& owner, bool ownerHasAccount, const String& peerAddress, const String& kind, int connection);
    // The job has ended: it leaves the running ones and joins the finished that are kept.
    void retire(const std::shared_ptr<JobRecord>& job);
    // The record of a number (running or kept), or null.
    std::shared_ptr<JobRecord> find(int number) const;
    // The running jobs, oldest first.
    std::vector<std::shared_ptr<JobRecord>> running() const;

private:
    mutable std::mutex m_lock;
    int m_next = 1; // guarded by m_lock, as are the lists
    std::vector<std::shared_ptr<JobRecord>> m_running;
    std::deque<std::shared_ptr<JobRecord>> m_finished;
};
