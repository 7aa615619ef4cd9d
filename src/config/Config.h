#pragma once
// All settings of the server: the typed configuration items (read by everybody through
// getActiveValue, getActiveInt and getActiveBoolean, names compared without regard to case),
// the legacy keys of the file, the configuration error state and the writer table.
// Items are read without a lock: they change only during a load or reload, and a reload after a
// configuration save runs only while no command connection is open. `m_errorLock` guards only
// the error state.
//
// Lookup failures throw Exception: "<name> does not exist", "invalid item in getActiveInt" (and
// the other accessors' names).

#include "config/ConfigItem.h"
#include "config/WriterInfo.h"
#include "core/String.h"

#include <memory>
#include <mutex>
#include <sys/types.h>

class Config {
public:
    static constexpr int maxItems = 200;
    static constexpr int maxWriters = 20;

    // The process-wide configuration; created by the program entry with the --config path.
    static Config& instance();
    static Config& create(const String& configFilePath);

    String getActiveValue(std::string_view name) const;
    int getActiveInt(std::string_view name) const;
    bool getActiveBoolean(std::string_view name) const;
    String getDefaultValue(std::string_view name) const;
    // Path of the program in use for a tool ("cdrecord", "mkisofs", "verify", "sox", …),
    // following the simulation and internal-path rules.
    String getToolPath(std::string_view tool) const;
    // Speed or number setting of one writer (index into the writer table) for a suffix such as
    // "no", "CD-R", "DVD"; 0 when the writer has no number. Creates missing per-writer items.
    int getDeviceInt(int writerIndex, std::string_view suffix);

    int findItem(std::string_view name) const;
    ConfigItem& item(int index) { return *m_items[index]; }
    int itemCount() const { return m_itemCount; }

    const String& getConfigDir() const { return m_configDir; }
    const String& getConfigFile() const { return m_configFile; }
    const String& getAccountsFile() const { return m_accountsFile; }
    const String& getGreetingFile() const { return m_greetingFile; }
    const String& getInsertCDFile() const { return m_insertCDFile; }

    // Writer table (detected writers, Part of the reload).
    WriterInfo& writer(int index) { return m_writers[index]; }
    int getWriterCount() const { return m_writerCount; }

    // Configuration error state: the first error of a load, its help page and its level.
    String getErrorText() const;
    String getErrorPage() const;
    int getErrorLevel() const;
    bool hasError() const { return getErrorLevel() > 0; }

private:
    Config() = default;

    mutable std::mutex m_errorLock;
    String m_configDir;
    String m_configFile;
    String m_accountsFile;
    String m_greetingFile;
    String m_insertCDFile;
    String m_errorText;
    String m_errorPage;
    int m_errorLevel = 0;
    int m_maxDeviceNo = 0;
    int m_writerCount = 0;
    WriterInfo m_writers[maxWriters];
    std::unique_ptr<ConfigItem> m_items[maxItems];
    int m_itemCount = 0;
};
