/*
 * Reads each line through Process, which also logs it, and has CdrdaoOutput interpret it before
 * returning it.
 */
#include "process/Cdrdao.h"

Cdrdao::Cdrdao(const String& program, MediumInfo* medium)
    : Process(program)
    , m_output(medium)
{
}

std::optional<String> Cdrdao::readLine(int timeoutSeconds)
{
    std::optional<String> line = Process::readLine(timeoutSeconds);
    if (line)
        m_output.interpret(*line);
    return line;
}
