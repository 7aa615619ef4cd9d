/*
 * Turns each line of the command protocol into a call of one member function. lineAnnouncesBytes
 * and executeLine both split and decode the line in m_lineBuffer and look its first word up in
 * commandTable; executeLine then settles how many upload bytes follow the line, and runLine
 * applies the login rule, project recording and the row's own checks before it calls the handler.
 * Handlers mostly store a value in m_options or in the client fields and reply OK, while refusals
 * travel as exceptions. m_openCommands is raised once per line and must come back down through one
 * final reply, or by hand where a line gets none.
 */
#include "protocol/ServerPro.h"

#include "burn/MediumType.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/FailedLogins.h"
#include "log/Log.h"
#include "protocol/Accounts.h"
#include "protocol/Authentication.h"
#include "protocol/ClientLimits.h"
#include "net/Socket.h"
#include "store/Session.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

using R = CommandRule;
// Short names for the table below: "any" in a count column lifts that limit, while "login" and
// "session" are bits of the checks column that checkArguments tests one by one.
constexpr int any = CommandRule::any;
constexpr unsigned login = CommandRule::login;
constexpr unsigned session = CommandRule::session;

// Commands a client may send before it logs in when anonymous use is off.
const char* const anonymousCommands[] = { "client", "login", "newAccount", "setProtocol", "system", "user", "vm" };

// Commands that a project being recorded takes instead of executing them.
const char* const projectCommands[] = { "add", "boot", "medium", "mkdir", "mv", "rm", "type" };

// Ignores case, as findCommand does, so a command typed in another case meets the same admission
// and recording rules as its table row.
bool isOneOf(const String& word, const char* const* list, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (word.equalsIgnoreCase(list[i]))
            return true;
    return false;
}

