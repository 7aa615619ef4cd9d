// The sandbox's client: raw lines and bytes through the protocol client library's line channel,
// and the protocol client itself on the same connection.

#include "Sandbox.h"

#include "client/ProtocolClient.h"
#include "core/Exception.h"

#include <stdexcept>

namespace {

// Sends of a test wait this long for the server to take bytes before they count as failed.
constexpr int sendTimeoutMs = 30000;
constexpr int protocolTimeoutMs = 30000;

} // namespace

Sandbox::Client::Client(int port, const std::string& host)
{
    try {
        m_client = ProtocolClient::connect(String(host.c_str()), port, protocolTimeoutMs);
    } catch (const Exception&) {
        m_client.reset();
    }
}

Sandbox::Client::~Client() = default;
Sandbox::Client::Client(Client&& other) noexcept = default;
Sandbox::Client& Sandbox::Client::operator=(Client&& other) noexcept = default;

bool Sandbox::Client::isConnected() const
{
    return m_client && m_client->isOpen();
}

int Sandbox::Client::fd() const
{
    return isConnected() ? m_client->channel().transport().fd() : -1;
}

bool Sandbox::Client::send(const std::string& bytes)
{
    if (!isConnected())
        return false;
    try {
        m_client->channel().send(bytes, sendTimeoutMs);
        return true;
    } catch (const Exception&) {
        return false;
    }
}

std::optional<std::string> Sandbox::Client::readLine(int timeoutMs)
{
    if (!isConnected())
        return std::nullopt;
    String line;
    try {
        if (m_client->channel().readLine(line, timeoutMs < 0 ? 0 : timeoutMs) == LineChannel::ReadStatus::Line)
            return line.str();
    } catch (const Exception&) {
        // A connection reset ends the stream like a close: hand out a partial last line.
        std::string rest = takeBuffered();
        if (!rest.empty())
            return rest;
    }
    return std::nullopt;
}

std::string Sandbox::Client::readAll(int timeoutMs)
{
    waitClosed(timeoutMs);
    return takeBuffered();
}

bool Sandbox::Client::waitClosed(int timeoutMs)
{
    if (!isConnected())
        return false;
    try {
        return m_client->channel().waitClosed(timeoutMs < 0 ? 0 : timeoutMs);
    } catch (const Exception&) {
        return true;
    }
}

std::string Sandbox::Client::takeBuffered()
{
    return m_client ? m_client->channel().takeBuffered() : std::string();
}

void Sandbox::Client::shutdownSend()
{
    if (isConnected())
        m_client->channel().shutdownSend();
}

void Sandbox::Client::close()
{
    if (m_client)
        m_client->close();
}

ProtocolClient& Sandbox::Client::protocol()
{
    if (!m_client)
        throw std::logic_error("Sandbox::Client: not connected");
    return *m_client;
}
