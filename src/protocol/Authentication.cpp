/*
 * Checks logins and creates accounts. A login goes through PAM or the accounts file, as the
 * configuration says; a refusal travels as an exception, so only a login that passes reaches the
 * hashing. createAccount validates its input, stores the hash of a generated password and then
 * mails the clear password, undoing the account when the mail fails.
 */
#include "protocol/Authentication.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Random.h"
#include "log/Log.h"
#include "process/Process.h"
#include "process/RootGate.h"
#include "protocol/Accounts.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace {

// createAccount compares these as whole names: "log" is refused, "logs" is not.
const char* const reservedIds[] = { "CDinfos", "archive", "bin", "config", "connects", "lineStr", "log", "projects", "root",
    "sessions", "vlog" };

String mailProgram()
{
    // A variable that is set but empty counts as unset.
    const char* path = getenv("MAILPROGRAM");
    return path && *path ? String(path) : String("/usr/bin/mail");
}

// Decoded arguments may carry bytes below 0x20; in an id a line feed would split its line of
// the accounts file in two.
bool hasControlCharacter(const String& text)
{
    for (int i = 0; i < text.length(); i++) {
        // Without the cast a byte such as 0xC3 could come out negative and pass for a control
        // character.
        unsigned char c = static_cast<unsigned char>(text.charAt(i));
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

} // namespace

void checkPAM(const String& userId, const String& password)
{
    if (Log::instance().isCategoryEnabled("DID4IZArirodo"))
        Log::instance().logCategoryText(String("<") + userId + ">", "DID4IZArirodo");
    RootGate::checkPAM(Config::instance().getActiveValue("rootGatePath"), userId, password);
}

String authenticate(const String& userId, const String& password)
{
    // ":" marks the ids anonymous clients give themselves; the accounts file would also read it
    // as "_" and log in another account.
    if (userId.isEmpty() || userId.indexOf(':') >= 0)
        throw Exception("Unknown user.");
    if (Config::instance().getActiveBoolean("PAM"))
        checkPAM(userId, password);
    else
        Accounts::instance().checkPassword(userId, password);
    // Made from the clear password with a new salt, so it differs from the stored hash and exists
    // after a PAM login too. A password over maxPasswordLength makes this throw.
    return hashPassword(password);
}

String randomPassword()
{
    return randomText(8, 'A', 26);
}

bool isPlainMailAddress(const String& address)
{
    int at = address.indexOf('@');
    // Exactly one "@", with text on both sides: "a@b" has it at 1 of length 3 and passes, while
    // "@b" (at 0) and "a@" (at 1, the last position) fail.
    if (at <= 0 || at != address.lastIndexOf('@') || at == address.length() - 1 || address.length() > 254)
        return false;
    if (address.charAt(0) == '-' || address.charAt(0) == '.')
        return false;
    // Letters and digits may stand anywhere, "." and "-" on both sides, "_", "%" and "+" only
    // before the "@". Spaces, line feeds and ":" therefore fail, which also keeps the address one
    // field of its line in the accounts file.
    for (int i = 0; i < address.length(); i++) {
        int c = address.charAt(i);
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        bool local = i < at && (c == '.' || c == '_' || c == '%' || c == '+' || c == '-');
        bool domain = i > at && (c == '.' || c == '-');
        if (!letter && !local && !domain && c != '@')
            return false;
    }
    // Reading at + 1 stays inside the text because an "@" in the last place was refused above.
    return address.charAt(at + 1) != '-' && address.charAt(at + 1) != '.';
}

bool sendMail(const String& subject, const String& address, const String& body)
{
    try {
        Process mail(mailProgram());
        mail.addArg(String("-s"));
        mail.addArg(subject);
        mail.addArg(String("--"));
        mail.addArg(address);
        mail.start();
        const char* data = body.c_str();
        size_t left = static_cast<size_t>(body.length());
        while (left > 0) {
            mail.waitIO();
            // A write may take only a part: of 10 bytes with 4 taken, the next pass offers the
            // remaining 6. EAGAIN means the pipe is full, so the loop waits again.
            ssize_t n = mail.writeInput(data, left);
            if (n < 0) {
                if (errno == EAGAIN)
                    continue;
                break;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
        // The mail program sees the end of the body only once its input is closed; left open, it
        // could wait for more.
        mail.closeStdin();
        while (auto line = mail.readLine(30))
            logMessage(3, String("mail: ") + *line);
        return mail.getResult() == 0;
    } catch (const Exception& e) {
        logMessage(1, String("sendMail: ") + e.getMessage());
        return false;
    }
}

void createAccount(const String& userId, const String& mailAddress)
{
    if (Config::instance().getActiveBoolean("managedAccounts"))
        throw Exception("Ask the admin for an account!");
    for (const char* reserved : reservedIds)
        if (userId.equals(std::string_view(reserved)))
            throw Exception("reserved user name");
    if (userId.indexOf(".log") >= 0 || userId.indexOf(".vlog") >= 0)
        throw Exception("reserved user name");
    // A ":" would be stored as "_", so "a:b" would become the account "a_b".
    if (userId.indexOf('-') >= 0 || userId.indexOf(':') >= 0 || userId.indexOf('/') >= 0 || userId.indexOf('\\') >= 0
        || userId.indexOf("..") >= 0 || hasControlCharacter(userId))
        throw Exception("invalid user name");
    if (!isPlainMailAddress(mailAddress))
        throw Exception("invalid eMail address");
    String password = randomPassword();
    Accounts& accounts = Accounts::instance();
    // Stored before mailing, so an id already in use throws before a password goes out.
    accounts.add(userId, hashPassword(password), mailAddress);
    if (!sendMail("Norrow Account", mailAddress, String("User: ") + userId + ", Password: " + password)) {
        // Nobody received the password, and a second attempt with this id would otherwise end in
        // "ID already in use."
        accounts.remove(userId);
        throw Exception(String("Sending an eMail to ") + mailAddress + " failed.");
    }
}
