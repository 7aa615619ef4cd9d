#include "core/Thread.h"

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
    int result = pthread_create(&id, &attributes, startRoutine, this);
    pthread_attr_destroy(&attributes);
    if (result != 0)
        return false;
    pthread_detach(id);
    return true;
}

void* Thread::startRoutine(void* self)
{
    auto* thread = static_cast<Thread*>(self);
    pthread_setspecific(currentKey, thread);
    thread->m_threadId = pthread_self();
    int tid = systemThreadId();
    if (mainThread == nullptr || tid != mainThread->m_number)
        thread->m_number = tid;
    try {
        thread->run();
    } catch (...) {
        // run is the top of the thread: nothing may escape it.
    }
    delete thread;
    pthread_setspecific(currentKey, nullptr);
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

int Thread::liveThreads()
{
    std::lock_guard<std::mutex> guard(bookkeepingLock);
    return liveThreadCount;
}
