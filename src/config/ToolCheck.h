#pragma once
// The checks of the external programs that every reload runs: each tool the configuration
// needs must exist (as an internal copy and runnable as root where the kind asks for it), and
// the probes ask cdrecord, growisofs, mkisofs and the audio tools for their versions and
// abilities, filling the tool texts of the about page, mkisofsUTF8 (from an image made of a
// UTF-8 name), the large-file form, gracetime and cdrecordWantsTAO. A failed check throws
// Exception with its message and help page (or hint).

#include "core/String.h"

class Config;

class ToolCheck {
public:
    // Kind bits of checkTool.
    static constexpr int internalCopyAndRoot = 1;
    static constexpr int carried = 2;
    static constexpr int runsAsRoot = 4;

    explicit ToolCheck(Config& config) : m_config(config) {}

    void checkTool(const String& tool, int kind);
    // setting is the item that names path, for a hint that asks for a private copy.
    void checkRunsAsRoot(const String& path, const String& setting);
    void checkForResMgrPatch(const String& tool);
    void probeCdrecordVersion();
    void probeCdrecordOptions();
    void probeGrowisofsVersion();
    void testMkisofs();
    // Which form of a file of 4 GiB or more the configured mkisofs can write: ISO 9660 level 3
    // with several extents, else UDF beside a cut ISO 9660 size (-allow-limited-size), else none.
    // Measured on a sparse file in a scratch directory of the spool; never throws.
    void probeLargeFiles();
    // "mpg123", "ogg123" or "sox".
    void probeAudioTool(const String& tool);
    // Gives the server's user access to a device file through the root gate when it has none;
    // never throws (a missing device is only logged, the root gate's result is not examined).
    void prepareDevice(const String& path);

private:
    // What to run so that path may run as root, changing no program outside the installation's
    // own directories (the tools directory and binDir).
    String rootHint(const String& path, const String& setting) const;
    bool isOwnDirectory(const String& directory) const;
    // Whether mkisofs keeps a name beyond Latin-1 given as UTF-8, tried on a tiny tree.
    bool writesUTF8Names();

    Config& m_config;
};
