/*
 * Checks parseWaitLine with tables of input lines and the results expected from them. Each row
 * gives a line and a protocol version, and the loops compare the parsed command, writer number and
 * key. The first table holds lines without a writer mark, the second those that start with one or
 * with a word that only resembles one.
 */
#include "protocol/WaitLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Command = WaitLine::Command;

// A row may leave out the last two fields; it then expects no cancel of the whole command and an
// empty key. An empty writer means that no mark is recognised, which differs from writer 0.
struct Case {
    const char* line;
    int version;
    Command command;
    std::optional<int> writer;
    bool wholeCommandCancel = false;
    const char* key = "";
};

TEST(WaitLineTest, ReadsEveryLineAWaitKnows)
{
    const std::string longKey(40, 'k');
    // Command words match in any case, but wholeCommandCancel needs the exact line "cancel":
    // capitals, a leading blank or a further word still give Command::cancel without the flag. A
    // missing key becomes "default", and words after the key are dropped.
    const Case cases[] = {
        { "cancel", 6, Command::cancel, std::nullopt, true },
        { "CANCEL", 6, Command::cancel, std::nullopt, false },
        { "cancel now", 6, Command::cancel, std::nullopt, false },
        { "  cancel", 6, Command::cancel, std::nullopt, false },
        { "cancel\tx", 6, Command::cancel, std::nullopt, false },
        { "noop", 6, Command::noop, std::nullopt },
        { "NoOp", 3, Command::noop, std::nullopt },
        { "setBurnOffline", 6, Command::setBurnOffline, std::nullopt },
        { "setacceptemptycd", 6, Command::setAcceptEmptyCD, std::nullopt },
        { "setAcceptNonEmptyCD", 6, Command::setAcceptNonEmptyCD, std::nullopt },
        { "setAcceptWithoutUserID", 6, Command::setAcceptWithoutUserID, std::nullopt },
        { "setAcceptKey", 6, Command::setAcceptKey, std::nullopt, false, "default" },
        { "setAcceptKey abc", 6, Command::setAcceptKey, std::nullopt, false, "abc" },
        { "setAcceptKey2 abc more", 6, Command::setAcceptKey, std::nullopt, false, "abc" },
        { "setAcceptMedium", 6, Command::setAcceptMedium, std::nullopt },
        { "openSession x", 6, Command::unknown, std::nullopt },
        { "setAcceptKey3 abc", 6, Command::unknown, std::nullopt },
        { "", 6, Command::unknown, std::nullopt },
        { "   ", 6, Command::unknown, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("<") + c.line + "> version " + std::to_string(c.version));
        WaitLine parsed = parseWaitLine(c.line, c.version);
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_EQ(parsed.writer, c.writer);
        EXPECT_EQ(parsed.wholeCommandCancel, c.wholeCommandCancel);
        EXPECT_EQ(parsed.key.str(), c.key);
    }
    // The 40-byte key is cut to its first 32 bytes rather than refused.
    WaitLine cut = parseWaitLine(String("setAcceptKey ") + longKey.c_str(), 6);
    EXPECT_EQ(cut.key.str(), longKey.substr(0, 32)) << "a key is kept to 32 bytes";
}

TEST(WaitLineTest, AWriterMarkCountsFromOneFromVersionSixOn)
{
    // From version 6 on the number is reduced by one, so "W1" is writer 0 there but writer 1 in
    // version 5. "W0" in version 6 gives -1, which the parser passes on. A mark is a capital W
    // with one to three digits. Only one is taken: in "W2 W3 cancel" the word "W3" is read as the
    // command and is unknown.
    const Case cases[] = {
        { "W1 cancel", 6, Command::cancel, 0 },
        { "W1 cancel", 5, Command::cancel, 1 },
        { "W0 cancel", 5, Command::cancel, 0 },
        { "W0 cancel", 6, Command::cancel, -1 },
        { "W2 noop", 6, Command::noop, 1 },
        { "w2 noop", 6, Command::unknown, std::nullopt },
        { "W123 setAcceptKey k", 6, Command::setAcceptKey, 122, false, "k" },
        { "W3 setAcceptKey", 6, Command::setAcceptKey, 2, false, "default" },
        { "W3", 6, Command::unknown, 2 },
        { "W3\tsetAcceptMedium", 6, Command::setAcceptMedium, 2 },
        // No mark: too long, no digits, or more than digits; such a word is the command.
        { "W1234 cancel", 6, Command::unknown, std::nullopt },
        { "W cancel", 6, Command::unknown, std::nullopt },
        { "W1x cancel", 6, Command::unknown, std::nullopt },
        { "W2 W3 cancel", 6, Command::unknown, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("<") + c.line + "> version " + std::to_string(c.version));
        WaitLine parsed = parseWaitLine(c.line, c.version);
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_EQ(parsed.writer, c.writer);
        EXPECT_FALSE(parsed.wholeCommandCancel) << "only the bare line cancels the command";
        std::string line = c.line;
        // The mark is expected as written, up to the first blank or tab, or the whole line if
        // there is neither. The condition asks whether a writer is present and not for its value,
        // so writers 0 and -1 expect a mark too.
        EXPECT_EQ(parsed.mark.str(), c.writer ? line.substr(0, line.find_first_of(" \t")) : "");
        EXPECT_EQ(parsed.key.str(), c.key);
    }
}

} // namespace
