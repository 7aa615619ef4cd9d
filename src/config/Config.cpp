#include "config/Config.h"

#include "core/Exception.h"
#include "core/File.h"
#include "core/UniqueFd.h"
#include "log/Log.h"

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The one configuration of the process. Once created it is not replaced, so the references from
// create and instance stay good while the process runs; the lock below guards the pointer, not the
// contents.
std::unique_ptr<Config> s_instance;
std::mutex s_instanceLock;

// strcasecmp of the POSIX locale, on views that need not end in NUL.
int compareNames(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = static_cast<unsigned char>(a[i]);
        int cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb)
            return ca - cb;
    }
    // Equal up to the shorter length: the shorter name sorts first, so "cdrdao" comes before
    // "cdrdaoArgs". The item table depends on this order.
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// A variable that is set but empty counts as set and gives an empty text, not the fallback.
String envOr(const char* variable, const char* fallback)
{
    const char* value = getenv(variable);
    return String(value != nullptr ? value : fallback);
}

// "." for a bare file name, "/" for a file in the root directory.
String directoryOf(const String& path)
{
    int slash = path.lastIndexOf('/');
    if (slash < 0)
        return String(".");
    return slash == 0 ? String("/") : path.substring(0, slash);
}

bool pathExists(const String& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool kernelIs26()
{
    UniqueFile file(fopen("/proc/version", "re"));
    if (!file)
        return false;
    char line[256];
    if (fgets(line, sizeof line, file.get()) == nullptr)
        return false;
    // The 18 characters include the dot after "2.6", so "2.6.32" matches and "2.60" would not.
    return strncmp(line, "Linux version 2.6.", 18) == 0;
}

} // namespace

Config& Config::create(const String& configFilePath)
{
    std::lock_guard<std::mutex> guard(s_instanceLock);
    if (s_instance)
        throw Exception("Config::create: the configuration exists already");
    // The constructor runs with the lock held, so another thread that calls instance waits until
    // the object is complete. Nothing the constructor calls may use instance itself: the mutex is
    // not recursive.
    s_instance = std::make_unique<Config>(configFilePath);
    return *s_instance;
}

Config& Config::instance()
{
    std::lock_guard<std::mutex> guard(s_instanceLock);
    if (!s_instance)
        throw Exception("Config::instance: the configuration has not been created");
    return *s_instance;
}

bool Config::exists()
{
    std::lock_guard<std::mutex> guard(s_instanceLock);
    return s_instance != nullptr;
}

Config::Config(const String& configFilePath, Construction construction)
{
    // A file named on the command line brings its directory: the accounts, the password and
    // the other files of the configuration belong beside it.
    m_configDir = envOr("CONFIGDIR", configFilePath.isEmpty() ? "/etc/ZEDavuzov" : directoryOf(configFilePath).c_str());
    m_configFile = File(configFilePath.isEmpty() ? m_configDir + "/config" : configFilePath).getPath();
    m_accountsFile = File(m_configDir + "/accounts").getPath();
    m_greetingFile = File(m_configDir + "/greeting").getPath();
    m_insertCDFile = File(m_configDir + "/insertCD.html").getPath();
    addDefaultItems();
    if (construction == Construction::full)
        construct();
}

void Config::construct()
{
    // The default user and group need not exist when the root file names others, so an unknown
    // default is reported only when the load has not resolved it either.
    String unresolved;
    try {
        // The group is looked up first, so an unknown group leaves the user unresolved as well,
        // and load has to supply both.
        m_gid = groupId(m_group.view());
        m_uid = userId(m_user.view());
    } catch (const Exception& e) {
        unresolved = e.getMessage();
    }
    try {
        load();
        if (!unresolved.isEmpty() && (m_gid < 0 || m_uid < 0))
            printf("Config::load(): %s\n", (m_gid < 0 ? "Unknown group: " + m_group : "Unknown user: " + m_user).c_str());
        // Reached only when load did not throw; after a failed load this step is left out and the
        // program goes on with the values set so far.
        ensurePassword();
    } catch (const Exception& e) {
        printf("Config::load(): %s\n", e.getMessage().c_str());
    }
    // Standard output is buffered when it is a file or a pipe; without the flush a later fork
    // would copy the pending text into the child.
    fflush(stdout);
}

