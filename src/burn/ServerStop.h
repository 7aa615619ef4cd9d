#pragma once
// The stop that waits for the discs being written. Once it has begun no job starts and no write
// begins; a job whose writer is blanking, writing (on-the-fly image making included), fixating
// or verifying what it has just written is left to end, every other job is cancelled. The
// signal thread begins it, looks at the jobs until none is left or the time is up, and then
// cancels the rest.
//
// Thread-safe: the flag is atomic, the job sets have their own lock.

#include "core/String.h"
#include "store/WriterProgress.h"

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

class ServerStop {
public:
    static ServerStop& instance();

    ServerStop() = default;
    ServerStop(const ServerStop&) = delete;
    ServerStop& operator=(const ServerStop&) = delete;

    // Starts the stop; false when it had begun already.
    bool begin();
    bool isStopping() const { return m_stopping.load(); }

    // One look at the running jobs: a job with a write under way is kept from then on, every
    // other one is cancelled. Returns the number of jobs still running.
    int sweep();
    // Cancels every job still running (the time for the stop is up).
    void cancelAll();
    // True when the stop cancelled the job of that number.
    bool cancelledJob(int number) const;

    // The writers (their numbers, ascending) whose write keeps the server from stopping.
    std::vector<int> writersWriting() const;
    // "writer 1", "writers 1, 2 and 3".
    static String writersText(const std::vector<int>& writerNumbers);
    // "once the burn on writer 1 has ended", "once the burns on writers 1 and 2 have ended"; ""
    // for no writer.
    static String untilText(const std::vector<int>& writerNumbers);
    // The refusals while the server stops, for a new connection, a new job, and a job that had
    // not begun to write.
    String connectionRefusal() const;
    String jobRefusal() const;
    static String cancelText();
    // A job of several copies whose first ones were written when the stop began.
    static String copiesText(int written, int requested);

    // The writer states of a write that must not be cut.
    static bool isWriteUnderway(Activity activity);

private:
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_lock;
    std::set<int> m_kept; // guarded by m_lock, as is m_cancelled
    std::set<int> m_cancelled;
};
