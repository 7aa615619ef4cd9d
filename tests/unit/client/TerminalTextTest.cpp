// What of the server's text reaches the terminal: cat -v's forms for every control, valid
// UTF-8 untouched.

#include "client/TerminalText.h"

#include <gtest/gtest.h>

// A control byte becomes a caret and the character 0x40 away: ESC, 0x1b, gives "^[", and DEL gives
// "^?". A byte from 0x80 up that is no part of valid UTF-8 gets "M-" and the form of the byte less
// 0x80, so 0xfc gives "M-|". Broken sequences are shown byte by byte, but a C1 control in proper
// UTF-8 once, by its code point: c2 9b is "M-^[".
TEST(TerminalTextTest, ShowsControlsAsCatVDoesAndKeepsValidUtf8)
{
    struct Case {
        const char* what;
        // A std::string and not a pointer, because the NUL row has to carry its length of 6 past
        // the embedded zero.
        std::string text;
        std::string shown;
    } cases[] = {
        { "plain text", "writer 1 LITE-ON", "writer 1 LITE-ON" },
        { "clear screen and title", "\033[2J\033]0;owned\007x", "^[[2J^[]0;owned^Gx" },
        { "carriage return forging a line", "busy\rplinth: burnt", "busy^Mplinth: burnt" },
        { "line feed", "a\nplinth: b", "a^Jplinth: b" },
        { "NUL, backspace and DEL", std::string("a\0b\bc\x7f", 6), "a^@b^Hc^?" },
        { "tab stays", "a\tb", "a\tb" },
        { "accented name", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x92\xbf", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x92\xbf" },
        { "no-break space", "a\xc2\xa0" "b", "a\xc2\xa0" "b" },
        { "C1 CSI in UTF-8", "\xc2\x9b" "2J", "M-^[2J" },
        { "C1 NEL in UTF-8", "\xc2\x85", "M-^E" },
        { "raw CSI byte", "\x9b" "2J", "M-^[2J" },
        { "Latin-1 byte", "M\xfcller", "MM-|ller" },
        { "cut sequence", "\xe2\x82", "M-bM-^B" },
        { "overlong slash", "\xc0\xaf", "M-@M-/" },
        { "surrogate", "\xed\xa0\x80", "M-mM- M-^@" },
        { "above U+10FFFF", "\xf4\x90\x80\x80", "M-tM-^PM-^@M-^@" },
        { "high DEL", "\xff", "M-^?" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.what;
}

// Width is counted in columns, neither bytes nor characters: three characters of two columns each,
// cut to 5, leave two that fill 4, since half of the third cannot be shown. Caret forms are
// ordinary text by then and may be cut inside an escape sequence.
TEST(TerminalTextTest, FitsALineIntoTheColumnsOfTheTerminal)
{
    struct Case {
        const char* what;
        std::string text;
        int columns;
        std::string fitted;
    };
    const Case cases[] = {
        { "short enough", "writing: 5.0%", 20, "writing: 5.0%" },
        { "exactly", "writing", 7, "writing" },
        { "cut", "writing: 50.0%, 150 MB of 300 MB, drive buffer 98%", 19, "writing: 50.0%, 150" },
        { "a character is not cut in two", "M\xc3\xbcller", 2, "M\xc3\xbc" },
        { "wide characters take two columns", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", 5, "\xe6\x97\xa5\xe6\x9c\xac" },
        { "a tab becomes a blank", "a\tb", 3, "a b" },
        { "control characters as printable shows them", "^[[2J", 3, "^[[" },
        { "no room", "writing", 0, "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(fitColumns(c.text, c.columns), c.fitted) << c.what;
}
