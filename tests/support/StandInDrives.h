#pragma once
// The virtual drives of the stand-ins in a temporary directory, named in the environment for as
// long as the object lives; the stand-ins then run without their simulated delays.

#include "TestFiles.h"

#include <cstdlib>
#include <string>
#include <string_view>

class StandInDrives {
public:
    explicit StandInDrives(std::string_view prefix)
        : m_dir(prefix)
    {
        ::setenv("VDRIVEDIR", m_dir.file("vdrives").c_str(), 1);
        ::setenv("VDRIVE_TIMESCALE", "0", 1);
    }
    ~StandInDrives()
    {
        ::unsetenv("VDRIVEDIR");
        ::unsetenv("VDRIVE_TIMESCALE");
    }
    StandInDrives(const StandInDrives&) = delete;
    StandInDrives& operator=(const StandInDrives&) = delete;

    // The temporary directory; the drives are in its "vdrives".
    const std::string& root() const { return m_dir.path(); }

private:
    TempDir m_dir;
};
