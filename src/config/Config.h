#pragma once
// All settings of the server: the typed configuration items (read by everybody through
// getActiveValue, getActiveInt and getActiveBoolean, names compared without regard to case),
// the legacy keys of the file, the configuration error state and the writer table.
//
// Values change only during a load or reload, a configuration save, and when getDeviceInt or
// writer detection adds a per-writer item. A shared lock guards the item table and the values,
// and the texts beside them (tool texts, user and group names, editor notes, legacy texts), so
// a connection thread never reads a text while a reload overwrites it or searches the table
// while an item is inserted; texts are handed out as copies made under that lock. A second
// shared lock guards the writer table's entries, which getWriterInfo copies whole; the other
// fields a reload sets are atomic. `m_errorLock` guards the error state. ConfigItem objects are
// never removed, so a reference to one stays valid.
//
// Lookup failures throw Exception: "<name> does not exist", "invalid item in getActiveInt" (and
// the other accessors' names).

#include "config/ConfigItem.h"
#include "config/ReloadSteps.h"
#include "config/WriterInfo.h"
#include "core/String.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

class Config {
public:
    static constexpr int maxWriters = 20;
    // The built-in items and, for every writer the server can have, the fifteen items of its own
    // (its number and fourteen speeds), with room to spare.
    static constexpr int maxItems = 160 + 16 * maxWriters;
    static constexpr int toolTextCount = 7;
    // The editor password that a fresh installation would otherwise keep: when the password file
    // is missing, reading it gives this text, and start-up then replaces it by a random one.
    static constexpr const char* defaultEditorPassword = "plumtree";
    // Numbers of the tool-description texts (shown on the about page).
    enum ToolText { cdrecordText = 1, growisofsText = 2, mkisofsText = 3, mpg123Text = 4, ogg123Text = 5, soxText = 6 };

    // The process-wide configuration. create() builds it once with the --config path ("" for
    // the default) and runs the construction: items, user and group ids, load, password default.
    // Errors of the construction are printed as "Config::load(): " + message; they do not throw.
    static Config& create(const String& configFilePath);
    static Config& instance();
    // True once create() has run.
    static bool exists();

    // What a constructor does after making the items: the whole construction, or nothing (to
    // check the files without writing any).
    enum class Construction { full, itemsOnly };
    // Runs the same construction for a private object (tests, tools).
    explicit Config(const String& configFilePath, Construction construction = Construction::full);
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // ---- items ----
    String getActiveValue(std::string_view name) const;
    int getActiveInt(std::string_view name) const;
    bool getActiveBoolean(std::string_view name) const;
    String getDefaultValue(std::string_view name) const;
    String getEditorValue(std::string_view name) const;
    int getEditorInt(std::string_view name) const;
    bool getEditorBoolean(std::string_view name) const;
    // Path of the program in use for a tool ("cdrecord", "mkisofs", "verify", "sox", …),
    // following the simulation and internal-path rules.
    String getToolPath(std::string_view tool) const;
    // The item getToolPath reads for a tool ("cdrecordInternalPath", "verifyPath", …).
    String getToolSetting(std::string_view tool) const;
    // Where the installation keeps its private copies of the burning programs (TOOLSDIR).
    String getToolsDir() const;
    // Speed or number setting of one writer (index into the writer table) for a suffix such as
    // "no", "CD-R", "DVD" (the "DVD" value is multiplied by 9); 0 when the writer has no number.
    // A missing per-writer item is created with 0.
    int getDeviceInt(int writerIndex, std::string_view suffix);
    // The speeds writer writerIndex reads at, from its "CD" and "DVD" items.
    ReadSpeeds getReadSpeeds(int writerIndex);
    // The same for the writer whose key is given.
    int getDeviceInt(const String& writerKey, std::string_view suffix);

    // Several active values read under one hold of the table lock, so that they all come from
    // the same load (a burn job's settings). It holds the lock while it lives: keep it short and
    // call no other accessor of the Config meanwhile. Lookups throw as the accessors do.
    class ActiveValues {
    public:
        explicit ActiveValues(const Config& config) : m_config(config), m_lock(config.m_itemLock) {}
        String value(std::string_view name) const;
        int intValue(std::string_view name) const;
        bool boolean(std::string_view name) const;
        // The default value in file form ("on"/"off", decimal, the text).
        String defaultText(std::string_view name) const;
        // What getToolPath gives.
        String toolPath(std::string_view tool) const;
        // Texts the load sets beside the items.
        String organization() const { return m_config.m_organization; }
        String eMailOnError() const { return m_config.m_eMailOnError; }

