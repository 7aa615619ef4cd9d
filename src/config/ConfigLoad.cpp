// Reading the configuration files into the items, and the reload with its checks.
#include "config/Config.h"
#include "config/ReloadSteps.h"

#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "log/Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isNameEnd(char c)
{
    return c == '\0' || c == '\n' || c == '\t' || c == ' ' || c == '=';
}

// A decimal number and nothing after it, for the legacy keys.
int parseDecimal(const String& name, const String& text, IntRange range)
{
    // strtol does not reset errno, so it is cleared first to make ERANGE meaningful. An empty text
    // leaves end at start, and "12x" leaves it at the "x"; both are refused as no number. The
    // range is checked on the long value, before the cast to int could cut it.
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = strtol(start, &end, 10);
    if (end == start || *end != '\0')
        throw Exception(range.refusal(name.view(), text.view(), false));
    if (errno == ERANGE || !range.contains(value))
        throw Exception(range.refusal(name.view(), text.view(), true));
    return static_cast<int>(value);
}

// A Boolean text, for the legacy keys; refused as the items refuse one.
bool parseSwitch(const String& name, const String& text)
{
    try {
        return parseBoolean(text.view());
    } catch (const Exception&) {
        throw Exception(name + ": " + text + " is not on or off");
    }
}

// stat follows links, so a link to nothing counts as missing, as does a path that cannot be
// examined.
bool existsPath(const String& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// Splits one line into name and value: "  portNo = 80  " gives "portNo" and "80". The editor uses
// the same function to find the lines it replaces, so a change here alters both how the file is
// read and how it is rewritten.
bool Config::lexLine(std::string_view line, String& name, String& value)
{
    name = String();
    value = String();
    // Only a "#" in the first column marks a comment; after a blank it begins a name.
    if (!line.empty() && line[0] == '#')
        return false;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    size_t nameStart = i;
    while (i < line.size() && !isNameEnd(line[i]))
        ++i;
    name = String(line.substr(nameStart, i - nameStart));
    // A whole run of blanks, tabs and "=" counts as one separator, so "name==x" gives "x" and a
    // value cannot begin with "=".
    while (i < line.size() && (line[i] == '\t' || line[i] == ' ' || line[i] == '='))
        ++i;
    // The explicit length 2 keeps the zero byte in the set of characters searched for; without it
    // the literal would end after the line feed.
    size_t valueEnd = line.find_first_of(std::string_view("\n\0", 2), i);
    if (valueEnd == std::string_view::npos)
        valueEnd = line.size();
    while (valueEnd > i && (line[valueEnd - 1] == ' ' || line[valueEnd - 1] == '\t'))
        --valueEnd;
    if (i < valueEnd)
        value = String(line.substr(i, valueEnd - i));
    // A line such as "=5" still counts, with an empty name, so that it is passed on and not
    // silently skipped as a blank line is.
    return !(name.isEmpty() && value.isEmpty());
}

// Returns the reason for refusing the file, or an empty text when there is none; readFile's refuse
// relies on that.
String Config::rootFileDistrust(const struct stat& file)
{
    if (file.st_uid != 0)
        return String("it is owned by user ") + static_cast<long long>(file.st_uid) + ", not by root";
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return String("it is writable by group or others");
    return String();
}

String Config::rootDirectoryDistrust(const String& directory, const struct stat& info)
{
    // With the sticky bit set, others may add entries to the directory but cannot replace root's
    // file in it. Mode 1777 therefore passes, while 0775 is refused.
    bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
    if (info.st_uid != 0 || othersWrite)
        return "its directory " + directory + " may be written to by others than root";
    return String();
}

// Reads one file into the items' file values; m_mainFileMode must be set beforehand, as it decides
// what a missing file means and which keys are obeyed. A missing main file throws, a missing root
// file is simply passed over. A bad line is recorded and reading goes on.
void Config::readFile(const String& path)
{
    // The ownership checks apply to the root file only, and only while the process still has
    // root's rights.
    bool asRoot = !m_mainFileMode && ::geteuid() == 0;
    auto refuse = [&](const String& reason) {
        if (reason.isEmpty())
            return;
        m_rootFileRefused = true;
        throw Exception("Refusing the root config file " + path + ": " + reason);
    };
    struct stat info;
    if (asRoot) {
        m_rootFileRefused = false;
        // Checked before the file is opened: what lies in such a directory may be anything.
        String directory = File(path).getParent();
        if (directory.isEmpty())
            directory = ".";
        // lstat also finds a link that leads nowhere, so the directory is checked whenever an
        // entry of that name exists. The first result is only a test; info is filled again for the
        // directory.
        if (::lstat(path.c_str(), &info) == 0)
            refuse(::stat(directory.c_str(), &info) != 0 ? errorText("cannot check its directory " + directory)
                                                         : rootDirectoryDistrust(directory, info));
    }
    UniqueFile file(fopen(path.c_str(), "re"));
    if (!file) {
        if (m_mainFileMode)
            throw Exception("Cannot open the config file " + path);
        return;
    }
    // Checked on the open handle, so the answer concerns the very file about to be read, even if
    // the path is made to name another one meanwhile.
    if (asRoot)
        refuse(::fstat(fileno(file.get()), &info) != 0 ? errorText("cannot check it") : rootFileDistrust(info));
    // Only the main file starts a new round. The line marks survive into the root file, so a
    // setting already made in the main file is refused there as a duplicate. The lock ends with
    // this block because handleLine takes it again.
    if (m_mainFileMode) {
        std::unique_lock lock(m_itemLock);
        for (int i = 0; i < m_itemCount; ++i) {
            ConfigItem& item = *m_items[i];
            item.setInLine = -1;
            ConfigItem::copyValue(*item.editorValue, *item.fileValue);
            item.editorNote = String();
        }
        m_writerCount = 0;
        m_maxDeviceNo = 0;
    }
    // Lines longer than the buffer are read, and counted, as several lines.
    char buffer[1024];
    int number = 0;
    while (fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        // Counted before the line is examined, so comments and blank lines count too and the
        // number matches the file.
        ++number;
        String name;
        String value;
        if (!lexLine(std::string_view(buffer, strlen(buffer)), name, value))
            continue;
        try {
            handleLine(number, name, value);
        } catch (const Exception& e) {
            String reason = "\"" + name + "=" + value + "\": " + e.getMessage();
            String text;
            {
                std::lock_guard<std::mutex> guard(m_errorLock);
                m_fileErrors.push_back({ path, number, name, reason });
                // m_fileErrors receives every bad line, but the error state takes only the first:
                // that one raises the level to 100 and closes this branch to the rest. The text is
                // logged after the lock is released.
                if (m_errorLevel <= 99) {
                    text = "Error in " + path + ": line " + number + ": " + reason;
                    m_errorText = m_errorText + text;
                    m_errorLevel = 100;
                }
            }
            if (!text.isEmpty())
                Log::instance().write(1, text);
        }
    }
}

// Applies one line in a fixed order: skipped keys, known items, new per-writer items, then keys
// that have no item and go straight into members. Any refusal is an exception, which readFile
// turns into an error for this line.
void Config::handleLine(int number, const String& name, const String& givenValue)
{
    String value = givenValue;
    if (name.equalsIgnoreCase("maxSpeed") || name.equalsIgnoreCase("maxVerifySpeed"))
        return;
    if (name.equalsIgnoreCase("maxOpenSessions") && value.equalsIgnoreCase("auto"))
        value = "3";

    ConfigItem* found = nullptr;
    {
        // The lock covers only the lookup; the item is used after it is released.
        std::shared_lock lock(m_itemLock);
        int index = findItemLocked(name.view());
        if (index >= 0)
            found = m_items[index].get();
    }
    if (found != nullptr) {
        ConfigItem& item = *found;
        // The first accepted line wins and a later one is an error. The mark is set only after the
        // value has been stored, so a line refused for its value does not block a later one.
        if (item.setInLine >= 0)
            throw Exception(name + " already set in line " + item.setInLine);
        setFileValueFromText(item, value.view());
        item.setInLine = number;
        return;
    }
    if (name.startsWith("device.")) {
        // A name such as "device.x.no" holds a writer's number and starts from a default of 99;
        // one such as "device.x.CD-R" holds a speed and starts from 0.
        bool isNumber = name.indexOf(".no", 1) > 0;
        ConfigItem& item = addIntItem(name, isNumber ? 99 : 0);
        // The line sets the item, so a second line for it is a duplicate.
        item.setInLine = number;
        setFileValueFromText(item, value.view());
        // Keeps the highest number seen; readFile sets it back to 0 at the start of the main file.
        if (isNumber)
            m_maxDeviceNo = std::max(m_maxDeviceNo.load(), parseInt(value.view()));
        // A newly made item takes effect at once, without waiting for activateFileValues.
        std::unique_lock lock(m_itemLock);
        ConfigItem::copyValue(*item.activeValue, *item.fileValue);
        return;
    }

    auto is = [&name](const char* key) { return name.equalsIgnoreCase(key); };
    // These switches can raise the log level but not lower it. With logSubProcess on, level 3
    // becomes 5 while level 6 stays; "off" changes nothing.
    auto raiseLogLevel = [&](int bound, int level) {
        if (parseSwitch(name, value) && m_logLevel <= bound)
            setFileInt(getItem("logLevel"), level);
    };
    if (is("cdrecordDevArg") || is("CDwriter") || is("CDwriters")) {
        Log::instance().write(2, "CDwriters line found -> ignored");
    } else if (is("CDROM") || is("CDROMs")) {
        Log::instance().write(2, "CDROMs line found");
    } else if (is("eMailOnError")) {
        std::unique_lock lock(m_itemLock);
        m_eMailOnError = value;
        m_hasEMailOnError = true;
    } else if (is("group")) {
        // Obeyed only in the root file: the main file, which the server itself rewrites, cannot
        // choose the group the server runs as. The same holds for user below.
        if (m_mainFileMode)
            return;
        m_gid = groupId(value.view());
        {
            std::unique_lock lock(m_itemLock);
            m_group = value;
        }
        Log::instance().write(2, "group = " + value + ", gid = " + m_gid.load());
    } else if (is("homeDir")) {
        setenv("HOME", value.c_str(), 1);
    } else if (is("imageFile")) {
        throw Exception("now internal, remove line");
    } else if (is("laser")) {
        m_laser = parseSwitch(name, value);
    } else if (is("logRequests")) {
        raiseLogLevel(2, 3);
    } else if (is("logSubProcess")) {
        raiseLogLevel(4, 5);
    } else if (is("logVerbose")) {
        raiseLogLevel(3, 4);
    } else if (is("maxCopies")) {
        m_maxCopies = parseDecimal(name, value, IntRange { 1, 100 });
    } else if (is("maxStoreMBs")) {
        throw Exception(": use maxMBytesInSpoolDir (see ZEDavuzov/config.eg)");
    } else if (is("organization")) {
        std::unique_lock lock(m_itemLock);
        m_organization = value;
    } else if (is("removeSessions")) {
        m_removeSessions = parseSwitch(name, value);
    } else if (is("setuid")) {
        m_setuid = parseSwitch(name, value);
    } else if (is("statusPortNo")) {
        // A port number is 16 bits; a larger value is refused rather than cut. 0: no status port.
        m_statusPortNo = parseDecimal(name, value, IntRange { 0, 65535 });
    } else if (is("user")) {
        if (m_mainFileMode)
            return;
        m_uid = userId(value.view());
        {
            std::unique_lock lock(m_itemLock);
            m_user = value;
        }
        Log::instance().write(2, "user = " + value + ", uid = " + m_uid.load());
    } else {
        throw Exception("unknown symbol");
    }
}

// Copies active values into plain members, so it must follow activateFileValues or the members
// keep the old settings. The block around the debug text ends its lock before the accessors below
// take theirs. The log is configured last, from the fresh members.
void Config::refreshCachedFields()
{
    {
        std::unique_lock lock(m_itemLock);
        m_debug = static_cast<const String&>(*typedItem("debug", "String", "getActiveValue").activeValue);
    }
    m_anonymousUse = getActiveBoolean("anonymousUse");
    m_imageOnTheFly = getActiveBoolean("imageOnTheFly");
    m_logLevel = getActiveInt("logLevel");
    m_maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    m_maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    m_reservedMBytes = getActiveInt("reservedMBytes");
    m_supportForm = getActiveBoolean("supportForm");
    Log::instance().configure(m_logLevel, m_supportForm, getDebug());
}

// Missing files are created first, because readFile refuses a missing main file. A failure to
// create one is only logged here. The main file is read before the root file, and the values take
// effect only after both.
void Config::load()
{
    auto createIfMissing = [](const String& path, auto&& create) {
        if (existsPath(path))
            return;
        try {
            create();
        } catch (const Exception& e) {
            Log::instance().write(1, e.getMessage());
        }
    };
    createIfMissing(m_configFile, [this] { createConfigFile(); });
    createIfMissing(m_greetingFile, [this] { createGreetingFile(); });
    createIfMissing(m_insertCDFile, [this] { createInsertCDFile(); });

    {
        std::lock_guard<std::mutex> guard(m_errorLock);
        m_fileErrors.clear();
    }
    Log::instance().write(2, "Reading config file " + m_configFile + "...");
    m_mainFileMode = true;
    readFile(m_configFile);
    String rootFile = m_configFile + "-root";
    Log::instance().write(2, "Reading root config file " + rootFile + "...");
    m_mainFileMode = false;
    readFile(rootFile);
    activateFileValues();
    refreshCachedFields();
}

// Reads both files for their errors without creating or activating anything. It is not free of
// effects, though: the file values and the error state change as in any other read.
std::vector<Config::FileError> Config::checkFiles()
{
    {
        std::lock_guard<std::mutex> guard(m_errorLock);
        m_fileErrors.clear();
    }
    auto read = [this](const String& path, bool mainFile) {
        m_mainFileMode = mainFile;
        try {
            readFile(path);
        } catch (const Exception& e) {
            std::lock_guard<std::mutex> guard(m_errorLock);
            m_fileErrors.push_back({ path, 0, String(), e.getMessage() });
        }
    };
    // A missing main file is no error: the server writes one with every setting at its default.
    if (existsPath(m_configFile))
        read(m_configFile, true);
    read(m_configFile + "-root", false);
    return getFileErrors();
}

std::vector<Config::FileError> Config::getFileErrors() const
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    return m_fileErrors;
}

