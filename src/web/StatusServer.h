#pragma once
// The second port: answers every request with a redirect to the status page of the main port,
// built from the host name the browser used.

#include "core/Thread.h"
#include "core/UniqueFd.h"

class WebContext;

class StatusServer : public Thread {
public:
    explicit StatusServer(WebContext& context, int port);
    // Opens the listening socket, then answers connections until the process ends.
    void run() override;
    // Answers one connection that has been accepted (the descriptor is not closed here).
    void answer(int fd);

    // Starts the thread when statusPortNo is not 0; false when there is none or it cannot start.
    static bool startIfConfigured(WebContext& context);

private:
    WebContext& m_context;
    int m_port;
    int m_requestNo = 1;
};