    private:
        const Config& m_config;
        std::shared_lock<std::shared_mutex> m_lock;
    };

    // Index of the item, or -1.
    int findItem(std::string_view name) const;
    // Inserts in name order; throws "<name> already exists" or, when all slots are used,
    // "Cannot add <name>: the item table is full". Returns the index.
    int addItem(std::unique_ptr<ConfigItem> item);
    // Adds an Integer per-writer item with all four values set to value; returns it.
    ConfigItem& addIntItem(const String& name, int value);
    // Index order is name order; indices shift when an item is added.
    ConfigItem& item(int index) { return *m_items[index]; }
    const ConfigItem& item(int index) const { return *m_items[index]; }
    // The item of that name; throws "<name> does not exist".
    ConfigItem& getItem(std::string_view name);
    int itemCount() const { return m_itemCount; }

    void setFileValueFromText(ConfigItem& item, std::string_view text);
    void setEditorValueFromText(ConfigItem& item, std::string_view text);
    // Throws what setEditorValueFromText would throw for text, and changes nothing.
    void checkValueText(const ConfigItem& item, std::string_view text) const;
    // The note the editor shows beside an item, read and set under the table lock.
    String getEditorNote(const ConfigItem& item) const;
    void setEditorNote(ConfigItem& item, const String& note);
    // fileValue := editorValue, except for "password", which is never copied.
    void copyEditorToFile(ConfigItem& item);
    // The same for every item, under one hold of the table lock (items may be added meanwhile).
    void copyEditorValuesToFile();
    // The editor value as the pages show it ("on"/"off", decimal, the text), looked up and read
    // under one hold of the table lock; throws "<name> does not exist".
    String getEditorText(std::string_view name) const;
    void copyFileToEditor(ConfigItem& item);
    // Sets one value of an Integer item under the table lock.
    void setFileInt(ConfigItem& item, int value);
    void setActiveInt(ConfigItem& item, int value);
    void setDefaultInt(ConfigItem& item, int value);
    void activateFileValues();
    // Name, file value and default value of every item as file text ("on"/"off", decimal, the
    // text), in table order, read under the table lock (for rewriting the configuration file).
    struct ItemFileTexts {
        String name;
        String fileText;
        String defaultText;
    };
    std::vector<ItemFileTexts> getFileTexts() const;

    // ---- files ----
    const String& getConfigDir() const { return m_configDir; }
    const String& getConfigFile() const { return m_configFile; }
    const String& getAccountsFile() const { return m_accountsFile; }
    const String& getGreetingFile() const { return m_greetingFile; }
    const String& getInsertCDFile() const { return m_insertCDFile; }
    String getPasswordFile() const;
    // The clear text of a generated first password, readable only by the server's user.
    String getInitialPasswordFile() const;

    // Reads both configuration files and activates the values. Throws "Cannot open the config
    // file <path>" when the main file cannot be opened; errors of single lines end in the error
    // state.
    void load();
    // The full re-read and re-check; never throws, every failure ends in the error state.
    void reload();
    // A line of a configuration file that the last read refused (line 0: the file as a whole).
    struct FileError {
        String file;
        int line;
        // The setting the line names.
        String name;
        // "\"name=value\": reason", or the reason the file was not read.
        String text;
        // "FILE:LINE: text", or "FILE: text".
        String describe() const;
    };
    // Every refused line of the last load or check, in the order read.
    std::vector<FileError> getFileErrors() const;
    // Reads the main and the root file as load() does, and only that: a missing main file is not
    // created, no value is activated, no password is made. Returns the errors of both files.
    std::vector<FileError> checkFiles();
    // Replaces the program-running steps of the reload (tests).
    void setReloadSteps(const ReloadSteps& steps) { m_reloadSteps = steps; }
    // In root-file mode with root rights (the file then names the user the server becomes) a
    // root file that root alone could not have written, or put in place, is refused: the load
    // throws "Refusing the root config file <path>: <reason>" and isRootFileRefused() is true.
    void readFile(const String& path);
    // The reasons, empty when there is none: a file not owned by root or writable by group or
    // others; a directory that is not root's or that group or others may write to, unless it
    // is sticky (as /tmp), where no one replaces a file of root's.
    static String rootFileDistrust(const struct stat& file);
    static String rootDirectoryDistrust(const String& directory, const struct stat& info);
    // True when the last load refused the root file; the server does not start then.
    bool isRootFileRefused() const { return m_rootFileRefused.load(); }
    void handleLine(int number, const String& name, const String& value);
    // Splits one line into name and value; false for a comment or an empty line.
    static bool lexLine(std::string_view line, String& name, String& value);
    void setMainFileMode(bool main) { m_mainFileMode = main; }