// A decimal number of at most nine digits; false for anything else.
bool parseDecimal(const String& text, int& value)
{
    // Nine digits keep the result at 999999999 or less, which a 32-bit int holds, so the
    // multiplication below needs no overflow check. A sign or a blank is refused like any other
    // non-digit, and on false the caller's value is left untouched.
    if (text.isEmpty() || text.length() > 9)
        return false;
    int result = 0;
    for (int i = 0; i < text.length(); i++) {
        int c = text.charAt(i);
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    value = result;
    return true;
}

// True when one of the "/"-separated components of the name is exactly "..".
bool hasParentComponent(const String& name)
{
    // Compares whole components: "a/../b" and ".." are found, "a..b" and "..." are not. The loop
    // runs while start is at most the size, so the piece after a last "/" is looked at too; after
    // that piece start is size + 1 and the loop ends.
    std::string_view text = name.view();
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (text.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

String cut(const String& text, int length)
{
    return text.length() > length ? text.substring(0, length) : text;
}

} // namespace

// clang-format off
const CommandRule ServerPro::commandTable[] = {
    { "blank", any, any, nullptr, R::none, 0, &ServerPro::cmdBlank },
    { "burnCopy", any, any, nullptr, R::none, 0, &ServerPro::cmdBurnCopy },
    { "burnSession", any, any, nullptr, session, 0, &ServerPro::cmdBurnSession },
    { "checkBurn", any, any, nullptr, session, 0, &ServerPro::cmdCheckBurn },
    { "cancel", any, any, nullptr, R::none, 0, &ServerPro::cmdIgnore, true },
    { "cancelJob", 1, 1, "cancelJob <job number>", R::none, 0, &ServerPro::cmdCancelJob },
    { "changePassword", 1, 1, nullptr, login, 0, &ServerPro::cmdChangePassword },
    { "client", any, any, nullptr, R::none, 0, &ServerPro::cmdClient },
    { "createImage", any, any, nullptr, session, 0, &ServerPro::cmdCreateImage },
    { "discInfo", 0, 0, nullptr, R::none, 0, &ServerPro::cmdDiscInfo },
    { "eject", 0, 0, nullptr, R::none, 0, &ServerPro::cmdEject },
    { "followJob", 1, 1, "followJob <job number>", R::none, 0, &ServerPro::cmdFollowJob },
    { "listJobs", 0, 0, nullptr, R::none, 0, &ServerPro::cmdListJobs },
    { "listWriters", any, any, nullptr, R::none, 0, &ServerPro::cmdListWriters },
    { "login", 2, 2, nullptr, R::none, 0, &ServerPro::cmdLogin },
    { "newAccount", 2, 2, nullptr, R::none, 0, &ServerPro::cmdNewAccount },
    { "noop", any, any, nullptr, R::none, 0, &ServerPro::cmdNoop },
    { "quit", any, any, nullptr, R::none, 0, &ServerPro::cmdQuit },
    { "readImage", any, any, nullptr, R::none, 0, &ServerPro::cmdReadImage },
    { "resetOptions", any, any, nullptr, R::none, 0, &ServerPro::cmdResetOptions },
    { "setAcceptEmptyCD", any, any, nullptr, R::none, 0, &ServerPro::cmdIgnore, true },
    { "setAcceptKey2", any, any, nullptr, R::none, 0, &ServerPro::cmdIgnore, true },
    { "setAcceptMedium", any, any, nullptr, R::none, 0, &ServerPro::cmdIgnore, true },
    { "setAcceptWithoutUserID", any, any, nullptr, R::none, 0, &ServerPro::cmdIgnore, true },
    { "setAcceptKey", 1, 1, "setAcceptKey <key>", R::none, 0, &ServerPro::cmdSetAcceptKey },
    { "setBlankTOC", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setBurnOffline", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setCloseCD", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setDAO", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setDVDVideo", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setFormat", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setHFS", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setHideContents", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setJoliet", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setLaserOff", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setRejectEmptyCD", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setRejectWithoutUserID", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setRockRidge", any, any, nullptr, R::none, 0, &ServerPro::cmdSetFlag },
    { "setBootImage", 1, 1, "setBootImage <filename>", R::none, 1u << 0, &ServerPro::cmdSetBootImage },
    { "setCopies", any, any, nullptr, R::none, 0, &ServerPro::cmdSetCopies },
    { "setManifest", any, any, nullptr, R::none, 0, &ServerPro::cmdSetManifest },
    { "setMedium", 1, 1, "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL | DVD-R%20DL | BD-R | BD-R%20DL | BD-RE]", R::none, 0, &ServerPro::cmdSetMedium },
    { "setOverburn", any, any, nullptr, R::none, 0, &ServerPro::cmdSetOverburn },
    { "setProjectInfo", 4, 4, "setProjectInfo <from> <to> <label> <contents>", R::none, 0, &ServerPro::cmdSetProjectInfo },
    { "setProtocol", 1, 1, "invalid", R::none, 0, &ServerPro::cmdSetProtocol },
    { "setShowCdrecord", any, any, nullptr, R::none, 0, &ServerPro::cmdSetShow },
    { "setShowMkisofs", any, any, nullptr, R::none, 0, &ServerPro::cmdSetShow },
    { "setSpeed", any, any, nullptr, R::none, 0, &ServerPro::cmdSetSpeed },
    { "setVerify", any, any, nullptr, R::none, 0, &ServerPro::cmdSetVerify },
    { "setVolumeID", 1, 1, "setVolumeID <ID>", R::none, 0, &ServerPro::cmdSetVolumeID },
    { "setWaitForEmptyCD", any, any, nullptr, R::none, 0, &ServerPro::cmdSetWaitForEmptyCD },
    { "setWriteProtection", 1, 1, "setWriteProtection <key>", R::none, 0, &ServerPro::cmdSetWriteProtection },
    { "setWriter", any, any, nullptr, R::none, 0, &ServerPro::cmdSetWriter },
    { "system", any, any, nullptr, R::none, 0, &ServerPro::cmdSystem },
    { "user", any, any, nullptr, R::none, 0, &ServerPro::cmdUser },
    { "vm", any, any, nullptr, R::none, 0, &ServerPro::cmdNoop },
    // ---- spool commands (handlers in ServerProSpool.cpp) ----
    { "closeSession", any, any, nullptr, R::none, 0, &ServerPro::cmdCloseSession },
    { "getSessionInfo", 1, 1, "in command %s", R::none, 0, &ServerPro::cmdGetSessionInfo },
    { "linkFile", 2, 3, nullptr, session, 3u, &ServerPro::cmdLinkFile },
    { "linkTrack", 2, 2, nullptr, session, 1u, &ServerPro::cmdLinkTrack },
    { "list", 1, 1, nullptr, R::none, 1u, &ServerPro::cmdList },
    { "listProjects", any, any, nullptr, R::none, 0, &ServerPro::cmdListProjects },
    { "listSessions", any, any, nullptr, R::none, 0, &ServerPro::cmdListSessions },
    { "loadProject", 1, 1, nullptr, login, 1u, &ServerPro::cmdLoadProject },
    { "mkdir", 3, 3, nullptr, session, 1u, &ServerPro::cmdMkdir },
    { "newSession", 0, 1, nullptr, R::none, 0, &ServerPro::cmdNewSession },
    { "openSession", 0, 1, nullptr, R::none, 0, &ServerPro::cmdOpenSession },
    { "putDummy", 5, 5, nullptr, session, 1u, &ServerPro::cmdPutDummy },
    { "putFile", 4, 4, nullptr, session, 1u, &ServerPro::cmdPutFile, false, 2 },
    { "putFileStart", 1, 2, nullptr, session, 1u, &ServerPro::cmdPutFileStart },
    { "putFileContinue", 1, 1, nullptr, session, 0, &ServerPro::cmdPutFileContinue, false, 1 },
    { "putFileEnd", 2, 2, nullptr, session, 0, &ServerPro::cmdPutFileEnd },
    { "putTrack", 2, 2, nullptr, session, 0, &ServerPro::cmdPutTrack, false, 2 },
    { "remove", 1, 1, nullptr, session, 1u, &ServerPro::cmdRemove },
    { "removeSession", 1, 1, nullptr, login, 0, &ServerPro::cmdRemoveSession },
    { "saveProject", 1, 1, nullptr, login, 1u, &ServerPro::cmdSaveProject },
    { "stat", 1, 1, nullptr, R::none, 1u, &ServerPro::cmdStat },
    // ---- end of spool commands ----
};
// clang-format on
const int ServerPro::commandCount = static_cast<int>(sizeof commandTable / sizeof commandTable[0]);

ServerPro::ServerPro(Socket& socket)
    : DVDplusRW(socket)
{
}

ServerPro::~ServerPro() = default;

InputStream& ServerPro::commandStream()
{
    return m_socket->getInput();
}

namespace {

// Names compare as equalsIgnoreCase does: character by character, each raised with toupper.
std::string raisedName(std::string_view name)
{
    // toupper is only defined for unsigned char values and EOF, so a byte above 0x7F has to be
    // cast before the call.
    std::string raised(name);
    for (char& c : raised)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return raised;
}

} // namespace

// The map is filled on the first call, and the initialisation of a local static is guarded when
// several connection threads arrive together. emplace keeps the first of two rows whose names
// differ only in case. The result points into commandTable and is null for an unknown word and for
// an empty line.
const CommandRule* ServerPro::findCommand(const String& word)
{
    // Every command line looks its word up: by a table made once, not a walk through the rules.
    static const std::unordered_map<std::string, const CommandRule*> rules = [] {
        std::unordered_map<std::string, const CommandRule*> byName;
        for (int i = 0; i < commandCount; i++)
            byName.emplace(raisedName(commandTable[i].name), &commandTable[i]);
        return byName;
    }();
    auto found = rules.find(raisedName(word.view()));
    return found == rules.end() ? nullptr : found->second;
}

// Ends the recording: with m_projectFile empty, runLine executes commands such as "add" or "mkdir"
// again instead of writing them down.
void ServerPro::closeProjectFile()
{
    m_projectFile.reset();
}

// ---------------------------------------------------------------- execution

CommandArgs ServerPro::splitLine() const
{
    // args.line keeps the text as it was sent and only the words are decoded, so the log and a
    // recorded project hold the encoded form. words[0] is the command and is not counted:
    // "setProtocol 5" gives two words and a count of 1, and a blank line gives a count of 0 with
    // an empty command.
    CommandArgs args;
    args.line = currentLine();
    int words = splitWords(args.line, args.words);
    args.count = words > 0 ? words - 1 : 0;
    // Most words stand as they are: those are left in place, and the setting is only read for
    // a word that needs it.
    for (int i = 1; i <= args.count; i++)
        if (isEncoded(args.words[i], m_options.protocolVersion))
            args.words[i] = decodeArgument(args.words[i], m_options.protocolVersion, Config::instance().getMkisofsUTF8());
    return args;
}

bool ServerPro::parseLength(const String& word, long long& length)
{
    // The whole word must be used up, so "12x" and an empty word fail. strtoll reports overflow
    // only through errno and does not clear it on success, hence the reset before the call. Zero
    // is a valid length, and on false the caller's length is not changed.
    const char* text = word.c_str();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || errno == ERANGE)
        return false;
    length = value;
    return true;
}

// lengthArg is the position of the argument that holds the byte count, and 0 or less marks a
// command without upload. "putFileContinue 4096" has position 1 and gives 4096. A result of 0 can
// also mean that the count could not be read, so callers need announcementUnclear to tell the two
// apart.
long long ServerPro::announcedBytes(const CommandRule* rule, const CommandArgs& args)
{
    long long length = 0;
    if (!rule || rule->lengthArg <= 0 || args.count < rule->lengthArg || !parseLength(args[rule->lengthArg], length))
        return 0;
    return length;
}

// Tells whether the client may be sending bytes whose number is not known for certain.
// "putFileContinue 12x" is unclear because of its length, and "putFileContinue 10 20" because it
// has two arguments where one is allowed; "putFileContinue 0" is clear.
bool ServerPro::announcementUnclear(const CommandRule* rule, const CommandArgs& args) const
{
    // The end of an overlong line is cut off, so its arguments cannot be relied on even if they
    // parse. An upload is therefore unclear whatever it says, and so is a line whose command word
    // is missing; other commands announce nothing.
    if (m_lineTooLong)
        return args.words[0].isEmpty() || (rule && rule->lengthArg > 0);
    if (!rule || rule->lengthArg <= 0)
        return false;
    long long length = 0;
    return (rule->minArgs != CommandRule::any && args.count < rule->minArgs)
        || (rule->maxArgs != CommandRule::any && args.count > rule->maxArgs) || !parseLength(args[rule->lengthArg], length);
}

bool ServerPro::lineAnnouncesBytes() const
{
    // Splits the line on its own and changes no state, so it can be asked before executeLine
    // handles the same line. The answer depends on the protocol version in force, because the
    // words are decoded first.
    CommandArgs args = splitLine();
    const CommandRule* rule = findCommand(args.words[0]);
    // What follows an unclear announcement cannot be told from lines either.
    return announcedBytes(rule, args) > 0 || announcementUnclear(rule, args);
}

void ServerPro::executeLine()
{
    // Final replies are sent only while a command is open, so the line is counted before the first
    // check that can throw; otherwise its error would have no command to answer.
    m_openCommands++;
    if (lineHasControlCharacters()) {
        // The connection ends: what follows the line no longer matters.
        m_quit = true;
        throw Exception("command contains control-characters");
    }
    CommandArgs args = splitLine();
    const CommandRule* rule = findCommand(args.words[0]);
    // The bytes an upload announces follow its line whatever becomes of the command: exactly
    // that many are taken off the stream, before the reply, so that none is read as a command.
    // When that count is not certain, nothing after the line can be trusted: the command is
    // refused and the connection ends with its reply.
    bool outOfStep = announcementUnclear(rule, args);
    // m_quit is set before either throw below, so the connection ends whichever of the two
    // messages the client gets.
    if (outOfStep) {
        m_quit = true;
        logMessage(1, "upload line that cannot be read whole: the stream is out of step, connection closed");
    }
    // An overlong line that is not an upload costs only itself: readCommandLine has read it to its
    // end, so the next line starts in the right place and the connection goes on.
    if (m_lineTooLong) {
        logMessage(1, String("command too long: a line of more than ") + (lineBufferSize - 1) + " bytes is dropped");
        throw Exception("command too long");
    }
    if (outOfStep)
        throw Exception("error in command");
    // From here the count is certain. The stream's own counter is noted before the handler runs,
    // because a handler may take all, some or none of the announced bytes.
    long long announced = announcedBytes(rule, args);
    InputStream& stream = commandStream();
    long long start = stream.consumed();
    // Skips what the handler left: with 1000 bytes announced and 300 consumed when it threw, 700
    // are taken here. If nothing was announced, or all was read, the loop body does not run.
    auto takeRest = [&] {
        for (long long rest = announced - (stream.consumed() - start); rest > 0;) {
            // skip takes an int, so a rest above INT_MAX goes in several rounds.
            int skipped = stream.skip(rest > INT_MAX ? INT_MAX : static_cast<int>(rest));
            // No progress means that the stream has ended or failed; without this exit the loop
            // would spin forever.
            if (skipped <= 0)
                break;
            rest -= skipped;
        }
    };
    try {
        runLine(rule, args);
    } catch (...) {
        // A refused upload still has its bytes on the stream, for instance when checkArguments
        // found no open session. They are removed before the exception travels on, so the
        // following line is read as a command again.
        takeRest();
        throw;
    }
    takeRest();
}

// The order of the steps decides which message a client sees: admission comes before the
// unknown-command check, so a client that may not work anonymously gets the same refusal for a
// word that does not exist. rule is null for such a word and may not be used before the check
// further down.
void ServerPro::runLine(const CommandRule* rule, const CommandArgs& args)
{
    Config& config = Config::instance();
    const String& command = args.words[0];

    // These two commands are logged with "xxxx" in place of the password, so they must be matched
    // before the general branch, which logs the whole line. That branch uses level 4 for the
    // putFile family and mkdir and level 3 for the rest, and builds its text only when the level
    // is wanted.
    if (command.equalsIgnoreCase("login"))
        logMessage(2, String("login ") + args.words[1] + " xxxx");
    else if (command.equalsIgnoreCase("changePassword"))
        logMessage(2, "changePassword xxxx");
    else if (int level = command.startsWith("putFile") || command.equalsIgnoreCase("mkdir") ? 4 : 3; Log::instance().isWanted(level))
        logMessage(level, String("command: <") + args.line + ">");

    if (!isLoggedIn() && !config.getAnonymousUse()
        && !isOneOf(command, anonymousCommands, std::size(anonymousCommands)))
        throw Exception("Anonymous use is not permitted.");

    // While a project is recorded, the listed commands are written to its file and answered here,
    // without reaching their handlers. Any other command runs as usual and leaves the recording
    // open, except "list", which closes the file first and then runs.
    if (m_projectFile) {
        if (isOneOf(command, projectCommands, std::size(projectCommands))) {
            // The line is stored as received, escapes included, so it stays one line of
            // blank-separated words. It is flushed before the OK, so the record does not wait in
            // the stdio buffer for the next command.
            String record = args.line + "\n";
            fwrite(record.c_str(), 1, static_cast<size_t>(record.length()), m_projectFile.get());
            fflush(m_projectFile.get());
            replyOK();
            return;
        }
        if (command.equalsIgnoreCase("list"))
            closeProjectFile();
    }

    if (command.isEmpty())
        throw Exception("empty command");

    if (!rule) {
        // An unknown word that begins with "W" is dropped without a reply, so the count raised in
        // executeLine is taken back here. Table commands are found first and do not come this way.
        if (command.startsWith("W")) {
            m_openCommands--;
            return;
        }
        saveLineStr();
        throw Exception("unknown command");
    }
    checkArguments(*rule, args);
    // Handlers of such rows send nothing. If the count stayed up, it would remain one too high and
    // let a later command send a second final reply.
    if (rule->noReply)
        m_openCommands--;
    (this->*rule->handler)(args);
}

// Checks in a fixed order: argument count, login, open session, names. Handlers rely on it;
// cmdSetProjectInfo, for example, reads four arguments without looking at the count. A row with
// "any" in both count columns leaves that check to its handler.
void ServerPro::checkArguments(const CommandRule& rule, const CommandArgs& args)
{
    if ((rule.minArgs != CommandRule::any && args.count < rule.minArgs)
        || (rule.maxArgs != CommandRule::any && args.count > rule.maxArgs)) {
        if (!rule.countMessage)
            throw Exception("error in command");
        // The first "%s" of the row's message becomes the command word as the client typed it: "in
        // command %s" turns into "in command getSessionInfo". Messages without it are sent
        // unchanged.
        String message(rule.countMessage);
        int at = message.indexOf("%s");
        if (at >= 0)
            message = message.substring(0, at) + args.words[0] + message.substring(at + 2);
        throw Exception(message);
    }
    if ((rule.checks & CommandRule::login) && !isLoggedIn())
        throw Exception("Not logged in.");
    if ((rule.checks & CommandRule::session) && !m_session)
        throw Exception("no open session");
    // Bit i of nameArgs stands for argument i + 1: 1u checks only the first, and 3u of linkFile
    // checks the first two. Optional arguments that were not given are passed over. The words are
    // decoded by now, so an escaped ".." is seen as well.
    for (int i = 0; i < Server::maxWords - 1; i++)
        if ((rule.nameArgs & (1u << i)) && i + 1 <= args.count && hasParentComponent(args[i + 1]))
            throw Exception("file name contains /../");
}

// ---------------------------------------------------------------- feature report

void Server::reportFeatures()
{
    Config& config = Config::instance();
    // Each name is both the configuration item that is asked and the text of the hint, so renaming
    // one changes what clients receive.
    static const char* const flags[] = { "anonymousUse", "askForProjectInfo", "audioCDSupport", "cdrdao", "copySupport",
        "exportOnly", "overburnSupport" };
    for (const char* flag : flags)
        if (config.getActiveBoolean(flag))
            sendInfoLine("HINT", flag);
    sendMessage("HINT", "defaultSpeed %d %d %d", config.getActiveInt("defaultSpeed"), config.getActiveInt("defaultSpeedCD-RW"),
        config.getActiveInt("defaultSpeedAudio"));
    // A value of 2 is not announced; any other, 0 included, is sent.
    int md5 = config.getActiveInt("feature.calculateMD5");
    if (md5 != 2)
        sendMessage("HINT", "md5=%d", md5);
    if (config.getActiveBoolean("PAM"))
        sendInfoLine("HINT", "managedAccounts");
    // A limit of one copy goes unsaid, so the line appears only when cmdSetCopies would accept
    // more than 1.
    if (config.getMaxCopies() > 1)
        sendMessage("HINT", "maxCopies %d", config.getMaxCopies());
    sendMessage("HINT", "maxSpeed %d", config.getMaxCDRSpeed());
    // The per-project transfer limit is the item transferLimitMB; no item has the name of the line.
    const char* transferItem = config.findItem("maxMBTransferPerProject") >= 0 ? "maxMBTransferPerProject" : "transferLimitMB";
    sendMessage("HINT", "maxMBTransferPerProject %d", config.getActiveInt(transferItem));
    if (config.getActiveBoolean("MP3decoding"))
        sendInfoLine("HINT", "mp3");
    if (config.getActiveBoolean("oggDecoding"))
        sendInfoLine("HINT", "ogg");
    // Sent under the same condition under which cmdSetVerify accepts the command.
    int verify = config.getActiveInt("verify");
    if (verify > 0)
        sendMessage("HINT", "verify=%d", verify);
}

void ServerPro::reportFeatures()
{
    // The common report goes out first, and the lines below are added to it.
    Server::reportFeatures();
    Config& config = Config::instance();
    static const char* const flags[] = { "importImageSupport", "managedAccounts", "saveImageAs", "writeProtection" };
    for (const char* flag : flags)
        if (config.getActiveBoolean(flag))
            sendInfoLine("HINT", flag);
    if (config.getActiveBoolean("DVDSupport")) {
        // The list goes out as one line after "media ", with underscores turned into blanks; an
        // empty list sends no line.
        String media = getSupportedMedia(config);
        if (!media.isEmpty())
            sendInfoLine("HINT", String("media ") + media.replace('_', ' '));
    }
    // Each entry is written as a blank, the name and a comma, so the ends can be trimmed alike:
    // from the 22 characters of " DnD, writerSelection," the first and last are cut, which leaves
    // "DnD, writerSelection".
    String features = String(" DnD,") + " writerSelection,";
    sendInfoLine("HINT", features.substring(1, features.length() - 1));
}

// ---------------------------------------------------------------- handlers

void ServerPro::cmdBurnCopy(const CommandArgs&)
{
    Config& config = Config::instance();
    // Both conditions are needed: the feature must be switched on and the server must be able to
    // read a CD.
    if (!config.getActiveBoolean("copySupport") || !config.getCanReadCD())
        throw Exception("not supported");
    runBurnCopy();
}

void ServerPro::cmdReadImage(const CommandArgs&)
{
    if (!Config::instance().getActiveBoolean("importImageSupport"))
        throw Exception("not supported");
    // The session is tested here and not by the table row, so that a server without the feature
    // answers "not supported" even when no session is open. With the check in the row, "no open
    // session" would come first.
    if (!m_session)
        throw Exception("no open session");
    runReadImage();
}

// Stays empty on purpose of its rows: they are marked as having no reply, and runLine has already
// closed the command. A reply added here would be dropped, or would close another command that is
// still open.
void ServerPro::cmdIgnore(const CommandArgs&)
{
}

void ServerPro::cmdChangePassword(const CommandArgs& args)
{
    // The row's login check guarantees that m_userId is an account name here and not the id that
    // cmdUser puts together for an anonymous client.
    Accounts::instance().changePassword(m_userId, hashPassword(args[1]));
    replyOK();
}

void ServerPro::cmdClient(const CommandArgs& args)
{
    // Only the form with exactly two arguments is looked at; anything else is answered OK without
    // effect. The client name is joined from both arguments without a blank between them.
    if (args.count == 2) {
        if (args[1].startsWith("Plinth"))
            m_clientName = args[1] + args[2];
        else if (args[1].equals(std::string_view("locale")))
            m_language = args[2];
    }
    replyOK();
}

void ServerPro::cmdListWriters(const CommandArgs&)
{
    // Holds the lines so that the whole listing and its OK leave together when the handler
    // returns.
    HeldReply reply(*this);
    Config& config = Config::instance();
    for (int i = 0; i < config.getWriterCount(); i++) {
        const WriterInfo& writer = config.writer(i);
        // The limit of 27 covers number, blank and ident together: writer 3 leaves 25 characters
        // for the ident, writer 10 leaves 24.
        sendInfoLine("HINT", cut(String::valueOf(writer.number) + " " + writer.ident, 27));
    }
    replyOK();
}

void ServerPro::cmdLogin(const CommandArgs& args)
{
    // Up to version 2 the command is answered without looking at the arguments. m_passwordHash
    // stays "unknown", so the connection remains anonymous and commands that need a login are
    // still refused.
    if (m_options.protocolVersion <= 2) {
        replyOK("LOGIN completed");
        return;
    }
    try {
        // The assignment happens only if authenticate returns, so a failed attempt leaves the
        // connection's login state as it was.
        m_passwordHash = authenticate(args[1], args[2]);
    } catch (const Exception& e) {
        // The wait stays on this connection's thread, which keeps counting against the
        // address's connections, so parallel guesses cannot outrun it.
        int wait = FailedLogins::instance().fail(getPeerAddress());
        Log::instance().logf(1, "failed login of %s from %s, answering in %d ms: %s", args[1].c_str(), getPeerAddress().c_str(), wait,
            e.getMessage().c_str());
        // The sleep comes before the rethrow, so the client gets its error only after the wait.
        Clock::instance().sleepMillis(wait);
        throw;
    }
    FailedLogins::instance().succeed(getPeerAddress());
    // Set only after the password was accepted, and before the limits below, which build their key
    // from it. ownerId now gives the account name without the leading ":" of an anonymous client.
    m_userId = args[1];
    // From now on the account, not the address, is what the per-client limits count.
    ClientLimits::instance().setClient(m_connectionNumber, String("account ") + m_userId, String("account ") + m_userId);
    replyOK("LOGIN completed");
}

void ServerPro::cmdNewAccount(const CommandArgs& args)
{
    // Creating an account does not log the connection in: m_userId and m_passwordHash stay as they
    // are, and the client still has to send "login".
    createAccount(args[1], args[2]);
    replyOK("added");
}

void ServerPro::cmdNoop(const CommandArgs&)
{
    // Also serves the "vm" row, whose arguments are ignored.
    replyOK();
}

void ServerPro::cmdQuit(const CommandArgs&)
{
    logMessage(3, "connection terminated by client");
    // Only marks the end; the reply below is still sent for this command.
    m_quit = true;
    replyOK();
}

void ServerPro::cmdResetOptions(const CommandArgs&)
{
    // Covers the burn options only. What cmdSetShow, cmdClient, cmdSystem and cmdUser store lies
    // in the connection itself and is kept.
    m_options.reset();
    replyOK();
}

void ServerPro::cmdSetAcceptKey(const CommandArgs& args)
{
    // A longer key is shortened to 32 characters without an error, as in cmdSetVolumeID and
    // cmdSetWriteProtection.
    m_options.acceptKey = cut(args[1], 32);
    replyOK();
}

void ServerPro::cmdSetFlag(const CommandArgs& args)
{
    // Pairs a command name with the option it turns on, as a pointer to a member of BurnOptions,
    // so that one handler serves all plain switches.
    struct Flag {
        const char* name;
        bool BurnOptions::*field;
    };
    static const Flag flags[] = {
        { "setBlankTOC", &BurnOptions::blankTOC },
        { "setBurnOffline", &BurnOptions::burnOffline },
        { "setCloseCD", &BurnOptions::closeCD },
        { "setDAO", &BurnOptions::DAO },
        { "setDVDVideo", &BurnOptions::DVDVideo },
        { "setFormat", &BurnOptions::format },
        { "setHFS", &BurnOptions::HFS },
        { "setHideContents", &BurnOptions::hideContents },
        { "setJoliet", &BurnOptions::joliet },
        { "setLaserOff", &BurnOptions::laserOff },
        { "setRejectEmptyCD", &BurnOptions::rejectEmptyCD },
        { "setRejectWithoutUserID", &BurnOptions::rejectWithoutUserID },
        { "setRockRidge", &BurnOptions::rockRidge },
    };
    // The command word picks the field, and the value is always true: arguments are ignored and
    // nothing here switches an option off. A new switch needs an entry in this list as well as a
    // row in commandTable; with the row alone the client would get OK and no option would change.
    for (const Flag& flag : flags)
        if (args[0].equalsIgnoreCase(flag.name))
            m_options.*flag.field = true;
    replyOK();
}

void ServerPro::cmdSetBootImage(const CommandArgs& args)
{
    String name = args[1];
    int start = 0;
    // Makes the name relative by dropping every leading slash: "//boot/a.img" becomes
    // "boot/a.img", and "/" becomes an empty name.
    while (start < name.length() && name.charAt(start) == '/')
        start++;
    m_options.bootImage = name.substring(start);
    replyOK();
}

void ServerPro::cmdSetCopies(const CommandArgs& args)
{
    int copies = 0;
    // The row accepts any number of arguments, so a missing one is caught here. The tests run from
    // left to right, and the range from 1 to the configured maximum is only looked at once the
    // number has been parsed.
    if (args.count != 1 || !parseDecimal(args[1], copies) || copies < 1 || copies > Config::instance().getMaxCopies())
        throw Exception("missing or invalid argument");
    m_options.copies = copies;
    replyOK();
}

void ServerPro::cmdSetMedium(const CommandArgs& args)
{
    String medium = mediumTypeFromRequest(args[1]);
    // The two CD types are accepted without the further check. The option is assigned last, so a
    // type refused by an exception leaves the earlier choice in place.
    if (!medium.equals(std::string_view("CD-R")) && !medium.equals(std::string_view("CD-RW")))
        checkMediumType(medium);
    m_options.medium = medium;
    replyOK();
}

void ServerPro::cmdSetOverburn(const CommandArgs&)
{
    // Where overburning is not supported the client still gets OK, but the option becomes false.
    m_options.overburn = Config::instance().getActiveBoolean("overburnSupport");
    replyOK();
}

void ServerPro::cmdSetProjectInfo(const CommandArgs& args)
{
    m_options.projectFrom = args[1];
    m_options.projectTo = args[2];
    m_options.projectLabel = args[3];
    m_options.projectContents = args[4];
    replyOK();
}

void ServerPro::cmdSetProtocol(const CommandArgs& args)
{
    int version = 0;
    if (!parseDecimal(args[1], version))
        throw Exception("invalid");
    // Takes effect with the next line, since the words of this one were decoded under the earlier
    // version.
    m_options.protocolVersion = version;
    // Versions above 1 turn both tool outputs on. Going back to version 1 later does not turn them
    // off again.
    if (version > 1) {
        m_showCdrecord = true;
        m_showMkisofs = true;
    }
    replyOK();
}

void ServerPro::cmdSetShow(const CommandArgs& args)
{
    // Two rows share this handler, so whatever is not setShowCdrecord is setShowMkisofs. A third
    // row would need a branch of its own.
    if (args[0].equalsIgnoreCase("setShowCdrecord"))
        m_showCdrecord = true;
    else
        m_showMkisofs = true;
    replyOK();
}

void ServerPro::cmdSetSpeed(const CommandArgs& args)
{
    int speed = 0;
    if (args.count != 1 || !parseDecimal(args[1], speed))
        throw Exception("missing or invalid argument");
    // Too high a speed is lowered and not refused: with a maximum of 48, a request for 52 is
    // stored as 48. Zero passes as well.
    m_options.speed = std::min(speed, Config::instance().getMaxCDRSpeed());
    replyOK();
}

void ServerPro::cmdSetVerify(const CommandArgs&)
{
    if (Config::instance().getActiveInt("verify") <= 0)
        throw Exception("not supported");
    m_options.verify = true;
    replyOK();
}

// The checksums of a directory session's files as INFO lines at the end of its burn; clients
// that never ask see nothing new.
void ServerPro::cmdSetManifest(const CommandArgs&)
{
    m_options.sendManifest = true;
    replyOK();
}

void ServerPro::cmdSetVolumeID(const CommandArgs& args)
{
    m_options.volumeID = cut(args[1], 32);
    replyOK();
}

void ServerPro::cmdSetWaitForEmptyCD(const CommandArgs&)
{
    // Drops a key set earlier. The order of commands matters: a setAcceptKey sent after this one
    // stays in force together with the waiting.
    m_options.acceptKey = "";
    m_options.waitForEmptyCD = true;
    replyOK();
}

void ServerPro::cmdSetWriteProtection(const CommandArgs& args)
{
    m_options.writeProtectionKey = cut(args[1], 32);
    replyOK();
}

void ServerPro::cmdSetWriter(const CommandArgs& args)
{
    // Without an argument the word is empty, so the writer chosen before is replaced by an empty
    // text.
    m_options.writer = args[1];
    replyOK();
}

void ServerPro::cmdSystem(const CommandArgs& args)
{
    // Values that are not given keep what they had, "unknown" at first. An anonymous client should
    // send this before "user", because cmdUser builds the id from the system name known at that
    // moment and a later "system" does not rebuild it.
    if (args.count >= 1)
        m_clientSystem = args[1];
    if (args.count >= 2)
        m_clientSystemVersion = args[2];
    replyOK();
}

void ServerPro::cmdUser(const CommandArgs& args)
{
    // "noID" is the client's way to give no user name; the field then keeps its earlier value.
    if (args.count >= 1 && !args[1].equals(std::string_view("noID")))
        m_clientUser = args[1];
    if (args.count >= 2)
        m_clientHost = args[2];
    // An account name set by cmdLogin is not overwritten. For an anonymous client with system
    // "Linux", "user u1 pc1" gives the id "Linux-u1-pc1", and "user noID pc1" gives "Linux-pc1" if
    // no user name was sent before.
    if (!isLoggedIn()) {
        if (m_clientUser.equals(std::string_view("unknown")))
            m_userId = m_clientSystem + "-" + m_clientHost;
        else
            m_userId = m_clientSystem + "-" + m_clientUser + "-" + m_clientHost;
    }
    replyOK();
}
