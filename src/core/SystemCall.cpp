#include "core/SystemCall.h"

#include <algorithm>
#include <poll.h>

Exception systemError(const char* call, std::string_view object, int error)
{
    String text(call);
    if (!object.empty())
        text.append(' ').append(object);
    return Exception(text + ": " + strerror(error));
}

bool pollUntil(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline != noDeadline) {
            long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            timeout = static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
        }
        struct pollfd p { fd, events, 0 };
        int ready = ::poll(&p, 1, timeout);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}
