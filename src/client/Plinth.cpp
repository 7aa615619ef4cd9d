/*
 * Runs the plinth command line from its arguments to the exit status. run finds the command in a
 * table, parses the options it allows, resolves the settings and calls its handler. A burning
 * handler checks options and local files first, then connects, makes or opens a session, uploads,
 * sends the options and lets runJob follow the job to its final reply. That order matters, because
 * opening a session resets the options. Signals are only noted in two atomics, which the upload
 * and job loops poll to stop through the protocol. Failures end in run, which reports them and
 * returns their status.
 */
#include "client/Plinth.h"

#include "client/ClientSettings.h"
#include "client/CommandLine.h"
#include "client/DiscChecksums.h"
#include "client/DiscImage.h"
#include "client/JobEvent.h"
#include "client/LocalTree.h"
#include "client/PasswordInput.h"
#include "client/ProgressView.h"
#include "client/ProtocolClient.h"
#include "client/ServerConnection.h"
#include "client/StatusPage.h"
#include "client/TerminalText.h"
#include "core/Exception.h"
#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Plinth {

namespace {

// Files above this size go up in pieces, so that Ctrl-C can stop an upload between two pieces.
constexpr long long uploadPiece = 8LL * 1024 * 1024;
// Replies an upload may owe at most: enough to keep the connection full, few enough that they
// always fit the socket buffers (a server whose replies are not read stops reading).
constexpr size_t uploadWindow = 64;

// Not cleared once set: a Ctrl-C noted during the upload still counts in runJob and in finishJob.
std::atomic<bool> interrupted { false };
// SIGINT and SIGTERM are counted alike. The first asks for a cancel, and from the second on runJob
// gives up waiting for the server.
std::atomic<int> interruptCount { 0 };

// A signal handler may do very little, so it just notes the signal in atomics and leaves all input
// and output to the loops that poll them. The flag is set before the count, so whoever sees a
// count also sees the flag.
void onInterrupt(int)
{
    interrupted = true;
    interruptCount++;
}

// Ctrl-C during a job or an upload: noted, and the job is stopped through the protocol.
class InterruptGuard {
public:
    InterruptGuard()
    {
        // The flags stay zero, without SA_RESTART, so a blocking system call can end early with
        // EINTR when a signal comes.
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, &m_previous);
        ::sigaction(SIGTERM, &action, &m_previousTerm);
    }
    // Puts the former actions back, so that outside a guarded stretch a signal has the effect it
    // had before.
    ~InterruptGuard()
    {
        ::sigaction(SIGINT, &m_previous, nullptr);
        ::sigaction(SIGTERM, &m_previousTerm, nullptr);
    }
    // A copy would restore the same saved actions a second time, perhaps over those of a later
    // guard.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction m_previous {};
    struct sigaction m_previousTerm {};
};

// ---------------------------------------------------------------- arguments

struct OptionSpec {
    const char* name; // without the leading "--"
    char shortName; // 0 when none
    bool takesValue;
    const char* help;
};

// Accepted with every command: run places these ahead of the command's own options in the list it
// allows, so they may stand before or after the command word.
const OptionSpec globalOptions[] = {
    { "server", 's', true, "HOST[:PORT] of the server (default localhost:12411)" },
    { "user", 'u', true, "account to log in with (default: anonymous)" },
    { "password-file", 0, true, "read the password from FILE (must not be readable by others)" },
    { "tls", 0, false, "encrypt the connection; the server's certificate is pinned on first use" },
    { "tls-fingerprint", 0, true, "accept only the certificate with this SHA256 fingerprint" },
    { "json", 0, false, "one JSON object per event on standard output" },
    { "quiet", 'q', false, "print only errors" },
    { "verbose", 'v', false, "also print the raw lines of the server's tools" },
    { "help", 'h', false, "show the help of the command" },
    { "version", 0, false, "print plinth's version" },
};

// The options of every job that writes a disc.
const OptionSpec burnOptions[] = {
    { "medium", 0, true, "CD-R, CD-RW, DVD-R, DVD+R, DVD+RW, DVD-RW, \"DVD+R DL\", \"DVD-R DL\", BD-R, \"BD-R DL\" or BD-RE" },
    { "speed", 0, true, "writing speed (the server keeps it within the writer's highest)" },
    { "copies", 0, true, "number of copies (spread over suitable writers)" },
    { "writer", 0, true, "writer by number or name, as `plinth writers` shows it" },
    { "verify", 0, false, "compare the disc with its source after writing" },
    { "close", 0, false, "close the disc: no further session can be added" },
    { "simulate", 0, false, "everything but with the laser off" },
    { "blank-first", 0, false, "blank a rewritable disc before writing" },
    { "format", 0, false, "format the medium before writing" },
    { "eject", 0, false, "(the server's own setting decides; see below)" },
    { "key", 0, true, "write the medium user ID KEY onto the disc" },
    { "accept-key", 0, true, "accept a disc that carries the medium user ID KEY" },
};

// The options of the image the server builds from uploaded files.
const OptionSpec imageOptions[] = {
    { "volume-id", 0, true, "volume name of the disc (at most 32 characters)" },
    { "no-joliet", 0, false, "leave out the Joliet names" },
    { "no-rock-ridge", 0, false, "leave out the Rock Ridge names, modes and times" },
    { "hfs", 0, false, "add an HFS file system" },
    { "boot", 0, true, "make the disc bootable with IMAGE (its path on the disc)" },
    { "dvd-video", 0, false, "lay out a DVD-Video disc" },
};

// Says which shared tables commandOptions adds to a command's own options. BurnAndImage takes both
// burnOptions and imageOptions; Image takes the second without the first, since no disc is
// written.
enum class JobOptions { None, Burn, BurnAndImage, Image };

// The parsed command line. Options are stored under their long name whichever form was typed, so
// -q and --quiet are one key. A repeated option keeps its values in order and value() returns the
// last; an option without a value is stored with an empty string, which lets has() find it.
struct Arguments {
    std::map<std::string, std::vector<std::string>> options;
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return options.count(name) > 0; }
    std::optional<std::string> value(const std::string& name) const
    {
        auto found = options.find(name);
        if (found == options.end() || found->second.empty())
            return std::nullopt;
        return found->second.back();
    }
};

// Parses args against the allowed options; options may come before or after the words.
Arguments parseArguments(const std::vector<std::string>& args, const std::vector<const OptionSpec*>& allowed)
{
    Arguments parsed;
    // A long name has to match in full; beginnings are not accepted. Options without a short form
    // carry 0 there, and the test for 0 keeps them from matching a lookup by long name.
    auto find = [&](const std::string& name, char shortName) -> const OptionSpec* {
        for (const OptionSpec* known : allowed)
            if ((!name.empty() && name == known->name) || (shortName != 0 && shortName == known->shortName))
                return known;
        return nullptr;
    };
    bool onlyWords = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" count as words, and so does whatever follows "--",
        // which is how a file whose name starts with a dash can be given.
        if (onlyWords || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyWords = true;
            continue;
        }
        std::string name;
        std::optional<std::string> inlineValue;
        const OptionSpec* known = nullptr;
        if (arg[1] == '-') {
            name = arg.substr(2);
            // Split at the first equals sign, so the value may contain more of them: --title=a=b
            // gives the name "title" and the value "a=b". An empty value, as in --title=, is still
            // a value.
            size_t equals = name.find('=');
            if (equals != std::string::npos) {
                inlineValue = name.substr(equals + 1);
                name = name.substr(0, equals);
            }
            known = find(name, 0);
        } else if (arg.size() == 2) {
            // Short options stand alone with their value in the next argument. A bundle such as
            // -qv is longer than two characters, leaves known null and is reported as unknown.
            known = find("", arg[1]);
        }
        if (!known)
            fail(Usage, "unknown option " + arg + " (see --help)");
        std::string value;
        // An inline value wins. Otherwise the next argument is consumed whatever it looks like,
        // even with a leading dash, and i moves past it so that it is not parsed again.
        if (known->takesValue) {
            if (inlineValue)
                value = *inlineValue;
            else if (i + 1 < args.size())
                value = args[++i];
            else
                fail(Usage, std::string("--") + known->name + " needs a value");
        } else if (inlineValue) {
            fail(Usage, std::string("--") + known->name + " takes no value");
        }
        // The key comes from the table, not from the argument, which brings the short and long
        // forms together.
        parsed.options[known->name].push_back(value);
    }
    return parsed;
}

