#include "protocol/InitServer.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "log/Log.h"
#include "protocol/Accounts.h"
#include "store/WriterQueues.h"
#include "store/Store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

void initServer()
{
    Config& config = Config::instance();
    if (config.getErrorLevel() >= 100)
        return;
    int writers = config.getWriterCount();
    WriterQueues::replaceInstance(std::make_shared<WriterQueues>(writers));
    Log::instance().logf(5, "numOfQueues = %d", writers);
    Store::initialize();
    Accounts::replaceInstance(std::make_unique<Accounts>());
}

namespace {

bool endsWith(const char* text, const char* suffix)
{
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    // The length test must come first: for a text shorter than the suffix, text + n - m would
    // point before its start.
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

// Reads one line, whole, without its line end; the terminal does not echo it. A line far beyond
// any password is still read to its end, so that its rest is not taken for the next answer, but
// only its first bytes are kept: the caller refuses it as too long.
String readPassword(FILE* in)
{
    struct termios saved;
    bool terminal = isatty(fileno(in)) && tcgetattr(fileno(in), &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fileno(in), TCSAFLUSH, &quiet);
    }
    std::string line;
    for (int c = fgetc(in); c != EOF && c != '\n'; c = fgetc(in))
        if (line.size() <= static_cast<size_t>(maxPasswordLength))
            line.push_back(static_cast<char>(c));
    if (terminal) {
        tcsetattr(fileno(in), TCSAFLUSH, &saved);
        fputs("\n", stdout);
    }
    return String(line);
}

// An id that the accounts file holds as typed (no field separator, no line break or other
// control byte) and that the server can use as a directory name (no "/", not "." or "..", at
// most one path component long); and nothing that reads as an option.
bool isUsableAccountId(const String& id)
{
    if (id.isEmpty() || id.startsWith("-") || id.length() > 255 || id.equals(std::string_view(".")) || id.equals(std::string_view("..")))
        return false;
    for (int i = 0; i < id.length(); i++) {
        unsigned char c = static_cast<unsigned char>(id.charAt(i));
        if (c == ':' || c == '/' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

void printUsage(const char* program, bool change)
{
    printf("Usage: %s <userid>\n", program);
    printf("%s\n", change ? "Changes the password of an account in the accounts file of the configuration directory."
                          : "Adds an account to the accounts file of the configuration directory.");
    printf("%s\n", "The password is asked for twice. CONFIGDIR names the directory (default /etc/ZEDavuzov).");
}

} // namespace

bool isAccountTool(const char* programName)
{
    return programName && (endsWith(programName, "VEVuruzad") || endsWith(programName, "VUDezizare"));
}

int runAccountTool(int argc, char** argv)
{
    const char* program = argv[0];
    bool change = endsWith(program, "VEVuruzad");
    if (argc < 2) {
        printf("Usage: %s <userid>\n", program);
        return 1;
    }
    String userId(argv[1]);
    if (userId == "--help") {
        printUsage(program, change);
        return 0;
    }
    try {
        if (!isUsableAccountId(userId))
            throw Exception("invalid user name");
        // The tools only need the accounts file; building the whole configuration would run its
        // start-up side effects (default files, password) from a terminal tool.
        const char* configDir = getenv("CONFIGDIR");
        String dir = configDir ? String(configDir) : String("/etc/ZEDavuzov");
        Accounts accounts(File(dir + "/accounts").getPath());
        String hash;
        String mail;
        // A file that is not there yet gets its first account; one that is there but cannot be
        // read is reported with its reason.
        int fd = ::open(accounts.getPath().c_str(), O_RDONLY | O_CLOEXEC);
        int openError = fd < 0 ? errno : 0;
        if (fd >= 0)
            ::close(fd);
        if (openError != 0 && (change || openError != ENOENT))
            throw Exception(errorText("Cannot read " + accounts.getPath(), openError));
        if (openError == 0)
            accounts.getByID(userId, hash, mail);
        // Said before the password is asked for, not after it was typed twice.
        if (change && hash.isEmpty())
            throw Exception("Unknown user.");
        if (!change && !hash.isEmpty())
            throw Exception("ID already in use.");
        printf(change ? "Enter new password for %s: " : "Enter password for %s: ", userId.c_str());
        fflush(stdout);
        String password = readPassword(stdin);
        if (password.isEmpty())
            throw Exception("The password must not be empty.");
        if (password.length() > maxPasswordLength)
            throw Exception("The password may be at most " + String::valueOf(maxPasswordLength) + " bytes long.");
        printf("Enter it again: ");
        fflush(stdout);
        if (!readPassword(stdin).equals(password))
            throw Exception("The passwords do not match.");
        try {
            if (change)
                accounts.changePassword(userId, hashPassword(password));
            else
                accounts.add(userId, hashPassword(password), String());
        } catch (const Exception& e) {
            String reason = accounts.lastWriteFailure();
            throw Exception(reason.isEmpty() ? e.getMessage() : reason);
        }
        printf(change ? "Changed the password of %s in %s.\n" : "Added %s to %s.\n", userId.c_str(), accounts.getPath().c_str());
    } catch (const Exception& e) {
        printf("%s\n", e.getMessage().c_str());
        return 1;
    }
    return 0;
}