String Config::FileError::describe() const
{
    return line > 0 ? file + ":" + line + ": " + text : file + ": " + text;
}

// Does not pass on an Exception from its steps; the outcome is found in the error state instead.
void Config::reload()
{
    Log::instance().write(1, "Config::reload() started");
    {
        std::lock_guard<std::mutex> guard(m_errorLock);
        // Clears what an earlier reload or a save left behind. The "Reload config pending" note
        // has only level 95, so it is recognized by its text; other errors below 100 stay.
        if (m_errorLevel >= 100 || m_errorText.indexOf("pending") >= 0) {
            m_errorText = String();
            m_errorPage = String();
            m_errorLevel = 0;
        }
    }
    try {
        reloadSteps();
    } catch (const Exception& e) {
        Log::instance().write(1, "reload(): " + e.getMessage());
        std::lock_guard<std::mutex> guard(m_errorLock);
        // A bad line met during this reload has already set level 100, and its text is kept; the
        // later failure then appears only in the log.
        if (m_errorLevel < 100) {
            m_errorText = e.getMessage();
            m_errorPage = e.getErrorPage();
            m_errorLevel = 100;
        }
    }
}

namespace {

// The link is left open; the caller adds the closing tag.
String directoryLink(const char* name)
{
    return String("<a href=\"/config/directories.html\">") + name;
}

} // namespace

