#pragma once
// The connections of each peer address that are still starting: accepted, but without their
// first line (and, for "ORVPS", without a finished TLS handshake). Each holds a place from the
// accept on; a machine that already has maxConnectionsPerHost places gets no more, so idle
// connections cannot take all threads and slots. Thread-safe: one lock over the counts.

#include "core/String.h"

#include <map>
#include <mutex>
#include <string>

class StartingConnections;

// One counted place; given back once, by release or at the latest by the destructor.
class StartingPlace {
public:
    StartingPlace() = default;
    StartingPlace(StartingPlace&& other) noexcept;
    StartingPlace& operator=(StartingPlace&& other) noexcept;
    StartingPlace(const StartingPlace&) = delete;
    StartingPlace& operator=(const StartingPlace&) = delete;
    ~StartingPlace() { release(); }

    // False for a place that was refused (or already given back).
    explicit operator bool() const { return m_owner != nullptr; }
    void release();

private:
    friend class StartingConnections;
    StartingPlace(StartingConnections& owner, std::string address) : m_owner(&owner), m_address(std::move(address)) {}

    StartingConnections* m_owner = nullptr;
    std::string m_address;
};

class StartingConnections {
public:
    // The process-wide counts.
    static StartingConnections& instance();

    // A place for a new connection of address; an empty place (nothing counted) when the address
    // already has `limit` starting connections. A limit of 0 or less limits nothing.
    StartingPlace enter(const String& address, int limit);
    int count(const String& address);

private:
    friend class StartingPlace;
    void leave(const std::string& address);

    std::mutex m_lock;
    std::map<std::string, int> m_counts; // guarded by m_lock; addresses with none are removed
};
