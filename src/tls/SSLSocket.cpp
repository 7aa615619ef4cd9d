#include "tls/SSLSocket.h"

#include "config/Config.h"
#include "core/File.h"
#include "tls/SSLInputStream.h"

#include <fcntl.h>

SSLSocket::SSLSocket(const Socket& plain, const String& pemPath)
    : Socket(::fcntl(plain.getFd(), F_DUPFD_CLOEXEC, 0))
{
    SSLContext& context = SSLContext::instance(pemPath, pemPath.isEmpty() ? internalPemPath() : String());
    m_channel = std::make_unique<SSLChannel>(context.accept(getFd()));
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
    return m_channel->write(buffer, length);
}

String internalPemPath()
{
    Config& config = Config::instance();
    File dir(config.getConfigDir());
    return dir.getPath() + "/" + config.getActiveValue("SSLInternalPEMFile");
}
