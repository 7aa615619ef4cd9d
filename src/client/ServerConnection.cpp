/*
 * Brings a connection from nothing to a logged-in session and turns what goes wrong on the way
 * into messages for the person. connect() runs the steps in a fixed order: TCP, then optionally
 * TLS with the certificate check, the opening, the protocol version, the client's name and the
 * login. The transport passes from step to step by ownership until ProtocolClient takes it. Later
 * commands go through run, which hands each reply to expect.
 */
#include "client/ServerConnection.h"

#include "client/CertificatePins.h"
#include "client/JobEvent.h"
#include "client/PasswordInput.h"
#include "client/Plinth.h"
#include "client/TlsTransport.h"
#include "core/Exception.h"

#include <optional>

namespace Plinth {

// The login comes last, so the password is sent only after the certificate check, when TLS is on,
// and after admission.
void ServerConnection::connect()
{
    const ClientSettings& settings = m_settings;
    std::string where = serverName();
    std::unique_ptr<Transport> transport;
    try {
        transport = TcpTransport::connect(String(settings.host), settings.port, connectTimeoutMs);
    } catch (const Exception& e) {
        fail(Unreachable, "cannot reach the server at " + where + ": " + reasonOf(e.getMessage().str()));
    }
    if (settings.tls)
        transport = startTls(std::move(transport));
    // From here on waits use the client's own limit of 60 seconds; connectTimeoutMs, 15 seconds,
    // covers only the TCP connection and the TLS steps.
    m_client = std::make_unique<ProtocolClient>(std::move(transport), ProtocolClient::defaultTimeoutMs);
    Reply admission;
    try {
        // With TLS the first line already went out as "ORVPS" in startTls, so only the opening is
        // read; open() would send a second first line.
        admission = settings.tls ? m_client->readOpening() : m_client->open();
    } catch (const Exception& e) {
        fail(Unreachable, "the server at " + where + " did not greet: " + e.getMessage().str());
    }
    if (!admission.ok)
        fail(Unreachable, "the server at " + where + " refused the connection: " + admission.text.str());
    expect(m_client->setProtocol(protocolVersion), "setProtocol");
    // Named, the server tells this client which writer it reserved.
    expect(m_client->command("client", { String("Plinth"), String(clientVersion) }), "client");
    if (!settings.user.empty())
        login();
}

// Errors are swallowed because the connection is being ended anyway; close() follows whether or
// not the server answered.
void ServerConnection::quit()
{
    if (!m_client || !m_client->isOpen())
        return;
    try {
        m_client->command("quit");
    } catch (const Exception&) {
    }
    m_client->close();
}

Reply ServerConnection::expect(const Reply& reply, const std::string& what)
{
    // Refused for want of a login: as good as a failed login.
    if (!reply.ok && reply.text.str() == "Anonymous use is not permitted.")
        fail(Unreachable, "the server at " + serverName() + " does not allow anonymous use: give --user");
    // The name of the command or file is appended in parentheses, as in " (setProtocol)"; an empty
    // what leaves them out.
    if (!reply.ok)
        fail(JobFailed, explainFailure(reply.text.str(), "the writer") + (what.empty() ? "" : " (" + what + ")"));
    return reply;
}

Reply ServerConnection::run(std::string_view command, const std::vector<String>& arguments)
{
    try {
        return expect(m_client->command(command, arguments), std::string(command));
    } catch (const Exception& e) {
        fail(JobFailed, "the connection to the server broke: " + e.getMessage().str());
    }
}

// Cuts after the last ": ", so "a: b: c" gives "c". A message without one is returned whole.
std::string ServerConnection::reasonOf(const std::string& message)
{
    size_t colon = message.rfind(": ");
    return colon == std::string::npos ? message : message.substr(colon + 2);
}

std::unique_ptr<Transport> ServerConnection::startTls(std::unique_ptr<Transport> plain)
{
    std::string where = serverName();
    // The announcement is read a byte at a time: the handshake follows it directly, and
    // none of its bytes may be taken for text.
    std::string announcement;
    try {
        std::string_view request = "ORVPS\n";
        // A send may take only part of the request, so the rest is offered again until nothing is
        // left.
        while (!request.empty()) {
            size_t sent = plain->send(request.data(), request.size(), connectTimeoutMs);
            if (sent == 0)
                fail(Unreachable, "the server at " + where + " did not take the TLS request");
            request.remove_prefix(sent);
        }
        for (;;) {
            char c;
            // The time-out applies to each byte, not to the whole announcement.
            std::optional<size_t> got = plain->receive(&c, 1, connectTimeoutMs);
            if (!got || *got == 0)
                fail(Unreachable, "the server at " + where + " did not answer the TLS request");
            if (c == '\n')
                break;
            // Bounds what is collected from a peer that never sends a newline: 201 characters fit,
            // and one more without a newline ends the attempt.
            if (announcement.size() > 200)
                fail(Unreachable, "the server at " + where + " did not answer the TLS request");
            announcement.push_back(c);
        }
    } catch (const Exception& e) {
        fail(Unreachable, "the server at " + where + " did not answer the TLS request: " + e.getMessage().str());
    }
    // Tested before the general prefix, which this text also carries and would pass.
    if (announcement == "SSL: not available")
        fail(Unreachable, "the server at " + where + " does not offer TLS; plinth does not send the login over a connection you asked to encrypt");
    // rfind with position 0 matches only at the very start, which makes it a prefix test.
    if (announcement.rfind("SSL: ", 0) != 0)
        fail(Unreachable, "the server at " + where + " answered the TLS request with \"" + announcement + "\"");
    std::unique_ptr<TlsTransport> tls;
    try {
        tls = TlsTransport::handshake(std::move(plain), connectTimeoutMs);
    } catch (const Exception& e) {
        fail(Unreachable, e.getMessage().str());
    }
    // Copied out while the pointer still has the TLS type, because the next line moves the object
    // into a plain Transport pointer.
    std::string fingerprint = tls->fingerprint();
    std::unique_ptr<Transport> result = std::move(tls);
    // Checked before the transport is handed back, so no protocol command travels over a
    // connection whose certificate was rejected.
    checkPin(fingerprint);
    return result;
}

// Settles the certificate in order of precedence: a fingerprint from the settings, then a stored
// pin, then trust on first use. Returning normally means accepted; every refusal ends in fail.
void ServerConnection::checkPin(const std::string& fingerprint)
{
    const ClientSettings& settings = m_settings;
    std::string where = serverName();
    // A given fingerprint decides alone: the pin file is neither read nor changed. The texts are
    // compared exactly, so the setting must have the same form as the one TlsTransport reports.
    if (!settings.tlsFingerprint.empty()) {
        if (settings.tlsFingerprint != fingerprint)
            fail(Unreachable, "the certificate of " + where + " is not the one given with --tls-fingerprint (it has SHA256 " + fingerprint + "); not connecting");
        return;
    }
    if (settings.configDir.empty())
        fail(Unreachable, "no place to keep the server's certificate (HOME is not set); give --tls-fingerprint " + fingerprint);
    CertificatePins pins(settings.configDir + "/known_servers");
    std::optional<std::string> pinned;
    try {
        // Pins are looked up by "host:port", so the same machine on another port, or under another
        // name, counts as a new server.
        pinned = pins.find(where);
    } catch (const Exception& e) {
        fail(Unreachable, e.getMessage().str());
    }
    if (pinned) {
        if (*pinned != fingerprint)
            fail(Unreachable, "the certificate of " + where + " has CHANGED since plinth first trusted it (pinned SHA256 " + *pinned + ", now " + fingerprint
                    + "); someone may be listening in. If the server's certificate was replaced on purpose, remove its line from " + pins.path() + " or pin the new one with --tls-fingerprint");
        return;
    }
    try {
        // Stored before the person is told. If the pin cannot be kept, the connection is refused,
        // since the next run would have nothing to compare with.
        pins.store(where, fingerprint);
    } catch (const Exception& e) {
        fail(Unreachable, "cannot store the server's certificate: " + e.getMessage().str());
    }
    view().note("trusting the certificate of " + where + " on first use: SHA256 " + fingerprint + " (kept in " + pins.path() + ")");
}

void ServerConnection::login()
{
    const ClientSettings& settings = m_settings;
    // The password file takes precedence; the terminal is asked only when none is set.
    std::string password = settings.passwordFile.empty() ? askPassword("Password for " + settings.user + "@" + serverName() + ": ") : readPasswordFile(settings.passwordFile);
    // An empty password is refused here, without sending a login command.
    if (password.empty())
        fail(Unreachable, "no password given for " + settings.user);
    Reply reply;
    try {
        reply = m_client->command("login", { String(settings.user), String(password) });
    } catch (const Exception& e) {
        fail(Unreachable, "the connection broke during the login: " + e.getMessage().str());
    }
    if (reply.ok)
        return;
    std::string text = reply.text.str();
    // The server's texts are matched whole, full stop included; a text worded differently falls
    // through to the last message, which quotes it.
    if (text == "Invalid password.")
        fail(Unreachable, "login as " + settings.user + " failed: wrong password");
    if (text == "Unknown user.")
        fail(Unreachable, "login failed: the server has no account " + settings.user);
    fail(Unreachable, "login as " + settings.user + " failed: " + text);
}

} // namespace Plinth