String Config::toolPathDefault(const char* variable, const char* tool) const
{
    bool binDir = strcmp(variable, "BINDIR") == 0;
    String directory = binDir ? envOr(variable, "/usr/bin") : getToolsDir();
    String path = File(directory + "/" + tool).getPath();
    if (binDir && !pathExists(path)) {
        for (const char* fallback : { "/usr/bin/", "/usr/local/bin/" }) {
            String candidate = String(fallback) + tool;
            if (pathExists(candidate))
                return candidate;
        }
    }
    return path;
}

void Config::addDefaultItems()
{
    // An Integer item comes with its range.
    auto add = [this](auto&& name, auto value, auto... range) { addItem(std::make_unique<ConfigItem>(String(name), value, range...)); };
    // Speeds as the drives count them (0: the drive's own choice).
    constexpr IntRange speed { 0, 100 };
    // Seconds a wait may last, at most a day (0: no limit).
    constexpr IntRange seconds { 0, 86400 };
    // Megabytes, counted in kilobytes in 32 bits.
    constexpr IntRange megabytes { 0, 2097151 };
    // Per client or address (0: no limit), up to as many as may connect.
    constexpr IntRange perClient { 0, 10000 };
    // Never, the client's choice with the default off, with the default on, always.
    constexpr IntRange choice { 0, 3 };
    auto bin = [this](const char* tool) { return toolPathDefault("BINDIR", tool); };
    auto tools = [this](const char* tool) { return toolPathDefault("TOOLSDIR", tool); };

    // Accounts (blank- or comma-separated) that may cancel and follow any client's job.
    add("administrators", "");
    add("anonymousUse", true);
    add("askForProjectInfo", false);
    add("ATAPIRawDeviceSupport", kernelIs26());
    add("audioCDSupport", true);
    add("binDir", envOr("BINDIR", "/usr/bin"));
    add("burnProof", false);
    add("cdrdao", false);
    add("cdrdaoArgs", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc");
    add("cdrdaoInternalPath", tools("cdrdao"));
    add("cdrdaoPath", bin("cdrdao"));
    add("cdrdaoSimulationPath", bin("cdrdao-dummy"));
    add("cdrecordArgs", "");
    add("cdrecordInternalPath", tools("cdrecord"));
    add("cdrecordPath", bin("cdrecord"));
    add("cdrecordSimulationPath", bin("cdrecord-dummy"));
    add("cdrecordWantsTAO", false);
    add("copySupport", true);
    add("CSSFile", "/default.css");
    add("debug", "");
    add("defaultFilesDir", m_configDir + "/default_files");
    add("defaultSpeed", 0, speed);
    add("defaultSpeedAudio", 0, speed);
    add("defaultSpeedCD-RW", 0, speed);
    add("devices", "auto");
    add("dvd+rw-formatPath", bin("dvd+rw-format"));
    add("dvd+rw-formatSimulationPath", bin("dvd+rw-format-dummy"));
    add("dvd+rw-mediainfoPath", bin("dvd+rw-mediainfo"));
    add("dvd+rw-mediainfoSimulationPath", bin("dvd+rw-mediainfo-dummy"));
    add("DVDSupport", true);
    add("ejectOnDone", true);
    add("ejectOnReservation", true);
    add("exportArchive", true);
    add("exportDir", envOr("EXPORTDIR", "/var/ZEDavuzov/export"));
    add("exportOnly", false);
    add("feature.calculateMD5", 2, choice);
    // Seconds a new connection has to send its first line, a web request its head and body (0: no limit).
    add("firstLineTimeout", 30, seconds);
    // Seconds cdrecord waits before it writes.
    add("gracetime", 9, IntRange { 0, 999 });
    add("growisofsPath", bin("growisofs"));
    add("growisofsSimulationPath", bin("growisofs-dummy"));
    add("historyLength", 10, IntRange { 0, 1000 });
    add("httpDir", envOr("HTTPDIR", "/var/ZEDavuzov/http"));
    // With SSL on, web requests in clear text are redirected to https on the same port.
    add("httpsOnly", false);
    // Seconds a protocol connection that holds a session may send nothing before it is closed
    // (0: no limit).
    add("idleTimeout", 1800, IntRange { 0, 7 * 86400 });
    add("imageOnTheFly", true);
    add("importImageSupport", true);
    // The address the port (and the status port) listens on: "" for every IPv6 and IPv4 address.
    add("listenAddress", "");
    add("logDir", envOr("LOGDIR", "/var/log/ZEDavuzov"));
    // 1 for errors only; above 8 every log category, above 9 a log file of every tool run too.
    add("logLevel", 1, IntRange { 1, 10 });
    add("logoURL", "http://@SERVER@:@PORT@/penguin.png");
    add("managedAccounts", false);
    // GET /status.json and /metrics on the main and the status port.
    add("machineStatus", true);
    // A SHA256SUMS file with the checksums of the session's files at the root of every data disc.
    add("manifestOnDisc", false);
    add("maxMBytesInSpoolDir", 4000, IntRange { 1, megabytes.high });
    // Protocol connections from one address, and connections of one address still waiting for
    // their first line: one machine cannot take all slots (0: no limit).
    add("maxConnectionsPerHost", 4, perClient);
    // Jobs (burns, copies, images, blanking) one client, an address or an account, may have
    // running or queued at once; sessions it may have open; writers its jobs may hold (0: no
    // limit).
    add("maxJobsPerClient", 2, perClient);
    add("maxMBytesPerSession", 800, IntRange { 1, megabytes.high });
    add("maxOpenConnections", 10, IntRange { 1, perClient.high });
    add("maxOpenSessions", 3, IntRange { 1, 1000 });
    add("maxSessionsPerClient", 2, perClient);
    // Bytes one frame of a WebSocket client may carry; a longer one ends the connection (0: no limit).
    add("maxWebSocketFrameBytes", 1048576, IntRange { 0, 1 << 30 });
    add("maxWritersPerClient", 2, IntRange { 0, maxWriters });
    add("mkisofsArgs", "-disable-deep-relocation -joliet-long");
    add("mkisofsInternalPath", tools("mkisofs"));
    add("mkisofsPath", bin("mkisofs"));
    add("MP3decoding", false);
    add("mpg123Args", "-q -r 44100 -s --stereo -");
    add("mpg123Path", bin("mpg123"));
    add("ogg123Path", bin("ogg123"));
    add("oggDecoding", false);
    add("overburnSupport", false);
    add("overburnSupportArgs", "-dao -overburn");
    add("PAM", false);
    add("password", "");
    add("portNo", 12411, IntRange { 1, 65535 });
    add("projectsDir", envOr("PROJECTSDIR", "/var/ZEDavuzov/projects"));
    add("readcdInternalPath", tools("readcd"));
    add("readcdPath", bin("readcd"));
    add("readcdSimulationPath", bin("readcd-dummy"));
    add("reservedMBytes", 100, megabytes);
    add("rootGatePath", bin("DORezorUrad"));
    add("saveImageAs", true);
    // Seconds one reply may take to reach a client that does not read it; the connection then
    // ends, and with it its job (0: no limit).
    add("sendTimeout", 60, seconds);
    add("showUsers", true);
    add("simulation", false);
    add("soxPath", bin("sox"));
    add("spoolDir", envOr("SPOOLDIR", "/var/spool/ZEDavuzov"));
    add("SSL", true);
    // The credentials of TLS connections without a ssl.pem: a file in the configuration directory,
    // generated on first use.
    add("SSLInternalPEMFile", "ssl-internal.pem");
    // Seconds a client has to finish its TLS handshake (0: no limit).
    add("SSLHandshakeTimeout", 30, seconds);
    // Seconds a stop waits for the writes under way before it cuts them (0: it does not wait).
    add("stopTimeout", 600, seconds);
    add("supportForm", true);
    add("transferLimitMB", 10000, megabytes);
    add("tryPatchedCdrecord", false);
    add("useBurnFree", true);
    add("useUTF8", false);
    add("verify", 2, choice);
    add("verifyPath", bin("DAZovudaz"));
    add("verifySimulationPath", bin("DAZovudaz-dummy"));
    // Minutes a reserved writer waits for a medium, at most a day (0: it must be there already).
    add("waitForCD", 10, IntRange { 0, 1440 });
    add("PlinthDir", "Plinth");
    add("writeProtection", false);
}

// ---- item table ----

int Config::findItemLocked(std::string_view name) const
{
    // A binary search over the first m_itemCount entries, which works because addItem keeps them
    // in the order of compareNames. The caller must hold m_itemLock, shared or exclusive; it is
    // not taken here because it cannot be locked twice by one thread.
    int low = 0;
    int high = m_itemCount - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int c = compareNames(m_items[middle]->name.view(), name);
        if (c > 0)
            high = middle - 1;
        else if (c < 0)
            low = middle + 1;
        else
            return middle;
    }
    return -1;
}