    // MIME type of a file name by its extension, from the mime.types text; else
    // "application/octet-stream".
    String getMimeType(std::string_view fileName) const;
    void setMimeTypes(const String& text);
    // Gives logDir/connects and logDir/log to uid and gid; errors ignored.
    void chownLogFiles() const;

    // ---- error state ----
    // Records (text, page) when level is above the current level.
    void setError(int level, const String& text, const String& page);
    // Empties the error state (text, page and level 0).
    void clearError();
    String getErrorText() const;
    String getErrorPage() const;
    int getErrorLevel() const;
    bool hasError() const { return getErrorLevel() > 0; }

    // ---- default files and the editor password ----
    // The configuration listing: file form ("\n# 1. Features\n\nname=value\n…") or HTML form
    // ("<h2>…</h2>\n", "name = value<br>\n").
    String buildConfigText(bool html) const;
    void createConfigFile();
    void createGreetingFile();
    void createInsertCDFile();
    // The stored password text: the line of the password file up to its first control
    // character (a salted hash, or a plain password of an older installation), or
    // defaultEditorPassword when the file does not exist.
    String readPassword() const;
    // Stores a salted hash of text (up to its first control character) in the password file,
    // mode 0600, owned by uid and gid; removes password.initial. Throws "Cannot write password
    // to <path>".
    void writePassword(const String& text);
    // True when typed is the editor password (hash or plain stored form).
    bool checkPassword(const String& typed) const;
    // Start-up step: replaces the default password by a random one (written in the clear only to
    // password.initial, mode 0600) and rewrites a plain stored password hashed.
    void ensurePassword();

    // ---- legacy fields ----
    String getEMailOnError() const;
    bool hasEMailOnError() const { return m_hasEMailOnError; }
    // -1 while the name is not resolved.
    int getGid() const { return m_gid; }
    int getUid() const { return m_uid; }
    String getGroup() const;
    String getUser() const;
    bool getLaser() const { return m_laser; }
    int getMaxCopies() const { return m_maxCopies; }
    String getOrganization() const;
    bool getRemoveSessions() const { return m_removeSessions; }
    bool getSetuid() const { return m_setuid; }
    int getStatusPortNo() const { return m_statusPortNo; }

    // ---- cached item values (refreshed after every load) ----
    // Asked before every command of a client that has not logged in.
    bool getAnonymousUse() const { return m_anonymousUse; }
    String getDebug() const;
    bool getImageOnTheFly() const { return m_imageOnTheFly; }
    int getLogLevel() const { return m_logLevel; }
    int getMaxMBytesInSpoolDir() const { return m_maxMBytesInSpoolDir; }
    int getMaxMBytesPerSession() const { return m_maxMBytesPerSession; }
    int getReservedMBytes() const { return m_reservedMBytes; }
    bool getSupportForm() const { return m_supportForm; }

    // ---- results of the tool checks and writer detection ----
    String getToolText(int index) const;
    void setToolText(int index, const String& text);
    bool getMkisofsUTF8() const { return m_mkisofsUTF8; }
    void setMkisofsUTF8(bool on) { m_mkisofsUTF8 = on; }
    // How the configured mkisofs holds a file of 4 GiB or more, as the reload found out.
    enum class LargeFiles { none, udf, isoLevel3 };
    LargeFiles getMkisofsLargeFiles() const { return m_mkisofsLargeFiles; }
    void setMkisofsLargeFiles(LargeFiles form) { m_mkisofsLargeFiles = form; }
    bool getCanReadCD() const { return m_canReadCD; }
    void setCanReadCD(bool on) { m_canReadCD = on; }
    int getMaxCDRSpeed() const { return m_maxCDRSpeed; }
    void setMaxCDRSpeed(int speed) { m_maxCDRSpeed = speed; }
    int getMaxDeviceNo() const { return m_maxDeviceNo; }
    void setMaxDeviceNo(int number) { m_maxDeviceNo = number; }

