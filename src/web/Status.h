#pragma once
// The status pages' HTML fragments (writers, connections, spool, history of burns, statistics),
// the about page, the text report of the writers for waiting clients, and the in-memory history
// of the last 200 burns. One process-wide object. Counters are atomics read without a lock;
// the rows of the ring are stored and copied under a short lock.

#include "core/String.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

class WebContext;

// One finished burn as the machine-readable status shows it.
struct BurnEntry {
    int number = 0;
    String date;
    String time;
    String user; // "" when showUsers is off
    long long sizeKB = 0;
    String result;
};

class Status {
public:
    static constexpr int historySize = 200;

    explicit Status(WebContext& context);
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // The process-wide status; throws Exception "status not set up" before setUp.
    static Status& instance();
    static void setUp(WebContext& context);

    // One finished burn (also called for each line of the history file at start).
    void addSessionRecord(const String& date, const String& time, const String& user, long long sizeKB,
        const String& result, const String& initiator, const String& addressee, const String& project,
        const String& contents);
    // Rebuilds the history from "sessions" in logDir; a missing file is skipped.
    void readHistory();

    String connectsTable() const;
    String sessionsTable() const;
    String statisticsTable() const;
    String storeTable() const;
    String writerStatusTable() const;
    String aboutPage() const;
    // One "199" reply per writer: position, ident and state text, handed to `send`.
    void reportWriters(const std::function<void(int code, const String& text)>& send) const;

    // The newest finished burns first, at most historyLength of them.
    std::vector<BurnEntry> latestBurns() const;
    // Burns finished since the start: with the result "OK", and all of them.
    int getBurnsSinceStart() const { return m_burnsSinceStart; }

    int getSessionsSinceStart() const { return m_sessionsSinceStart; }
    int getMBSinceStart() const { return m_mbSinceStart; }
    int getSessionsBefore() const { return m_sessionsBefore; }
    int getMBBefore() const { return m_mbBefore; }

private:
    String cell(const String& text) const;
    String remainingTime(time_t deadline) const;

    WebContext& m_context;
    mutable std::mutex m_historyLock; // guards the ring while a row is stored or copied
    String m_history[historySize];
    BurnEntry m_entries[historySize]; // beside each row, the same burn
    std::atomic<int> m_historyCount { 0 };
    std::atomic<int> m_historyStart { 0 };
    std::atomic<int> m_recordNumber { 0 };
    std::atomic<int> m_sessionsSinceStart { 0 };
    std::atomic<int> m_mbSinceStart { 0 };
    std::atomic<int> m_burnsSinceStart { 0 };
    std::atomic<int> m_sessionsBefore { 0 };
    std::atomic<int> m_mbBefore { 0 };
};