// An index of -1 means there is no such item. Any other index holds only until the next addItem,
// which may shift the entries, so use it to test for existence and not to reach the item later.
int Config::findItem(std::string_view name) const
{
    std::shared_lock lock(m_itemLock);
    return findItemLocked(name);
}

int Config::addItem(std::unique_ptr<ConfigItem> item)
{
    std::unique_lock lock(m_itemLock);
    // The check and the insertion happen under one exclusive lock, so of two threads adding the
    // same name one gets the exception.
    if (findItemLocked(item->name.view()) >= 0)
        throw Exception(item->name + " already exists");
    if (m_itemCount >= maxItems)
        throw Exception("Cannot add " + item->name + ": the item table is full");
    int index = 0;
    while (index < m_itemCount && compareNames(m_items[index]->name.view(), item->name.view()) <= 0)
        ++index;
    // Opens a gap by moving entries up from the end; going upwards instead would overwrite entries
    // not yet moved. Only the pointers move, so references to a ConfigItem stay valid.
    for (int i = m_itemCount; i > index; --i)
        m_items[i] = std::move(m_items[i - 1]);
    m_items[index] = std::move(item);
    ++m_itemCount;
    return index;
}

ConfigItem& Config::addIntItem(const String& name, int value)
{
    // A writer's number (99 until it is given one, 0 for none) or its speed for a medium.
    IntRange range = name.endsWith(".no") ? IntRange { 0, 99 } : IntRange { 0, 100 };
    auto item = std::make_unique<ConfigItem>(name, value, range);
    ConfigItem& result = *item;
    addItem(std::move(item));
    return result;
}

