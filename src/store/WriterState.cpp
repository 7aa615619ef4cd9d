#include "store/WriterState.h"

#include "core/Clock.h"

String WriterState::getMediumType() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_mediumType;
}

void WriterState::setMediumType(const String& text)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_mediumType = text;
}

String WriterState::getPeerAddress() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peerAddress;
}

String WriterState::getClientHost() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clientHost;
}

void WriterState::setClient(const String& peerAddress, const String& clientHost)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_peerAddress = peerAddress;
    m_clientHost = clientHost;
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
    if (connection <= 0 || connection != m_connection || state.load() == free)
        return false;
    m_forwardedLine = line;
    return true;
}

String WriterState::takeForwardedLine()
{
    std::lock_guard<std::mutex> guard(m_lock);
    String line = std::move(m_forwardedLine);
    m_forwardedLine = String();
    return line;
}

int WriterState::holderConnection() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return state.load() == free ? 0 : m_connection;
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
        if (writer.state.load() == WriterState::writing && writer.fifo.load() <= 99)
            return true;
    return false;
}

void WriterTable::waitWhileWriting() const
{
    while (isRefillingBuffer())
        Clock::instance().sleepSeconds(1);
}

void WriterState::reserve(Thread* holder, int connection, const String& peerAddress, const String& clientHost, time_t now,
    time_t until, const String& userId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connection = connection;
    m_peerAddress = peerAddress;
    m_clientHost = clientHost;
    m_userId = userId;
    m_forwardedLine = String();
    m_preparer = String();
    m_medium.reset();
    owner = holder;
    reservationTime = now;
    deadline = until;
    percentDone = 0;
    mbWritten = 0;
    mbTotal = 0;
    fifo = 100;
    state = reserved;
}

void WriterState::release()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_medium.reset();
    percentDone = 0;
    mbWritten = 0;
    mbTotal = 0;
    fifo = 100;
    state = free;
    owner = nullptr;
    m_connection = 0;
    m_forwardedLine = String();
}

WriterSnapshot WriterState::snapshot() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    WriterSnapshot copy;
    copy.state = state.load();
    copy.percentDone = percentDone.load();
    copy.fifo = fifo.load();
    copy.deadline = deadline.load();
    copy.mediumType = m_mediumType;
    copy.peerAddress = m_peerAddress;
    copy.clientHost = m_clientHost;
    copy.userId = m_userId;
    copy.mbWritten = mbWritten.load();
    copy.mbTotal = mbTotal.load();
    copy.tray = tray.load();
    copy.bytesWritten = bytesWritten.load();
    return copy;
}