// Runs the reload in order of dependence: read the settings, check identity and directories, then
// the tools and writers that rely on them. The first failure throws and skips the rest, but the
// values activated by load stay in effect.
void Config::reloadSteps()
{
    Log& log = Log::instance();
    m_reloadSteps.logSystemInfo(*this);

    String mimePath = m_configDir + "/mime.types";
    String mimeTypes;
    if (!readWholeFile(mimePath, mimeTypes))
        throw Exception("Cannot open " + mimePath);
    setMimeTypes(mimeTypes);

    load();

    if (log.getLogLevel() >= 5) {
        for (int i = 0; i < itemCount(); ++i) {
            String line;
            {
                std::shared_lock lock(m_itemLock);
                line = "\"" + m_items[i]->name + "\" \"" + m_items[i]->activeValue->toString() + "\"";
            }
            log.write(5, line);
        }
    }

    // The ids are tested for being negative first, because the cast to the unsigned id types would
    // turn -1 into a large number.
    if (m_uid < 0 || m_gid < 0 || ::geteuid() != static_cast<uid_t>(m_uid) || ::getegid() != static_cast<gid_t>(m_gid))
        throw Exception("Cannot set user \"" + m_user + "\" and group \"" + m_group + "\"",
                        HelpPage { "Restart ZEDavuzov as root by [/etc/init.d/ZEDavuzov restart]" });
    log.write(5, String("Config::reload(): geteuid() = ") + static_cast<long long>(::geteuid()));

    struct Directory {
        const char* item;
        const char* page;
    };
    const Directory directories[] = {
        { "logDir", "/config/directories.html#logDir" },
        { "projectsDir", "/config/directories.html#projectsDir" },
        { "spoolDir", "/config/directories.html#store" },
    };
    for (const Directory& d : directories) {
        String path = File(getActiveValue(d.item)).getPath();
        if (!existsPath(path))
            throw Exception(String(d.item) + " " + path + " does not exist", HelpPage { d.page });
        log.write(5, String("Config::reload(): ") + d.item + " = " + path);
    }

    m_reloadSteps.checkTools(*this);

    // Activated again so that file values set since load are in effect for the checks below.
    activateFileValues();
    refreshCachedFields();

    // Root can access any of these files, so the checks are made only for another user, who is
    // known by now to be the one the process runs as.
    if (m_uid != 0) {
        uid_t uid = static_cast<uid_t>(m_uid);
        gid_t gid = static_cast<gid_t>(m_gid);
        const std::pair<const char*, String> files[] = {
            { "accounts", m_accountsFile },
            { "config", m_configFile },
            { "password", getPasswordFile() },
        };
        for (const auto& [word, path] : files) {
            if (isTreeAccessible(path, uid, gid, 1024) != 0)
                throw Exception("The user \"" + m_user + "\" cannot read and/or write the " + word + " \"" + path + "\"",
                                HelpPage { "Try\n<ul>\n<li>run<br>[chown " + m_user + " " + path + "]</li></ul>" });
        }
        auto hint = [this](const char* item, const String& path) {
            return "Try one of\n<ul>\n<li>change " + directoryLink(item) + "</a></li>\n<li>run<br>[chown " + m_user + " " + path + " -R]</li></ul>";
        };
        for (const char* item : { "logDir", "projectsDir" }) {
            String path = File(getActiveValue(item)).getPath();
            if (isTreeAccessible(path, uid, gid, 1024) != 0)
                throw Exception(String(item) + " " + path + " or a file below it is not read and/or writable by the user \"" + m_user + "\"",
                                HelpPage { hint(item, path) });
        }
        String spoolDir = File(getActiveValue("spoolDir")).getPath();
        // Being readable and writable is not enough for spoolDir: everything found in it must
        // belong to the user.
        if (isTreeOwnedBy(spoolDir, uid, 1024) != 0)
            throw Exception("spoolDir " + spoolDir + " or a file below it is not owned by the user \"" + m_user + "\"", HelpPage { hint("spoolDir", spoolDir) });
    }

    m_reloadSteps.probeTools(*this);
    m_reloadSteps.detectWriters(*this);
    m_reloadSteps.checkRawDevices(*this);

    if (getActiveBoolean("audioCDSupport"))
        m_reloadSteps.probeAudioTools(*this);

    // Reached only when every step has succeeded. readFile filled the editor values from the file
    // values as they were before reading, so the new ones are copied here. The exclusive lock
    // comes after refreshCachedFields, which takes the same lock itself.
    activateFileValues();
    refreshCachedFields();
    std::unique_lock lock(m_itemLock);
    for (int i = 0; i < m_itemCount; ++i) {
        ConfigItem::copyValue(*m_items[i]->editorValue, *m_items[i]->fileValue);
        m_items[i]->editorNote = String();
    }
}