// The lock ends with the return while the reference lives on. Values of the item should therefore
// be read and changed through methods such as setFileInt and copyFileToEditor, which take the lock
// again.
ConfigItem& Config::getItem(std::string_view name)
{
    std::shared_lock lock(m_itemLock);
    int index = findItemLocked(name);
    if (index < 0)
        throw Exception(String(name) + " does not exist");
    return *m_items[index];
}

// Finds an item and checks its type, so that the getters may cast without a check of their own.
// The caller holds m_itemLock until it has copied the value out. Only activeValue is tested; the
// getters for default and editor values rely on an item's values all having the same type.
const ConfigItem& Config::typedItem(std::string_view name, const char* className, const char* accessor) const
{
    int index = findItemLocked(name);
    if (index < 0)
        throw Exception(String(name) + " does not exist");
    const ConfigItem& item = *m_items[index];
    if (!item.activeValue->instanceOf(className))
        throw Exception(String("invalid item in ") + accessor);
    return item;
}

String Config::getActiveValue(std::string_view name) const
{
    return ActiveValues(*this).value(name);
}

int Config::getActiveInt(std::string_view name) const
{
    return ActiveValues(*this).intValue(name);
}

bool Config::getActiveBoolean(std::string_view name) const
{
    return ActiveValues(*this).boolean(name);
}