    // Writer table (filled by writer detection during the reload). The references are for the
    // code that runs only while no reload can (the connections' burn steps); code that may meet a
    // reload (the web pages) takes a copy with getWriterInfo, and writer detection changes the
    // entries with setWriter and swapWriters only.
    const WriterInfo& writer(int index) const { return m_writers[index]; }
    // A copy of one entry (of the maxWriters entries), made under the writer lock.
    WriterInfo getWriterInfo(int index) const;
    void setWriter(int index, const WriterInfo& info);
    void swapWriters(int first, int second);
    int getWriterCount() const { return m_writerCount; }
    void setWriterCount(int count) { m_writerCount = count; }

private:
    void construct();
    void addDefaultItems();
    void refreshCachedFields();
    void reloadSteps();
    int findItemLocked(std::string_view name) const;
    const ConfigItem& typedItem(std::string_view name, const char* className, const char* accessor) const;
    String toolSettingLocked(std::string_view tool) const;
    String toolPathDefault(const char* variable, const char* tool) const;
    void writePasswordFiles(const String& password, const String* initial);

    String m_toolTexts[toolTextCount] = { "", "cdrecord", "", "mkisofs", "", "", "" };
    // Guards the error state and the file errors.
    mutable std::mutex m_errorLock;
    String m_configDir;
    String m_configFile;
    String m_errorText;
    String m_errorPage;
    int m_errorLevel = 0;
    std::vector<FileError> m_fileErrors;
    std::atomic<int> m_maxDeviceNo { 0 };
    std::atomic<int> m_writerCount { 0 };
    String m_accountsFile;
    String m_debug;

    String m_eMailOnError;
    std::atomic<bool> m_hasEMailOnError { false };
    std::atomic<int> m_gid { -1 };
    String m_group = "orvserve";
    String m_user = "orvserve";
    std::atomic<int> m_uid { -1 };
    std::atomic<bool> m_laser { true };
    std::atomic<int> m_maxCopies { 10 };
    String m_organization = "unknown";
    std::atomic<bool> m_removeSessions { false };
    std::atomic<bool> m_setuid { true };
    std::atomic<int> m_statusPortNo { 0 };

    std::atomic<bool> m_anonymousUse { true };
    std::atomic<bool> m_imageOnTheFly { true };
    std::atomic<int> m_logLevel { 1 };
    std::atomic<int> m_maxMBytesInSpoolDir { 4000 };
    std::atomic<int> m_maxMBytesPerSession { 800 };
    std::atomic<int> m_reservedMBytes { 100 };
    std::atomic<bool> m_supportForm { true };

    String m_greetingFile;
    String m_insertCDFile;
    bool m_mainFileMode = true;
    std::atomic<bool> m_rootFileRefused { false };
    String m_mimeTypes;
    std::atomic<bool> m_mkisofsUTF8 { false };
    std::atomic<LargeFiles> m_mkisofsLargeFiles { LargeFiles::none };
    std::atomic<bool> m_canReadCD { false };
    std::atomic<int> m_maxCDRSpeed { 8 };

    ReloadSteps m_reloadSteps;
    mutable std::shared_mutex m_writerLock;
    WriterInfo m_writers[maxWriters];
    mutable std::shared_mutex m_itemLock;
    std::unique_ptr<ConfigItem> m_items[maxItems];
    int m_itemCount = 0;
};

// Field lookup in a colon-separated file such as /etc/passwd: the first line whose field
// keyField (from 0) equals key gives its field valueField; "" when none (or no file).
String lookupColonFile(const String& file, std::string_view key, int keyField, int valueField);
// Ids and names from "/etc/group" and "/etc/passwd". groupId and userId throw
// "Unknown group: <name>" / "Unknown user: <name>".
int groupId(std::string_view name);
int userId(std::string_view name);
String groupName(int id);
String userName(int id);
