#pragma once
// The second port: answers GET and HEAD of /status.json and /metrics itself (when it has the
// status), and every other request with a redirect to the status page of the main port, built
// from the host name the browser used.

#include "core/Thread.h"
#include "core/UniqueFd.h"

class Status;
class WebContext;

class StatusServer : public Thread {
public:
    // status: borrowed, may be null (then every request is redirected).
    StatusServer(WebContext& context, int port, const Status* status = nullptr);
    // Opens the listening socket, then answers connections until the process ends.
    void run() override;
    // Answers one connection that has been accepted (the descriptor is not closed here).
    void answer(int fd);

    // Starts the thread when statusPortNo is not 0; false when there is none or it cannot start.
    static bool startIfConfigured(WebContext& context, const Status* status = nullptr);

private:
    WebContext& m_context;
    int m_port;
    const Status* m_status;
    int m_requestNo = 1;
};
