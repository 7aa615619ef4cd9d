// The files the server writes into its configuration directory: the default configuration file,
// the greeting and insert-disc messages, and the editor password.
#include "config/Config.h"

#include "core/Exception.h"
#include "core/File.h"
#include "core/Markup.h"
#include "core/Random.h"
#include "log/Log.h"

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Collects the summary in one of two forms. In HTML mode each value passes through markupText; in
// plain mode the lines take the name=value form that lexLine reads back, so the same calls can
// produce a page or a loadable file.
class ConfigText {
public:
    explicit ConfigText(bool html) : m_html(html) {}
    void heading(const char* text)
    {
        // The plain form adds no "#" of its own. The headings passed in already begin with one,
        // which makes lexLine skip them as comments when the file is read.
        if (m_html)
            m_text += String("<h2>") + text + "</h2>\n";
        else
            m_text += String("\n") + text + "\n\n";
    }
    void setting(const String& name, const String& value)
    {
        if (m_html)
            m_text += name + " = " + markupText(value) + "<br>\n";
        else
            m_text += name + "=" + value + "\n";
    }
    // Moves the text out, so it has to be the last call on the object.
    String take() { return std::move(m_text); }

private:
    bool m_html;
    String m_text;
};

String onOff(bool value)
{
    return value ? "on" : "off";
}

// Compares without an early exit, so the time taken does not tell how much matched.
bool sameText(std::string_view a, std::string_view b)
{
    // The loop runs over the longer text and pads the shorter one with zero bytes. The differing
    // length is noted first, as otherwise "ab" and "ab" followed by a zero byte would compare
    // equal.
    size_t n = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(ca ^ cb);
    }
    return difference == 0;
}

// A leading "$" is not enough: crypt_checksalt must accept the text as well, so a clear-text
// password that merely begins with "$" is still compared as text.
bool isPasswordHash(const String& stored)
{
    return stored.startsWith("$") && crypt_checksalt(stored.c_str()) == CRYPT_SALT_OK;
}

bool hashMatches(const String& typed, const String& stored)
{
    // The stored hash serves as the setting for crypt_r, because it carries the method and the
    // salt; the right password therefore reproduces the whole stored string. The structure must be
    // zeroed before its first use. Failure shows as null or as a string beginning with "*", and
    // neither may count as a match.
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* hash = crypt_r(typed.c_str(), stored.c_str(), &data);
    return hash != nullptr && hash[0] != '*' && sameText(hash, stored.view());
}

// The text up to its first control character, as the password file is read back.
String firstLine(const String& text)
{
    int end = 0;
    while (end < text.length() && text.charAt(end) >= 32)
        ++end;
    return text.substring(0, end);
}

// An id of -1 makes chown leave that owner or group unchanged.
void giveTo(const String& path, int uid, int gid)
{
    if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        // The file stays with the server's current user, who can use it as well.
    }
}

// Results of chmod are ignored: on the first write there is no older file to narrow, and the call
// then simply fails. The mode is set again after the write because the path names a new file by
// then.
void writeSecretFile(const String& path, const String& content, int uid, int gid)
{
    // An older file may carry wider permission bits, which the replacement would inherit.
    ::chmod(path.c_str(), 0600);
    writeFileAtomically(path, content.view(), 0600);
    ::chmod(path.c_str(), 0600);
    giveTo(path, uid, gid);
}

// Eight characters from "0" to "z", drawn from the system's random source without bias.
String randomPassword()
{
    // 75 characters counted from "0" (code 48) end at code 122, which is "z". The range includes
    // punctuation such as ":" and "@".
    return randomText(8, '0', 75);
}

} // namespace

