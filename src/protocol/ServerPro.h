#pragma once
// The command-protocol connection the dispatcher creates: the command table and its handlers,
// the steps before the table (logging with masked passwords, the anonymous rule, project
// recording, the "W" rule, unknown commands) and the feature lines of this edition.
//
// A handler runs after the table's argument checks (count, login, session, file names) have
// passed; it sends its own reply through replyOK (or throws an Exception, which the command
// loop answers with "ERR " and the message). Handlers of commands that get no reply give the
// open command back through the row's `noReply` flag.

#include "protocol/DVDplusRW.h"

#include <memory>

class InputStream;
class JobRecord;

// The words of one command line after splitting and decoding.
struct CommandArgs {
    String words[Server::maxWords]; // words[0] is the command word
    int count = 0; // number of arguments (words after the command word)
    String line; // the whole line as received

    // Argument i, counted from 1.
    const String& operator[](int i) const { return words[i]; }
};

class ServerPro;

// One row of the command table.
struct CommandRule {
    using Handler = void (ServerPro::*)(const CommandArgs&);
    enum Check : unsigned { none = 0, login = 1, session = 2 };
    static constexpr int any = -1;

    const char* name; // compared without regard to case
    int minArgs; // any = no lower bound
    int maxArgs; // any = no upper bound
    // Message of a wrong argument count; nullptr gives "error in command". A "%s" in it is filled
    // with the command word as the client wrote it.
    const char* countMessage;
    unsigned checks; // Check bits, tested in the order login, session
    unsigned nameArgs; // bit i set: argument i+1 is a file name and may not have a ".." component
    Handler handler;
    bool noReply = false; // the command is never answered
    // Argument (counted from 1) that announces the bytes following the line, 0 for none. Those
    // bytes are taken off the stream whatever becomes of the command, refused or not, so that
    // none of them is ever read as a command line.
    int lengthArg = 0;
};

class ServerPro : public DVDplusRW {
public:
    explicit ServerPro(Socket& socket);
    ~ServerPro() override;

    void reportFeatures() override;

    // The row of a command word, or nullptr.
    static const CommandRule* findCommand(const String& word);
    // A byte count as an upload announces it: decimal digits only (as strtoll reads them), not
    // negative. False when the word is no such count.
    static bool parseLength(const String& word, long long& length);

protected:
    void executeLine() override;
    bool lineAnnouncesBytes() const override;
    InputStream& commandStream();

private:
    // The line in the line buffer, split and decoded.
    CommandArgs splitLine() const;
    // The bytes the line announces to follow it (0 when it announces none or the count cannot
    // be read).
    static long long announcedBytes(const CommandRule* rule, const CommandArgs& args);
    // True when the line may announce bytes but how many cannot be known for sure: an upload
    // command cut short, with a wrong argument count or a count that is no number, or an
    // overlong line whose command word was lost. The stream is then out of step.
    bool announcementUnclear(const CommandRule* rule, const CommandArgs& args) const;
    // The steps before the table and the command itself.
    void runLine(const CommandRule* rule, const CommandArgs& args);

    // The session's tracks, read once before a job (src/protocol/ServerProBurn.cpp): worker
    // threads must not walk the session.
    BurnSource burnSource();

    void checkArguments(const CommandRule& rule, const CommandArgs& args);
    // Closes a project file being recorded.
    void closeProjectFile();