// Accepts digits alone, so signs, blanks and fractions are refused. The limit of six characters
// keeps atoi from overflowing. With the range 1 to 99, "007" gives 7, while "0" and "100" pass the
// first test and fail the second.
int parseCount(const std::string& option, const std::string& text, int low, int high)
{
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        fail(Usage, "--" + option + " needs a whole number, not \"" + text + "\"");
    int value = std::atoi(text.c_str());
    if (value < low || value > high)
        fail(Usage, "--" + option + " must lie from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

// ---------------------------------------------------------------- the connection

struct Global {
    ClientSettings settings;
    bool json = false, quiet = false, verbose = false;
    // Made by run just before it calls the handler, so handlers can use it without a test. run
    // itself tests it, because an error may come earlier, while the arguments or settings are
    // being read.
    std::unique_ptr<ProgressView> view;
};

// ---------------------------------------------------------------- writers

struct WriterListing {
    int number = 0;
    std::string name;
    std::string listing; // the text setWriter expects: number, blank, name, cut to 27
};

// Reads one writer from each HINT line, made of the number, a blank and the name. "2 Upper drive"
// gives the number 2, where atoi stops at the blank, and the name "Upper drive". The line itself
// is kept too, since setWriter has to receive it just as it was listed.
std::vector<WriterListing> listWriters(ServerConnection& session)
{
    Reply reply = session.run("listWriters");
    std::vector<WriterListing> writers;
    for (const String& text : reply.tagged("HINT")) {
        std::string line = text.str();
        size_t blank = line.find(' ');
        WriterListing writer;
        writer.number = std::atoi(line.c_str());
        writer.name = blank == std::string::npos ? "" : line.substr(blank + 1);
        writer.listing = line;
        writers.push_back(writer);
    }
    return writers;
}

// Looks for an exact match by number, name or whole listing line before it tries shortened names,
// and ends the command when nothing fits. The result refers to an element of writers, so that
// vector must stay alive and unchanged while it is used.
const WriterListing& findWriter(const std::vector<WriterListing>& writers, const std::string& wanted, const std::string& option)
{
    bool numeric = !wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos;
    for (const WriterListing& writer : writers)
        if ((numeric && writer.number == std::atoi(wanted.c_str())) || writer.name == wanted || writer.listing == wanted)
            return writer;
    // A name cut by the listing is still found by its beginning, when that is unambiguous.
    const WriterListing* prefix = nullptr;
    int matches = 0;
    // The listed name must be the beginning of the wanted one, not the reverse: a listing cut to
    // "ABCDEF" is found by "ABCDEFGH". An empty listed name would begin every text and is left
    // out, and a number is not tried this way.
    for (const WriterListing& writer : writers)
        if (!numeric && !writer.name.empty() && wanted.compare(0, writer.name.size(), writer.name) == 0) {
            prefix = &writer;
            matches++;
        }
    // Two writers cut to the same beginning cannot be told apart, so neither is chosen and the
    // message below lists all writers with their numbers.
    if (matches == 1)
        return *prefix;
    std::string known;
    for (const WriterListing& writer : writers)
        known += (known.empty() ? "" : ", ") + std::to_string(writer.number) + " (" + writer.name + ")";
    fail(Usage, "the server has no writer \"" + wanted + "\" (" + option + "); its writers are " + (known.empty() ? "none" : known));
}

// ---------------------------------------------------------------- sessions

// The server lists a session under the name it was given: "a-b" and "a_b" are two sessions.
bool hasSession(ServerConnection& session, const std::string& name)
{
    std::vector<String> names = session.run("listSessions").tagged("HINT");
    return std::any_of(names.begin(), names.end(), [&](const String& known) { return known.str() == name; });
}

// ---------------------------------------------------------------- jobs

// Receives the image sectors of createImage.
using SectorSink = std::function<void(const std::string& sector)>;

// What a job needs to be described and what it leaves behind. The handler sets how the lines are
// to be read and shown; runJob and noteJobLine add what the server tells, and the handler then
// uses it for the final message. It therefore goes by reference and belongs to one job.
struct JobContext {
    std::string writerText = "the writer";
    // Empty when no medium was asked for, which interpretJobLine takes to mean CD-R.
    std::string medium;
    // The disc the job waits for, when it is not a blank one of the medium.
    std::string insertWhat;
    // An image for download needs no disc: the server's reservation lines are not shown.
    bool imageOnly = false;
    // The writing program blanks: its start is shown as blanking, not as writing.
    bool blanking = false;
    // The "manifest", "checkBurn" and "disc" INFO lines of the job, without "INFO ".
    std::vector<std::string> infoLines;
    // The number the server gave the job (0 until it says), and whether it verified the disc.
    int jobNumber = 0;
    // Set when a verification starts, so alone it does not say that the disc matched. Together
    // with an OK reply it does.
    bool verified = false;
    // What the verify tool found to differ, in its order, with the writer of the line (0 when
    // the job has one).
    std::vector<std::pair<int, std::string>> differences;
};

// The lines about the job itself rather than its progress: its number (told, and taken off the
// progress) and the start of its verification (noted, and still shown). True when the line is
// taken.
bool noteJobLine(const std::string& text, JobContext& context, ProgressView& view)
{
    // rfind with position 0 tests for a prefix without searching the rest of the text. "HINT job "
    // has 9 characters, so the number of "HINT job 12" is read from offset 9.
    if (text.rfind("HINT job ", 0) == 0) {
        context.jobNumber = std::atoi(text.c_str() + 9);
        view.json({ { "event", "\"job\"" }, { "number", std::to_string(context.jobNumber) } });
        view.note("submitted as job " + std::to_string(context.jobNumber));
        return true;
    }
    // Searched for anywhere, because a writer's "W2 " may stand in front. The 14 characters of
    // "HINT verifying" must end the line, so a longer line that continues after the word is not
    // taken for the start.
    size_t hint = text.find("HINT verifying");
    if (hint != std::string::npos && hint + 14 == text.size())
        context.verified = true;
    return false;
}

// The first differences a failed verification found on the writer (every writer: -1), to
// follow its message.
std::string firstDifferences(const JobContext& context, int writer = -1)
{
    // Five differences a to e give ": a; b; c; and 2 more". Counting goes on after the third for
    // the sake of that remainder. Without differences the result is empty, so callers append it
    // without a test. Writer 0 selects the lines that named no writer, which differs from -1 for
    // all.
    constexpr size_t shown = 3;
    std::string text;
    size_t count = 0;
    for (const auto& [where, difference] : context.differences) {
        if (writer >= 0 && where != writer)
            continue;
        if (count < shown)
            text += (count == 0 ? ": " : "; ") + difference;
        count++;
    }
    if (count > shown)
        text += "; and " + std::to_string(count - shown) + " more";
    return text;
}

// Sends a job command and follows it to its final reply, showing its progress. Ctrl-C sends
// "cancel" and waits for the server to confirm; a second Ctrl-C gives up waiting.
// context learns the reserved writer from the server's lines, for the final message.
Reply runJob(ServerConnection& session, std::string_view command, const std::vector<String>& arguments, JobContext& context, const SectorSink& sink = {})
{
    ProtocolClient& client = session.client();
    ProgressView& view = session.view();
    // Holds for the whole exchange, so a signal cannot end plinth while the server is still
    // working for it. It goes when the function is left, also by an exception.
    InterruptGuard guard;
    bool cancelSent = false;
    long long downloaded = 0;
    try {
        // Sent without reading a reply, since progress lines come before the final one. The loop
        // below reads both and tells them apart by their beginnings.
        client.sendLine(CommandLine::build(command, arguments, client.protocolVersion()).view());
        for (;;) {
            // cancelSent makes sure that the cancel goes out once, although interrupted stays set.
            // The loop then reads on, because the job's final reply is still to come; finishJob
            // reports it as cancelled.
            if (interrupted && !cancelSent) {
                client.sendLine("cancel");
                cancelSent = true;
                view.note("cancelling; waiting for the server to confirm (Ctrl-C again to stop waiting)");
            }
            // Tested after the cancel was sent, so even two quick signals let the server hear of
            // it before plinth leaves.
            if (interruptCount >= 2)
                fail(JobFailed, "stopped without the server's confirmation of the cancel");
            String line;
            // The short limit brings the loop back to the signal tests five times a second. A part
            // of a line stays in the channel across time-outs, so nothing is lost, and a job may
            // be silent for any length of time.
            LineChannel::ReadStatus status = client.channel().readLine(line, 200);
            if (status == LineChannel::ReadStatus::TimedOut)
                continue;
            if (status == LineChannel::ReadStatus::End)
                fail(JobFailed, "the server closed the connection during the job");
            std::string text = line.str();
            // The first line that starts this way ends the job, and it is returned whether it is
            // good or bad: judging it is left to the caller. 3 and 4 are the lengths of "OK " and
            // "ERR ".
            if (text.rfind("OK ", 0) == 0 || text.rfind("ERR ", 0) == 0) {
                Reply reply;
                reply.ok = text.rfind("OK ", 0) == 0;
                reply.text = String(text.substr(reply.ok ? 3 : 4));
                return reply;
            }
            // These lines are results rather than progress. They are collected without the 5
            // characters of "INFO " for writeManifest, for the output of --check and for cmdInfo,
            // which pick out theirs by the first word.
            if (text.rfind("INFO manifest ", 0) == 0 || text.rfind("INFO checkBurn ", 0) == 0 || text.rfind("INFO disc ", 0) == 0) {
                context.infoLines.push_back(text.substr(5));
                continue;
            }
            // Comes before interpretJobLine, so the job number is announced once and not shown
            // again as progress. The start of a verification returns false and goes on to the
            // display.
            if (noteJobLine(text, context, view))
                continue;
            JobEvent event = interpretJobLine(text, context.writerText, context.medium, context.insertWhat);
            // Updated at once, so that sentences made from later lines, and the final message,
            // name the writer the server reserved.
            if (event.reservedWriter > 0)
                context.writerText = "writer " + std::to_string(event.reservedWriter);
            if (event.kind == JobEvent::Kind::VerifyDifference)
                context.differences.emplace_back(event.writer, event.text);
            // A copy's failure names its differences too; alone, it is the job's final message.
            if (event.kind == JobEvent::Kind::CopyFailed)
                event.text += firstDifferences(context, event.writer);
            // With imageOnly set, as for an image download, eject or info, a request to insert a
            // disc would mislead. This one stage is dropped; the other events are still shown.
            if (context.imageOnly && event.kind == JobEvent::Kind::StageChange && event.stage == Stage::Medium)
                continue;
            if (context.blanking && event.kind == JobEvent::Kind::StageChange && event.stage == Stage::Writing)
                event.stage = Stage::Blanking;
            // Exactly 2048 raw bytes follow this line. They have to be read before the next
            // readLine, which would otherwise take image data for text and lose its place in the
            // stream.
            if (event.kind == JobEvent::Kind::Sector) {
                std::string sector;
                // Waited for in short steps, so that a second Ctrl-C is heard here too.
                for (int waited = 0;; waited += 200) {
                    // A time-out leaves the bytes that came in the channel, so the next round
                    // continues the same sector instead of starting a new one.
                    LineChannel::ReadStatus got = client.channel().readBytes(2048, sector, 200);
                    if (got == LineChannel::ReadStatus::Line)
                        break;
                    // waited starts at 0 for each sector, so the limit applies to a stall and not
                    // to the length of the whole download.
                    if (got == LineChannel::ReadStatus::End || waited >= ProtocolClient::defaultTimeoutMs)
                        fail(JobFailed, "the image stopped arriving from the server");
                    // A first Ctrl-C is acted on when this sector is complete and the main loop
                    // comes round; here just the second one ends the wait.
                    if (interruptCount >= 2)
                        fail(JobFailed, "stopped without the server's confirmation of the cancel");
                }
                // An empty sink means that the caller expects no image. The sector has been read
                // by then, and the job ends as failed instead of dropping data silently.
                if (!sink)
                    fail(JobFailed, "the server sent image data that was not asked for");
                sink(sector);
                downloaded += 2048;
                view.download(downloaded);
                continue;
            }
            view.show(event);
        }
    } catch (const Exception& e) {
        fail(JobFailed, "the connection to the server broke: " + e.getMessage().str());
    }
}

// The job's end: success, or the server's reason in words (and "cancelled" after Ctrl-C).
void finishJob(ServerConnection& session, const Reply& reply, const JobContext& context, const std::string& success, const std::vector<std::pair<std::string, std::string>>& fields = {})
{
    // Returns only after success, so callers need no test of their own behind it. The server's
    // reason is put into words and followed by the differences of all writers, but after a signal
    // the message is just "cancelled", whatever the server gave as its reason.
    if (!reply.ok) {
        std::string reason = explainFailure(reply.text.str(), context.writerText);
        reason += firstDifferences(context);
        if (interrupted)
            reason = "cancelled";
        fail(JobFailed, reason);
    }
    // An OK reply does not undo a signal: the command still ends with the status JobFailed.
    if (interrupted)
        fail(JobFailed, "cancelled");
    session.view().finish(Success, success, fields);
}

// ---------------------------------------------------------------- uploads

void sendTree(ServerConnection& session, const LocalTree& tree)
{
    // Uploads in two passes over the tree: first directories and files in their order, then the
    // directories again in reverse for their times. Commands for small files are sent ahead of
    // their replies, up to uploadWindow of them, while a large file first waits until no reply is
    // owed. The function returns once the server has accepted everything.
    ProtocolClient& client = session.client();
    ProgressView& view = session.view();
    InterruptGuard guard;
    long long sent = 0;
    int files = 0;
    auto octal = [](mode_t mode) {
        char text[16];
        // Gives four octal digits, such as "0755" or "0644"; the mask removes whatever lies above
        // the permission bits.
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode) & 07777u);
        return String(text);
    };
    // Commands sent whose replies are still to come, oldest first. The replies come in order;
    // the first refusal is what plinth reports, and nothing is sent after it is read.
    struct Owed {
        // Points into tree.entries, which must not change while replies are owed.
        const TreeEntry* entry;
        bool isFile;
    };
    std::deque<Owed> owed;
    std::optional<std::pair<Reply, const TreeEntry*>> refused;
    // Counts files the server accepted although an earlier entry was refused. They had left before
    // the refusal could be read, and settleAll tells the user about them.
    int storedAfterRefusal = 0;
    // Reads the oldest replies until at most keep are owed. settle(uploadWindow - 1) leaves 63, so
    // the command sent next makes 64 and the window is not exceeded; settle(0) empties it. Only
    // the first refusal is remembered, later ones often being its consequence.
    auto settle = [&](size_t keep) {
        while (owed.size() > keep) {
            Owed next = owed.front();
            owed.pop_front();
            Reply reply = client.readReply();
            if (refused)
                storedAfterRefusal += reply.ok && next.isFile ? 1 : 0;
            else if (!reply.ok)
                refused.emplace(reply, next.entry);
        }
    };
    // Reads every reply owed; ends plinth with the first refusal among them.
    auto settleAll = [&] {
        settle(0);
        if (!refused)
            return;
        if (storedAfterRefusal > 0)
            view.note("the server stored " + std::to_string(storedAfterRefusal) + (storedAfterRefusal == 1 ? " file" : " files")
                + " sent after " + refused->second->localPath + " before its refusal came");
        session.expect(refused->first, refused->second->localPath);
    };
    auto stopIfInterrupted = [&] {
        if (!interrupted)
            return;
        // The replies owed come first on the connection. Without reading them, the first one would
        // be taken for the answer to closeSession.
        settle(0);
        // The session is closed cleanly; an unnamed session is removed by the server.
        try {
            // The outcome is not looked at, and an Exception is swallowed, so that a broken
            // connection does not hide the message about the cancel.
            client.command("closeSession");
        } catch (const Exception&) {
        }
        session.quit();
        fail(JobFailed, "cancelled during the upload; nothing was burnt");
    };
    // Used twice for each directory: before its contents, to create it, and at the end, to set its
    // time once more. Both are queued as replies that are not files, so they do not count as
    // stored files.
    auto sendMkdir = [&](const TreeEntry& entry) {
        client.sendCommand("mkdir", { String(entry.name), octal(entry.mode), String::valueOf(static_cast<long long>(entry.modificationTime)) });
        owed.push_back({ &entry, false });
    };
    view.upload(0, tree.totalBytes, 0, tree.fileCount);
    try {
        // entries holds a directory before what lies in it, so the mkdir reaches the server ahead
        // of the files that need it.
        for (const TreeEntry& entry : tree.entries) {
            stopIfInterrupted();
            // A window of replies owed: the next files go while the replies of the earlier ones
            // are on their way.
            settle(uploadWindow - 1);
            // Leaves the loop without sending more. settleAll behind the loops then reads the
            // remaining replies and reports the refusal.
            if (refused)
                break;
            if (entry.isDirectory) {
                sendMkdir(entry);
                continue;
            }
            // Opened anew, because the scan only tried the file and closed it; it may have been
            // removed or locked since.
            UniqueFd file(::open(entry.localPath.c_str(), O_RDONLY | O_CLOEXEC));
            if (!file) {
                // Saved before settleAll talks to the server, which can change errno. settleAll
                // comes first so that an earlier refusal by the server is reported rather than
                // this later error.
                int error = errno;
                settleAll();
                session.quit();
                fail(JobFailed, errorText(entry.localPath + ": cannot read the file any more", error).str());
            }
            // The bytes of the files before this one. The callback adds the progress within the
            // file, and files + 1 is its place counted from 1.
            long long base = sent;
            auto progress = [&](long long done) { view.upload(base + done, tree.totalBytes, files + 1, tree.fileCount); };
            String mode = octal(entry.mode);
            String time = String::valueOf(static_cast<long long>(entry.modificationTime));
            // A file of exactly 8 MiB still goes with one command whose reply is read later. One
            // byte more makes it go in pieces, the second of them a single byte. The size
            // announced is the one the scan found.
            if (entry.size <= uploadPiece) {
                client.sendCommandWithFile("putFile", { String(entry.name), String::valueOf(entry.size), mode, time }, file.get(), entry.size, String(entry.localPath), progress);
                owed.push_back({ &entry, true });
            } else {
                // In pieces, each answered before the next, so that Ctrl-C stops between two.
                settleAll();
                // No reply may be owed at this point: command reads the next one as its own, and
                // an older one would be mistaken for the answer to putFileStart.
                session.expect(client.command("putFileStart", { String(entry.name) }), entry.localPath);
                for (long long done = 0; done < entry.size;) {
                    if (interrupted) {
                        // Ends the file that is half sent before stopIfInterrupted closes the
                        // session, which also ends plinth's run of this command.
                        client.command("putFileEnd", { mode, time });
                        stopIfInterrupted();
                    }
                    // A file of 20 MiB gives pieces of 8, 8 and 4 MiB. The descriptor stays open
                    // between them, so each piece continues where the last one ended.
                    long long piece = std::min(uploadPiece, entry.size - done);
                    long long pieceBase = base + done;
                    session.expect(client.commandWithFile("putFileContinue", { String::valueOf(piece) }, file.get(), piece, String(entry.localPath),
                                       [&](long long inPiece) { view.upload(pieceBase + inPiece, tree.totalBytes, files + 1, tree.fileCount); }),
                        entry.localPath);
                    done += piece;
                }
                session.expect(client.command("putFileEnd", { mode, time }), entry.localPath);
            }
            sent += entry.size;
            files++;
        }
        // The files put into a directory changed its time: set it again, deepest first.
        for (auto entry = tree.entries.rbegin(); entry != tree.entries.rend() && !refused; ++entry) {
            if (!entry->isDirectory)
                continue;
            // The window applies to the second pass too. A refusal that shows up while settling is
            // tested right away, so no further mkdir follows it.
            settle(uploadWindow - 1);
            if (!refused)
                sendMkdir(*entry);
        }
        // An upload counts as done when all its replies are in. They must also be gone before the
        // caller sends the burn options, whose replies follow on the same connection.
        settleAll();
    } catch (const Exception& e) {
        fail(JobFailed, "the connection to the server broke during the upload: " + e.getMessage().str());
    }
    view.upload(sent, tree.totalBytes, files, tree.fileCount);
    // The guard ends with this function, so a signal that came during the last replies is acted on
    // now, before a job is started.
    stopIfInterrupted();
}

