#pragma once
// The thread of one connection: runs the connection dispatcher on its socket and closes the
// socket when the dispatcher returns. Started detached; deletes itself when run returns.

#include "core/Thread.h"
#include "net/Socket.h"
#include "protocol/StartingConnections.h"

#include <memory>

class ZEDavuzov : public Thread {
public:
    // A connection's stack: the deepest work of a connection (TLS, PAM, the burn flows) needs
    // far less, and a thousand idle connections must not each reserve the default 8 MB. The
    // sanitizers' instrumented frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr size_t stackSize = 4 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    static constexpr size_t stackSize = 4 * 1024 * 1024;
#else
    static constexpr size_t stackSize = 512 * 1024;
#endif
#else
    static constexpr size_t stackSize = 512 * 1024;
#endif

    // The place counts the connection among its address's starting ones until the dispatcher
    // has its first line.
    explicit ZEDavuzov(std::unique_ptr<Socket> socket, StartingPlace place = {})
        : m_socket(std::move(socket))
        , m_place(std::move(place))
    {
        setStackSize(stackSize);
    }
    // The socket's destructor does the closing procedure.
    ~ZEDavuzov() override = default;

    // Never throws: an exception of the dispatcher is logged as "Exception: <message>".
    void run() override;

    Socket& getSocket() { return *m_socket; }

private:
    // The dispatcher's work for this connection.
    void serve();

    std::unique_ptr<Socket> m_socket;
    StartingPlace m_place;
};