String Config::getDefaultValue(std::string_view name) const
{
    std::shared_lock lock(m_itemLock);
    return static_cast<const String&>(*typedItem(name, "String", "getDefaultValue").defaultValue);
}

String Config::getEditorValue(std::string_view name) const
{
    std::shared_lock lock(m_itemLock);
    return static_cast<const String&>(*typedItem(name, "String", "getEditorValue").editorValue);
}

int Config::getEditorInt(std::string_view name) const
{
    std::shared_lock lock(m_itemLock);
    return static_cast<const Integer&>(*typedItem(name, "Integer", "getEditorInt").editorValue).value;
}

bool Config::getEditorBoolean(std::string_view name) const
{
    std::shared_lock lock(m_itemLock);
    return static_cast<const Boolean&>(*typedItem(name, "Boolean", "getEditorBoolean").editorValue).value;
}

void Config::setFileValueFromText(ConfigItem& item, std::string_view text)
{
    std::unique_lock lock(m_itemLock);
    item.setFromText(*item.fileValue, text);
}

void Config::setEditorValueFromText(ConfigItem& item, std::string_view text)
{
    std::unique_lock lock(m_itemLock);
    item.setFromText(*item.editorValue, text);
}

// Tries a text on a copy of the editor value. The copy brings the right type, and if setFromText
// throws, the item's own values are unchanged. The lock is held just for the copying.
void Config::checkValueText(const ConfigItem& item, std::string_view text) const
{
    std::unique_ptr<Object> probe;
    {
        std::shared_lock lock(m_itemLock);
        probe = item.editorValue->clone();
    }
    item.setFromText(*probe, text);
}

String Config::getEditorNote(const ConfigItem& item) const
{
    std::shared_lock lock(m_itemLock);
    return item.editorNote;
}

void Config::setEditorNote(ConfigItem& item, const String& note)
{
    std::unique_lock lock(m_itemLock);
    item.editorNote = note;
}

void Config::copyEditorToFile(ConfigItem& item)
{
    // The editor's password does not become the file value here or in copyEditorValuesToFile. A
    // new way of copying editor values needs the same exception.
    if (item.name.equalsIgnoreCase("password"))
        return;
    std::unique_lock lock(m_itemLock);
    ConfigItem::copyValue(*item.fileValue, *item.editorValue);
}

void Config::copyEditorValuesToFile()
{
    std::unique_lock lock(m_itemLock);
    for (int i = 0; i < m_itemCount; ++i)
        if (!m_items[i]->name.equalsIgnoreCase("password"))
            ConfigItem::copyValue(*m_items[i]->fileValue, *m_items[i]->editorValue);
}

String Config::getEditorText(std::string_view name) const
{
    std::shared_lock lock(m_itemLock);
    int index = findItemLocked(name);
    if (index < 0)
        throw Exception(String(name) + " does not exist");
    // Works for an item of any type, unlike the typed getters, since it returns the value in its
    // text form.
    return ConfigItem::fileText(*m_items[index]->editorValue);
}

void Config::copyFileToEditor(ConfigItem& item)
{
    std::unique_lock lock(m_itemLock);
    ConfigItem::copyValue(*item.editorValue, *item.fileValue);
}

void Config::setFileInt(ConfigItem& item, int value)
{
    std::unique_lock lock(m_itemLock);
    ConfigItem::setInt(*item.fileValue, value);
}

void Config::setActiveInt(ConfigItem& item, int value)
{
    std::unique_lock lock(m_itemLock);
    ConfigItem::setInt(*item.activeValue, value);
}

void Config::setDefaultInt(ConfigItem& item, int value)
{
    std::unique_lock lock(m_itemLock);
    ConfigItem::setInt(*item.defaultValue, value);
}

