/*
 * Keeps waiting jobs in arrival order and lets a caller block until its job's rank is low enough.
 * The list and the watchers have separate locks, which are never held together here. A removal
 * shortens the list first and then raises the watchers' events, so a woken waiter reads its new
 * rank.
 */
#include "store/Queue.h"

#include "core/Clock.h"
#include "core/Exception.h"
#include "log/Log.h"

#include <algorithm>

Queue::Queue(int capacity) : m_capacity(capacity)
{
    m_items.reserve(static_cast<size_t>(capacity));
}

void Queue::add(int job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Checked under the same lock as the append, so two callers cannot both take the last place.
    if (static_cast<int>(m_items.size()) >= m_capacity)
        throw Exception("too many users at the same time");
    m_items.push_back(job);
}

int Queue::getRank(int job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Duplicates are not refused by add; the first match counts here and in remove.
    auto it = std::find(m_items.begin(), m_items.end(), job);
    return it == m_items.end() ? notQueued : static_cast<int>(it - m_items.begin());
}

void Queue::remove(int job)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = std::find(m_items.begin(), m_items.end(), job);
        if (it == m_items.end())
            return;
        m_items.erase(it);
    }
    wakeWatchers();
}

Queue::Watch::Watch(Queue& queue, WakeEvent& wake) : m_queue(queue), m_wake(wake)
{
    std::lock_guard<std::mutex> guard(queue.m_watchLock);
    queue.m_watchers.push_back(&wake);
}

Queue::Watch::~Watch()
{
    std::lock_guard<std::mutex> guard(m_queue.m_watchLock);
    std::erase(m_queue.m_watchers, &m_wake);
}

void Queue::wakeWatchers()
{
    // Held while raising, so a Watch being destroyed waits here and its event outlives the call.
    std::lock_guard<std::mutex> guard(m_watchLock);
    for (WakeEvent* wake : m_watchers)
        wake->raise();
}

int Queue::getCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_items.size());
}

std::vector<int> Queue::items()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_items;
}

bool waitForService(ServiceClient& client, Queue& queue, int allowedRank, int job)
{
    Log& log = Log::instance();
    log.logf(2, "Server::waitForService %d", allowedRank);
    WakeEvent wake;
    // Registered before the first rank is read, so no removal in between goes unnoticed; declared
    // after wake, so it unregisters first.
    Queue::Watch watch(queue, wake);
    Clock& clock = Clock::instance();
    bool cancelled = false;
    int rank = queue.getRank(job);
    int lastRank = -1;
    time_t reported = -1;
    while (rank > allowedRank) {
        if (lastRank < 0 || rank < lastRank) {
            log.logf(3, "Server::waitForService until %d now %d", allowedRank + 1, rank + 1);
            // With allowedRank 1, rank 3 is sent as "rank 2": two jobs must still leave.
            client.sendHint(String("rank ") + (rank - allowedRank));
        }
        lastRank = rank;
        if (client.isOffline()) {
            clock.sleepMillisUnlessWoken(1000, wake);
        } else {
            // Woken by the queue, the wait goes on without another report in the same second.
            if (time_t now = clock.now(); now != reported) {
                client.reportWriters();
                reported = now;
            }
            if (client.wasCancelledUnlessWoken(1, wake))
                cancelled = true;
        }
        rank = queue.getRank(job);
        // A cancel wins even if the new rank would end the wait.
        if (cancelled)
            break;
    }
    if (cancelled) {
        log.logf(2, "Server::waitForService cancelled");
        return true;
    }
    log.logf(2, "Server::waitForService %d <= %d", rank, allowedRank);
    return false;
}
