#pragma once
// The cancellation of one burn job, shared by the connection's thread and the worker threads of
// a job on several writers. The connection's thread reads the client (wasCancelled): a cancel
// it reads ends the whole job. A worker only sees the lines forwarded to its writer ("W<n>
// cancel"), which end that worker's part alone, and the job's cancellation. It is the job's
// side of a queue wait too: the wait polls through it, so a worker waits (and sees a cancel)
// like the connection's thread.

#include "store/Queue.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <vector>

class JobContext;
class WakeEvent;

class CancelSource : public ServiceClient {
public:
    explicit CancelSource(JobContext& context) : m_context(context) {}
    CancelSource(const CancelSource&) = delete;
    CancelSource& operator=(const CancelSource&) = delete;

    // Waits up to seconds for a client line (a worker: for a forwarded line or the job's
    // cancellation, sleeping on the process clock; offline: only sleeping); true when the
    // calling thread's part is cancelled. A raised wake (not null) ends the wait early.
    bool poll(int seconds, WakeEvent* wake = nullptr);
    // poll(0) for a running tool: a "noop" does not stop it, only a cancel (or the client going
    // away) does.
    bool pollRunning();
    // The calling thread's part was cancelled (without waiting).
    bool isCancelled() const;
    // Cancels the calling thread's part: the whole job on the connection's thread.
    void cancel();
    JobContext& context() { return m_context; }

    // The queue wait's view of the job.
    int getConnectionNumber() const override;
    // An offline job that was cancelled (from another connection) is no longer left to sleep in
    // the queue: the wait then asks, and learns of the cancel.
    bool isOffline() const override;
    void sendHint(const String& text) override;
    void reportWriters() override;
    bool wasCancelled(int pollSeconds) override { return poll(pollSeconds); }
    bool wasCancelledUnlessWoken(int pollSeconds, WakeEvent& wake) override { return poll(pollSeconds, &wake); }

private:
    bool workerCancelled() const;

    JobContext& m_context;
    std::atomic<bool> m_cancelled { false };
    mutable std::mutex m_lock;
    std::vector<pthread_t> m_cancelledWorkers; // guarded by m_lock
};
