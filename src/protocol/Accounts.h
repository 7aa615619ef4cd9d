#pragma once
// The accounts file: one account per line, "<id>:<password hash>:<mail>". Every operation holds
// the one mutex for its whole run; the file is read on every check and rewritten (new file,
// rename) by every change, nothing is cached. A ":" inside a field counts as "_". Every write
// leaves the file with mode 0600. Messages name the file without its directory.
//
// Hashes: new ones are made with the system crypt library's strong salted method and stored
// whole; hashes of the old form (crypt with the two-character salt "Qv", the salt left off) are
// still verified.

#include "core/String.h"

#include <memory>
#include <mutex>

class Accounts {
public:
    // The accounts file of the configuration.
    Accounts();
    explicit Accounts(const String& path) : m_path(path) {}

    // The process-wide object; replaced by initServer. Throws "no accounts" before the first
    // initialisation.
    static Accounts& instance();
    static void replaceInstance(std::unique_ptr<Accounts> accounts);

    // Hash and mail of the first line of the id (empty both when there is none), cut to size-1.
    // Throws "Accounts::getByID: size = <n>." for a size below 20 and "Cannot open <path>.".
    void getByID(const String& id, String& passwordHash, String& mail, int size = 1024);
    // Throws "ID already in use." and "Cannot write to the accounts file.".
    void add(const String& id, const String& passwordHash, const String& mail);
    // Every line of the id gets the new hash and keeps its mail field; an unknown id changes nothing.
    void changePassword(const String& id, const String& passwordHash);
    // Throws "Unknown user." and "Invalid password." when the clear password does not match.
    // (Takes the clear password rather than a hash: a salted hash can only be compared by
    // hashing again with the stored salt.)
    void checkPassword(const String& id, const String& password);
    // Deletes every line of the id.
    void remove(const String& id);

    const String& getPath() const { return m_path; }
    // Why the last failed write of the file failed, with its full path ("" after none): for the
    // administrator's tools, since the thrown messages reach clients too.
    String lastWriteFailure() const;

private:
    // The file as its messages name it: they reach clients, so without its directory.
    String fileName() const;
    // Reads the file; false when it cannot be opened.
    bool readFile(String& content);
    static bool findLine(const String& content, const String& id, String& passwordHash, String& mail);
    void replaceLines(const String& id, const String* newHash);
    // Remembers the reason for lastWriteFailure and throws the client's message.
    [[noreturn]] void writeFailed(const String& message, const String& reason);
    // The same with the system's text for error as the reason.
    [[noreturn]] void writeFailed(const String& message, int error);

    std::mutex m_lock;
    String m_path;
    String m_lastWriteFailure;
};

// The longest password the hashing takes whole, in bytes; a longer one is refused, never cut.
constexpr int maxPasswordLength = 256;

// A new hash of a password (strong salted method). Throws for a password longer than
// maxPasswordLength.
String hashPassword(const String& password);
// The old form: crypt with the salt "Qv", the salt left off.
String legacyHashPassword(const String& password);
// True when the clear password matches a stored hash of either form.
bool verifyPassword(const String& password, const String& storedHash);
// ":" replaced by "_", as every field of the file is used.
String accountField(const String& text);