// One track from a local file: the first piece opens it with its type, the others continue it.
void sendTrack(ServerConnection& session, const std::string& path, const std::string& type, long long& sent, long long total, int index, int count)
{
    // Polls interrupted but sets no guard itself: the handlers hold one around their calls, over
    // all tracks together.
    ProtocolClient& client = session.client();
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (!file || ::fstat(file.get(), &info) != 0) {
        session.quit();
        fail(JobFailed, errorText(path + ": cannot read the file").str());
    }
    long long size = info.st_size;
    long long done = 0;
    bool first = true;
    try {
        // first makes the loop run once even for an empty file, which is sent as one piece of 0
        // bytes with its type. An image of 20 MiB goes as "iso" with 8 MiB, then twice as
        // "continue" with 8 and 4.
        while (first || done < size) {
            if (interrupted) {
                session.quit();
                fail(JobFailed, "cancelled during the upload; nothing was burnt");
            }
            long long piece = std::min(uploadPiece, size - done);
            // sent counts the tracks before this one and done the pieces of this one, so the
            // progress runs on over all files.
            long long base = sent + done;
            session.expect(client.commandWithFile("putTrack", { String(first ? type : "continue"), String::valueOf(piece) }, file.get(), piece, String(path),
                               [&](long long inPiece) { session.view().upload(base + inPiece, total, index, count); }),
                path);
            done += piece;
            first = false;
        }
    } catch (const Exception& e) {
        fail(JobFailed, "the connection to the server broke during the upload: " + e.getMessage().str());
    }
    // sent belongs to the caller and is raised by the whole file, which makes the next track start
    // its progress where this one ended.
    sent += size;
    session.view().upload(sent, total, index, count);
}

// ---------------------------------------------------------------- burn options

const char* const mediumTypes[] = { "CD-R", "CD-RW", "DVD-R", "DVD+R", "DVD+RW", "DVD-RW", "DVD+R DL", "DVD-R DL", "BD-R", "BD-R DL", "BD-RE" };

// Carries the burn options from the command line to the server. planBurnOptions fills it without a
// connection, checkBurnPlan adds the writer, sendBurnOptions sends the commands in their order,
// and context then goes to runJob.
struct BurnPlan {
    JobContext context;
    std::vector<std::pair<std::string, std::vector<String>>> commands;
};

// Checks the burn options before anything is sent and turns them into the protocol's commands.
// Writer names are resolved later, against the server's list.
BurnPlan planBurnOptions(const Arguments& args, bool dataDisc)
{
    // dataDisc is true when the server builds the file system from uploaded files. For a finished
    // image, audio tracks or a disc copy it is false, and the manifest, the volume name and the
    // file system options produce no commands.
    BurnPlan plan;
    auto add = [&](const char* command, std::vector<String> arguments = {}) { plan.commands.emplace_back(command, std::move(arguments)); };
    if (auto medium = args.value("medium")) {
        bool known = false;
        // Compared letter by letter, including case and the blank in "DVD+R DL"; "dvd-r" is
        // refused here and not left to the server.
        for (const char* type : mediumTypes)
            known = known || *medium == type;
        if (!known)
            fail(Usage, "--medium must be one of CD-R, CD-RW, DVD-R, DVD+R, DVD+RW, DVD-RW, \"DVD+R DL\", \"DVD-R DL\", BD-R, \"BD-R DL\", BD-RE, not \""
                    + *medium + "\"");
        plan.context.medium = *medium;
        add("setMedium", { String(*medium) });
    }
    // parseCount ends the command for a wrong number, so a mistyped speed or copy count is found
    // before anything is connected or uploaded.
    if (auto speed = args.value("speed"))
        add("setSpeed", { String::valueOf(parseCount("speed", *speed, 1, 999)) });
    if (auto copies = args.value("copies"))
        add("setCopies", { String::valueOf(parseCount("copies", *copies, 1, 99)) });
    if (args.has("verify"))
        add("setVerify");
    if (dataDisc && args.has("manifest"))
        add("setManifest");
    if (args.has("close"))
        add("setCloseCD");
    if (dataDisc) {
        if (auto volume = args.value("volume-id")) {
            if (volume->empty() || volume->size() > 32)
                fail(Usage, "--volume-id takes 1 to 32 characters");
            add("setVolumeID", { String(*volume) });
        }
        // Names, modes and times survive only with these; protocol 6 starts with both off.
        if (!args.has("no-joliet"))
            add("setJoliet");
        if (!args.has("no-rock-ridge"))
            add("setRockRidge");
        if (args.has("hfs"))
            add("setHFS");
        if (args.has("dvd-video"))
            add("setDVDVideo");
        if (auto boot = args.value("boot"))
            add("setBootImage", { String(*boot) });
    }
    if (args.has("simulate"))
        add("setLaserOff");
    if (args.has("blank-first"))
        add("setBlankTOC");
    if (args.has("format"))
        add("setFormat");
    // Known to the parser just so that it can be refused here with the reason, where an unlisted
    // option would be called unknown.
    if (args.has("eject"))
        fail(Usage, "--eject cannot be honoured: whether the tray opens after a job is the server's own setting, and the protocol has no command for it");
    if (auto key = args.value("key")) {
        if (key->size() > 32)
            fail(Usage, "--key takes at most 32 characters");
        add("setWriteProtection", { String(*key) });
    }
    if (auto key = args.value("accept-key")) {
        if (key->size() > 32)
            fail(Usage, "--accept-key takes at most 32 characters");
        add("setAcceptKey", { String(*key) });
    }
    return plan;
}

