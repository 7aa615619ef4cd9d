/*
 * Runs cdrdao and passes each line read to its CdrdaoOutput.
 */
#include "process/Cdrdao.h"

Cdrdao::Cdrdao(const String& program, MediumInfo* medium)
    : Process(program)
    , m_output(medium)
{
}

void Cdrdao::lineRead(const String& line)
{
    m_output.interpret(line);
}
