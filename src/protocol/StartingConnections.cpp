/*
 * Counts starting connections by address and hands out places that give their count back. enter
 * adds one under the lock and returns a place tied to the address; release, also called by the
 * destructor and by move assignment, leads to leave, which subtracts it. Moving a place empties
 * its source, so one count is returned once.
 */
#include "protocol/StartingConnections.h"

#include <utility>

StartingPlace::StartingPlace(StartingPlace&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
    , m_address(std::move(other.m_address))
{
}

StartingPlace& StartingPlace::operator=(StartingPlace&& other) noexcept
{
    if (this != &other) {
        // The place held so far is given back first, or its count would never go down.
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_address = std::move(other.m_address);
    }
    return *this;
}

void StartingPlace::release()
{
    if (StartingConnections* owner = std::exchange(m_owner, nullptr))
        owner->leave(m_address);
}

StartingConnections& StartingConnections::instance()
{
    static StartingConnections counts;
    return counts;
}

StartingPlace StartingConnections::enter(const String& address, int limit)
{
    std::lock_guard<std::mutex> guard(m_lock);
    int& count = m_counts[address.str()];
    // With a limit of 2, the third simultaneous connection is refused.
    if (limit > 0 && count >= limit) {
        if (count == 0)
            m_counts.erase(address.str());
        return StartingPlace();
    }
    ++count;
    return StartingPlace(*this, address.str());
}

int StartingConnections::count(const String& address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_counts.find(address.str());
    return found == m_counts.end() ? 0 : found->second;
}

void StartingConnections::leave(const std::string& address)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_counts.find(address);
    if (found != m_counts.end() && --found->second <= 0)
        m_counts.erase(found);
}
