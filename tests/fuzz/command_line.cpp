// The command protocol from the first line after the greeting: each input is what one client
// sends on a connection. Every line is first split and decoded as the command loop does, and
// the decoding is checked on its own; then a real connection object runs its command loop over
// the same bytes: the control-character rule, the anonymous rule, the table's argument counts,
// login and session checks, the file-name rule and the handlers behind them.
//
// The connection runs against a scratch configuration: anonymous use on (so every command
// reaches the table), self-made accounts off (no mail program is started), no spool store, and
// the log, projects and spool directories below a file, so nothing a command would write
// accumulates between inputs. One account "fuzz" with the password "fuzz" lets a login pass.

#include "FuzzSupport.h"

#include "config/Config.h"
#include "core/Thread.h"
#include "protocol/Accounts.h"
#include "protocol/ServerPro.h"
#include "net/Socket.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

std::string accountsFile;
std::string accountsText;

// A connection whose line buffer can be read line by line before the real loop runs.
class LineSplitter : public ServerPro {
public:
    using ServerPro::ServerPro;
    bool next(String& line)
    {
        if (!readCommandLine())
            return false;
        line = currentLine();
        return true;
    }
    bool hasControlCharacters() const { return lineHasControlCharacters(); }
};

bool isPrintableAscii(const String& text)
{
    for (int i = 0; i < text.length(); ++i)
        if (text.charAt(i) < 1 || text.charAt(i) > 127)
            return false;
    return true;
}

void checkDecoding(const String& line)
{
    FUZZ_CHECK(line.length() < Server::lineBufferSize);
    FUZZ_CHECK(line.indexOf('\n') < 0 && line.indexOf('\r') < 0);
    String words[Server::maxWords];
    int count = Server::splitWords(line, words);
    FUZZ_CHECK(count >= 0 && count <= Server::maxWords);
    for (int i = 0; i < Server::maxWords; ++i) {
        FUZZ_CHECK(i < count ? !words[i].isEmpty() : words[i].isEmpty());
        FUZZ_CHECK(words[i].indexOf(' ') < 0);
    }
    for (int i = 1; i < count; ++i) {
        for (int version : { 1, 3, 4, 7 }) {
            for (bool utf8 : { false, true }) {
                String decoded = Server::decodeArgument(words[i], version, utf8);
                if (version > 3)
                    FUZZ_CHECK(decoded.indexOf('\0') < 0);
                if (version <= 3 || !utf8)
                    FUZZ_CHECK(decoded.length() <= words[i].length());
                // What the server sends back decodes to what it names (for plain ASCII names).
                if (version > 3 && isPrintableAscii(decoded)) {
                    String encoded = Server::encodeName(decoded);
                    FUZZ_CHECK(encoded.indexOf(' ') < 0);
                    FUZZ_CHECK(Server::decodeArgument(encoded, version, utf8) == decoded);
                }
            }
        }
    }
    if (count > 0) {
        const CommandRule* rule = ServerPro::findCommand(words[0]);
        if (rule)
            FUZZ_CHECK(words[0].equalsIgnoreCase(rule->name));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    // Replies go to a peer that has already gone: a write fails instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    Thread::initialize();
    const std::string& dir = fuzz::scratchDir();
    std::string configDir = dir + "/etc";
    std::string exportDir = dir + "/export";
    std::filesystem::create_directories(configDir);
    std::filesystem::create_directories(exportDir + "/docs");
    fuzz::writeFile(exportDir + "/docs/readme.txt", "hello\n");
    setenv("CONFIGDIR", configDir.c_str(), 1);
    setenv("EXPORTDIR", exportDir.c_str(), 1);
    for (const char* variable : { "LOGDIR", "PROJECTSDIR", "SPOOLDIR", "HTTPDIR", "BINDIR", "TOOLSDIR" })
        setenv(variable, (std::string("/dev/null/") + variable).c_str(), 1);
    fuzz::writeFile(configDir + "/config", "anonymousUse=on\nmanagedAccounts=on\nlogLevel=0\nsupportForm=off\n");
    fuzz::writeFile(configDir + "/greeting", "welcome\n");
    Config::create(String());
    fuzz::quietLog();
    accountsFile = configDir + "/accounts";
    accountsText = "fuzz:" + legacyHashPassword("fuzz").str() + ":\n";
    Accounts::replaceInstance(std::make_unique<Accounts>(String(accountsFile)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One line buffer and a bit: longer inputs only repeat what the reader cuts into lines.
    if (size > 3 * Server::lineBufferSize)
        return -1;
    std::string_view input = fuzz::text(data, size);
    {
        Socket socket(fuzz::socketWith(input));
        LineSplitter splitter(socket);
        String line;
        while (splitter.next(line)) {
            if (splitter.hasControlCharacters())
                break; // the command loop ends the connection here
            checkDecoding(line);
        }
    }
    fuzz::writeFile(accountsFile, accountsText);
    {
        Socket socket(fuzz::socketWith(input));
        ServerPro connection(socket);
        connection.runConnection();
    }
    return 0;
}
