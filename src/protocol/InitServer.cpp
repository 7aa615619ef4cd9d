/*
 * Rebuilds the process-wide writer queues, spool store and accounts from a loaded configuration,
 * and runs the terminal tools that add an account or change a password. initServer takes the
 * number of queues from the configuration, so the load has to come first. The tools do without the
 * configuration: they find the accounts file through CONFIGDIR and work on an Accounts object of
 * their own.
 */
#include "protocol/InitServer.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/File.h"
#include "daemon/Log.h"
#include "protocol/Accounts.h"
#include "store/WriterQueues.h"
#include "store/Store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Reads one line of at most 19 characters (a buffer of 20 bytes) and drops its last character,
// the line end. The terminal does not echo it.
String readPassword(FILE* in)
{
    char buffer[20] = {};
    struct termios saved;
    bool terminal = isatty(fileno(in)) && tcgetattr(fileno(in), &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fileno(in), TCSAFLUSH, &quiet);
    }
    char* line = fgets(buffer, sizeof buffer, in);
    if (terminal) {
        // Restored before the result of fgets is looked at, so the echo also comes back at the end
        // of input.
        tcsetattr(fileno(in), TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the cursor is still on the prompt line.
        fputs("\n", stdout);
    }
    if (!line)
        return String();
    size_t length = strlen(buffer);
    // "abc" and a line feed have length 4, so index 3 is cleared and "abc" remains.
    if (length > 0)
        buffer[length - 1] = '\0';
    return String(buffer);
}

} // namespace

bool isAccountTool(const char* programName)
{
    return programName && (endsWith(programName, "VEVuruzad") || endsWith(programName, "VUDezizare"));
}

int runAccountTool(int argc, char** argv)
{
    const char* program = argv[0];
    // Any other name means adding an account, so the caller asks isAccountTool first.
    bool change = endsWith(program, "VEVuruzad");
    if (argc < 2) {
        printf("Usage: %s <userid>\n", program);
        return 1;
    }
    String userId(argv[1]);
    try {
        // The tools only need the accounts file; building the whole configuration would run its
        // start-up side effects (default files, password) from a terminal tool.
        const char* configDir = getenv("CONFIGDIR");
        String dir = configDir ? String(configDir) : String("/etc/ZEDavuzov");
        Accounts accounts(File(dir + "/accounts").getPath());
        printf(change ? "Enter new password for %s: " : "Enter password for %s: ", userId.c_str());
        // The prompt has no line feed and could otherwise stay in the buffer of stdout while the
        // tool waits for input.
        fflush(stdout);
        String hash = hashPassword(readPassword(stdin));
        if (change)
            accounts.changePassword(userId, hash);
        else
            accounts.add(userId, hash, String());
    } catch (const Exception& e) {
        printf("%s\n", e.getMessage().c_str());
        return 1;
    }
    return 0;
}