// Checks the plan against the server before anything is uploaded: the writer named, the copy
// limit, verification. Fills in the writer for the messages.
void checkBurnPlan(ServerConnection& session, BurnPlan& plan, const Arguments& args)
{
    // Runs on a fresh connection before newSession. The commands it adds and tries are sent by
    // sendBurnOptions later, when the session exists.
    std::vector<WriterListing> writers = listWriters(session);
    if (auto wanted = args.value("writer")) {
        // The number or name typed is resolved to the listed line, which setWriter needs. A writer
        // that does not exist ends the command here, before a long upload.
        const WriterListing& writer = findWriter(writers, *wanted, "--writer");
        plan.context.writerText = "writer " + std::to_string(writer.number);
        plan.commands.emplace_back("setWriter", std::vector<String> { String(writer.listing) });
    } else if (writers.size() == 1) {
        // With a single writer the messages can name it although the user chose none. No setWriter
        // is added, so the choice formally stays with the server.
        plan.context.writerText = "writer " + std::to_string(writers[0].number);
    }
    if (auto copies = args.value("copies")) {
        std::optional<String> limit = session.client().featureValue("maxCopies");
        // A server that states no limit is taken to allow one copy, so --copies 2 stops here and
        // --copies 1 passes.
        int most = limit ? std::atoi(limit->c_str()) : 1;
        if (std::atoi(copies->c_str()) > most)
            fail(Usage, "--copies: the server allows at most " + std::to_string(most) + " copies");
    }
    if (args.has("verify") && !session.client().hasFeature("verify"))
        fail(JobFailed, "the server does not verify discs (--verify)");
    // Tried now, before the upload; the session opened later resets it and it is sent again.
    for (const auto& [command, arguments] : plan.commands)
        if (command == "setMedium") {
            Reply reply = session.client().command(command, arguments);
            if (!reply.ok)
                fail(JobFailed, explainFailure(reply.text.str(), plan.context.writerText) + " (--medium)");
        }
}

// Sends the planned options; after the session is opened, since opening one resets them.
void sendBurnOptions(ServerConnection& session, const BurnPlan& plan)
{
    // Stops at the first refusal and adds the protocol command in brackets, since the server's
    // reason alone may not show which option it was about.
    for (const auto& [command, arguments] : plan.commands) {
        Reply reply = session.client().command(command, arguments);
        if (!reply.ok)
            fail(JobFailed, explainFailure(reply.text.str(), plan.context.writerText) + " (" + command + ")");
    }
}

// ---------------------------------------------------------------- commands

struct CommandSpec {
    const char* name;
    const char* usage;
    // Written without a final full stop, because printCommandHelp adds one.
    const char* summary;
    const char* details;
    JobOptions jobOptions;
    // Listed in the help before the shared options, and preferred to a shared option of the same
    // name.
    std::vector<OptionSpec> options;
    // Returns the exit status of plinth. A failure is raised by fail instead and turned into its
    // status by run.
    std::function<int(Global&, const Arguments&)> handler;
};

// The status page comes over plain HTTP only: asked to encrypt, plinth stops before it connects.
void refuseStatusPageOverTls(const Global& global, const std::string& command)
{
    if (global.settings.tls)
        fail(Usage, "plinth " + command + " reads the server's status page, which cannot be fetched over TLS yet; with --tls plinth does not fetch it in clear");
}

// Joins two sources by writer number: the protocol's list says which writers exist, and the status
// page adds their media and full names. When the page cannot be fetched or read, the list is still
// printed, with the names as listed and no media.
int cmdWriters(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth writers takes no arguments");
    refuseStatusPageOverTls(global, "writers");
    ServerConnection session(global.settings, *global.view);
    session.connect();
    std::vector<WriterListing> writers = listWriters(session);
    session.quit();
    // The media of each writer are only on the status page.
    std::map<int, std::vector<std::string>> media;
    std::map<int, std::string> fullNames;
    try {
        StatusPage page = StatusPage::parse(StatusPage::fetch(global.settings.host, global.settings.port, connectTimeoutMs));
        for (const StatusPage::Writer& writer : page.writers) {
            media[writer.number] = writer.media;
            fullNames[writer.number] = writer.name;
        }
    } catch (const Exception&) {
    }
    for (WriterListing& writer : writers) {
        // The listing cuts long names; the status page has them whole.
        auto full = fullNames.find(writer.number);
        // The full name is taken when it starts with the listed one. If the page shows something
        // else under this number, the protocol's name is kept.
        if (full != fullNames.end() && full->second.compare(0, writer.name.size(), writer.name) == 0)
            writer.name = full->second;
        std::string list, jsonList;
        // Indexing the map makes an empty list for a writer the page did not mention, which prints
        // as no media and as [] in JSON.
        for (const std::string& medium : media[writer.number]) {
            list += (list.empty() ? "" : ", ") + medium;
            jsonList += (jsonList.empty() ? "" : ",") + jsonString(medium);
        }
        global.view->json({ { "event", "\"writer\"" }, { "number", std::to_string(writer.number) }, { "name", jsonString(writer.name) }, { "media", "[" + jsonList + "]" } });
        if (!global.json)
            std::printf("%2d  %-28s %s\n", writer.number, printable(writer.name).c_str(), printable(list).c_str());
    }
    global.view->finish(Success, "", { { "writers", std::to_string(writers.size()) } });
    return Success;
}

int cmdStatus(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth status takes no arguments");
    refuseStatusPageOverTls(global, "status");
    std::string html;
    try {
        // The page is the only source here, so a failed fetch ends the command with Unreachable,
        // whereas cmdWriters carries on without it.
        html = StatusPage::fetch(global.settings.host, global.settings.port, connectTimeoutMs);
    } catch (const Exception& e) {
        fail(Unreachable, "cannot read the status of " + global.settings.host + ":" + std::to_string(global.settings.port) + ": " + e.getMessage().str());
    }
    // Outside the try block: an Exception from parsing goes up to run and ends with JobFailed, as
    // the server was reached.
    StatusPage page = StatusPage::parse(html);
    for (const StatusPage::Writer& writer : page.writers) {
        std::string media;
        for (const std::string& medium : writer.media)
            media += (media.empty() ? "" : ", ") + medium;
        global.view->json({ { "event", "\"writer\"" }, { "number", std::to_string(writer.number) }, { "name", jsonString(writer.name) }, { "state", jsonString(writer.state) },
            { "progress", jsonString(writer.progress) } });
        if (!global.json)
            std::printf("writer %d  %-28s %-24s %s\n", writer.number, printable(writer.name).c_str(), printable(writer.state).c_str(), printable(writer.progress).c_str());
    }
    global.view->json({ { "event", "\"server\"" }, { "connections", std::to_string(page.connections) }, { "maxConnections", std::to_string(page.maxConnections) },
        { "openSessions", std::to_string(page.openSessions) }, { "maxOpenSessions", std::to_string(page.maxOpenSessions) } });
    global.view->json({ { "event", "\"spool\"" }, { "sessions", std::to_string(page.spoolSessions) }, { "usedMB", std::to_string(page.spoolUsedMB) }, { "limitMB", std::to_string(page.spoolLimitMB) },
        { "sessionLimitMB", std::to_string(page.sessionLimitMB) } });
    if (!global.json) {
        std::printf("connections %d of %d, open sessions %d of %d\n", page.connections, page.maxConnections, page.openSessions, page.maxOpenSessions);
        std::printf("spool: %d sessions, %d MB of %d MB in use, at most %d MB per session\n", page.spoolSessions, page.spoolUsedMB, page.spoolLimitMB, page.sessionLimitMB);
    }
    global.view->finish(Success, "");
    return Success;
}

// The checksum file of a burn, from the server's "manifest" lines, written whole or not at all.
void writeManifest(const std::string& path, const std::vector<std::string>& infoLines)
{
    std::string text;
    // infoLines can also hold "checkBurn" and "disc" lines, which are passed over. "manifest " has
    // 9 characters; a line that does not parse adds nothing to the file.
    for (const std::string& line : infoLines)
        if (line.rfind("manifest ", 0) == 0)
            if (std::optional<ChecksumLine> entry = DiscChecksums::fromManifestInfo(line.substr(9)))
                text += DiscChecksums::fileLine(*entry);
    // Beside the target, so that the rename stays within one file system and replaces an older
    // file in a single step.
    std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "we");
    // Buffered data may reach the disk only when the file is closed, so a full disk can show in
    // fclose alone. The rename takes place when the opening, the writing and the closing all
    // succeeded.
    bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file && std::fclose(file) != 0)
        written = false;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        fail(JobFailed, "the disc is burnt, but its checksums could not be written to " + path);
    }
}

