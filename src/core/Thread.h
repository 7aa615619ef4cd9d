#pragma once
// Base of every thread of the server. A started thread is detached and deletes its own object
// when run returns: the one sanctioned self-owning object. `number` identifies the thread in
// log lines. The system thread behind an ended object waits a moment for the next object to
// start before it ends, so objects started one after another may share a thread (and number).

#include <cstddef>
#include <pthread.h>

class Thread {
public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void run() {}

    // Creates a detached system thread that runs this object and then deletes it. Returns false
    // (and leaves the object to its owner) when the thread cannot be created.
    bool start();
    // The stack of the thread start creates, in bytes; 0 (the default) takes the system's.
    void setStackSize(size_t bytes) { m_stackSize = bytes; }
    int getNumber() const { return m_number; }
    pthread_t getThreadId() const { return m_threadId; }

    // The calling thread's object; nullptr in threads not started through Thread.
    static Thread* currentThread();
    // Start-up: numbering from the process id, and the object of the initial thread.
    static void initialize();
    // After the daemon's fork: renumbers the main thread from the child's process id.
    static void adoptMainThread(int processId);
    static int liveThreads();
    // System threads waiting for an object to run.
    static int idleSystemThreads();

private:
    static void* startRoutine(void* start);

    pthread_t m_threadId;
    int m_number;
    size_t m_stackSize = 0;
};