std::vector<Config::ItemFileTexts> Config::getFileTexts() const
{
    // The texts are gathered under one lock and so belong to the same moment. The caller can then
    // work through them slowly without holding up writers of the table.
    std::shared_lock lock(m_itemLock);
    std::vector<ItemFileTexts> texts;
    texts.reserve(static_cast<size_t>(m_itemCount));
    for (int i = 0; i < m_itemCount; ++i) {
        const ConfigItem& item = *m_items[i];
        texts.push_back({ item.name, ConfigItem::fileText(*item.fileValue), ConfigItem::fileText(*item.defaultValue) });
    }
    return texts;
}

void Config::activateFileValues()
{
    // The exclusive lock spans the whole loop, so no getter runs between two items. Two getter
    // calls in a row can still fall on either side of this switch.
    std::unique_lock lock(m_itemLock);
    for (int i = 0; i < m_itemCount; ++i)
        ConfigItem::copyValue(*m_items[i]->activeValue, *m_items[i]->fileValue);
}

String Config::getToolPath(std::string_view tool) const
{
    return getActiveValue(getToolSetting(tool).view());
}

String Config::getToolSetting(std::string_view tool) const
{
    std::shared_lock lock(m_itemLock);
    return toolSettingLocked(tool);
}

String Config::toolSettingLocked(std::string_view tool) const
{
    String name(tool);
    auto simulation = [this] {
        return static_cast<const Boolean&>(*typedItem("simulation", "Boolean", "getActiveBoolean").activeValue).value;
    };
    // The virtual drives hold real bytes, so simulation reads them with the readcd stand-in.
    if (name == "mkisofs" || (name == "readcd" && !simulation()))
        return name + "InternalPath";
    if (simulation()) {
        String simulationPath = name + "SimulationPath";
        return findItemLocked(simulationPath.view()) >= 0 ? simulationPath : name + "Path";
    }
    if (name == "cdrdao" || name == "cdrecord")
        return name + "InternalPath";
    return name + "Path";
}

String Config::ActiveValues::value(std::string_view name) const
{
    return static_cast<const String&>(*m_config.typedItem(name, "String", "getActiveValue").activeValue);
}

int Config::ActiveValues::intValue(std::string_view name) const
{
    return static_cast<const Integer&>(*m_config.typedItem(name, "Integer", "getActiveInt").activeValue).value;
}

bool Config::ActiveValues::boolean(std::string_view name) const
{
    return static_cast<const Boolean&>(*m_config.typedItem(name, "Boolean", "getActiveBoolean").activeValue).value;
}

String Config::ActiveValues::defaultText(std::string_view name) const
{
    int index = m_config.findItemLocked(name);
    if (index < 0)
        throw Exception(String(name) + " does not exist");
    return ConfigItem::fileText(*m_config.m_items[index]->defaultValue);
}

String Config::ActiveValues::toolPath(std::string_view tool) const
{
    return value(m_config.toolSettingLocked(tool).view());
}

String Config::getToolsDir() const
{
    return File(envOr("TOOLSDIR", "/var/ZEDavuzov/bin")).getPath();
}

int Config::getDeviceInt(int writerIndex, std::string_view suffix)
{
    // getWriterInfo returns its own copy, so the key cannot change during the lookup even if the
    // writers are swapped. It throws for an index out of range.
    return getDeviceInt(getWriterInfo(writerIndex).key, suffix);
}

ReadSpeeds Config::getReadSpeeds(int writerIndex)
{
    return ReadSpeeds { getDeviceInt(writerIndex, "CD"), getDeviceInt(writerIndex, "DVD") };
}

