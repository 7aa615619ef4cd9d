#pragma once
// What one client holds at once across all its connections: open sessions, jobs and reserved
// writers. A client is its account once it has logged in, else its address, so that one
// machine (or one account) cannot take every slot and writer while others wait. Each
// connection names its client here; the counts are read from the store's slots, the writer
// table and the jobs registered here. Thread-safe: one lock over the registry.

#include "core/String.h"

#include <map>
#include <mutex>

class ClientLimits {
public:
    static ClientLimits& instance();

    // The connection belongs to this client from now on (at its start: its address; after a
    // login: its account). `description` is how messages name the client.
    void setClient(int connection, const String& key, const String& description);
    // The connection has ended.
    void forget(int connection);

    // Each throws the refusal, logged by the setting's name, when the client of the connection
    // already holds the most it may; a limit of 0 means none.
    // Sessions open on the client's other connections (maxSessionsPerClient).
    void requireSessionAllowance(int connection) const;
    // Jobs the client's connections run or have queued (maxJobsPerClient); counts this
    // connection's job until the returned guard goes.
    class JobGuard {
    public:
        JobGuard(JobGuard&& other) noexcept : m_connection(other.m_connection) { other.m_connection = 0; }
        JobGuard(const JobGuard&) = delete;
        JobGuard& operator=(const JobGuard&) = delete;
        JobGuard& operator=(JobGuard&&) = delete;
        ~JobGuard();
        // The job no longer counts (before its final reply: a client that has it may start the
        // next one at once).
        void release();

    private:
        friend class ClientLimits;
        explicit JobGuard(int connection) : m_connection(connection) {}
        int m_connection;
    };
    JobGuard startJob(int connection);
    // Writers the client may still reserve (maxWritersPerClient less those its jobs hold; a
    // large number without a limit).
    int writersAllowed(int connection) const;
    // Throws the refusal when writersAllowed is 0.
    void requireWriterAllowance(int connection) const;

private:
    struct Entry {
        String key;
        String description;
        int jobs = 0;
    };
    // The client of the connection and every connection it has; false for an unknown one.
    bool clientOf(int connection, Entry& client, std::map<int, Entry>& all) const;
    int writersHeld(int connection) const;

    mutable std::mutex m_lock;
    std::map<int, Entry> m_connections; // guarded by m_lock
};
