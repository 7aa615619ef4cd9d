#pragma once
// A first-come list of waiting job numbers (connection numbers, or the writer job numbers of the
// burn flows), and the wait of one job until its rank is low enough. The session slots of the
// spool and the writer queues are both built on it.
//
// Thread-safe: each queue has its own lock, held only for one operation.

#include "core/String.h"
#include "core/WakeEvent.h"

#include <mutex>
#include <vector>

class Queue {
public:
    static constexpr int defaultCapacity = 1000;
    // Rank of a job that is not in the list.
    static constexpr int notQueued = 1000;

    explicit Queue(int capacity = defaultCapacity);
    virtual ~Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends the job. Throws "too many users at the same time" when the list is full.
    virtual void add(int job);
    // Index of the job (0 = head), or notQueued.
    virtual int getRank(int job);
    // Removes the job and closes the gap; a missing job changes nothing.
    virtual void remove(int job);

    int getCount();
    // The jobs in order, head first: a copy taken under the lock.
    std::vector<int> items();
    int getCapacity() const { return m_capacity; }

    // Raises the wake-up whenever a job leaves the queue (the ranks behind it improve), for as
    // long as the watch lives: a waiter looks again at once instead of at its next poll.
    class Watch {
    public:
        Watch(Queue& queue, WakeEvent& wake);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        Queue& m_queue;
        WakeEvent& m_wake;
    };

protected:
    // Raises every watcher's wake-up.
    void wakeWatchers();

private:
    std::mutex m_watchLock;
    std::vector<WakeEvent*> m_watchers; // guarded by m_watchLock
    std::mutex m_lock;
    std::vector<int> m_items; // guarded by m_lock; index 0 is the head
    int m_capacity;
};

// What a wait in a queue needs of the waiting connection, so the spool can wait without knowing
// the command protocol. The connection implements it.
class ServiceClient {
public:
    virtual ~ServiceClient() = default;
    virtual int getConnectionNumber() const = 0;
    // While offline nothing is sent and the command stream is not polled.
    virtual bool isOffline() const = 0;
    // Sends the information line "HINT <text>".
    virtual void sendHint(const String& text) = 0;
    // The writer state report of a waiting client.
    virtual void reportWriters() = 0;
    // Waits up to pollSeconds for a client line; true when the client cancelled.
    virtual bool wasCancelled(int pollSeconds) = 0;
    // The same wait, ended early (not cancelled) when wake is raised. By default the whole
    // poll is waited.
    virtual bool wasCancelledUnlessWoken(int pollSeconds, WakeEvent& wake)
    {
        (void)wake;
        return wasCancelled(pollSeconds);
    }
};

// Waits until the job's rank in the queue is at most allowedRank, telling the client its rank
// ("HINT rank <n>") whenever it improves and polling for "cancel" once a second (offline: one
// second's sleep of the process clock instead); a job leaving the queue ends the poll at once.
// The writer report goes to the client at most once a second of the process clock. Returns
// true when the wait was cancelled.
bool waitForService(ServiceClient& client, Queue& queue, int allowedRank, int job);
