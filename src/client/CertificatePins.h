#pragma once
// The certificates plinth trusts: the server's certificate is self-signed, so its fingerprint is
// stored on first use and every later connection must show the same one. One line per server,
// "HOST:PORT FINGERPRINT", in the file known_servers of the configuration directory, written
// atomically with mode 0600.

#include <optional>
#include <string>

class CertificatePins {
public:
    explicit CertificatePins(std::string path) : m_path(std::move(path)) {}

    // The pinned fingerprint of server ("host:port"); nullopt when there is none. Throws an
    // Exception when the file exists but cannot be read.
    std::optional<std::string> find(const std::string& server) const;
    // Stores or replaces the pin of server. Throws an Exception when it cannot be written.
    void store(const std::string& server, const std::string& fingerprint) const;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};
