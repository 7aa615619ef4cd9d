#include "protocol/Accounts.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int maxLineLength = 1024;
const char legacySalt[] = "Qv";

std::mutex instanceLock;
std::unique_ptr<Accounts> currentInstance;

// One line of the file split at ":"; fewer than two fields means the line is skipped.
struct AccountLine {
    String id;
    String hash;
    String mail;
    int fields = 0;
};

AccountLine splitLine(std::string_view line)
{
    AccountLine result;
    if (line.size() > maxLineLength - 1)
        line = line.substr(0, maxLineLength - 1);
    size_t first = line.find(':');
    if (first == std::string_view::npos) {
        result.id = String(line);
        result.fields = line.empty() ? 0 : 1;
        return result;
    }
    result.id = String(line.substr(0, first));
    std::string_view rest = line.substr(first + 1);
    size_t second = rest.find(':');
    result.hash = String(rest.substr(0, second));
    result.fields = 2;
    if (second != std::string_view::npos) {
        result.mail = String(rest.substr(second + 1));
        result.fields = 3;
    }
    return result;
}

String formatLine(const String& id, const String& hash, const String& mail)
{
    return accountField(id) + ":" + accountField(hash) + ":" + accountField(mail) + "\n";
}

// A line (with its line feed) that the reader would cut would lose the end of its hash or mail
// field, and with it the account: such a line is never written.
bool fitsLineLimit(const String& line)
{
    return line.length() <= maxLineLength;
}

template <typename F> void forEachLine(const String& content, F&& f)
{
    std::string_view text = content.view();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!f(line))
            return;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

String cryptText(const String& password, const char* setting)
{
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* result = crypt_r(password.c_str(), setting, &data);
    if (!result || result[0] == '*')
        return String();
    return String(result);
}

} // namespace

String accountField(const String& text)
{
    return text.replace(':', '_');
}

String legacyHashPassword(const String& password)
{
    String full = cryptText(password, legacySalt);
    if (full.length() < 2)
        throw Exception("cannot hash the password");
    return full.substring(2);
}

String hashPassword(const String& password)
{
    if (password.length() > maxPasswordLength)
        throw Exception("The password may be at most " + String::valueOf(maxPasswordLength) + " bytes long.");
    // The library's preferred method with a salt from its cryptographic source.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting))
        throw Exception("cannot hash the password");
    String hash = cryptText(password, setting);
    if (hash.isEmpty())
        throw Exception("cannot hash the password");
    return hash;
}

bool verifyPassword(const String& password, const String& storedHash)
{
    if (storedHash.isEmpty())
        return false;
    if (storedHash.startsWith("$")) {
        String computed = cryptText(password, storedHash.c_str());
        return !computed.isEmpty() && computed.equals(storedHash);
    }
    return legacyHashPassword(password).equals(storedHash);
}

Accounts::Accounts()
    : m_path(Config::instance().getAccountsFile())
{
}

Accounts& Accounts::instance()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    if (!currentInstance)
        throw Exception("no accounts");
    return *currentInstance;
}

void Accounts::replaceInstance(std::unique_ptr<Accounts> accounts)
{
    // The old object stays alive until nobody can be inside it: connections only borrow it for
    // one operation, and a re-initialisation runs only while no command connection is open.
    std::lock_guard<std::mutex> guard(instanceLock);
    currentInstance = std::move(accounts);
}

String Accounts::fileName() const
{
    return File(m_path).getName();
}

bool Accounts::readFile(String& content)
{
    return readWholeFile(m_path, content);
}

bool Accounts::findLine(const String& content, const String& id, String& passwordHash, String& mail)
{
    String key = accountField(id);
    bool found = false;
    forEachLine(content, [&](std::string_view text) {
        AccountLine line = splitLine(text);
        if (line.fields < 2 || !line.id.equals(key))
            return true;
        passwordHash = line.hash;
        // A mail field that holds a ":" (a fourth field) reads as it is written back: with "_".
        mail = accountField(line.mail);
        found = true;
        return false;
    });
    return found;
}

