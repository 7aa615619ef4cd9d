#pragma once
// The buffered input stream of a TLS connection: fills its buffer from the channel.

#include "core/InputStream.h"

class SSLChannel;

class SSLInputStream : public InputStream {
public:
    // The channel is borrowed: the socket that owns it outlives the stream.
    explicit SSLInputStream(SSLChannel& channel, int capacity = 16384);

protected:
    // Waits until the client sends. A closed connection throws "SSL connection error <code>"
    // (an end of stream for the readers), any other failure "SSL_read error <code>".
    int fill() override;

private:
    SSLChannel& m_channel;
};
