#include "tls/SSLSocket.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/File.h"
#include "daemon/Log.h"
#include "tls/SSLInputStream.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

SSLSocket::SSLSocket(const Socket& plain, const String& pemPath, std::string_view early, SSLContext::Deadline deadline)
    : Socket(::fcntl(plain.getFd(), F_DUPFD_CLOEXEC, 0))
{
    SSLContext& context = SSLContext::instance(pemPath, pemPath.isEmpty() ? internalPemPath() : String());
    try {
        m_channel = std::make_unique<SSLChannel>(context.accept(getFd(), early, deadline));
    } catch (const Exception&) {
        // The plain socket closes the connection; this duplicate has nothing to wait for.
        closeAtOnce();
        throw;
    }
    replaceInput(std::make_unique<SSLInputStream>(*m_channel, inputCapacity));
}

SSLSocket::~SSLSocket()
{
    // The input stream borrows the channel: drop it first.
    replaceInput(nullptr);
    m_channel.reset();
}

int SSLSocket::write(const char* buffer, int length)
{
    if (sendTimedOut())
        return 0;
    bool timedOut = false;
    int done = m_channel->write(buffer, length, sendDeadline(), &timedOut);
    if (timedOut)
        endAfterSendTimeout();
    return done;
}

String internalPemPath()
{
    Config& config = Config::instance();
    File dir(config.getConfigDir());
    return dir.getPath() + "/" + config.getActiveValue("SSLInternalPEMFile");
}

std::unique_ptr<Socket> switchToSSL(Socket& plain, std::string_view early, int handshakeSeconds)
{
    Config& config = Config::instance();
    if (!config.getActiveBoolean("SSL")) {
        plain.write(String("SSL: not available\n"));
        return nullptr;
    }
    Log& log = Log::instance();
    log.logText(3, "Switching to SSL...");
    String path = File(config.getConfigDir()).getPath() + "/ssl.pem";
    struct stat info;
    bool pemFile = ::stat(path.c_str(), &info) == 0;
    plain.write(String(pemFile ? "SSL: JRE\n" : "SSL: internal\n"));
    SSLContext::Deadline deadline;
    if (handshakeSeconds > 0)
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(handshakeSeconds);
    std::unique_ptr<Socket> socket;
    try {
        socket = std::make_unique<SSLSocket>(plain, pemFile ? path : String(), early, deadline);
    } catch (const Exception&) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            log.logf(1, "SSLHandshakeTimeout (%d s): no TLS handshake from %s, connection closed", handshakeSeconds,
                plain.getPeerAddress().c_str());
            plain.closeAtOnce();
        }
        throw;
    }
    log.logText(3, pemFile ? "JRE SSL_accept OK" : "SSL_accept OK");
    return socket;
}