int Config::getDeviceInt(const String& key, std::string_view suffix)
{
    // Reads an item and, if it is missing, creates it with 0 and returns nullopt. No lock is held
    // between these steps, because getActiveInt, findItem and addIntItem each take it themselves.
    auto lookup = [this](const String& name) -> std::optional<int> {
        try {
            return getActiveInt(name.view());
        } catch (const Exception&) {
            // getActiveInt throws both for a missing item and for one of the wrong type. An item
            // that exists must be the second case, which is passed on.
            if (findItem(name.view()) >= 0)
                throw;
            try {
                addIntItem(name, 0);
            } catch (const Exception&) {
                // Another thread may have created it in the meantime.
                if (findItem(name.view()) < 0)
                    throw;
            }
            return std::nullopt;
        }
    };
    // The two items are created one call at a time: the first call for a new key adds only its
    // ".no" item and returns 0, the second finds that 0, adds the item for the suffix and returns
    // 0 again. Until ".no" is at least 1, the result stays 0 whatever the other item holds.
    std::optional<int> number = lookup(key + ".no");
    if (!number)
        return 0;
    std::optional<int> value = lookup(key + "." + suffix);
    if (!value || *number < 1)
        return 0;
    // The DVD value is scaled on the way out: a stored 4 is returned as 36, while 4 under another
    // suffix stays 4. Callers must not multiply again.
    return suffix == "DVD" ? *value * 9 : *value;
}

// ---- error state ----

void Config::setError(int level, const String& text, const String& page)
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    // Only a higher level replaces what is stored. After an error of level 2, one of level 1 or
    // another of level 2 is dropped, so the first error of the highest level stays until
    // clearError sets the level back to 0.
    if (level > m_errorLevel) {
        m_errorText = text;
        m_errorPage = page;
        m_errorLevel = level;
    }
}

void Config::clearError()
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    m_errorText = String();
    m_errorPage = String();
    m_errorLevel = 0;
}

String Config::getErrorText() const
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    return m_errorText;
}

String Config::getErrorPage() const
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    return m_errorPage;
}

int Config::getErrorLevel() const
{
    std::lock_guard<std::mutex> guard(m_errorLock);
    return m_errorLevel;
}

// ---- small services ----

String Config::getMimeType(std::string_view fileName) const
{
    static const String fallback("application/octet-stream");
    size_t dot = fileName.rfind('.');
    // A name without a dot is looked up as a whole, "a.tar.gz" as "gz", and a name ending in a dot
    // gets the fallback. The search below respects letter case, so "JPG" does not find "jpg".
    std::string_view extension = dot == std::string_view::npos ? fileName : fileName.substr(dot + 1);
    if (extension.empty())
        return fallback;
    // Held to the end of the function, as text is only a view into m_mimeTypes, which setMimeTypes
    // may replace.
    std::shared_lock lock(m_itemLock);
    std::string_view text = m_mimeTypes.view();
    // Starts at 1 so that there is a character before each hit. Nothing is lost, because an
    // extension counts only after a blank.
    for (size_t at = text.find(extension, 1); at != std::string_view::npos; at = text.find(extension, at + 1)) {
        char before = text[at - 1];
        size_t end = at + extension.size();
        char after = end < text.size() ? text[end] : '\0';
        // Accepts whole words only. Looking for "ps" in the line "application/postscript eps ps"
        // first hits the end of "eps", is turned down for the "e" before it, and goes on to the
        // word "ps".
        if ((before != ' ' && before != '\t') || (after != ' ' && after != '\t' && after != '\n' && after != '\r' && after != '\0'))
            continue;
        // The type is the first word of the line with the hit, here "application/postscript". The
        // blank required before the hit lies on the same line, so wordEnd is always found.
        size_t lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        size_t wordEnd = text.find_first_of(" \t", lineStart);
        return String(text.substr(lineStart, wordEnd - lineStart));
    }
    return fallback;
}

void Config::setMimeTypes(const String& text)
{
    std::unique_lock lock(m_itemLock);
    m_mimeTypes = text;
}

void Config::chownLogFiles() const
{
    String logDir = getActiveValue("logDir");
    for (const char* name : { "/connects", "/log" }) {
        String path = logDir + name;
        // Done with root rights in a directory of the server's user: a link planted there, or a
        // second name of another file, must not give that file away. O_PATH opens no device.
        UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
            continue;
        if (::fchownat(fd.get(), "", static_cast<uid_t>(m_uid), static_cast<gid_t>(m_gid), AT_EMPTY_PATH) != 0) {
            // Not fatal: the log then stays with its earlier owner.
        }
    }
}