    // ---- command handlers (src/protocol/ServerPro.cpp) ----
    void cmdBlank(const CommandArgs& args);
    void cmdBurnCopy(const CommandArgs& args);
    void cmdBurnSession(const CommandArgs& args);
    void cmdCreateImage(const CommandArgs& args);
    void cmdReadImage(const CommandArgs& args);
    void cmdIgnore(const CommandArgs& args);
    void cmdChangePassword(const CommandArgs& args);
    void cmdClient(const CommandArgs& args);
    void cmdListWriters(const CommandArgs& args);
    void cmdLogin(const CommandArgs& args);
    void cmdNewAccount(const CommandArgs& args);
    void cmdNoop(const CommandArgs& args);
    void cmdQuit(const CommandArgs& args);
    void cmdResetOptions(const CommandArgs& args);
    void cmdSetAcceptKey(const CommandArgs& args);
    void cmdSetFlag(const CommandArgs& args);
    void cmdSetBootImage(const CommandArgs& args);
    void cmdSetCopies(const CommandArgs& args);
    void cmdSetMedium(const CommandArgs& args);
    void cmdSetOverburn(const CommandArgs& args);
    void cmdSetProjectInfo(const CommandArgs& args);
    void cmdSetProtocol(const CommandArgs& args);
    void cmdSetShow(const CommandArgs& args);
    void cmdSetSpeed(const CommandArgs& args);
    void cmdSetVerify(const CommandArgs& args);
    void cmdSetManifest(const CommandArgs& args);
    void cmdCheckBurn(const CommandArgs& args);
    void cmdSetVolumeID(const CommandArgs& args);
    void cmdSetWaitForEmptyCD(const CommandArgs& args);
    void cmdSetWriteProtection(const CommandArgs& args);
    void cmdSetWriter(const CommandArgs& args);
    void cmdSystem(const CommandArgs& args);
    void cmdUser(const CommandArgs& args);

    // ---- spool commands: declarations (implemented in src/protocol/ServerProSpool.cpp) ----
    // Rows for them go into the marked block of the command table in ServerPro.cpp.
    void cmdNewSession(const CommandArgs& args);
    void cmdOpenSession(const CommandArgs& args);
    void cmdCloseSession(const CommandArgs& args);
    void cmdGetSessionInfo(const CommandArgs& args);
    void cmdListSessions(const CommandArgs& args);
    void cmdRemoveSession(const CommandArgs& args);
    void cmdListProjects(const CommandArgs& args);
    void cmdSaveProject(const CommandArgs& args);
    void cmdLoadProject(const CommandArgs& args);
    void cmdMkdir(const CommandArgs& args);
    void cmdPutFile(const CommandArgs& args);
    void cmdPutFileStart(const CommandArgs& args);
    void cmdPutFileContinue(const CommandArgs& args);
    void cmdPutFileEnd(const CommandArgs& args);
    void cmdPutDummy(const CommandArgs& args);
    void cmdPutTrack(const CommandArgs& args);
    void cmdRemove(const CommandArgs& args);
    void cmdLinkFile(const CommandArgs& args);
    void cmdLinkTrack(const CommandArgs& args);
    void cmdList(const CommandArgs& args);
    void cmdStat(const CommandArgs& args);
    // newSession (replace) and openSession.
    void openSessionCommand(const CommandArgs& args, bool replace);
    // projectsDir/<user as one component>[/name].
    String projectPath(const String& name) const;
    // The numbered lines 711 and 710 of "linkFile ... md5" for a tree and for one file.
    void sendDigests(const String& dir, const String& clientPath, const String& relative, int depth, long long& kilobytes);
    void sendDigest(const String& file, const String& clientPath, const String& relative, long long& kilobytes);
    // One line of "list" / "stat": "d"/"f", size, encoded name, playing time or tree size.
    static String listLine(const String& path, const String& shownName, bool withTreeSize);
    // ---- end of spool commands ----

    // ---- the job queue and the drives (src/protocol/ServerProJobs.cpp) ----
    void cmdListJobs(const CommandArgs& args);
    void cmdCancelJob(const CommandArgs& args);
    void cmdFollowJob(const CommandArgs& args);
    void cmdDiscInfo(const CommandArgs& args);
    void cmdEject(const CommandArgs& args);
    // The job of the number (a running or a recently finished one) when this client may act on
    // it (what: "cancel", "follow"); throws the refusal otherwise.
    std::shared_ptr<JobRecord> jobFor(const String& number, const char* what);
    // An account the configuration item "administrators" names.
    bool isAdministrator() const;

    // The jobs still to come (copy, image import) answer "not supported".
    // The flows of readImage and burnCopy (src/protocol/ServerProBurn.cpp).
    void runReadImage();
    void runBurnCopy();

    // The command table; the rows are in ServerPro.cpp.
    static const CommandRule commandTable[];
    static const int commandCount;
};
