/*
 * Checks how a command becomes one protocol line and how the server takes that line apart again.
 * encodeArgument() turns an argument into a single word, with backslash escapes in the older
 * versions and percent escapes from version 4 on; build() joins the words and enforces the limits
 * on their number and the line's length. The round trip through Server::splitWords() and
 * decodeArgument() makes sure that both ends agree.
 */
#include "client/CommandLine.h"
#include "core/Exception.h"
#include "protocol/Server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CommandLineTest, EncodesArgumentsForTheProtocolVersion)
{
    struct Case {
        std::string text;
        int version;
        const char* encoded;
    };
    // Each scheme escapes its own escape character: version 3 doubles the backslash and leaves the
    // percent sign, version 4 does the reverse. The bytes C3 A9 decode to 3 * 64 + 41 = 233,
    // hexadecimal E9, and so travel as %u00E9 in version 4.
    const Case cases[] = {
        { "plain", 1, "plain" },
        { "my disc", 1, "my\\_disc" },
        { "a\\b_c%20", 3, "a\\\\b_c%20" },
        { "caf\xc3\xa9", 3, "caf\xc3\xa9" },
        { "DVD+R DL", 4, "DVD+R%20DL" },
        { "100%", 4, "100%25" },
        { "back\\slash_", 4, "back\\slash_" },
        { "tab\tline\nend", 4, "tab%09line%0Aend" },
        { "caf\xc3\xa9", 4, "caf%u00E9" },
        { "\xe2\x82\xac", 6, "%u20AC" },
        // Bytes that are not a two- or three-byte UTF-8 sequence travel one by one.
        { "bad\xe9x", 4, "bad%E9x" },
        { "\xc0\x80", 4, "%C0%80" },
        { "\xf0\x9f\x98\x80", 4, "%F0%9F%98%80" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommandLine::encodeArgument(c.text, c.version).str(), c.encoded) << c.text << " v" << c.version;
}

TEST(CommandLineTest, RefusesWhatTheServerCouldNotGetBack)
{
    struct Case {
        std::string text;
        int version;
    };
    // An empty argument would leave no word on the line. The length 8 is given because a string
    // built from the literal alone would end at the NUL and test just "nul".
    const Case cases[] = { { "", 1 }, { "", 4 }, { "tab\there", 3 }, { "line\r", 1 }, { std::string("nul\0byte", 8), 4 } };
    for (const Case& c : cases)
        EXPECT_THROW(CommandLine::encodeArgument(c.text, c.version), Exception) << c.text << " v" << c.version;
}

TEST(CommandLineTest, BuildsTheLineAndChecksWordCountAndLength)
{
    EXPECT_EQ(CommandLine::build("putFile", { "a b", "5", "0644", "0" }, 4).str(), "putFile a%20b 5 0644 0");
    EXPECT_EQ(CommandLine::build("noop", {}, 1).str(), "noop");
    // "stat" and the blank after it take 5 characters, so this argument fills the line exactly,
    // and the one "y" added below makes it too long.
    std::string longest(CommandLine::maxLineLength - 5, 'x');
    EXPECT_EQ(CommandLine::build("stat", { longest }, 4).length(), CommandLine::maxLineLength);

    struct Case {
        const char* what;
        std::string command;
        std::vector<String> arguments;
    };
    // The limit counts encoded characters: 3000 blanks grow to 9000 as %20.
    const Case refused[] = {
        { "empty command", "", {} },
        { "blank in the command", "new Session", {} },
        { "control character in the command", "noop\r", {} },
        { "six arguments", "setProjectInfo", { "1", "2", "3", "4", "5", "6" } },
        { "line too long", "stat", { String(longest + "y") } },
        { "line too long once encoded", "stat", { String(std::string(3000, ' ')) } },
    };
    for (const Case& c : refused)
        EXPECT_THROW(CommandLine::build(c.command, c.arguments, 4), Exception) << c.what;
}

// What the server makes of the line is what the caller meant, for both encodings.
TEST(CommandLineTest, ServerSplitsAndDecodesTheLineBackIntoTheArguments)
{
    // Some arguments already look like escapes, such as "\_" and "%u20AC", and must come back as
    // typed; FF and FE are never valid in UTF-8.
    const std::vector<std::vector<String>> argumentLists = {
        { "plain", "two words", "  leading and trailing  " },
        { "back\\slash", "under_score", "\\_", "100%", "%u20AC" },
        { "caf\xc3\xa9 \xe2\x82\xac", "\xf0\x9f\x98\x80", "raw\xff\xfe" },
        { "a", "b", "c", "d", "e" },
    };
    for (int version : { 1, 3, 4, 5, 6 }) {
        for (const auto& arguments : argumentLists) {
            String line = CommandLine::build("cmd", arguments, version);
            String words[Server::maxWords];
            int count = Server::splitWords(line, words);
            // The count includes the command, hence the plus 1 here and words[i + 1] below. With a
            // wrong count the comparisons would pair unrelated words, so the test stops here.
            ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1) << line.str();
            EXPECT_EQ(words[0].str(), "cmd");
            for (size_t i = 0; i < arguments.size(); i++)
                EXPECT_EQ(Server::decodeArgument(words[i + 1], version, true).str(), arguments[i].str()) << line.str() << " v" << version;
        }
    }
    // Control characters only from version 4 on.
    String line = CommandLine::build("cmd", { "tab\there" }, 4);
    String words[Server::maxWords];
    ASSERT_EQ(Server::splitWords(line, words), 2);
    EXPECT_EQ(Server::decodeArgument(words[1], 4, false).str(), "tab\there");
}
