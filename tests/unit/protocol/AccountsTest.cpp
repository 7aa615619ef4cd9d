// The accounts file: lookups, additions, password changes and removals on a file made at test
// time, both hash forms, and the password and address helpers of "newAccount".

#include "TestFiles.h"
#include "core/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/Authentication.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <cstdlib>
#include <functional>
#include <set>
#include <sys/stat.h>

namespace {

class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override { accounts = std::make_unique<Accounts>(String(path)); }

    void writeFile(const std::string& text) { writeTextFile(path, text); }
    std::string readFile() { return readTextFile(path); }
    // A message of the exception f throws, "" when it throws none.
    template <typename F> std::string failure(F&& f)
    {
        try {
            f();
        } catch (const Exception& e) {
            return e.getMessage().str();
        }
        return "";
    }

    TempDir dir { "zed-accounts" };
    const std::string path = dir.file("accounts");
    std::unique_ptr<Accounts> accounts;
};

std::string legacy(const char* password)
{
    return std::string(crypt(password, "Qv")).substr(2);
}

} // namespace

TEST_F(AccountsTest, LooksUpTheFirstLineOfAnIdAndSkipsShortLines)
{
    writeFile("junk\nann:" + legacy("pw1") + ":ann@example.org\nann:other:second\nbob:" + legacy("pw2") + ":\n");
    String hash;
    String mail;
    accounts->getByID("ann", hash, mail);
    EXPECT_EQ(hash.str(), legacy("pw1"));
    EXPECT_EQ(mail.str(), "ann@example.org");
    accounts->getByID("ANN", hash, mail);
    EXPECT_TRUE(hash.isEmpty());
    EXPECT_TRUE(mail.isEmpty());
    accounts->getByID("ann", hash, mail, 20);
    EXPECT_EQ(mail.str(), "ann@example.org");
    EXPECT_EQ(hash.length(), 11);
    EXPECT_EQ(failure([&] { accounts->getByID("ann", hash, mail, 19); }), "Accounts::getByID: size = 19.");

    EXPECT_EQ(failure([&] { accounts->checkPassword("ann", "pw1"); }), "");
    EXPECT_EQ(failure([&] { accounts->checkPassword("ann", "pw2"); }), "Invalid password.");
    EXPECT_EQ(failure([&] { accounts->checkPassword("junk", "x"); }), "Unknown user.");
    EXPECT_EQ(failure([&] { accounts->checkPassword("carl", "x"); }), "Unknown user.");
}

TEST_F(AccountsTest, AddsChangesAndRemovesWithoutLosingOtherAccounts)
{
    writeFile("keep:" + legacy("k") + ":keep@example.org\ntwin:a:first\nlast:b:");
    accounts->add("new:id", hashPassword("secret"), "new@example.org");
    EXPECT_EQ(failure([&] { accounts->add("twin", "h", ""); }), "ID already in use.");
    // A ":" in an id counts as "_" for writing and for lookups.
    EXPECT_EQ(failure([&] { accounts->add("new_id", "h", ""); }), "ID already in use.");
    EXPECT_EQ(failure([&] { accounts->checkPassword("new:id", "secret"); }), "");

    accounts->changePassword("twin", "H2");
    accounts->changePassword("nobody", "H3");
    std::string text = readFile();
    EXPECT_NE(text.find("keep:" + legacy("k") + ":keep@example.org\n"), std::string::npos);
    EXPECT_NE(text.find("twin:H2:first\n"), std::string::npos);
    EXPECT_NE(text.find("last:b:\n"), std::string::npos);
    EXPECT_EQ(text.find("nobody"), std::string::npos);

    writeFile("twin:a:1\nkeep:k:\ntwin:b:2\n");
    accounts->changePassword("twin", "H");
    EXPECT_EQ(readFile(), "twin:H:1\nkeep:k:\ntwin:H:2\n");
    accounts->remove("twin");
    EXPECT_EQ(readFile(), "keep:k:\n");
}

// The file holds password hashes: a file that others could read (made by hand, or by an
// older version) is readable by its owner only after any change.
TEST_F(AccountsTest, EveryChangeLeavesTheFileWithModeSixHundred)
{
    struct Change {
        const char* name;
        std::function<void(Accounts&)> apply;
    } changes[] = {
        { "add", [](Accounts& a) { a.add("new", "h", ""); } },
        { "changePassword", [](Accounts& a) { a.changePassword("ann", "h2"); } },
        { "remove", [](Accounts& a) { a.remove("ann"); } },
    };
    for (const Change& change : changes) {
        writeFile("ann:h:\n");
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        change.apply(*accounts);
        EXPECT_EQ(fileMode(path), 0600u) << change.name;
    }
}