// Works in three forms. Paths alone go into an unnamed session that ends with the connection;
// paths with --session go into a named one that stays; --session alone opens a stored one and
// uploads nothing. From the options onwards all three take the same way, which branches again for
// --check and --detach.
int cmdBurn(Global& global, const Arguments& args)
{
    std::optional<std::string> sessionName = args.value("session");
    if (!sessionName && args.positional.empty())
        fail(Usage, "plinth burn needs the files and directories to burn (or --session NAME)");
    // Options and files are examined before the connection is made, so wrong usage or an
    // unreadable file leaves the server untouched.
    BurnPlan plan = planBurnOptions(args, true);
    LocalTree tree;
    if (!args.positional.empty()) {
        try {
            tree = LocalTree::scan(args.positional);
        } catch (const LocalTree::WrongPath& e) {
            // WrongPath is an Exception too, so its handler has to come first. A wrong path given
            // by the user ends with status 2, trouble within a tree with 1.
            fail(Usage, e.getMessage().str());
        } catch (const Exception& e) {
            fail(JobFailed, e.getMessage().str());
        }
        if (auto boot = args.value("boot")) {
            // The comparison uses the path on the disc: for the directory a/docs given as PATH, a
            // boot image in it is "docs/boot.img". A stored session burnt again is not checked,
            // since its files are only on the server.
            bool found = std::any_of(tree.entries.begin(), tree.entries.end(), [&](const TreeEntry& entry) { return !entry.isDirectory && entry.name == *boot; });
            if (!found)
                fail(Usage, "--boot " + *boot + ": no such file among those to burn (give its path on the disc)");
        }
    }
    ServerConnection session(global.settings, *global.view);
    if (sessionName && !session.loggedIn())
        fail(Usage, "--session keeps the files in a session of your account: give --user");
    session.connect();
    // Before the session is made, so that a wrong writer or too many copies neither replaces a
    // stored session nor starts an upload.
    checkBurnPlan(session, plan, args);
    if (sessionName && args.positional.empty()) {
        if (!hasSession(session, *sessionName))
            fail(Usage, "the server has no session \"" + *sessionName + "\" of " + global.settings.user + " (see plinth sessions)");
        session.run("openSession", { String(*sessionName) });
    } else {
        // Without a name the server removes the session when plinth leaves; with one it keeps
        // it (replacing an older one of that name) for later burns.
        if (sessionName)
            session.run("newSession", { String(*sessionName) });
        else
            session.run("newSession");
        sendTree(session, tree);
    }
    sendBurnOptions(session, plan);
    if (args.has("check")) {
        // A check runs like a job and needs the uploaded session and the options just sent. Its
        // findings arrive as INFO lines, which runJob has put into the context by the time it
        // returns.
        Reply reply = runJob(session, "checkBurn", {}, plan.context);
        session.quit();
        if (!reply.ok)
            fail(JobFailed, explainFailure(reply.text.str(), plan.context.writerText));
        for (const std::string& line : plan.context.infoLines) {
            std::string text = line.substr(std::string("checkBurn ").size());
            global.view->json({ { "event", "\"check\"" }, { "text", jsonString(text) } });
            if (!global.json && !global.quiet)
                std::printf("%s\n", printable(text).c_str());
        }
        // The reply can be OK although the disc fits nowhere; this exact text tells the difference
        // and turns the exit status into 1.
        bool fits = reply.text.str() != "fits on no writer now";
        global.view->finish(fits ? Success : JobFailed, reply.text.str());
        return fits ? Success : JobFailed;
    }
    if (args.has("detach")) {
        // The server answers at once and goes on alone; the connection stays its until the job
        // ends, so plinth leaves without a "quit" the server would read only then.
        Reply reply = runJob(session, "burnSession", { String("--reserveWriterOffline") }, plan.context);
        // Without a number the user could neither follow nor cancel the job, so an OK reply
        // without one is a failure as well.
        if (!reply.ok || plan.context.jobNumber <= 0)
            fail(JobFailed, reply.ok ? "the server gave the job no number" : explainFailure(reply.text.str(), plan.context.writerText));
        std::string number = std::to_string(plan.context.jobNumber);
        global.view->finish(Success, "job " + number + " goes on without plinth: plinth wait " + number + " follows it, plinth cancel " + number + " stops it",
            { { "job", number } });
        return Success;
    }
    Reply reply = runJob(session, "burnSession", {}, plan.context);
    session.quit();
    // Comes before finishJob announces success. If the file cannot be written, the command fails
    // with a message that says the disc itself is burnt.
    if (reply.ok && args.has("manifest"))
        writeManifest(*args.value("manifest"), plan.context.infoLines);
    // finishJob uses this text after an OK reply only, so a verification that was started and did
    // not fail may be reported as matching.
    finishJob(session, reply, plan.context, plan.context.verified ? "burnt; verified: every file matches" : "burnt");
    return Success;
}

// Works on the local directory alone and needs no connection. Each result that is not Ok counts as
// bad, be it a difference, a missing file or a refused path, and one bad file makes the exit
// status JobFailed.
int cmdCheck(Global& global, const Arguments& args)
{
    if (args.positional.size() != 1)
        fail(Usage, "plinth check needs the directory of a mounted disc");
    std::vector<ChecksumResult> results;
    try {
        results = DiscChecksums::checkDirectory(args.positional[0]);
    } catch (const Exception& e) {
        fail(JobFailed, e.getMessage().str());
    }
    int bad = 0;
    for (const ChecksumResult& result : results) {
        const char* word = result.outcome == ChecksumResult::Outcome::Ok ? "OK"
            : result.outcome == ChecksumResult::Outcome::Failed         ? "FAILED"
            : result.outcome == ChecksumResult::Outcome::Missing        ? "missing"
            : result.outcome == ChecksumResult::Outcome::LinkOutside    ? "refused (a link out of the disc)"
                                                                        : "refused (outside the disc)";
        if (result.outcome != ChecksumResult::Outcome::Ok)
            bad++;
        global.view->json({ { "event", "\"checked\"" }, { "path", jsonString(result.path) }, { "result", jsonString(word) } });
        // --quiet hides the files that match but still names those that do not.
        if (!global.json && (!global.quiet || result.outcome != ChecksumResult::Outcome::Ok))
            std::printf("%s: %s\n", printable(result.path).c_str(), word);
    }
    std::string summary = bad == 0 ? "all " + std::to_string(results.size()) + " files match"
                                   : std::to_string(bad) + " of " + std::to_string(results.size()) + " files do not match";
    global.view->finish(bad == 0 ? Success : JobFailed, summary);
    return bad == 0 ? Success : JobFailed;
}

std::string lowerExtension(const std::string& path)
{
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "my.dir/track" has no extension, while
    // "my.dir/Track.MP3" gives "mp3".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string extension = path.substr(dot + 1);
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// Each file must exist and be readable before the first byte goes out.
long long checkReadableFiles(const std::vector<std::string>& paths)
{
    // The sum is the total that the upload progress is measured against, so it has to cover the
    // same files that are sent later.
    long long total = 0;
    for (const std::string& path : paths) {
        struct stat info;
        // A path that does not exist is wrong usage, any other failure to look at it is a failed
        // job, in line with the exit statuses of cmdBurn.
        if (::stat(path.c_str(), &info) != 0)
            fail(errno == ENOENT ? Usage : JobFailed, path + ": " + (errno == ENOENT ? "no such file or directory" : std::string(std::strerror(errno))));
        if (!S_ISREG(info.st_mode))
            fail(Usage, path + ": not a plain file");
        // stat can succeed on a file whose contents may not be read, so it is opened once; the
        // descriptor closes again at the end of the round.
        UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!probe)
            fail(JobFailed, errorText(path + ": cannot read the file").str());
        total += info.st_size;
    }
    return total;
}

int cmdBurnImage(Global& global, const Arguments& args)
{
    if (args.positional.size() != 1)
        fail(Usage, "plinth burn-image needs exactly one image file");
    BurnPlan plan = planBurnOptions(args, false);
    long long total = checkReadableFiles(args.positional);
    const std::string& image = args.positional[0];
    // Without --raw a file that holds no known volume is refused before the connection is made.
    // With it, the contents are not looked at.
    if (!args.has("raw")) {
        UniqueFd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
        if (DiscImage::identify(file.get()) == ImageFormat::None)
            fail(Usage, image + ": not a disc image (no ISO 9660 or UDF volume in it); --raw burns it as it is");
    }
    ServerConnection session(global.settings, *global.view);
    session.connect();
    checkBurnPlan(session, plan, args);
    session.run("newSession");
    long long sent = 0;
    {
        // The block ends the guard right after the upload, and runJob sets its own. A signal that
        // came too late for sendTrack stays noted, so runJob sends the cancel as soon as it has
        // sent the job.
        InterruptGuard guard;
        sendTrack(session, image, "iso", sent, total, 1, 1);
    }
    sendBurnOptions(session, plan);
    Reply reply = runJob(session, "burnSession", {}, plan.context);
    session.quit();
    finishJob(session, reply, plan.context, "burnt");
    return Success;
}

// The CD-TEXT information of one track, in the form the CD writing program reads beside it.
std::string trackInformation(const std::string& albumTitle, const std::string& performer, const std::string& trackTitle, int number)
{
    // A quote or a line break inside a value would end it early, so each becomes a blank: Don't
    // Stop is written as 'Don t Stop'.
    auto quoted = [](const std::string& text) {
        std::string clean;
        for (char c : text)
            clean.push_back(c == '\'' || c == '\n' || c == '\r' ? ' ' : c);
        return "'" + clean + "'";
    };
    std::string text = "# written by plinth\n";
    // An empty album title or performer leaves its line out instead of writing an empty value. The
    // performer, when given, is written for the album and for the track alike; the track title and
    // number are in every text.
    if (!albumTitle.empty())
        text += "Albumtitle=\t" + quoted(albumTitle) + "\n";
    if (!performer.empty())
        text += "Albumperformer=\t" + quoted(performer) + "\n";
    text += "Tracktitle=\t" + quoted(trackTitle) + "\n";
    if (!performer.empty())
        text += "Performer=\t" + quoted(performer) + "\n";
    text += "Tracknumber=\t" + std::to_string(number) + "\n";
    return text;
}

int cmdAudio(Global& global, const Arguments& args)
{
    if (args.positional.empty())
        fail(Usage, "plinth audio needs the WAV, MP3 or Ogg Vorbis files of the tracks");
    std::vector<std::string> types;
    for (const std::string& path : args.positional) {
        std::string extension = lowerExtension(path);
        if (extension != "wav" && extension != "mp3" && extension != "ogg")
            fail(Usage, path + ": not a .wav, .mp3 or .ogg file");
        // types runs parallel to the paths: types[i] belongs to positional[i] and is what
        // sendTrack announces as the kind of the track.
        types.push_back(extension);
    }
    BurnPlan plan = planBurnOptions(args, false);
    if (args.has("dao"))
        plan.commands.emplace_back("setDAO", std::vector<String> {});
    long long total = checkReadableFiles(args.positional);
    std::string title = args.value("title").value_or("");
    std::string performer = args.value("performer").value_or("");
    ServerConnection session(global.settings, *global.view);
    session.connect();
    // What the server can decode is asked before the upload, and per type, so one unsupported
    // track stops the disc before any audio is sent.
    if (!session.client().hasFeature("audioCDSupport"))
        fail(JobFailed, "the server does not make audio CDs");
    for (const std::string& type : types) {
        if (type == "mp3" && !session.client().hasFeature("mp3"))
            fail(JobFailed, "the server does not decode MP3 files");
        if (type == "ogg" && !session.client().hasFeature("ogg"))
            fail(JobFailed, "the server does not decode Ogg Vorbis files");
    }
    checkBurnPlan(session, plan, args);
    session.run("newSession");
    long long sent = 0;
    {
        InterruptGuard guard;
        for (size_t i = 0; i < args.positional.size(); i++) {
            const std::string& path = args.positional[i];
            sendTrack(session, path, types[i], sent, total, static_cast<int>(i + 1), static_cast<int>(args.positional.size()));
            // The text follows its own track directly, as another putTrack of type "inf", before
            // the next track begins. Without a title or performer no such text is sent and the
            // disc has no CD-TEXT.
            if (!title.empty() || !performer.empty()) {
                // The title is the file name without directory and extension: "music/01 Song.mp3"
                // gives "01 Song". The last dot is sure to exist, because the extension was
                // checked above.
                std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
                name = name.substr(0, name.rfind('.'));
                std::string info = trackInformation(title, performer, name, static_cast<int>(i + 1));
                session.expect(session.client().commandWithData("putTrack", { String("inf"), String::valueOf(static_cast<long long>(info.size())) }, info), path);
            }
        }
    }
    sendBurnOptions(session, plan);
    Reply reply = runJob(session, "burnSession", {}, plan.context);
    session.quit();
    finishJob(session, reply, plan.context, "burnt");
    return Success;
}

