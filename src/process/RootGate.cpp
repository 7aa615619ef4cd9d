#include "process/RootGate.h"

#include "core/Exception.h"
#include "log/Log.h"
#include "process/Process.h"

#include <cerrno>

namespace {

// Plain run of the helper; a helper that cannot be started counts as a failed call.
int runGate(Process& gate)
{
    try {
        return gate.run();
    } catch (const Exception& e) {
        Log::instance().write(3, String("RootGate: ") + gate.getArg(1) + ": " + e.getMessage());
        return -1;
    }
}

// Writes all of text to the child's input, waiting while the pipe is full.
bool feed(Process& gate, const String& text)
{
    const char* data = text.c_str();
    size_t left = static_cast<size_t>(text.length());
    while (left > 0) {
        gate.waitIO();
        ssize_t n = gate.writeInput(data, left);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The helper takes a line for each text: a line feed would end one early (checking a shorter
// password, or another user than the server then lets in), and a NUL ends its strings.
bool fitsOnOneLine(const String& text)
{
    return text.indexOf('\n') < 0 && text.view().find('\0') == std::string_view::npos;
}

}

void RootGate::checkPAM(const String& rootGatePath, const String& userId, const String& password)
{
    Log& log = Log::instance();
    bool authenticated = false;
    int result = -1;
    if (!fitsOnOneLine(userId) || !fitsOnOneLine(password)) {
        log.write(3, "RootGate::checkPAM: line feed or NUL in the user id or password");
        throw Exception("Could not authenticate with PAM");
    }
    try {
        Process gate(rootGatePath);
        gate.addArg("-pam");
        gate.start(nullptr, false);
        // The helper's answer follows its input; a helper that stops reading early is answered
        // by its own output and result, so a failed feed is not an error by itself.
        feed(gate, userId + "\n" + password + "\n");
        gate.closeStdin();
        while (std::optional<String> line = gate.readLine(30)) {
            log.write(3, *line);
            if (line->indexOf("authenticated") >= 0)
                authenticated = true;
        }
        result = gate.getResult();
    } catch (const Exception& e) {
        log.write(3, String("RootGate::checkPAM: ") + e.getMessage());
        authenticated = false;
    }
    if (!authenticated || result != 0)
        throw Exception("Could not authenticate with PAM");
}

int RootGate::resetSCSI(const String& rootGatePath)
{
    Process gate(rootGatePath);
    gate.addArg("resetSCSI");
    return runGate(gate);
}

int RootGate::prepareDevice(const String& rootGatePath, const String& devicePath, uid_t uid)
{
    Process gate(rootGatePath);
    gate.addArg("prepareDevice");
    gate.addArg(devicePath);
    gate.addArg("%u", static_cast<unsigned>(uid));
    return runGate(gate);
}

int RootGate::setScheduler(const String& rootGatePath, pid_t pid)
{
    Process gate(rootGatePath);
    gate.addArg("setScheduler");
    gate.addArg("%d", static_cast<int>(pid));
    gate.addArg("RR");
    gate.addArg("%d", schedulerPriority);
    return runGate(gate);
}
