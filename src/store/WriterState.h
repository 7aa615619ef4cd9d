#pragma once
// The runtime state of each configured writer: who holds it, what it is doing, how far it got,
// and what medium it holds. The burn flows fill it (each thread only the record it holds), the
// status pages and the writer report read it, and the spool waits on it so that it does not
// compete with a drive whose buffer is refilling.
//
// The progress, the texts and the medium record are guarded by the record's own lock and read
// as copies; the owner and the drive's burn-free flag are atomics.

#include "core/String.h"
#include "process/MediumInfo.h"
#include "store/WriterProgress.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>

class Clock;
class Thread;

class WriterState {
public:
    WriterState() = default;
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;

    std::atomic<Thread*> owner { nullptr };
    // Found by the medium check: a fact of the drive, not of the job's progress.
    std::atomic<bool> burnFreeSupported { false };

    // The progress as one copy, taken under the record's lock.
    WriterProgress progress() const;
    Activity activity() const;
    // Writing with the fifo at 99 % or less: the drive's buffer is refilling. Read without
    // copying the texts, as the spool asks before every write.
    bool isRefillingBuffer() const;
    // Replaces the progress whole.
    void publish(const WriterProgress& value);
    // Changes the progress in place under the record's lock: every figure of one tool line
    // lands together. The change must not call back into this record.
    void update(const std::function<void(WriterProgress&)>& change);

    // True when the thread holds this writer (it is the owner and the state is not free).
    bool isHeldBy(const Thread* thread) const;

    String getMediumType() const;
    void setMediumType(const String& text);
    // Preparer text of the medium's ISO header.
    String getPreparer() const;
    void setPreparer(const String& text);

    // A client line left by a connection's thread for the holder of this writer: taken only when
    // the writer is held for a job of that connection (false otherwise, and nothing changes).
    bool forwardLine(int connection, const String& line);
    // The forwarded line, emptied; "" when there is none.
    String takeForwardedLine();
    bool hasForwardedLine() const;
    // The connection whose job holds the writer; 0 when it is free.
    int holderConnection() const;

    // Takes the record for a job (the holder, its client, the deadline, medium data reset) and
    // gives it back (free, medium data reset), each as one change under the record's lock, so
    // that a snapshot never shows half of it.
    void reserve(Thread* holder, int connection, const String& peerAddress, const String& clientHost, time_t now,
        time_t until, const String& userId = String());
    void release();

    MediumInfo getMediumInfo() const;
    void setMediumInfo(const MediumInfo& info);
    void resetMediumInfo();

private:
    // The job's figures back to none, in the activity given; under the lock.
    void startOver(Activity activity);
    // After every change of the progress, under the lock.
    void progressChanged() { m_refilling.store(m_progress.isRefilling(), std::memory_order_relaxed); }

    mutable std::mutex m_lock;
    // isRefillingBuffer() without the lock: the spool asks it of every writer before each write.
    std::atomic<bool> m_refilling { false };
    WriterProgress m_progress; // guarded by m_lock, as are the fields below
    String m_preparer;
    String m_forwardedLine;
    int m_connection = 0; // the connection whose job holds the writer, 0 when free
    MediumInfo m_medium;
};

// The table of all writer records, one per configured writer, process-wide.
class WriterTable {
public:
    static constexpr int size = 20;

    static WriterTable& instance();

    WriterTable() = default;
    WriterTable(const WriterTable&) = delete;
    WriterTable& operator=(const WriterTable&) = delete;

    WriterState& operator[](int index) { return m_writers[index]; }
    const WriterState& operator[](int index) const { return m_writers[index]; }

    // Index of the writer the thread holds, or -1.
    int findHeldBy(const Thread* thread) const;
    // True while some writer is writing with its fifo at 99 % or less.
    bool isRefillingBuffer() const;
    // Sleeps one second at a time (on the process clock) while isRefillingBuffer().
    void waitWhileWriting() const;

private:
    WriterState m_writers[size];
};