int cmdImage(Global& global, const Arguments& args)
{
    std::optional<std::string> output = args.value("output");
    if (!output)
        fail(Usage, "plinth image needs -o FILE.iso");
    if (args.positional.empty())
        fail(Usage, "plinth image needs the files and directories of the image");
    BurnPlan plan = planBurnOptions(args, true);
    LocalTree tree;
    try {
        tree = LocalTree::scan(args.positional);
    } catch (const LocalTree::WrongPath& e) {
        fail(Usage, e.getMessage().str());
    } catch (const Exception& e) {
        fail(JobFailed, e.getMessage().str());
    }
    // Written under a temporary name beside the target and renamed at the end: a failed or
    // cancelled download never leaves a half image under the name asked for.
    std::string temporary = *output + ".partXXXXXX";
    // mkostemp replaces the six X in place, so it needs a writable copy with a null byte at its
    // end. The name really used is read back from that copy.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (!file)
        fail(JobFailed, errorText("cannot write " + *output).str());
    temporary = name.data();
    // Removes the temporary file however the handler is left, also by an exception, until keep is
    // set after the rename.
    struct Cleanup {
        std::string path;
        bool keep = false;
        ~Cleanup()
        {
            if (!keep)
                ::unlink(path.c_str());
        }
    } cleanup { temporary };

    ServerConnection session(global.settings, *global.view);
    session.connect();
    // The file was created before this point, so a target that cannot be written is found before
    // the upload, not after the server has built the image.
    checkBurnPlan(session, plan, args);
    session.run("newSession");
    sendTree(session, tree);
    sendBurnOptions(session, plan);
    long long bytes = 0;
    plan.context.imageOnly = true;
    Reply reply = runJob(session, "createImage", {}, plan.context, [&](const std::string& sector) {
        // Runs inside runJob for each sector. A short write, as on a full disk, ends the job at
        // once, and Cleanup removes what was written.
        if (writeAll(file.get(), sector.data(), sector.size()) != sector.size())
            fail(JobFailed, errorText("cannot write " + temporary).str());
        bytes += static_cast<long long>(sector.size());
    });
    session.quit();
    if (reply.ok && !interrupted) {
        // The data is forced to disk before the rename, so the final name does not stand for
        // contents that are still to be written. mkostemp makes the file private, so it gets the
        // usual mode here; the umask can only be read by setting it and is put back at once. With
        // 022 the result is 0644, with 077 it is 0600.
        if (::fsync(file.get()) != 0 || ::fchmod(file.get(), 0644 & ~[] { mode_t mask = ::umask(0); ::umask(mask); return mask; }()) != 0)
            fail(JobFailed, errorText("cannot write " + temporary).str());
        if (::rename(temporary.c_str(), output->c_str()) != 0)
            fail(JobFailed, errorText("cannot rename " + temporary + " to " + *output).str());
        cleanup.keep = true;
    }
    // Also reached after a failure or a cancel. It then ends the command here, and Cleanup deletes
    // the partial file.
    finishJob(session, reply, plan.context, "image written to " + *output + " (" + humanSize(bytes) + ")", { { "file", jsonString(*output) }, { "bytes", std::to_string(bytes) } });
    return Success;
}

int cmdCopy(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth copy takes no file arguments");
    if (args.has("reader"))
        fail(Usage, "--reader cannot be honoured: the server chooses the drive it reads the disc from, and the protocol has no command to name it");
    BurnPlan plan = planBurnOptions(args, false);
    ServerConnection session(global.settings, *global.view);
    session.connect();
    if (!session.client().hasFeature("copySupport"))
        fail(JobFailed, "the server does not copy discs");
    checkBurnPlan(session, plan, args);
    // No session is opened for a copy, as nothing is uploaded, so the options can be sent directly
    // and stay in force until burnCopy.
    sendBurnOptions(session, plan);
    Reply reply = runJob(session, "burnCopy", {}, plan.context);
    session.quit();
    finishJob(session, reply, plan.context, "copied");
    return Success;
}

int cmdRead(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth read takes no file arguments");
    std::string name = args.value("name").value_or("");
    if (name.empty()) {
        // The default name is made of local date and time down to the second: "disc_" and 15 more
        // characters, which fits the 64 bytes easily.
        char text[64];
        std::time_t now = std::time(nullptr);
        std::strftime(text, sizeof text, "disc_%Y%m%d_%H%M%S", std::localtime(&now));
        name = text;
    }
    ServerConnection session(global.settings, *global.view);
    if (!session.loggedIn())
        fail(Usage, "plinth read keeps the disc in a session of your account: give --user");
    session.connect();
    if (!session.client().hasFeature("importImageSupport"))
        fail(JobFailed, "the server does not read discs into sessions");
    JobContext context;
    context.insertWhat = "the disc to read";
    std::vector<WriterListing> writers = listWriters(session);
    std::optional<String> writer;
    if (auto wanted = args.value("writer")) {
        const WriterListing& found = findWriter(writers, *wanted, "--writer");
        context.writerText = "writer " + std::to_string(found.number);
        writer = String(found.listing);
    }
    // The writer was looked up before but is set after this, because opening a session resets the
    // options.
    session.run("newSession", { String(name) });
    if (writer)
        session.run("setWriter", { *writer });
    Reply reply = runJob(session, "readImage", {}, context);
    session.quit();
    // The bare name goes to standard output, so a script can pass it to plinth burn --session. The
    // success text below is left empty for the same reason, except in JSON, where the name is a
    // field.
    if (reply.ok && !interrupted && !global.json)
        std::printf("%s\n", name.c_str());
    finishJob(session, reply, context, global.json ? "read" : "", { { "session", jsonString(name) } });
    return Success;
}

int cmdBlank(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth blank takes no file arguments");
    ServerConnection session(global.settings, *global.view);
    session.connect();
    // Only the context of the plan is used. The writer is set directly, since no session follows
    // that would reset it.
    BurnPlan plan;
    std::vector<WriterListing> writers = listWriters(session);
    if (auto wanted = args.value("writer")) {
        const WriterListing& writer = findWriter(writers, *wanted, "--writer");
        plan.context.writerText = "writer " + std::to_string(writer.number);
        session.run("setWriter", { String(writer.listing) });
    } else if (writers.size() == 1) {
        plan.context.writerText = "writer " + std::to_string(writers[0].number);
    }
    // The medium tells interpretJobLine what the job works on, insertWhat replaces the usual
    // request for a blank disc, and blanking shows the writing stage as blanking.
    plan.context.medium = "CD-RW";
    plan.context.insertWhat = "the rewritable disc to blank";
    plan.context.blanking = true;
    Reply reply = runJob(session, "blank", { String(args.has("all") ? "all" : "fast") }, plan.context);
    session.quit();
    finishJob(session, reply, plan.context, "blanked");
    return Success;
}

// "1 file", "3 files", "? files": the count as the server gave it, with its noun.
std::string counted(const std::string& count, const std::string& noun)
{
    // "1" gives "1 file", "3" gives "3 files" and an unknown "?" gives "? files". The count is the
    // server's text, not a number, hence printable.
    return printable(count) + " " + noun + (count == "1" ? "" : "s");
}

int cmdSessions(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth sessions takes no arguments");
    ServerConnection session(global.settings, *global.view);
    if (!session.loggedIn())
        fail(Usage, "sessions belong to an account: give --user");
    session.connect();
    std::vector<String> names = session.run("listSessions").tagged("HINT");
    for (const String& name : names) {
        // The reply's success is not tested: a session that gives no such lines keeps "?" for its
        // counts, and the others are still listed.
        Reply info = session.client().command("getSessionInfo", { name });
        std::string files = "?", tracks = "?";
        for (const String& line : info.tagged("HINT")) {
            if (line.startsWith("files "))
                files = line.substring(6).str();
            else if (line.startsWith("tracks "))
                tracks = line.substring(7).str();
        }
        // An unknown count becomes null, so the JSON field holds either the server's figure or
        // null but not a question mark.
        global.view->json({ { "event", "\"session\"" }, { "name", jsonString(name.str()) }, { "files", files == "?" ? "null" : files }, { "tracks", tracks == "?" ? "null" : tracks } });
        if (!global.json)
            std::printf("%-32s %s, %s\n", printable(name.view()).c_str(), counted(files, "file").c_str(), counted(tracks, "track").c_str());
    }
    session.quit();
    global.view->finish(Success, names.empty() ? "no sessions" : "", { { "sessions", std::to_string(names.size()) } });
    return Success;
}

int cmdSessionRemove(Global& global, const Arguments& args)
{
    if (args.positional.size() != 2 || args.positional[0] != "rm")
        fail(Usage, "usage: plinth session rm NAME");
    const std::string& name = args.positional[1];
    ServerConnection session(global.settings, *global.view);
    if (!session.loggedIn())
        fail(Usage, "sessions belong to an account: give --user");
    session.connect();
    Reply reply = session.client().command("removeSession", { String(name) });
    session.quit();
    if (!reply.ok) {
        // command is used here instead of run so that the refusal can be examined. The texts are
        // compared whole; one that is not known is passed on by explainFailure.
        std::string text = reply.text.str();
        if (text == "unknown command")
            fail(JobFailed, "this server cannot delete sessions (it is older than plinth); nothing was changed");
        if (text == "no such session")
            fail(Usage, "the server has no session \"" + name + "\" of " + global.settings.user + " (see plinth sessions)");
        if (text == "Cannot remove an active session.")
            fail(JobFailed, "session " + name + " is in use by another connection; try again when it is done");
        fail(JobFailed, explainFailure(text, "the writer"));
    }
    global.view->finish(Success, "session " + name + " deleted", { { "session", jsonString(name) } });
    return Success;
}

int cmdPasswd(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth passwd takes no arguments");
    ServerConnection session(global.settings, *global.view);
    if (!session.loggedIn())
        fail(Usage, "plinth passwd changes the password of an account: give --user");
    std::string password;
    // A password file is read before connecting, so a bad file is noticed first. For typing, the
    // connection comes first, so a failing login shows before the user has entered the new
    // password twice.
    if (auto file = args.value("new-password-file")) {
        password = readPasswordFile(*file);
    } else {
        session.connect();
        password = askPassword("New password: ");
        if (askPassword("New password again: ") != password)
            fail(Usage, "the two passwords differ; nothing was changed");
    }
    // Can be true for a typed password only, as readPasswordFile refuses an empty one.
    if (password.empty())
        fail(Usage, "an empty password is not allowed");
    // When the password was typed, the connection exists already and is not made a second time.
    if (!session.isConnected())
        session.connect();
    session.run("changePassword", { String(password) });
    session.quit();
    global.view->finish(Success, "password of " + global.settings.user + " changed");
    return Success;
}

int cmdAccount(Global& global, const Arguments& args)
{
    if (args.positional.size() != 3 || args.positional[0] != "new")
        fail(Usage, "usage: plinth account new ID MAIL");
    const std::string& id = args.positional[1];
    const std::string& mail = args.positional[2];
    if (mail.find('@') == std::string::npos)
        fail(Usage, "\"" + mail + "\" is not a mail address");
    // The account does not exist yet: this runs without a login.
    global.settings.user.clear();
    ServerConnection session(global.settings, *global.view);
    session.connect();
    // The reply is examined here because several refusals have their own meaning: a name that is
    // taken is a failed job, a name that is not permitted is wrong usage.
    Reply reply = session.client().command("newAccount", { String(id), String(mail) });
    session.quit();
    if (!reply.ok) {
        std::string text = reply.text.str();
        if (text == "ID already in use.")
            fail(JobFailed, "the account " + id + " exists already");
        if (text == "reserved user name" || text == "invalid user name")
            fail(Usage, "\"" + id + "\" cannot be an account name (" + text + ")");
        if (text == "Ask the admin for an account!")
            fail(JobFailed, "this server does not make accounts itself: ask its administrator for one");
        fail(JobFailed, explainFailure(text, "the writer"));
    }
    global.view->finish(Success, "account " + id + " made; the server mailed its password to " + mail, { { "account", jsonString(id) } });
    return Success;
}