String Config::getPasswordFile() const
{
    return File(m_configDir + "/password").getPath();
}

String Config::getInitialPasswordFile() const
{
    return File(m_configDir + "/password.initial").getPath();
}

String Config::getGroup() const
{
    std::shared_lock lock(m_itemLock);
    return m_group;
}

String Config::getUser() const
{
    std::shared_lock lock(m_itemLock);
    return m_user;
}

String Config::getToolText(int index) const
{
    std::shared_lock lock(m_itemLock);
    // index must be a valid position in m_toolTexts, here and in setToolText; keeping to that is
    // up to the caller.
    return m_toolTexts[index];
}

void Config::setToolText(int index, const String& text)
{
    std::unique_lock lock(m_itemLock);
    m_toolTexts[index] = text;
}

WriterInfo Config::getWriterInfo(int index) const
{
    // Valid indexes run from 0 to maxWriters - 1. setWriter and swapWriters expect the same range
    // from their callers.
    if (index < 0 || index >= maxWriters)
        throw Exception(String("Config::getWriterInfo: no writer ") + index);
    std::shared_lock lock(m_writerLock);
    return m_writers[index];
}

void Config::setWriter(int index, const WriterInfo& info)
{
    std::unique_lock lock(m_writerLock);
    m_writers[index] = info;
}

void Config::swapWriters(int first, int second)
{
    std::unique_lock lock(m_writerLock);
    // Both entries change under one exclusive lock, so getWriterInfo cannot copy a half-written
    // one. An index is therefore no lasting name for a writer; device items go by its key.
    std::swap(m_writers[first], m_writers[second]);
}

String Config::getDebug() const
{
    std::shared_lock lock(m_itemLock);
    return m_debug;
}

String Config::getEMailOnError() const
{
    std::shared_lock lock(m_itemLock);
    return m_eMailOnError;
}

String Config::getOrganization() const
{
    std::shared_lock lock(m_itemLock);
    return m_organization;
}

// ---- /etc/passwd and /etc/group ----

String lookupColonFile(const String& file, std::string_view key, int keyField, int valueField)
{
    // An unreadable file, a key that is not found and an empty field all give an empty text, and
    // callers cannot tell them apart.
    String content;
    if (!readWholeFile(file, content))
        return String();
    std::string_view text = content.view();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Steps to the next line before this one is examined, so the loop always advances. A last
        // line without a newline is still read.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string_view fields[8];
        int count = 0;
        size_t start = 0;
        // Splits off at most eight fields and ignores what follows; a passwd line has seven and a
        // group line four.
        while (count < 8) {
            size_t colon = line.find(':', start);
            fields[count++] = line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
            if (colon == std::string_view::npos)
                break;
            start = colon + 1;
        }
        // Lines too short to have both fields are passed over, and the first match wins. For
        // "audio:x:29:" with key "audio", key field 0 and value field 2, the result is "29".
        if (keyField < count && valueField < count && fields[keyField] == key)
            return String(fields[valueField]);
    }
    return String();
}

namespace {

// In both files field 0 is the name and field 2 the number. The files are read directly, so
// accounts known only to a network directory are not found and end in the exception.
int lookupId(const char* file, std::string_view name, const char* error)
{
    String id = lookupColonFile(file, name, 0, 2);
    if (id.isEmpty())
        throw Exception(String(error) + name);
    return parseInt(id.view());
}

} // namespace

int groupId(std::string_view name)
{
    return lookupId("/etc/group", name, "Unknown group: ");
}

int userId(std::string_view name)
{
    return lookupId("/etc/passwd", name, "Unknown user: ");
}

// The reverse lookup compares the id as text with field 2. An unknown id gives an empty name and
// no exception, unlike groupId; if several names share an id, the first in the file is returned.
String groupName(int id)
{
    return lookupColonFile("/etc/group", String::valueOf(id).view(), 2, 0);
}

String userName(int id)
{
    return lookupColonFile("/etc/passwd", String::valueOf(id).view(), 2, 0);
}
