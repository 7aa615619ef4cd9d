// The account tools VUDezizare and VEVuruzad run as an administrator runs them: ids they must
// refuse, the password asked twice, an unknown id, the usage, and the mode of the accounts file.

#include "Sandbox.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace {

// Pairs a label with an id to be refused. The label becomes part of the generated test's name, so
// it holds letters only; the id goes to the tools unchanged as their one argument.
struct RefusedId {
    const char* name;
    const char* id;
};

// An entry of the accounts file is one line with fields separated by colons, as in "ann:hash:". An
// accepted "bad:name" would shift the fields, and "eve\nroot" would turn one entry into two lines.
const RefusedId refusedIds[] = {
    { "option", "-x" },
    { "doubleDashOption", "--config=/tmp/x" },
    { "fieldSeparator", "bad:name" },
    { "slash", "a/b" },
    { "parentDirectory", ".." },
    { "lineFeed", "eve\nroot" },
    { "tab", "eve\troot" },
    { "empty", "" },
};

// gtest prints a case by its name, not by its bytes.
void PrintTo(const RefusedId& c, std::ostream* out) { *out << c.name; }

class AccountToolRefuses : public testing::TestWithParam<RefusedId> {};

// Both answers are supplied although none should be read: a tool that let the id through would
// then run on and show up in the status, the output or the file. Comparing the whole output also
// proves that no password prompt came first. One sandbox serves both tools, so the final check
// covers them together.
TEST_P(AccountToolRefuses, IdsTheFileOrThePathsCannotHold)
{
    Sandbox box;
    box.writeFile("config/accounts", "ann:hash:\n");
    for (const char* tool : { "VUDezizare", "VEVuruzad" }) {
        Sandbox::Result result = box.run({ GetParam().id }, "secret\nsecret\n", tool);
        EXPECT_EQ(result.status, 1) << tool;
        EXPECT_EQ(result.output, "invalid user name\n") << tool;
    }
    EXPECT_EQ(box.readFile("config/accounts"), "ann:hash:\n");
}

// gtest accepts only letters, digits and underscores in a case name, so the label is used and not
// the id, which may hold a slash, a tab or nothing at all.
INSTANTIATE_TEST_SUITE_P(AccountTools, AccountToolRefuses, testing::ValuesIn(refusedIds),
    [](const testing::TestParamInfo<RefusedId>& info) { return std::string(info.param.name); });

TEST(AccountToolTest, HelpPrintsTheUsageAndAddsNothing)
{
    Sandbox box;
    for (const char* tool : { "VUDezizare", "VEVuruzad" }) {
        Sandbox::Result result = box.run({ "--help" }, "", tool);
        EXPECT_EQ(result.status, 0) << tool;
        // rfind with position 0 matches only at the start, so this is a prefix check: more text
        // may follow the usage line. The usage names the tool by its full path.
        EXPECT_EQ(result.output.rfind("Usage: " + box.binDir() + "/" + tool + " <userid>\n", 0), 0u) << result.output;
    }
    EXPECT_EQ(box.readFile("config/accounts"), "");
}

// Input that ends early counts as an empty answer: "secret\n" gives a mismatch, and no input at
// all is reported as an empty password, just like two blank lines.
TEST(AccountToolTest, PasswordIsAskedTwiceAndMustBeTheSameAndNotEmpty)
{
    struct Case {
        const char* input;
        int status;
        const char* lastLine;
    } cases[] = {
        { "secret\nother\n", 1, "The passwords do not match." },
        { "secret\n", 1, "The passwords do not match." },
        { "\n\n", 1, "The password must not be empty." },
        { "", 1, "The password must not be empty." },
        // The whole line counts: two long answers that share their first 19 characters differ.
        { "abcdefghijklmnopqrstuvwxyz\nabcdefghijklmnopqrsXYZ\n", 1, "The passwords do not match." },
        { "abcdefghijklmnopqrstuvwxyz\nabcdefghijklmnopqrstuvwxyz\n", 0, "" },
    };
    for (const Case& c : cases) {
        Sandbox box;
        Sandbox::Result result = box.run({ "alice" }, c.input, "VUDezizare");
        EXPECT_EQ(result.status, c.status) << c.input;
        // A failure is compared by its last line only, as prompts may stand before it. On success
        // the prompts and the report follow each other on one line, because the typed answers come
        // from a pipe and are not echoed into the output.
        std::string expected = c.status ? std::string(c.lastLine) + "\n"
                                        : "Enter password for alice: Enter it again: Added alice to " + box.path("config/accounts") + ".\n";
        EXPECT_TRUE(result.output.ends_with(expected)) << result.output;
        // Both sides are booleans: the file must be empty exactly when the tool failed.
        EXPECT_EQ(box.readFile("config/accounts").empty(), c.status != 0) << c.input;
    }
}