// ---------------------------------------------------------------- the job queue and the drives

// A name as the server sends it, its "%XX" bytes decoded ("%uXXXX" is left as it came).
std::string decodeName(const std::string& text)
{
    // "a%20b" becomes "a b". i + 2 must lie within the text so that both digits exist; then i
    // moves on by 2 and the loop by 1, past all three characters. The result may hold control
    // bytes, so cmdJobs sends it through printable or jsonString.
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned value = 0;
        if (text[i] == '%' && i + 2 < text.size() && text[i + 1] != 'u' && std::sscanf(text.c_str() + i + 1, "%2x", &value) == 1) {
            out.push_back(static_cast<char>(value));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

int jobNumberArgument(const Arguments& args, const std::string& command)
{
    if (args.positional.size() != 1)
        fail(Usage, "usage: plinth " + command + " JOB (the number plinth jobs shows)");
    return parseCount("job", args.positional[0], 1, 999999999);
}

int cmdJobs(Global& global, const Arguments& args)
{
    if (!args.positional.empty())
        fail(Usage, "plinth jobs takes no arguments");
    ServerConnection session(global.settings, *global.view);
    session.connect();
    std::vector<String> jobs = session.run("listJobs").tagged("HINT");
    session.quit();
    if (jobs.empty()) {
        global.view->finish(Success, "no jobs");
        return Success;
    }
    if (!global.json && !global.quiet)
        std::printf("%-6s %-6s %-24s %s\n", "JOB", "KIND", "OWNER", "STATE");
    for (const String& text : jobs) {
        // "job <number> <kind> <owner> <state words>"
        char number[16] = "", kind[16] = "", owner[256] = "";
        int consumed = 0;
        // The widths are one less than the arrays, which leaves room for the null byte. %n is not
        // counted as a conversion, hence the comparison with 3; it stores where the state words
        // begin. A line of another form is passed over.
        if (std::sscanf(text.c_str(), "job %15s %15s %255s %n", number, kind, owner, &consumed) < 3)
            continue;
        std::string state = text.str().substr(static_cast<size_t>(consumed));
        std::string shown = state;
        int writer = 0, percent = 0, position = 0;
        char activity[32] = "";
        // "running 2 writing 45" is shown as "writing on writer 2, 45%", and "queued 3" as
        // "waiting for a writer, position 3". Any other state stays as the server sent it.
        if (std::sscanf(state.c_str(), "running %d %31s %d", &writer, activity, &percent) == 3)
            shown = std::string(activity) + " on writer " + std::to_string(writer) + ", " + std::to_string(percent) + "%";
        else if (std::sscanf(state.c_str(), "queued %d", &position) == 1)
            shown = "waiting for a writer, position " + std::to_string(position);
        std::string who = decodeName(owner);
        global.view->json({ { "event", "\"job\"" }, { "number", number }, { "kind", jsonString(kind) }, { "owner", jsonString(who) }, { "state", jsonString(shown) } });
        if (!global.json && !global.quiet)
            std::printf("%-6s %-6s %-24s %s\n", number, kind, printable(who).c_str(), printable(shown).c_str());
    }
    return Success;
}

int cmdCancel(Global& global, const Arguments& args)
{
    int number = jobNumberArgument(args, "cancel");
    ServerConnection session(global.settings, *global.view);
    session.connect();
    // The reply says that the server took the request, not that the job has ended, and plinth does
    // not wait for that; the message is worded accordingly.
    Reply reply = session.client().command("cancelJob", { String::valueOf(number) });
    session.quit();
    if (!reply.ok)
        fail(JobFailed, reply.text.str());
    global.view->finish(Success, "job " + std::to_string(number) + " is being cancelled", { { "job", std::to_string(number) } });
    return Success;
}

// Follows a job of the server to its end, with the progress its own client saw; Ctrl-C stops
// following, not the job.
int cmdWait(Global& global, const Arguments& args)
{
    int number = jobNumberArgument(args, "wait");
    std::string job = std::to_string(number);
    ServerConnection session(global.settings, *global.view);
    session.connect();
    JobContext context;
    ProtocolClient& client = session.client();
    InterruptGuard guard;
    Reply reply;
    try {
        client.sendLine(CommandLine::build("followJob", { String::valueOf(number) }, client.protocolVersion()).view());
        for (;;) {
            // Unlike in runJob no cancel is sent: leaving ends the following, while the job
            // belongs to whoever started it.
            if (interrupted)
                fail(JobFailed, "stopped following job " + job + ", which goes on (plinth cancel " + job + " stops it)");
            String line;
            LineChannel::ReadStatus status = client.channel().readLine(line, 200);
            if (status == LineChannel::ReadStatus::TimedOut)
                continue;
            if (status == LineChannel::ReadStatus::End)
                fail(JobFailed, "the server closed the connection while plinth followed job " + job);
            std::string text = line.str();
            if (text.rfind("OK ", 0) == 0 || text.rfind("ERR ", 0) == 0) {
                reply.ok = text.rfind("OK ", 0) == 0;
                reply.text = String(text.substr(reply.ok ? 3 : 4));
                break;
            }
            // Checksum and check lines are results for the client that started the job. Here
            // nothing collects them, so they are dropped before the display.
            if (text.rfind("INFO ", 0) == 0 && text.find(' ', 5) != std::string::npos && (text.rfind("INFO manifest ", 0) == 0 || text.rfind("INFO checkBurn ", 0) == 0))
                continue;
            // The user has just typed this number, and noteJobLine would announce it as a new
            // submission.
            if (text.rfind("HINT job ", 0) == 0)
                continue;
            // The result can be ignored, because the job lines it would take were dropped above.
            // What remains is that it notes the start of a verification for the final message.
            noteJobLine(text, context, session.view());
            JobEvent event = interpretJobLine(text, context.writerText, context.medium, context.insertWhat);
            if (event.reservedWriter > 0)
                context.writerText = "writer " + std::to_string(event.reservedWriter);
            if (event.kind != JobEvent::Kind::Sector)
                session.view().show(event);
        }
    } catch (const Exception& e) {
        fail(JobFailed, "the connection to the server broke: " + e.getMessage().str());
    }
    session.quit();
    std::string done = "job " + job + " done";
    finishJob(session, reply, context, context.verified ? done + "; verified: every file matches" : done, { { "job", job } });
    return Success;
}

// Names the writer for the drive commands, which act on that one drive.
std::string chooseWriter(ServerConnection& session, const Arguments& args, const std::string& command)
{
    if (args.positional.size() != 1)
        fail(Usage, "usage: plinth " + command + " WRITER (a number or name, as plinth writers shows it)");
    std::vector<WriterListing> writers = listWriters(session);
    const WriterListing& writer = findWriter(writers, args.positional[0], "WRITER");
    // The choice holds for this connection, so the caller must send its drive command over the
    // same session. The text returned goes into writerText for the messages.
    session.run("setWriter", { String(writer.listing) });
    return "writer " + std::to_string(writer.number);
}

int cmdEject(Global& global, const Arguments& args)
{
    ServerConnection session(global.settings, *global.view);
    session.connect();
    JobContext context;
    context.writerText = chooseWriter(session, args, "eject");
    // An open tray needs no disc, so a request to insert one is kept off the display, as for an
    // image.
    context.imageOnly = true;
    Reply reply = runJob(session, "eject", {}, context);
    session.quit();
    finishJob(session, reply, context, "the tray of " + context.writerText + " is open");
    return Success;
}

int cmdInfo(Global& global, const Arguments& args)
{
    ServerConnection session(global.settings, *global.view);
    session.connect();
    JobContext context;
    context.writerText = chooseWriter(session, args, "info");
    context.imageOnly = true;
    Reply reply = runJob(session, "discInfo", {}, context);
    session.quit();
    // Judged here and not by finishJob, since the fields still have to be printed after a success.
    if (!reply.ok)
        fail(JobFailed, explainFailure(reply.text.str(), context.writerText));
    // The values are stored as finished JSON: free and capacity as bare numbers of bytes, the
    // others as quoted strings.
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string& line : context.infoLines) {
        // "disc <field> <value>"
        if (line.rfind("disc ", 0) != 0)
            continue;
        std::string rest = line.substr(5);
        // Without a blank the whole rest is the field and the value is empty, because substr
        // accepts npos as a length.
        size_t blank = rest.find(' ');
        std::string field = rest.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : rest.substr(blank + 1);
        bool bytes = field == "free" || field == "capacity";
        if (bytes)
            fields.emplace_back(field, value);
        else
            fields.emplace_back(field, jsonString(value));
        if (!global.json && !global.quiet)
            std::printf("%-10s %s\n", (field + ":").c_str(), printable(bytes ? humanSize(std::atoll(value.c_str())) : value).c_str());
    }
    // All fields go into one "disc" event, with the event name and the writer in front, so a
    // reader gets the disc as a single object.
    global.view->json([&] {
        std::vector<std::pair<std::string, std::string>> members { { "event", "\"disc\"" }, { "writer", jsonString(context.writerText) } };
        members.insert(members.end(), fields.begin(), fields.end());
        return members;
    }());
    global.view->finish(Success, "");
    return Success;
}

// Builds the table that run searches and the help prints. The cells follow the order of
// CommandSpec: name, usage, summary, details, shared options, own options, handler. A command
// added here is parsed, listed and run without further changes.
std::vector<CommandSpec> commands()
{
    return {
        { "writers", "plinth writers", "list the server's writers with the media they write",
            "The media come from the server's status page, which cannot be fetched over TLS yet: with --tls the\n"
            "command is refused.", JobOptions::None, {}, cmdWriters },
        { "status", "plinth status", "show the writers' states, the connections and the spool",
            "The protocol has no status command; plinth reads the server's public status page, which cannot be\n"
            "fetched over TLS yet: with --tls the command is refused.", JobOptions::None, {}, cmdStatus },
        { "burn", "plinth burn [OPTIONS] [--session NAME] PATH...   or   plinth burn --session NAME [OPTIONS]", "burn files and directories onto a data disc",
            "Each PATH appears at the root of the disc under its own name; DIR/. puts the contents of DIR there.\n"
            "Names, modes and modification times are kept. The protocol cannot make symbolic links of the\n"
            "client's own, so links are followed: the disc holds what they point to. A file that cannot be read\n"
            "stops the job before anything is sent.\n"
            "With --session NAME and PATHs the files are kept on the server as session NAME; with --session NAME\n"
            "alone the stored session is burnt again (see plinth read, plinth sessions).",
            JobOptions::BurnAndImage,
            { { "session", 0, true, "keep the upload as, or burn the stored, session NAME" },
                { "manifest", 0, true, "save the SHA-256 of every file burnt to FILE (sha256sum -c reads it)" },
                { "check", 0, false, "only say what the burn would take and where it fits; nothing is written" },
                { "detach", 0, false, "hand the job to the server and return at once; plinth wait JOB follows it" } },
            cmdBurn },
        { "check", "plinth check DIR", "check a mounted disc against the SHA256SUMS at its root",
            "Every file SHA256SUMS lists is read and its SHA-256 compared; a path outside DIR is refused.", JobOptions::None, {}, cmdCheck },
        { "burn-image", "plinth burn-image [OPTIONS] [--raw] FILE.iso", "burn an existing image onto a disc",
            "The file must hold an ISO 9660 or UDF volume; --raw writes any file as a data track.", JobOptions::Burn,
            { { "raw", 0, false, "burn the file as it is, whatever it holds" } }, cmdBurnImage },
        { "audio", "plinth audio [--dao] [--title T --performer P] [OPTIONS] FILE...", "burn an audio CD from WAV, MP3 and Ogg Vorbis files",
            "The tracks follow in the order given; the server decodes them. With --title or --performer the\n"
            "disc gets CD-TEXT (each track titled by its file name).",
            JobOptions::Burn,
            { { "dao", 0, false, "write disc-at-once (no gaps written by the drive)" }, { "title", 0, true, "album title for CD-TEXT" },
                { "performer", 0, true, "performer for CD-TEXT" } },
            cmdAudio },
        { "image", "plinth image -o FILE.iso [OPTIONS] PATH...", "have the server build the image of a tree and download it",
            "The image is written under a temporary name beside FILE and renamed when it is complete.", JobOptions::Image,
            { { "output", 'o', true, "the image file to write" } }, cmdImage },
        { "copy", "plinth copy [--writer N] [--copies N] [--verify]", "copy the disc in one drive onto blank discs",
            "The server picks the drive it reads from; --reader is refused, as the protocol cannot name it.", JobOptions::Burn,
            { { "reader", 0, true, "(refused: the server picks the reader)" } }, cmdCopy },
        { "read", "plinth read [--writer N] [--name NAME]", "read a disc into a session on the server and print its name",
            "Then plinth burn --session NAME --copies N burns copies of it.", JobOptions::None,
            { { "writer", 0, true, "the drive to read from" }, { "name", 0, true, "the session's name (default disc_DATE_TIME)" } }, cmdRead },
        { "blank", "plinth blank [--all] [--writer N]", "blank a rewritable disc", "Without --all only the table of contents is erased (fast).", JobOptions::None,
            { { "all", 0, false, "erase the whole disc" }, { "writer", 0, true, "writer by number or name" } }, cmdBlank },
        { "sessions", "plinth sessions", "list your sessions on the server", "", JobOptions::None, {}, cmdSessions },
        { "session", "plinth session rm NAME", "delete a session of yours", "The session's files leave the server's spool.", JobOptions::None, {},
            cmdSessionRemove },
        { "jobs", "plinth jobs", "list the server's jobs, queued and running, with their numbers",
            "A job's number is printed when it is submitted; plinth cancel and plinth wait take it.", JobOptions::None, {}, cmdJobs },
        { "cancel", "plinth cancel JOB", "cancel a job of yours (an administrator: anyone's)", "", JobOptions::None, {}, cmdCancel },
        { "wait", "plinth wait JOB", "follow a job to its end, with its progress and exit status",
            "Ctrl-C stops following; the job goes on.", JobOptions::None, {}, cmdWait },
        { "eject", "plinth eject WRITER", "open the tray of a writer", "", JobOptions::None, {}, cmdEject },
        { "info", "plinth info WRITER", "show the disc in a writer: medium, sessions, free space, volume name",
            "Nothing is uploaded or written; the writer is reserved for the look like for a job.", JobOptions::None, {}, cmdInfo },
        { "passwd", "plinth passwd [--new-password-file FILE]", "change the password of your account", "", JobOptions::None,
            { { "new-password-file", 0, true, "read the new password from FILE (private to you)" } }, cmdPasswd },
        { "account", "plinth account new ID MAIL", "make an account; the server mails its password", "", JobOptions::None, {}, cmdAccount },
    };
}

// The command's own options, then those of its kind of job.
std::vector<const OptionSpec*> commandOptions(const CommandSpec& command)
{
    // The pointers lead into command.options and the constant tables, so the command has to
    // outlive the list. run keeps its table to the end for this.
    std::vector<const OptionSpec*> options;
    for (const OptionSpec& option : command.options)
        options.push_back(&option);
    bool burns = command.jobOptions == JobOptions::Burn || command.jobOptions == JobOptions::BurnAndImage;
    bool images = command.jobOptions == JobOptions::BurnAndImage || command.jobOptions == JobOptions::Image;
    // A shared option is left out when the command has its own of the same name, so that name
    // appears once in the help and has one meaning for the parser.
    auto addUnlessOwn = [&](const OptionSpec& option) {
        if (std::none_of(command.options.begin(), command.options.end(), [&](const OptionSpec& own) { return std::strcmp(own.name, option.name) == 0; }))
            options.push_back(&option);
    };
    if (burns)
        for (const OptionSpec& option : burnOptions)
            addUnlessOwn(option);
    if (images)
        for (const OptionSpec& option : imageOptions)
            addUnlessOwn(option);
    return options;
}

void printOptions(const std::vector<const OptionSpec*>& options)
{
    for (const OptionSpec* option : options) {
        // Options without a short form get four blanks where others have "-q, ", which lines up
        // the long names.
        std::string name = option->shortName ? std::string("-") + option->shortName + ", --" + option->name : std::string("    --") + option->name;
        if (option->takesValue)
            name += " VALUE";
        std::printf("  %-30s %s\n", name.c_str(), option->help);
    }
}

void printMainHelp(const std::vector<CommandSpec>& table)
{
    std::printf("usage: plinth [GLOBAL OPTIONS] COMMAND [OPTIONS] [ARGUMENTS]\n\nThe command-line client of a ZEDavuzov disc writing server.\n\ncommands:\n");
    for (const CommandSpec& command : table)
        std::printf("  %-12s %s\n", command.name, command.summary);
    std::printf("\nglobal options:\n");
    std::vector<const OptionSpec*> global;
    for (const OptionSpec& option : globalOptions)
        global.push_back(&option);
    printOptions(global);
    std::printf("\nThe server and account also come from PLINTH_SERVER and PLINTH_USER, or from\n"
                "$XDG_CONFIG_HOME/plinth/config (else ~/.config/plinth/config), in that order after the options.\n"
                "Exit status: 0 success, 1 the job failed, 2 wrong usage, 3 cannot reach or log in to the server.\n"
                "Run plinth COMMAND --help for the options of a command.\n");
}

void printCommandHelp(const CommandSpec& command)
{
    std::printf("usage: %s\n\n%s.\n", command.usage, command.summary);
    if (command.details[0] != '\0')
        std::printf("\n%s\n", command.details);
    std::vector<const OptionSpec*> options = commandOptions(command);
    if (!options.empty()) {
        std::printf("\noptions:\n");
        printOptions(options);
    }
    if (command.jobOptions == JobOptions::Burn || command.jobOptions == JobOptions::BurnAndImage)
        std::printf("\n--eject is refused: the server's own setting decides whether the tray opens after a job.\n");
    std::printf("\nglobal options: --server, --user, --password-file, --tls, --tls-fingerprint, --json, -q, -v (see plinth --help)\n");
}

} // namespace

