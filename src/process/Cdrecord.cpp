/*
 * Reads each line through Process and lets CdrecordOutput update its state before returning it.
 */
#include "process/Cdrecord.h"

#include "core/Exception.h"

Cdrecord::Cdrecord(const String& program, const String& device, MediumInfo* medium)
    : Process(program)
    , m_output(medium)
{
    addArg(String("dev=") + device);
}

std::optional<String> Cdrecord::readLine(int timeoutSeconds)
{
    std::optional<String> line = Process::readLine(timeoutSeconds);
    if (!line)
        return line;
    try {
        m_output.interpret(*line);
    } catch (const Exception&) {
        // terminate waits for the child's end, so the rethrown exception finds it reaped; the
        // other messages leave it running.
        if (m_output.terminateRequested())
            terminate();
        throw;
    }
    return line;
}
