/*
 * Turns an accepted plain connection into a TLS one that is used through the same Socket
 * interface. Two entries lead here: switchToSSL answers the client in plain text first, acceptTLS
 * starts the handshake directly. Both choose the credentials by the presence of ssl.pem and share
 * the handshake with its time limit. The new socket owns the channel, and its input stream and
 * reader borrow it.
 */
#include "tls/SSLSocket.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/File.h"
#include "log/Log.h"
#include "tls/SSLInputStream.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>

// Works on a duplicate descriptor, so both sockets can close their own. The duplicates share their
// status flags, however: the non-blocking mode that the channel sets also applies to the plain
// socket.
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
    // The lambda refers to the channel object itself, which stays in place on the heap until the
    // destructor resets the pointer. The reader gets only the count; the error code is dropped.
    SSLChannel& channel = *m_channel;
    replaceReader(std::make_unique<MarkReader>(getFd(),
        [&channel](char* buffer, int length, std::chrono::steady_clock::time_point deadline) {
            int error = 0;
            return channel.read(buffer, length, error, deadline);
        },
        readerCapacity));
}

SSLSocket::~SSLSocket()
{
    // The readers borrow the channel: drop them first.
    replaceInput(nullptr);
    replaceReader(nullptr);
    m_channel.reset();
}

int SSLSocket::write(const char* buffer, int length)
{
    // After one send has timed out, later writes return 0 at once instead of each waiting for the
    // limit again.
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

namespace {

String pemFilePath()
{
    return File(Config::instance().getConfigDir()).getPath() + "/ssl.pem";
}

bool hasPemFile()
{
    struct stat info;
    // Existence is all that counts: a file that is present but unusable still rules out the
    // internal credentials.
    return ::stat(pemFilePath().c_str(), &info) == 0;
}

// The handshake with the credentials of the configuration directory, logged by the name of its
// limit when it takes too long.
std::unique_ptr<Socket> handshake(Socket& plain, bool pemFile, std::string_view early, int handshakeSeconds)
{
    SSLContext::Deadline deadline;
    if (handshakeSeconds > 0)
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(handshakeSeconds);
    try {
        return std::make_unique<SSLSocket>(plain, pemFile ? pemFilePath() : String(), early, deadline);
    } catch (const Exception&) {
        // The clock decides, not the kind of exception, so any failure at or after the deadline is
        // logged as a timeout. Earlier failures leave the plain socket open for the caller.
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            Log::instance().logf(1, "SSLHandshakeTimeout (%d s): no TLS handshake from %s, connection closed", handshakeSeconds,
                plain.getPeerAddress().c_str());
            plain.closeAtOnce();
        }
        throw;
    }
}

} // namespace

std::unique_ptr<Socket> switchToSSL(Socket& plain, std::string_view early, int handshakeSeconds)
{
    Config& config = Config::instance();
    if (!config.getActiveBoolean("SSL")) {
        plain.write(String("SSL: not available\n"));
        // Null means that TLS is switched off; the plain socket stays open and has already carried
        // the answer.
        return nullptr;
    }
    Log& log = Log::instance();
    log.logText(3, "Switching to SSL...");
    // Looked up once, so that the answer to the client and the credentials chosen for the
    // handshake agree.
    bool pemFile = hasPemFile();
    // The answer must go out before the handshake, while the connection still carries plain text.
    plain.write(String(pemFile ? "SSL: JRE\n" : "SSL: internal\n"));
    std::unique_ptr<Socket> socket = handshake(plain, pemFile, early, handshakeSeconds);
    log.logText(3, pemFile ? "JRE SSL_accept OK" : "SSL_accept OK");
    return socket;
}

std::unique_ptr<Socket> acceptTLS(Socket& plain, std::string_view early, int handshakeSeconds)
{
    // With TLS switched off nothing is sent, and null leaves the next step to the caller.
    if (!Config::instance().getActiveBoolean("SSL"))
        return nullptr;
    std::unique_ptr<Socket> socket = handshake(plain, hasPemFile(), early, handshakeSeconds);
    Log::instance().logf(3, "TLS connection from %s", plain.getPeerAddress().c_str());
    return socket;
}