void Accounts::getByID(const String& id, String& passwordHash, String& mail, int size)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (size < 20)
        throw Exception("Accounts::getByID: size = %d.", size);
    passwordHash = String();
    mail = String();
    String content;
    if (!readFile(content))
        throw Exception("Cannot open %s.", fileName().c_str());
    if (findLine(content, id, passwordHash, mail)) {
        if (passwordHash.length() > size - 1)
            passwordHash = passwordHash.substring(0, size - 1);
        if (mail.length() > size - 1)
            mail = mail.substring(0, size - 1);
    }
}

void Accounts::add(const String& id, const String& passwordHash, const String& mail)
{
    std::lock_guard<std::mutex> guard(m_lock);
    String content;
    String oldHash;
    String oldMail;
    if (readFile(content) && findLine(content, id, oldHash, oldMail))
        throw Exception("ID already in use.");
    // Appending never touches the other accounts; a file that lacks its last line feed gets one
    // first so that the new account is a line of its own.
    String line = formatLine(id, passwordHash, mail);
    if (!fitsLineLimit(line))
        writeFailed("Cannot write to the accounts file.", "the line would be too long");
    if (!content.isEmpty() && !content.endsWith("\n"))
        line = String("\n") + line;
    UniqueFd fd(open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        writeFailed("Cannot write to the accounts file.", errno);
    // The file holds password hashes: only its owner reads it, whoever made it.
    (void)fchmod(fd.get(), 0600);
    size_t size = static_cast<size_t>(line.length());
    // A write that stops short without a reason is a full disk.
    int writeError = writeAll(fd.get(), line.c_str(), size) == size ? 0 : errno != 0 ? errno : ENOSPC;
    bool synced = fsync(fd.get()) == 0;
    int syncError = synced ? 0 : errno;
    // Closed here rather than by the owner: a failed close can be a lost write.
    bool closed = close(fd.release()) == 0;
    int closeError = closed ? 0 : errno;
    if (writeError || syncError || closeError)
        writeFailed("Cannot write to the accounts file.", writeError ? writeError : syncError ? syncError : closeError);
}

String Accounts::lastWriteFailure() const
{
    return m_lastWriteFailure;
}

void Accounts::writeFailed(const String& message, const String& reason)
{
    m_lastWriteFailure = "Cannot write " + m_path + ": " + reason;
    throw Exception(message);
}

void Accounts::writeFailed(const String& message, int error)
{
    m_lastWriteFailure = errorText("Cannot write " + m_path, error);
    throw Exception(message);
}

void Accounts::changePassword(const String& id, const String& passwordHash)
{
    std::lock_guard<std::mutex> guard(m_lock);
    replaceLines(id, &passwordHash);
}

void Accounts::checkPassword(const String& id, const String& password)
{
    std::lock_guard<std::mutex> guard(m_lock);
    String content;
    if (!readFile(content))
        throw Exception("Cannot open %s.", fileName().c_str());
    String hash;
    String mail;
    if (!findLine(content, id, hash, mail))
        throw Exception("Unknown user.");
    if (!verifyPassword(password, hash))
        throw Exception("Invalid password.");
}

void Accounts::remove(const String& id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    replaceLines(id, nullptr);
}

// Every line that begins with the id and ":" is replaced by a line with the new hash and its
// old mail field, or dropped when there is no new hash. The file is replaced as a whole, so a
// failed write leaves the old file intact.
void Accounts::replaceLines(const String& id, const String* newHash)
{
    String content;
    if (!readFile(content))
        throw Exception(String("Cannot open ") + fileName());
    String key = accountField(id) + ":";
    String result;
    bool changed = false;
    bool tooLong = false;
    forEachLine(content, [&](std::string_view text) {
        if (text.substr(0, static_cast<size_t>(key.length())) == key.view()) {
            changed = true;
            if (newHash) {
                String line = formatLine(id, *newHash, splitLine(text).mail);
                tooLong = tooLong || !fitsLineLimit(line);
                result += line;
            }
        } else {
            result += text;
            result += "\n";
        }
        return true;
    });
    if (!changed)
        return;
    if (tooLong)
        writeFailed(String("Cannot write ") + fileName(), "a line would be too long");
    try {
        // The new file takes the old one's mode; it holds password hashes.
        (void)::chmod(m_path.c_str(), 0600);
        writeFileAtomically(m_path, result.view(), 0600);
    } catch (const Exception& e) {
        writeFailed(String("Cannot write ") + fileName(), e.getMessage());
    }
}
