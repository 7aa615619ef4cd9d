#pragma once
// The cancellation of one burn job, shared by the connection's thread and the worker threads of
// a job on several writers. The connection's thread reads the client (wasCancelled); a worker
// only sees the lines forwarded to its writer and the shared flag, which a cancel read by the
// connection's thread sets for all of them.

#include <atomic>

class JobContext;

class CancelSource {
public:
    explicit CancelSource(JobContext& context) : m_context(context) {}
    CancelSource(const CancelSource&) = delete;
    CancelSource& operator=(const CancelSource&) = delete;

    // Waits up to seconds for a client line (a worker: for a forwarded line or the shared flag,
    // sleeping on the process clock); true when the job is cancelled.
    bool poll(int seconds);
    // The job was cancelled (without waiting).
    bool isCancelled() const;
    void cancel() { m_cancelled = true; }
    JobContext& context() { return m_context; }

private:
    JobContext& m_context;
    std::atomic<bool> m_cancelled { false };
};
