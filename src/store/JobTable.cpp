/*
 * Keeps the numbered records of running and recently finished jobs. A job's thread adds lines and
 * one final reply to its record, and followers wait on the record's condition variable for them.
 * The table's lock covers only the lists and the next number; records are shared pointers, so one
 * dropped from the table lives on while somebody holds it.
 */
#include "store/JobTable.h"

#include <algorithm>
#include <chrono>

JobRecord::JobRecord(int number, const String& owner, bool ownerHasAccount, const String& peerAddress, const String& kind, int connection)
    : m_number(number)
    , m_owner(owner)
    , m_ownerHasAccount(ownerHasAccount)
    , m_peerAddress(peerAddress)
    , m_kind(kind)
    , m_connection(connection)
{
}

bool JobRecord::belongsTo(const String& owner, bool hasAccount, const String& peerAddress) const
{
    // An account and an anonymous client never match, even under the same name. For an account the
    // address plays no part.
    if (hasAccount != m_ownerHasAccount || !owner.equals(m_owner.view()))
        return false;
    return hasAccount || peerAddress.equals(m_peerAddress.view());
}

void JobRecord::addLine(const String& line)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Lines after the final reply are dropped, so a follower that was told the job has
        // finished has missed nothing.
        if (m_finished)
            return;
        m_lines.push_back(line);
        if (m_lines.size() > keptLines) {
            m_lines.pop_front();
            // Moves with each dropped line, so numbers stay fixed: after 450 lines the deque holds
            // 50 to 449.
            m_firstLine++;
        }
    }
    m_changed.notify_all();
}

void JobRecord::finish(bool ok, const String& text)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The first final reply stands; later ones change nothing.
        if (m_finished)
            return;
        m_finished = true;
        m_ok = ok;
        m_result = text;
    }
    m_changed.notify_all();
}

bool JobRecord::isFinished() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_finished;
}

bool JobRecord::follow(long long& next, std::vector<String>& lines, int timeoutMs, bool& ok, String& text)
{
    std::unique_lock<std::mutex> guard(m_lock);
    long long end = m_firstLine + static_cast<long long>(m_lines.size());
    if (next >= end && !m_finished) {
        // One wait, not a loop: it may end without a new line, and follow then returns false with
        // nothing added, so the caller asks again.
        m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs));
        end = m_firstLine + static_cast<long long>(m_lines.size());
    }
    next = std::max(next, m_firstLine);
    for (; next < end; next++)
        lines.push_back(m_lines[static_cast<size_t>(next - m_firstLine)]);
    if (!m_finished)
        return false;
    ok = m_ok;
    text = m_result;
    return true;
}

JobTable& JobTable::instance()
{
    static JobTable table;
    return table;
}

std::shared_ptr<JobRecord> JobTable::add(const String& owner, bool ownerHasAccount, const String& peerAddress, const String& kind, int connection)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto job = std::make_shared<JobRecord>(m_next++, owner, ownerHasAccount, peerAddress, kind, connection);
    m_running.push_back(job);
    return job;
}

void JobTable::retire(const std::shared_ptr<JobRecord>& job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto at = std::find(m_running.begin(), m_running.end(), job);
    // A job that is no longer running is not filed again, so a second call does no harm.
    if (at == m_running.end())
        return;
    m_running.erase(at);
    m_finished.push_back(job);
    if (m_finished.size() > keptFinished)
        m_finished.pop_front();
}

std::shared_ptr<JobRecord> JobTable::find(int number) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& job : m_running)
        if (job->number() == number)
            return job;
    for (const auto& job : m_finished)
        if (job->number() == number)
            return job;
    return nullptr;
}

std::vector<std::shared_ptr<JobRecord>> JobTable::running() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_running;
}
