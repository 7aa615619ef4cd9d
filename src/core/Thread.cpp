#include "core/Thread.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::mutex bookkeepingLock;
int liveThreadCount = 0;
int nextNumber = 0;
pthread_key_t currentKey;
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
Thread* mainThread = nullptr;

void makeKey()
{
    pthread_key_create(&currentKey, nullptr);
    std::lock_guard<std::mutex> guard(bookkeepingLock);
    if (nextNumber == 0)
        nextNumber = static_cast<int>(::getpid());
}

int systemThreadId()
{
    return static_cast<int>(::syscall(SYS_gettid));
}

// A system thread whose object has ended waits a moment for the next object to run before it
// ends too: creating a thread, the faults on its fresh stack and the release of that stack
// (a flush of every processor's address cache) cost more than a short request itself. A burst
// leaves at most maxIdle such threads behind, each for at most idleTime.
constexpr size_t maxIdle = 64;
constexpr auto idleTime = std::chrono::seconds(2);

struct Idle {
    explicit Idle(size_t size) : stackSize(size) {}
    size_t stackSize;
    Thread* next = nullptr;
    std::condition_variable wake;
};

// A plain table: idle threads may still wake while the process ends and its statics go.
std::mutex idleLock;
Idle* idleThreads[maxIdle]; // guarded by idleLock, the most recently idle last
size_t idleCount = 0;

void removeIdle(size_t at)
{
    for (size_t i = at; i + 1 < idleCount; ++i)
        idleThreads[i] = idleThreads[i + 1];
    --idleCount;
}

// Hands the object to an idle thread with that stack size; false when there is none.
bool handToIdle(Thread* thread, size_t stackSize)
{
    std::lock_guard<std::mutex> guard(idleLock);
    for (size_t i = idleCount; i-- > 0;) {
        Idle* idle = idleThreads[i];
        if (idle->stackSize != stackSize)
            continue;
        removeIdle(i);
        idle->next = thread;
        idle->wake.notify_one();
        return true;
    }
    return false;
}

// The next object for the calling thread, nullptr when it is to end.
Thread* waitForNext(size_t stackSize)
{
    Idle self(stackSize);
    std::unique_lock<std::mutex> guard(idleLock);
    if (idleCount >= maxIdle)
        return nullptr;
    idleThreads[idleCount++] = &self;
    if (!self.wake.wait_for(guard, idleTime, [&] { return self.next != nullptr; })) {
        for (size_t i = 0; i < idleCount; ++i)
            if (idleThreads[i] == &self) {
                removeIdle(i);
                break;
            }
    }
    return self.next;
}

struct StartArguments {
    Thread* thread;
    size_t stackSize;
};

} // namespace

Thread::Thread()
    : m_threadId(pthread_self())
{
    pthread_once(&keyOnce, makeKey);
    std::lock_guard<std::mutex> guard(bookkeepingLock);
    ++liveThreadCount;
    m_number = nextNumber++;
}

Thread::~Thread()
{
    std::lock_guard<std::mutex> guard(bookkeepingLock);
    --liveThreadCount;
}

bool Thread::start()
{
    pthread_t id;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (m_stackSize > 0)
        pthread_attr_setstacksize(&attributes, m_stackSize);
    size_t stackSize = m_stackSize;
    if (handToIdle(this, stackSize)) {
        pthread_attr_destroy(&attributes);
        return true;
    }
    auto arguments = std::make_unique<StartArguments>(StartArguments { this, stackSize });
    int result = pthread_create(&id, &attributes, startRoutine, arguments.get());
    pthread_attr_destroy(&attributes);
    if (result != 0)
        return false;
    arguments.release(); // the new thread's now
    pthread_detach(id);
    return true;
}

void* Thread::startRoutine(void* start)
{
    StartArguments arguments = *std::unique_ptr<StartArguments>(static_cast<StartArguments*>(start));
    // Each object starts with the signal mask a new thread would have had.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    int tid = systemThreadId();
    for (Thread* thread = arguments.thread; thread != nullptr; thread = waitForNext(arguments.stackSize)) {
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        pthread_setspecific(currentKey, thread);
        thread->m_threadId = pthread_self();
        if (mainThread == nullptr || tid != mainThread->m_number)
            thread->m_number = tid;
        try {
            thread->run();
        } catch (...) {
            // run is the top of the thread: nothing may escape it.
        }
        delete thread;
        pthread_setspecific(currentKey, nullptr);
    }
    return nullptr;
}

Thread* Thread::currentThread()
{
    pthread_once(&keyOnce, makeKey);
    return static_cast<Thread*>(pthread_getspecific(currentKey));
}

void Thread::initialize()
{
    pthread_once(&keyOnce, makeKey);
    if (mainThread != nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(bookkeepingLock);
        nextNumber = static_cast<int>(::getpid());
    }
    mainThread = new Thread();
    pthread_setspecific(currentKey, mainThread);
}

void Thread::adoptMainThread(int processId)
{
    if (mainThread == nullptr || liveThreads() != 1 || mainThread->m_number == processId)
        return;
    delete mainThread;
    {
        std::lock_guard<std::mutex> guard(bookkeepingLock);
        nextNumber = processId;
    }
    mainThread = new Thread();
    pthread_setspecific(currentKey, mainThread);
}

int Thread::idleSystemThreads()
{
    std::lock_guard<std::mutex> guard(idleLock);
    return static_cast<int>(idleCount);
}

int Thread::liveThreads()
{
    std::lock_guard<std::mutex> guard(bookkeepingLock);
    return liveThreadCount;
}