// Serves both the summary page and a newly created configuration file. Settings come partly from
// the items' active values and partly from cached members and getters. Per-writer "device."
// settings are not listed.
String Config::buildConfigText(bool html) const
{
    ConfigText text(html);
    auto item = [&](const char* name) {
        // The lock is taken anew for each item, so the caller must not hold m_itemLock, and a
        // change made meanwhile can show between two lines.
        std::shared_lock lock(m_itemLock);
        text.setting(name, ConfigItem::fileText(*typedItem(name, "Object", "buildConfigText").activeValue));
    };
    auto value = [&](const char* name, const String& v) { text.setting(name, v); };

    text.heading("# 1. Features");
    for (const char* name : { "audioCDSupport", "cdrdao", "copySupport" })
        item(name);
    value("imageOnTheFly", onOff(m_imageOnTheFly));
    value("laser", onOff(m_laser));
    item("MP3decoding");
    item("simulation");
    value("useUTF8", onOff(m_mkisofsUTF8));
    item("verify");

    text.heading("# 2. Server");
    // These two lines go into the file but not onto the page. In the main file they only inform,
    // since handleLine ignores group and user there and obeys them in the root file.
    if (!html) {
        value("group", m_group);
        value("user", m_user);
    }
    item("portNo");
    item("listenAddress");
    value("statusPortNo", String::valueOf(m_statusPortNo));
    item("maxOpenConnections");
    item("maxConnectionsPerHost");
    item("httpsOnly");
    item("maxWebSocketFrameBytes");
    item("stopTimeout");

    text.heading("# 3. Directories");
    for (const char* name : { "exportDir", "logDir", "projectsDir", "spoolDir" })
        item(name);

    text.heading("# 4. Cache");
    value("maxMBytesInSpoolDir", String::valueOf(m_maxMBytesInSpoolDir));
    value("maxMBytesPerSession", String::valueOf(m_maxMBytesPerSession));
    item("maxOpenSessions");
    value("reservedMBytes", String::valueOf(m_reservedMBytes));

    text.heading("# 5. CD-ROM(s) and CD-writer(s)");
    item("defaultSpeed");
    // handleLine skips a maxSpeed line, so this value has no effect when the file is read back.
    value("maxSpeed", String::valueOf(m_maxCDRSpeed));
    item("useBurnFree");

    text.heading("# 6. Programs");
    // Paths of optional tools are listed only while the feature that needs them is switched on.
    if (getActiveBoolean("cdrdao"))
        value("cdrdaoPath", getToolPath("cdrdao"));
    value("cdrecordPath", getToolPath("cdrecord"));
    if (getActiveBoolean("DVDSupport")) {
        value("dvd+rw-formatPath", getToolPath("dvd+rw-format"));
        value("dvd+rw-mediainfoPath", getToolPath("dvd+rw-mediainfo"));
        value("growisofsPath", getToolPath("growisofs"));
    }
    value("mkisofsPath", getToolPath("mkisofs"));
    item("mpg123Path");
    item("ogg123Path");
    value("readcdPath", getToolPath("readcd"));
    item("soxPath");

    text.heading("# 7. Options");
    for (const char* name : { "administrators", "anonymousUse", "cdrecordArgs", "debug", "defaultFilesDir", "ejectOnDone", "ejectOnReservation" })
        item(name);
    // Without an address the name itself starts with "#", so the line stands in the file as a
    // commented-out example and is not read as a setting.
    if (m_hasEMailOnError)
        value("eMailOnError", getEMailOnError());
    else
        value("#eMailOnError", "root@localhost");
    value("logLevel", String::valueOf(m_logLevel));
    item("logoURL");
    value("maxCopies", String::valueOf(m_maxCopies));
    item("mkisofsArgs");
    value("organization", getOrganization());
    value("removeSessions", onOff(m_removeSessions));
    item("showUsers");
    item("waitForCD");
    return text.take();
}

// Writes the active values of the moment, so a file deleted while the server runs comes back at
// the next load with the settings in effect, not with the built-in defaults.
void Config::createConfigFile()
{
    String content = String("# Configuration of ZEDavuzov\n# See config.html for details\n\n") + buildConfigText(false);
    try {
        writeFileAtomically(m_configFile, content.view(), 0644);
    } catch (const Exception&) {
        throw Exception("Cannot create configFile " + m_configFile);
    }
    giveTo(m_configFile, m_uid, m_gid);
}

void Config::createGreetingFile()
{
    // Every client is greeted with it: the server's own paths stay out of it.
    String content = "Welcome to ZEDavuzov.\n\nThis is the contents of " + File(m_greetingFile).getName() + " in the configuration directory.\n";
    try {
        writeFileAtomically(m_greetingFile, content.view(), 0644);
    } catch (const Exception&) {
        throw Exception("Cannot create " + m_greetingFile);
    }
}