// Found by fuzzing: a line with a ":" in its mail field gave that field with the ":" to a
// lookup, and with "_" once a password change had rewritten the line.
TEST_F(AccountsTest, AMailFieldWithAColonReadsAsItIsWrittenBack)
{
    writeFile("ann:h1:ann:x@example.org\nbob:h2:bob@example.org\n");
    String hash;
    String mail;
    accounts->getByID("ann", hash, mail);
    EXPECT_EQ(hash.str(), "h1");
    EXPECT_EQ(mail.str(), "ann_x@example.org");
    accounts->changePassword("ann", "h3");
    EXPECT_EQ(readFile(), "ann:h3:ann_x@example.org\nbob:h2:bob@example.org\n");
    accounts->getByID("ann", hash, mail);
    EXPECT_EQ(hash.str(), "h3");
    EXPECT_EQ(mail.str(), "ann_x@example.org");
}

// Found by fuzzing: a line longer than the reader's limit of 1023 bytes was written, and read
// back cut, so the account's hash lost its end. Such a line is refused and the file kept.
TEST_F(AccountsTest, ALineTheReaderWouldCutIsNeverWritten)
{
    const std::string longId(1010, 'i');
    const std::string before = "keep:k:\n" + longId + ":old:\n";
    writeFile(before);
    EXPECT_EQ(failure([&] { accounts->changePassword(String(longId), String(std::string(20, 'h'))); }), std::string("Cannot write accounts"));
    EXPECT_EQ(readFile(), before);
    EXPECT_EQ(failure([&] { accounts->add(String(longId + "x"), String(std::string(20, 'h')), ""); }),
        "Cannot write to the accounts file.");
    EXPECT_EQ(accounts->lastWriteFailure().str(), "Cannot write " + path + ": the line would be too long");
    EXPECT_EQ(readFile(), before);

    // Up to the limit the line is written and read back whole.
    accounts->changePassword(String(longId), String(std::string(1023 - 1012, 'h')));
    String hash;
    String mail;
    accounts->getByID(String(longId), hash, mail);
    EXPECT_EQ(hash.str(), std::string(11, 'h'));
}

TEST_F(AccountsTest, MissingOrUnwritableFilesFailWithTheirMessages)
{
    // The messages reach clients: they name the file without the server's directories.
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(failure([&] { accounts->checkPassword("a", "b"); }), "Cannot open " + name + ".");
    EXPECT_EQ(failure([&] { accounts->changePassword("a", "b"); }), "Cannot open " + name);
    EXPECT_EQ(failure([&] { accounts->remove("a"); }), "Cannot open " + name);
    accounts->add("first", "h", "");
    EXPECT_EQ(readFile(), "first:h:\n");
    // A new accounts file is readable by the server's user only.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Accounts elsewhere(String(dir.file("missing/accounts")));
    EXPECT_EQ(failure([&] { elsewhere.add("a", "h", ""); }), "Cannot write to the accounts file.");
    // The log gets the reason with the whole path.
    EXPECT_EQ(elsewhere.lastWriteFailure().str(), "Cannot write " + dir.file("missing/accounts") + ": No such file or directory");
}

TEST(PasswordTest, NewHashesAreSaltedAndOldHashesStillVerify)
{
    String first = hashPassword("secret");
    String second = hashPassword("secret");
    EXPECT_TRUE(first.startsWith("$"));
    EXPECT_NE(first.str(), second.str());
    EXPECT_EQ(first.indexOf(':'), -1);
    EXPECT_TRUE(verifyPassword("secret", first));
    EXPECT_FALSE(verifyPassword("Secret", first));
    EXPECT_EQ(legacyHashPassword("secret").str(), legacy("secret"));
    EXPECT_TRUE(verifyPassword("secret", legacy("secret").c_str()));
    // The old form reads at most eight characters of the password.
    EXPECT_TRUE(verifyPassword("12345678-ignored", legacy("12345678").c_str()));
    EXPECT_FALSE(verifyPassword("secret", ""));
}

TEST(PasswordTest, GeneratedPasswordsAreEightRandomCapitals)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; i++) {
        std::string password = randomPassword().str();
        ASSERT_EQ(password.size(), 8u);
        for (char c : password)
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
        seen.insert(password);
    }
    EXPECT_GT(seen.size(), 15u);
}

TEST(PasswordTest, OnlyPlainMailAddressesAreMailed)
{
    struct Case {
        const char* address;
        bool plain;
    };
    const Case cases[] = {
        { "user@example.org", true },
        { "first.last+tag@mail.example.org", true },
        { "-oProxyCommand=x@example.org", false },
        { "user@-example.org", false },
        { "user", false },
        { "@example.org", false },
        { "a@b@c", false },
        { "user name@example.org", false },
        { "user@example.org;rm", false },
        { "user@", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPlainMailAddress(c.address), c.plain) << c.address;
}
