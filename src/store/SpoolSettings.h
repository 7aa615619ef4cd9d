#pragma once
// What the spool reads of the configuration: the server's configuration in the daemon, a table
// of values in tests. Lookups throw the configuration's own exception for a missing item.

#include "core/String.h"

#include <string_view>

class SpoolSettings {
public:
    virtual ~SpoolSettings() = default;

    virtual String getValue(std::string_view name) const = 0;
    virtual int getInt(std::string_view name) const = 0;
    virtual bool getBoolean(std::string_view name) const = 0;
    // The key "removeSessions", kept outside the item table (false when absent).
    virtual bool removeSessions() const = 0;

    // The configured writers: their number, each one's image file, and whether it only reads
    // (a read capability and no write speed for any medium).
    virtual int writerCount() const = 0;
    virtual String writerImageFile(int writer) const = 0;
    virtual bool writerIsReadOnly(int writer) const = 0;
};

// The process configuration seen as SpoolSettings.
const SpoolSettings& configSpoolSettings();
