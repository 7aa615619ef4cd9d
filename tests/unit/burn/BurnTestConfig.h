#pragma once
// The process-wide configuration of the burn tests (made once per test program): simulation
// on, one writer for CD-R at 8x.

#include "TestFiles.h"
#include "config/Config.h"

#include <cstdlib>

inline Config& burnTestConfiguration()
{
    static TempDir dir("burntest");
    static Config& config = []() -> Config& {
        ::setenv("CONFIGDIR", dir.path().c_str(), 1);
        writeTextFile(dir.file("config"), "simulation = true\nwaitForCD = 2\n");
        Config& created = Config::create(String(dir.file("config")));
        WriterInfo writer = created.getWriterInfo(0);
        writer.speedCDR = 8;
        writer.ident = "SIM CDRW";
        created.setWriter(0, writer);
        created.setWriterCount(1);
        return created;
    }();
    return config;
}
