/*
 * Sorts readcd's lines by their start: "addr: 5120 cnt: 32" gives address 5120, "end: 9000" end
 * 9000, others nothing.
 */
#include "process/ReadcdOutput.h"

#include <cstdio>

ReadcdEvent interpretReadcdLine(const String& line)
{
    long long sector = -1;
    if (line.startsWith("addr:")) {
        if (sscanf(line.c_str(), "addr: %lld", &sector) != 1)
            sector = -1;
        return ReadcdAddress { sector };
    }
    if (sscanf(line.c_str(), "end: %lld", &sector) == 1)
        return ReadcdEnd { sector };
    return std::monostate {};
}