// Goes over the words twice: first to find the command, then to parse everything with the options
// that command allows, because these are not known before. Everything runs within one try block,
// and its handlers turn failures into a message and an exit status.
int run(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    std::vector<CommandSpec> table = commands();
    Global global;
    bool quiet = false;
    // Declared outside the try block, because the handler for failures reads it when there is no
    // view yet.
    bool json = false;
    try {
        // The command is the first word that is neither an option nor an option's value.
        const CommandSpec* command = nullptr;
        size_t commandAt = words.size();
        for (size_t i = 0; i < words.size(); i++) {
            const std::string& word = words[i];
            if (word.size() > 1 && word[0] == '-') {
                // Skips the value of a global option: in "--server HOST burn", HOST would
                // otherwise be taken for the command. The form --server=HOST matches nothing here
                // and needs no skip. Options of a command are not known yet, so one with a
                // separate value belongs behind the command.
                for (const OptionSpec& option : globalOptions)
                    if (option.takesValue && (word == std::string("--") + option.name || (option.shortName && word == std::string("-") + option.shortName)))
                        i++;
                continue;
            }
            for (const CommandSpec& entry : table)
                if (word == entry.name)
                    command = &entry;
            if (!command)
                fail(Usage, "unknown command \"" + word + "\" (plinth --help lists them)");
            commandAt = i;
            break;
        }
        std::vector<const OptionSpec*> allowed;
        for (const OptionSpec& option : globalOptions)
            allowed.push_back(&option);
        if (command)
            for (const OptionSpec* option : commandOptions(*command))
                allowed.push_back(option);
        std::vector<std::string> rest;
        // Removed by position and not by its text, so a file called "burn" among the arguments
        // stays.
        for (size_t i = 0; i < words.size(); i++)
            if (i != commandAt)
                rest.push_back(words[i]);
        Arguments args = parseArguments(rest, allowed);
        quiet = args.has("quiet");
        json = args.has("json");
        // Version and help are answered before the settings are resolved and need neither a
        // configuration nor a server.
        if (args.has("version")) {
            std::printf("plinth %s\n", clientVersion);
            return Success;
        }
        if (args.has("help")) {
            if (command)
                printCommandHelp(*command);
            else
                printMainHelp(table);
            return Success;
        }
        // Calling plinth without a command prints the help as --help does, but ends with status
        // Usage so that a script notices.
        if (!command) {
            printMainHelp(table);
            return Usage;
        }

        // An option that was not given stays empty here, which leaves the environment and the
        // configuration file to decide.
        ClientSettings::Overrides overrides;
        overrides.server = args.value("server");
        overrides.user = args.value("user");
        overrides.passwordFile = args.value("password-file");
        overrides.tlsFingerprint = args.value("tls-fingerprint");
        if (args.has("tls"))
            overrides.tls = true;
        try {
            global.settings = ClientSettings::resolve(overrides, processEnvironment());
        } catch (const Exception& e) {
            fail(Usage, e.getMessage().str());
        }
        global.json = json;
        global.quiet = quiet;
        global.verbose = args.has("verbose");
        // JSON wins over the terminal test. Standard error is asked, not standard output, so the
        // terminal display remains when the results are piped elsewhere.
        ProgressView::Mode mode = json ? ProgressView::Mode::Json : ::isatty(STDERR_FILENO) ? ProgressView::Mode::Terminal : ProgressView::Mode::Plain;
        global.view = std::make_unique<ProgressView>(mode, quiet, global.verbose);
        // A server that goes away must end plinth with a message, not with a signal.
        std::signal(SIGPIPE, SIG_IGN);
        // command cannot be null here, since the case without one has returned above.
        return command->handler(global, args);
    } catch (const Failure& failure) {
        // With a view the failure is reported in the mode the user chose. Without one it came
        // before the settings were complete, and it is printed directly, as a JSON object if
        // --json had been parsed.
        if (global.view)
            global.view->finish(failure.status, failure.message);
        else if (json)
            std::printf("{\"event\":\"result\",\"ok\":false,\"exitStatus\":%d,\"message\":%s}\n", failure.status, jsonString(failure.message).c_str());
        else
            std::fprintf(stderr, "plinth: %s\n", printable(failure.message).c_str());
        return failure.status;
    } catch (const Exception& e) {
        // An Exception that no handler turned into a failure of its own arrives here and counts as
        // a failed job, status 1.
        if (global.view)
            global.view->finish(JobFailed, e.getMessage().str());
        else
            std::fprintf(stderr, "plinth: %s\n", printable(e.getMessage().view()).c_str());
        return JobFailed;
    }
}

} // namespace Plinth
