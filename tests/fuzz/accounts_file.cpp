// The accounts file reader and writer: each input is a whole accounts file. The ids it holds
// are looked up, and the changes the server makes (a new password, a removal, a new account)
// are applied and read back: a change reaches exactly the account it names and keeps every
// other line.

#include "FuzzSupport.h"

#include "core/Exception.h"
#include "protocol/Accounts.h"

#include <string>
#include <vector>

namespace {

std::string accountsFile;

struct Entry {
    String hash;
    String mail;
    bool operator==(const Entry& other) const { return hash == other.hash && mail == other.mail; }
};

Entry lookUp(Accounts& accounts, const String& id)
{
    Entry entry;
    accounts.getByID(id, entry.hash, entry.mail);
    FUZZ_CHECK(entry.hash.length() <= 1023 && entry.mail.length() <= 1023);
    FUZZ_CHECK(entry.hash.indexOf('\n') < 0 && entry.mail.indexOf('\n') < 0);
    FUZZ_CHECK(entry.hash.indexOf(':') < 0);
    return entry;
}

// The id field of the first lines of the file (up to the first ":" or the line end).
std::vector<String> idsOf(std::string_view text)
{
    std::vector<String> ids;
    while (!text.empty() && ids.size() < 4) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            ids.emplace_back(line.substr(0, colon));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    ids.emplace_back("fuzz");
    return ids;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    accountsFile = fuzz::scratchDir() + "/accounts";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input = fuzz::text(data, size);
    fuzz::writeFile(accountsFile, input);
    Accounts accounts { String(accountsFile) };
    std::vector<String> ids = idsOf(input);
    std::vector<Entry> before;
    for (const String& id : ids)
        before.push_back(lookUp(accounts, id));

    // Old-form hashes are cheap to check; the salted forms cost what their settings say.
    for (size_t i = 0; i < ids.size(); ++i) {
        if (before[i].hash.isEmpty() || before[i].hash.startsWith("$"))
            continue;
        try {
            accounts.checkPassword(ids[i], "fuzz");
        } catch (const Exception& e) {
            FUZZ_CHECK(e.getMessage() == "Invalid password." || e.getMessage() == "cannot hash the password");
        }
    }

    // A change either reaches the account whole or, when the new line would be too long to be
    // read back whole, is refused and leaves the file as it was.
    const String& target = ids.front();
    bool known = !before.front().hash.isEmpty();
    bool refused = false;
    try {
        accounts.changePassword(target, "NEWHASH");
    } catch (const Exception& e) {
        // Replies name the file without its directory.
        FUZZ_CHECK(e.getMessage() == "Cannot write accounts");
        refused = true;
    }
    Entry changed = lookUp(accounts, target);
    if (refused) {
        FUZZ_CHECK(changed == before.front());
    } else if (known) {
        FUZZ_CHECK(changed.hash == "NEWHASH");
        FUZZ_CHECK(changed.mail == before.front().mail);
    }
    for (size_t i = 1; i < ids.size(); ++i)
        if (!(ids[i] == target))
            FUZZ_CHECK(lookUp(accounts, ids[i]) == before[i]);

    accounts.remove(target);
    FUZZ_CHECK(lookUp(accounts, target).hash.isEmpty());
    for (size_t i = 1; i < ids.size(); ++i)
        if (!(ids[i] == target))
            FUZZ_CHECK(lookUp(accounts, ids[i]) == before[i]);

    try {
        accounts.add("newcomer", "NEWCOMERHASH", "newcomer@example.org");
        FUZZ_CHECK(lookUp(accounts, "newcomer").hash == "NEWCOMERHASH");
    } catch (const Exception& e) {
        FUZZ_CHECK(e.getMessage() == "ID already in use.");
    }
    for (size_t i = 1; i < ids.size(); ++i)
        if (!(ids[i] == target) && !(ids[i] == "newcomer"))
            FUZZ_CHECK(lookUp(accounts, ids[i]) == before[i]);
    return 0;
}
