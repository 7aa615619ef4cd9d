/*
 * Obtains a password from a private file or from the controlling terminal and returns it without
 * its line end. A carriage return before the line feed is dropped in both cases. The file reader
 * refuses an empty password, while askPassword may return an empty string that its caller has to
 * judge.
 */
#include "client/PasswordInput.h"

#include "client/Plinth.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace Plinth {

std::string readPasswordFile(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        fail(Usage, errorText("cannot read the password file " + path).str());
    struct stat info;
    // Asked of the open descriptor, not of the path, so these checks hold for the very file that
    // is read below.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        fail(Usage, "the password file " + path + " is not a plain file");
    // The mask covers all rights of group and others: 0600 and 0400 pass, 0640 is refused.
    if ((info.st_mode & 077) != 0)
        fail(Usage, "the password file " + path + " can be read by others; make it private with: chmod 600 " + path);
    std::string text;
    char block[4096];
    for (;;) {
        ssize_t got = readSome(file.get(), block, sizeof block);
        if (got < 0)
            fail(Usage, errorText("cannot read the password file " + path).str());
        if (got == 0)
            break;
        text.append(block, static_cast<size_t>(got));
    }
    size_t end = text.find('\n');
    if (end != std::string::npos)
        text.erase(end);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.empty())
        fail(Usage, "the password file " + path + " holds no password");
    return text;
}

// Asks on the terminal with echo off.
std::string askPassword(const std::string& prompt)
{
    // /dev/tty reaches the terminal even when standard input or output is redirected.
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty)
        fail(Usage, "a password is needed, but there is no terminal to ask on; give --password-file FILE");
    struct termios saved;
    bool canHide = ::tcgetattr(tty.get(), &saved) == 0;
    if (canHide) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With echo off, ECHONL still shows the final line feed, so later output starts on a new
        // line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    }
    (void)!::write(tty.get(), prompt.data(), prompt.size());
    std::string text;
    char c;
    // The end of input or a read error also ends the loop, with what was typed so far.
    while (readSome(tty.get(), &c, 1) == 1 && c != '\n')
        text.push_back(c);
    if (canHide)
        ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

} // namespace Plinth
