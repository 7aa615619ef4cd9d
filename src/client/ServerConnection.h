#pragma once
// plinth's connection to the server: the TCP connection, or TLS with the server's certificate
// pinned on first use; the opening and admission; protocol version 6; the client's name; and
// the login with a password from a private file or the terminal. Failures end plinth through
// a Failure with the exit status they deserve (3 for a server that cannot be reached or
// refuses the connection or the login).

#include "client/ClientSettings.h"
#include "client/ProgressView.h"
#include "client/ProtocolClient.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Plinth {

constexpr int protocolVersion = 6;
constexpr const char* clientVersion = "2.8.1";
constexpr int connectTimeoutMs = 15000;

// Borrows the settings and the view, which outlive it. Not thread-safe.
class ServerConnection {
public:
    ServerConnection(const ClientSettings& settings, ProgressView& view) : m_settings(settings), m_view(view) {}
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Valid after connect().
    ProtocolClient& client() { return *m_client; }
    ProgressView& view() { return m_view; }
    const ClientSettings& settings() const { return m_settings; }
    bool loggedIn() const { return !m_settings.user.empty(); }
    bool isConnected() const { return m_client && m_client->isOpen(); }

    // Connects, is admitted, sets the protocol version and the client's name, and logs in when
    // the settings name an account.
    void connect();
    // "quit" and the end of the connection; nothing when it is closed already.
    void quit();

    // Any command whose ERR ends plinth as a failed job (a refusal of anonymous use as a failed
    // login); what names the command or file in the message.
    Reply expect(const Reply& reply, const std::string& what);
    // The command, its reply checked by expect; a broken connection fails the job.
    Reply run(std::string_view command, const std::vector<String>& arguments = {});

    std::string serverName() const { return m_settings.host + ":" + std::to_string(m_settings.port); }

private:
    // The system's reason at the end of a connect message.
    static std::string reasonOf(const std::string& message);
    // "ORVPS", the announcement, the handshake and the pin check.
    std::unique_ptr<Transport> startTls(std::unique_ptr<Transport> plain);
    void checkPin(const std::string& fingerprint);
    void login();

    const ClientSettings& m_settings;
    ProgressView& m_view;
    std::unique_ptr<ProtocolClient> m_client;
};

} // namespace Plinth