TEST(AccountToolTest, PasswordLongerThanTheLimitIsRefusedNotCut)
{
    // The limit is 256 bytes, so the added "q" makes 257, the shortest password that is over it.
    std::string longest(256, 'p');
    std::string tooLong = longest + "q";
    // Each tool gets an id it accepts, a new one for VUDezizare and the existing one for
    // VEVuruzad; otherwise the id would be refused before the password is looked at.
    for (const auto& [tool, id] : { std::pair { "VUDezizare", "bob" }, std::pair { "VEVuruzad", "alice" } }) {
        Sandbox box;
        box.writeFile("config/accounts", "alice:hash:\n");
        // The over-long line is read to its end: the next line is not taken for the second answer.
        Sandbox::Result refused = box.run({ id }, tooLong + "\n" + tooLong + "\n", tool);
        EXPECT_EQ(refused.status, 1) << tool;
        EXPECT_TRUE(refused.output.ends_with("The password may be at most 256 bytes long.\n")) << refused.output;
        EXPECT_EQ(refused.output.find("Enter it again"), std::string::npos) << refused.output;
    }
}

TEST(AccountToolTest, AnIdInUseIsRefusedBeforeThePasswordIsAskedFor)
{
    Sandbox box;
    box.writeFile("config/accounts", "ann:hash:ann@example.org\n");
    Sandbox::Result result = box.run({ "ann" }, "secret\nsecret\n", "VUDezizare");
    EXPECT_EQ(result.status, 1);
    // The output is compared whole, so a prompt printed before the refusal would fail here.
    EXPECT_EQ(result.output, "ID already in use.\n");
    EXPECT_EQ(box.readFile("config/accounts"), "ann:hash:ann@example.org\n");
    // What was done is said, with the file it was done in.
    Sandbox::Result changed = box.run({ "ann" }, "secret\nsecret\n", "VEVuruzad");
    EXPECT_EQ(changed.status, 0);
    EXPECT_TRUE(changed.output.ends_with("Changed the password of ann in " + box.path("config/accounts") + ".\n")) << changed.output;
}

TEST(AccountToolTest, ChangingAnUnknownIdFailsAndKeepsTheFile)
{
    Sandbox box;
    box.writeFile("config/accounts", "ann:hash:ann@example.org\n");
    Sandbox::Result result = box.run({ "bob" }, "secret\nsecret\n", "VEVuruzad");
    EXPECT_EQ(result.status, 1);
    // As with an id in use, the exact output shows that the refusal comes before any prompt.
    EXPECT_EQ(result.output, "Unknown user.\n");
    EXPECT_EQ(box.readFile("config/accounts"), "ann:hash:ann@example.org\n");
}

TEST(AccountToolTest, AccountsFileIsLeftWithModeSixHundred)
{
    Sandbox box;
    // A file made with the usual 0644: both tools leave it readable by its owner only.
    ASSERT_EQ(chmod(box.path("config/accounts").c_str(), 0644), 0);
    ASSERT_EQ(box.run({ "alice" }, "secret\nsecret\n", "VUDezizare").status, 0);
    EXPECT_EQ(fileMode(box.path("config/accounts")), 0600u);
    // The mode is loosened again because VUDezizare has just tightened it; without this the second
    // check would pass even if VEVuruzad left the mode alone.
    ASSERT_EQ(chmod(box.path("config/accounts").c_str(), 0644), 0);
    ASSERT_EQ(box.run({ "alice" }, "other\nother\n", "VEVuruzad").status, 0);
    EXPECT_EQ(fileMode(box.path("config/accounts")), 0600u);
    // One line after both runs means that the change replaced alice's entry and did not append a
    // second one.
    EXPECT_EQ(splitLines(box.readFile("config/accounts")).size(), 1u);
}

} // namespace
