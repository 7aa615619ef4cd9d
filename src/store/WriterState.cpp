/*
 * Keeps one record per writer and hands out copies of it under the record's lock. A job's thread
 * takes a record with reserve, reports through publish or update, and gives it back with release;
 * other threads read snapshots or leave a line with forwardLine, which the holder picks up. Each
 * change of the figures also refreshes an atomic refilling flag, so that WriterTable can poll the
 * records without locking them.
 */
#include "store/WriterState.h"

#include "core/Clock.h"

String WriterState::getMediumType() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_progress.mediumType;
}

void WriterState::setMediumType(const String& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_progress.mediumType = text;
}

String WriterState::getPreparer() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_preparer;
}

void WriterState::setPreparer(const String& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_preparer = text;
}

bool WriterState::forwardLine(int connection, const String& line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A line is taken only for the connection of the current job: with the writer held for
    // connection 7, a line from 8 is refused. Zero is refused outright, as it is the mark of a
    // free record. An untaken line is overwritten by the next one.
    if (connection <= 0 || connection != m_connection || !m_progress.isBusy())
        return false;
    m_forwardedLine = line;
    return true;
}

String WriterState::takeForwardedLine()
{
    std::lock_guard<std::mutex> guard(m_lock);
    String line = std::move(m_forwardedLine);
    // A moved-from string has no guaranteed content, so it is emptied explicitly; otherwise
    // hasForwardedLine could report the same line again.
    m_forwardedLine = String();
    return line;
}

int WriterState::holderConnection() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_progress.isBusy() ? m_connection : 0;
}

bool WriterState::hasForwardedLine() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_forwardedLine.isEmpty();
}

MediumInfo WriterState::getMediumInfo() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_medium;
}

void WriterState::setMediumInfo(const MediumInfo& info)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_medium = info;
}

void WriterState::resetMediumInfo()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_medium.reset();
}

WriterTable& WriterTable::instance()
{
    static WriterTable table;
    return table;
}

int WriterTable::findHeldBy(const Thread* thread) const
{
    for (int i = 0; i < size; ++i)
        if (m_writers[i].isHeldBy(thread))
            return i;
    return -1;
}

bool WriterTable::isRefillingBuffer() const
{
    for (const WriterState& writer : m_writers)
        if (writer.isRefillingBuffer())
            return true;
    return false;
}

void WriterTable::waitWhileWriting() const
{
    // No lock is held while sleeping, and the answer is only a snapshot: a writer may start
    // refilling right after the return.
    while (isRefillingBuffer())
        Clock::instance().sleepSeconds(1);
}

bool WriterState::isHeldBy(const Thread* thread) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The owner is atomic, but it is compared under the lock so that it belongs to the same
    // reservation as the activity.
    return owner.load() == thread && m_progress.isBusy();
}

WriterProgress WriterState::progress() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_progress;
}

Activity WriterState::activity() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_progress.activity;
}

bool WriterState::isRefillingBuffer() const
{
    // Relaxed order is enough, since the flag stands alone and no other data is read on the
    // strength of it.
    return m_refilling.load(std::memory_order_relaxed);
}

void WriterState::publish(const WriterProgress& value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_progress = value;
    progressChanged();
}

void WriterState::update(const std::function<void(WriterProgress&)>& change)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The callback runs with the lock held. The mutex is not recursive, so calling a locking
    // method of this record from it would deadlock.
    change(m_progress);
    progressChanged();
}

void WriterState::startOver(Activity activity)
{
    m_progress.percentDone = 0;
    m_progress.mbWritten = 0;
    m_progress.mbTotal = 0;
    // A full fifo is the neutral value: 99 or less would count as refilling as soon as the
    // activity turns to writing.
    m_progress.fifo = 100;
    m_progress.activity = activity;
    progressChanged();
}

void WriterState::reserve(Thread* holder, int connection, const String& peerAddress, const String& clientHost, time_t now,
    time_t until, const String& userId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connection = connection;
    m_progress.peerAddress = peerAddress;
    m_progress.clientHost = clientHost;
    m_progress.userId = userId;
    m_forwardedLine = String();
    // The preparer text outlives release and is cleared only here, when the next job takes the
    // writer.
    m_preparer = String();
    m_medium.reset();
    owner = holder;
    m_progress.reservationTime = now;
    m_progress.deadline = until;
    startOver(Activity::reserved);
}

void WriterState::release()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_medium.reset();
    startOver(Activity::free);
    owner = nullptr;
    m_connection = 0;
    m_forwardedLine = String();
}
