#include "net/ListenSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(ListenSocket, TheBacklogIsTheSystemsMaximum)
{
    int expected = SOMAXCONN;
    if (FILE* file = fopen("/proc/sys/net/core/somaxconn", "r")) {
        int value = 0;
        if (fscanf(file, "%d", &value) == 1 && value > 0)
            expected = value;
        fclose(file);
    }
    EXPECT_EQ(ListenSocket::backlog(), expected);
}

TEST(ListenSocket, ABurstOfConnectionsIsQueuedNotDropped)
{
    ListenSocket listener(0); // any free port
    sockaddr_in address {};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener.getFd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nobody accepts: each connection must still be made at once, from the queue. A short
    // queue drops the attempts beyond it, which the peer tries again only a second later.
    constexpr int burst = 100;
    std::vector<int> fds;
    for (int i = 0; i < burst; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    int connected = 0;
    for (int fd : fds) {
        struct pollfd p = { fd, POLLOUT, 0 };
        int error = -1;
        socklen_t size = sizeof error;
        if (::poll(&p, 1, 500) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            connected++;
        ::close(fd);
    }
    EXPECT_EQ(connected, burst);
}

} // namespace