// The marks between "@" signs are written literally; they are placeholders in the stored message
// and are not filled in at this point.
void Config::createInsertCDFile()
{
    String content = "The CD-writer No. @NO@ (@NAME@) was reserved for @MINUTES@ minutes.\n"
                     "Please insert a CD-R(W) and wait until it is ejected!\n"
                     "\n"
                     "To change this default message edit the file\n   "
        + File(m_insertCDFile).getName() + " in the configuration directory\non the server.\n";
    try {
        writeFileAtomically(m_insertCDFile, content.view(), 0644);
    } catch (const Exception&) {
        throw Exception("Cannot create " + m_insertCDFile);
    }
}

String Config::readPassword() const
{
    String path = getPasswordFile();
    UniqueFile file(fopen(path.c_str(), "re"));
    if (!file) {
        if (errno == ENOENT)
            return defaultEditorPassword;
        // An unreadable file must not fall back to the well-known default.
        throw Exception("Cannot read password from " + path);
    }
    String text;
    int c;
    // fgetc returns bytes as 0 to 255, so bytes above 127 pass the test for control characters.
    // Reading stops at the line feed that writePasswordFiles puts after the hash.
    while ((c = fgetc(file.get())) != EOF && c >= 32)
        text += static_cast<char>(c);
    return text;
}

// The file is read on each call, so a changed password counts at once, without a reload. Both
// stored forms are accepted: a hash, or clear text that ensurePassword has not converted yet.
bool Config::checkPassword(const String& typed) const
{
    String stored = readPassword();
    if (isPasswordHash(stored))
        return hashMatches(typed, stored);
    return sameText(typed.view(), stored.view());
}

// The text is cut at its first control character before hashing, so a line break and what follows
// it never become part of the password. Passing null also removes the initial password file.
void Config::writePassword(const String& text)
{
    writePasswordFiles(firstLine(text), nullptr);
}

// The hash is made before any file is touched, so a failure to hash leaves the old password in
// force. A non-null initial is the clear text to leave for the administrator in a second file.
void Config::writePasswordFiles(const String& password, const String* initial)
{
    String path = getPasswordFile();
    String hash;
    {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        struct crypt_data data;
        memset(&data, 0, sizeof data);
        const char* result = nullptr;
        // A null prefix and a count of 0 select the library's preferred method and its default
        // cost; null random bytes make it draw the salt from the system.
        if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) != nullptr)
            result = crypt_r(password.c_str(), salt, &data);
        if (result == nullptr || result[0] == '*')
            throw Exception("Cannot write password to " + path);
        hash = result;
    }
    try {
        writeSecretFile(path, hash + "\n", m_uid, m_gid);
    } catch (const Exception&) {
        throw Exception("Cannot write password to " + path);
    }
    String initialPath = getInitialPasswordFile();
    // A clear-text initial password left from before would no longer be valid, so its file goes.
    // That there may be none is no error.
    if (initial == nullptr) {
        ::unlink(initialPath.c_str());
        return;
    }
    try {
        writeSecretFile(initialPath, *initial + "\n", m_uid, m_gid);
    } catch (const Exception&) {
        throw Exception("Cannot write password to " + initialPath);
    }
}

// Sorts the stored password into three cases. The default, which readPassword also returns for a
// missing file, is replaced by a random password; other clear text is kept but stored as a hash; a
// hash of anything else is left alone. Running it again therefore changes nothing. The log names
// the file that holds the new password, not the password.
void Config::ensurePassword()
{
    String stored = readPassword();
    bool hashed = isPasswordHash(stored);
    bool isDefault = hashed ? hashMatches(defaultEditorPassword, stored) : stored == defaultEditorPassword;
    if (isDefault) {
        String password = randomPassword();
        writePasswordFiles(password, &password);
        Log::instance().write(1, "Config: the new editor password is in " + getInitialPasswordFile());
    } else if (!hashed) {
        // An older installation kept the password in the clear.
        writePasswordFiles(stored, nullptr);
    }
}
