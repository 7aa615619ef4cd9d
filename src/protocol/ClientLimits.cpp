#include "protocol/ClientLimits.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "store/Store.h"
#include "store/WriterState.h"

#include <climits>
#include <set>

ClientLimits& ClientLimits::instance()
{
    static ClientLimits limits;
    return limits;
}

void ClientLimits::setClient(int connection, const String& key, const String& description)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Entry& entry = m_connections[connection];
    entry.key = key;
    entry.description = description;
}

void ClientLimits::forget(int connection)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connections.erase(connection);
}

bool ClientLimits::clientOf(int connection, Entry& client, std::map<int, Entry>& all) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_connections.find(connection);
    if (found == m_connections.end())
        return false;
    client = found->second;
    all = m_connections;
    return true;
}

void ClientLimits::requireSessionAllowance(int connection) const
{
    int limit = Config::instance().getActiveInt("maxSessionsPerClient");
    std::shared_ptr<Store> store = Store::instance();
    Entry client;
    std::map<int, Entry> all;
    if (limit <= 0 || !store || !clientOf(connection, client, all))
        return;
    int open = 0;
    for (int holder : store->openSessionConnections()) {
        auto entry = all.find(holder);
        if (holder != connection && entry != all.end() && entry->second.key == client.key)
            open++;
    }
    if (open < limit)
        return;
    Log::instance().logf(1, "maxSessionsPerClient (%d): %s has that many sessions open, session refused", limit,
        client.description.c_str());
    throw Exception(String::valueOf(limit) + " sessions of " + client.description + " (the maximum per client) are already open");
}

ClientLimits::JobGuard ClientLimits::startJob(int connection)
{
    int limit = Config::instance().getActiveInt("maxJobsPerClient");
    std::lock_guard<std::mutex> guard(m_lock);
    auto self = m_connections.find(connection);
    if (self == m_connections.end())
        return JobGuard(0);
    int jobs = 0;
    for (const auto& [number, entry] : m_connections)
        if (entry.key == self->second.key)
            jobs += entry.jobs;
    if (limit > 0 && jobs >= limit) {
        Log::instance().logf(1, "maxJobsPerClient (%d): %s has that many jobs, job refused", limit, self->second.description.c_str());
        throw Exception(String::valueOf(limit) + " jobs of " + self->second.description + " (the maximum per client) are already queued");
    }
    self->second.jobs++;
    return JobGuard(connection);
}

ClientLimits::JobGuard::~JobGuard()
{
    release();
}

void ClientLimits::JobGuard::release()
{
    if (m_connection == 0)
        return;
    ClientLimits& limits = ClientLimits::instance();
    std::lock_guard<std::mutex> guard(limits.m_lock);
    auto self = limits.m_connections.find(m_connection);
    if (self != limits.m_connections.end() && self->second.jobs > 0)
        self->second.jobs--;
    m_connection = 0;
}

int ClientLimits::writersHeld(int connection) const
{
    Entry client;
    std::map<int, Entry> all;
    if (!clientOf(connection, client, all))
        return 0;
    std::set<int> mine;
    for (const auto& [number, entry] : all)
        if (entry.key == client.key)
            mine.insert(number);
    WriterTable& writers = WriterTable::instance();
    int held = 0;
    for (int i = 0; i < WriterTable::size; i++)
        if (mine.count(writers[i].holderConnection()) != 0)
            held++;
    return held;
}

int ClientLimits::writersAllowed(int connection) const
{
    int limit = Config::instance().getActiveInt("maxWritersPerClient");
    if (limit <= 0)
        return INT_MAX;
    return std::max(0, limit - writersHeld(connection));
}

void ClientLimits::requireWriterAllowance(int connection) const
{
    if (writersAllowed(connection) > 0)
        return;
    Entry client;
    std::map<int, Entry> all;
    clientOf(connection, client, all);
    int limit = Config::instance().getActiveInt("maxWritersPerClient");
    Log::instance().logf(1, "maxWritersPerClient (%d): %s holds that many writers, writer refused", limit, client.description.c_str());
    throw Exception(String::valueOf(limit) + " writers (the maximum per client) are already reserved for " + client.description);
}
