/*
 * Refills the stream's buffer with decrypted bytes from the channel and turns a closed or failed
 * connection into an exception.
 */
#include "tls/SSLInputStream.h"

#include "core/Exception.h"
#include "tls/SSLChannel.h"

SSLInputStream::SSLInputStream(SSLChannel& channel, int capacity)
    : InputStream(channel.getFd(), capacity)
    , m_channel(channel)
{
    // The descriptor's bytes are ciphertext.
    m_plainReads = false;
}

int SSLInputStream::fill()
{
    // Rewinds only once everything is consumed; unread bytes keep their place and new ones go
    // behind them.
    if (m_pos >= m_end)
        m_pos = m_end = 0;
    int room = static_cast<int>(m_buffer.size()) - m_end;
    if (room <= 0)
        return 0;
    int error = 0;
    int n = m_channel.read(m_buffer.data() + m_end, room, error);
    if (n > 0) {
        m_end += n;
        return n;
    }
    if (n == 0)
        throw Exception("SSL connection error %d", error);
    throw Exception("SSL_read error %d", error);
}
