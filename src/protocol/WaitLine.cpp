/*
 * Turns one client line into a WaitLine value without any I/O or shared state. parseWaitLine cuts
 * the line into at most three words, takes a leading writer mark off, looks the next word up in
 * commandNames and then fills in what cancel and setAcceptKey need beyond the command.
 */
#include "protocol/WaitLine.h"

#include <cstdlib>
#include <string_view>

namespace {

// The most words a wait line uses: a mark, the command and its argument.
constexpr int maxWaitWords = 3;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// Returns how many entries of words were filled, 0 for an empty or blank line. Text after the
// third word is dropped.
int splitBlanks(const String& line, String words[maxWaitWords])
{
    std::string_view text = line.view();
    size_t i = 0;
    int count = 0;
    while (count < maxWaitWords) {
        while (i < text.size() && isBlank(text[i]))
            i++;
        if (i >= text.size())
            break;
        size_t start = i;
        while (i < text.size() && !isBlank(text[i]))
            i++;
        words[count++] = String(text.substr(start, i - start));
    }
    return count;
}

// The "W" must be a capital. The length limit keeps the number at 999 or less, so atoi cannot
// overflow.
bool isWriterMark(const String& word)
{
    if (!word.startsWith("W") || word.length() < 2 || word.length() > 4)
        return false;
    for (int k = 1; k < word.length(); k++)
        if (word.charAt(k) < '0' || word.charAt(k) > '9')
            return false;
    return true;
}

struct CommandName {
    const char* name;
    WaitLine::Command command;
};

constexpr CommandName commandNames[] = {
    { "cancel", WaitLine::Command::cancel },
    { "noop", WaitLine::Command::noop },
    { "setBurnOffline", WaitLine::Command::setBurnOffline },
    { "setAcceptEmptyCD", WaitLine::Command::setAcceptEmptyCD },
    { "setAcceptNonEmptyCD", WaitLine::Command::setAcceptNonEmptyCD },
    { "setAcceptWithoutUserID", WaitLine::Command::setAcceptWithoutUserID },
    { "setAcceptKey", WaitLine::Command::setAcceptKey },
    { "setAcceptKey2", WaitLine::Command::setAcceptKey },
    { "setAcceptMedium", WaitLine::Command::setAcceptMedium },
};

} // namespace

WaitLine parseWaitLine(const String& line, int protocolVersion)
{
    WaitLine parsed;
    String words[maxWaitWords];
    int count = splitBlanks(line, words);
    int first = 0;
    if (count >= 1 && isWriterMark(words[0])) {
        int writer = atoi(words[0].c_str() + 1);
        // "W2" gives 1 from version 6 on and 2 before; "W0" gives -1 from version 6 on.
        parsed.writer = protocolVersion >= 6 ? writer - 1 : writer;
        parsed.mark = words[0];
        first = 1;
    }
    // A mark alone keeps writer and mark but leaves the command unknown.
    if (first >= count)
        return parsed;
    for (const CommandName& known : commandNames) {
        if (words[first].equalsIgnoreCase(known.name)) {
            parsed.command = known.command;
            break;
        }
    }
    // Compares the whole line, not the word: "W1 cancel" and "CANCEL" are cancel commands too, but
    // leave this false.
    if (parsed.command == WaitLine::Command::cancel)
        parsed.wholeCommandCancel = line.equals(std::string_view("cancel"));
    if (parsed.command == WaitLine::Command::setAcceptKey) {
        parsed.key = first + 1 < count ? words[first + 1] : String("default");
        if (parsed.key.length() > 32)
            parsed.key = parsed.key.substring(0, 32);
    }
    return parsed;
}
