#pragma once
// The runtime state of each configured writer: who holds it, what it is doing, how far it got,
// and what medium it holds. The burn flows fill it (each thread only the record it holds), the
// status pages and the writer report read it, and the spool waits on it so that it does not
// compete with a drive whose buffer is refilling.
//
// Numbers are atomics and may be read without a lock; texts and the medium record are guarded
// by the record's own lock and read as copies.

#include "core/String.h"
#include "process/MediumInfo.h"

#include <atomic>
#include <ctime>
#include <mutex>

class Clock;
class Thread;

// A copy of a writer record for the status pages, read under the record's lock.
struct WriterSnapshot {
    int state = 0;
    int percentDone = 0;
    int fifo = 100;
    time_t deadline = 0;
    String mediumType;
    String peerAddress;
    String clientHost;
    String userId;
    int mbWritten = 0;
    int mbTotal = 0;
    int tray = 0; // WriterState::Tray
    long long bytesWritten = 0;
};

class WriterState {
public:
    enum State : int { free = 0, reserved = 1, blanking = 2, makingImage = 3, writing = 4, fixating = 5, verifying = 6, reading = 7 };
    // The tray as a medium check or a tray helper last saw it.
    enum Tray : int { trayUnknown = 0, trayClosed = 1, trayOpen = 2 };

    WriterState() = default;
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;

    std::atomic<Thread*> owner { nullptr };
    std::atomic<int> state { free };
    std::atomic<int> percentDone { 0 };
    std::atomic<int> fifo { 100 };
    std::atomic<bool> burnFreeSupported { false };
    std::atomic<time_t> reservationTime { 0 };
    std::atomic<time_t> deadline { 0 };
    std::atomic<time_t> jobStart { 0 };
    std::atomic<long long> totalExtents { 0 };
    std::atomic<long long> kbWritten { 0 };
    // The track being written, as the writing program reports it.
    std::atomic<int> mbWritten { 0 };
    std::atomic<int> mbTotal { 0 };
    std::atomic<int> tray { trayUnknown };
    // Everything written to media by this writer since the server started.
    std::atomic<long long> bytesWritten { 0 };

    // True when the thread holds this writer (it is the owner and the state is not free).
    bool isHeldBy(const Thread* thread) const { return owner.load() == thread && state.load() != free; }

    String getMediumType() const;
    void setMediumType(const String& text);
    String getPeerAddress() const;
    String getClientHost() const;
    void setClient(const String& peerAddress, const String& clientHost);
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
    WriterSnapshot snapshot() const;

    MediumInfo getMediumInfo() const;
    void setMediumInfo(const MediumInfo& info);
    void resetMediumInfo();

private:
    mutable std::mutex m_lock;
    String m_mediumType; // guarded by m_lock, as are the fields below
    String m_peerAddress;
    String m_clientHost;
    String m_userId;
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
