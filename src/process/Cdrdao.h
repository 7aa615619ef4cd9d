#pragma once
// cdrdao run as a child, with its output lines interpreted on the way to the caller
// (CdrdaoOutput). The program path comes from the caller.

#include "process/CdrdaoOutput.h"
#include "process/Process.h"

class Cdrdao : public Process {
public:
    Cdrdao(const String& program, MediumInfo* medium);


    const CdrdaoOutput& output() const { return m_output; }
    int progress() const { return m_output.progress(); }
    int getMBWritten() const { return m_output.getMBWritten(); }
    int getMBTotal() const { return m_output.getMBTotal(); }
    int getBuffer() const { return m_output.getBuffer(); }

protected:
    void lineRead(const String& line) override;

private:
    CdrdaoOutput m_output;
};
