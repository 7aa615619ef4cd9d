// The command protocol over the daemon's port: greeting and features, admission, the reply and
// argument rules of the command table, login against the accounts file and a PAM stand-in,
// new accounts with a mail stand-in, the account tools and the connects history.

#include "Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <crypt.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

// Sends "ORVP" and collects the greeting up to its final reply (OK or ERR).
std::vector<std::string> greet(Sandbox::Client& client, const std::string& firstLine = "ORVP", int timeoutMs = 5000)
{
    // The wait applies to each line, not to the whole greeting. The closing reply is kept as the
    // last element, which is why the tests judge admission by lines.back(); the vector stays empty
    // when no line comes in time.
    std::vector<std::string> lines;
    client.sendLine(firstLine);
    while (auto line = client.readLine(timeoutMs)) {
        lines.push_back(*line);
        // The blank after the word is part of the match, so "OK connected" ends the loop while the
        // INFO and HINT lines before it are just collected.
        if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0)
            break;
    }
    return lines;
}

// One command and its reply line ("" when nothing came within the wait).
std::string ask(Sandbox::Client& client, const std::string& command, int timeoutMs = 5000)
{
    // One line is read per command. A command that answers with several lines, or with none, would
    // shift every later reply by one, so such commands go through sendLine and readLine instead. A
    // bare success is "OK " with its blank, which keeps it distinct from the "" of a timeout.
    client.sendLine(command);
    auto line = client.readLine(timeoutMs);
    return line ? *line : std::string();
}

void writeScript(const Sandbox& box, const std::string& relative, const std::string& body)
{
    box.writeFile(relative, "#!/bin/sh\n" + body);
    ::chmod(box.path(relative).c_str(), 0755);
}

// With a two-character salt crypt gives the traditional form of 13 characters, the first two being
// the salt itself. Dropping them leaves the 11 characters that an old accounts line holds. The
// result is copied into a string at once because crypt reuses its static buffer.
std::string legacyHash(const char* password)
{
    return std::string(crypt(password, "Qv")).substr(2);
}

// TCP_NODELAY of the daemon's end of the client's connection, read from the daemon's own
// descriptor (taken over with pidfd_getfd); nullopt when no descriptor of the daemon is it.
std::optional<bool> serverNoDelay(pid_t daemon, const Sandbox::Client& client)
{
    struct sockaddr_in local {};
    socklen_t size = sizeof local;
    // The client's local port is the peer port of the daemon's end, and that is what the search
    // below goes by.
    if (::getsockname(client.fd(), reinterpret_cast<struct sockaddr*>(&local), &size) != 0)
        return std::nullopt;
    // Both pidfd calls go through syscall(). Taking over a descriptor needs the right to trace the
    // daemon, and the process given must be the one that holds the connection, since no other
    // process is searched.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
    if (pidfd < 0)
        return std::nullopt;
    std::optional<bool> found;
    std::string dir = "/proc/" + std::to_string(daemon) + "/fd";
    // The directory is closed by the pointer on every way out of the loop. If it could not be
    // opened, the loop is not entered and the result stays nullopt.
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
    while (entries && !found) {
        struct dirent* entry = ::readdir(entries.get());
        if (!entry)
            break;
        // Skips "." and ".."; the other names are descriptor numbers.
        if (entry->d_name[0] == '.')
            continue;
        // The new descriptor is a duplicate that refers to the same open socket, so options read
        // through it are the daemon's own. It has to be closed here for each entry. A failure is
        // normal when the daemon closes a descriptor between the listing and this call, and the
        // search goes on.
        int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
        if (fd < 0)
            continue;
        // The daemon listens on IPv6 too: an IPv4 client is a mapped address there.
        struct sockaddr_storage peer {};
        socklen_t peerSize = sizeof peer;
        // This fails for files, pipes and listening sockets, which leaves `got` false and rules
        // the entry out.
        bool got = ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerSize) == 0;
        in_port_t peerPort = !got ? 0
            : peer.ss_family == AF_INET  ? reinterpret_cast<struct sockaddr_in*>(&peer)->sin_port
            : peer.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6*>(&peer)->sin6_port
                                         : 0;
        // Both ports are in network byte order, so they are compared without conversion.
        if (got && peerPort == local.sin_port) {
            // A match sets `found` even when the option is off. False therefore means that the
            // connection was seen without the option, and nullopt that it was not seen; a
            // comparison with optional(true) fails for both.
            int on = 0;
            socklen_t onSize = sizeof on;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &onSize) == 0)
                found = on != 0;
        }
        ::close(fd);
    }
    ::close(pidfd);
    return found;
}

class ProtocolTest : public ::testing::Test {
protected:
    Sandbox box;
};

} // namespace

TEST_F(ProtocolTest, GreetingReportsFeaturesAndGreetingFileThenAdmits)
{
    // Each line of this file must come back as an INFO line of its own. The first line is sent as
    // "orvp" below to show that its case does not matter.
    box.writeFile("config/greeting", "Hello there\nsecond line\n");
    box.setConfig("MP3decoding", "true");
    box.setConfig("feature.calculateMD5", "1");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    std::vector<std::string> lines = greet(client, "orvp");
    ASSERT_FALSE(lines.empty()) << box.log();
    EXPECT_EQ(lines.front(), "INFO ZEDavuzov Pro 2.8.1");
    // The lines are looked for anywhere in the greeting, so their order is left open. Just the
    // first and the last line have a fixed place.
    for (const char* expected : { "HINT anonymousUse", "HINT audioCDSupport", "HINT copySupport", "HINT defaultSpeed 0 0 0",
             "HINT md5=1", "HINT maxCopies 10", "HINT maxMBTransferPerProject 10000", "HINT mp3", "HINT verify=2",
             "HINT importImageSupport", "HINT saveImageAs", "HINT DnD, writerSelection", "INFO Hello there",
             "INFO second line" })
        EXPECT_THAT(lines, ::testing::Contains(std::string(expected))) << expected;
    // MP3 decoding was switched on above and nothing was set for ogg, so one hint must appear
    // without the other.
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(std::string("HINT ogg"))));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("HINT maxSpeed ")));
    EXPECT_EQ(lines.back(), "OK connected");
    EXPECT_EQ(ask(client, "noop"), "OK ");
}

TEST_F(ProtocolTest, CommandTableRepliesByteForByte)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    struct Case {
        const char* command;
        const char* reply;
    };
    // All cases run in this order on one connection and build on each other: "setWriter" names the
    // writer that "blank" complains about, "setProtocol 4" turns on the decoding that the %0A and
    // %09 cases need, and "quit" has to stay last. The accepted copies lie between the refused 0
    // and 11, in line with the hint "maxCopies 10". In "9\\_none" the daemon receives a backslash
    // and an underscore, which it reads as a blank, hence "9 none" in the later error.
    const Case cases[] = {
        { "setCopies 0", "ERR missing or invalid argument" },
        { "setCopies 11", "ERR missing or invalid argument" },
        { "setCopies 3", "OK " },
        { "setCopies", "ERR missing or invalid argument" },
        { "NOOP", "OK " },
        { "GETSESSIONINFO", "ERR in command GETSESSIONINFO" },
        { "login a b c", "ERR error in command" },
        { "setAcceptKey", "ERR setAcceptKey <key>" },
        { "setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL | DVD-R%20DL | BD-R | BD-R%20DL | BD-RE]" },
        { "setMedium CD-RW", "OK " },
        { "setProtocol x", "ERR invalid" },
        { "setSpeed fast", "ERR missing or invalid argument" },
        { "setSpeed 4", "OK " },
        { "setVolumeID", "ERR setVolumeID <ID>" },
        { "setWriteProtection a b", "ERR setWriteProtection <key>" },
        { "setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>" },
        { "setBootImage a/../boot.img", "ERR file name contains /../" },
        { "setBootImage /boot.img", "OK " },
        { "changePassword secret", "ERR Not logged in." },
        { "burnSession", "ERR no open session" },
        { "createImage", "ERR no open session" },
        { "setWriter 9\\_none", "OK " },
        { "blank", "ERR Writer \"9 none\" not available!" },
        { "newAccount log me@example.org", "ERR reserved user name" },
        { "newAccount my.log me@example.org", "ERR reserved user name" },
        { "newAccount a..b me@example.org", "ERR invalid user name" },
        { "newAccount a-b me@example.org", "ERR invalid user name" },
        { "newAccount alice -oProxy@x", "ERR invalid eMail address" },
        // A line feed decoded into the id would start a line of another account in the file.
        { "setProtocol 4", "OK " },
        { "newAccount x%0Aroot me@example.org", "ERR invalid user name" },
        { "newAccount x%09y me@example.org", "ERR invalid user name" },
        { "", "ERR empty command" },
        // Cut at the carriage return: what follows it is no part of the line, nor of its dump.
        { "frobnicate now\rand a tail", "ERR unknown command" },
        { "quit", "OK " },
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(client, c.command), c.reply) << c.command;
    EXPECT_TRUE(client.waitClosed());
    // The refused id "x%0Aroot" must not have left a trace in the file.
    EXPECT_THAT(box.readFile("config/accounts"), ::testing::Not(HasSubstr("root")));
    // The unknown command's whole line buffer is kept for diagnosis.
    std::string dump;
    // The running number in the dump's name is not fixed, so the first three are tried and the
    // first one with content is taken.
    for (int i = 1; i <= 3 && dump.empty(); i++) {
        char name[64];
        snprintf(name, sizeof name, "log/lineStr/pid%04d.%03d", static_cast<int>(box.pid()), i);
        dump = box.readFile(name);
    }
    // The whole buffer is dumped, not just the line, so the size does not depend on the command's
    // length.
    ASSERT_EQ(dump.size(), 8192u);
    // Nothing of the longer lines before it, nor of its own tail, is left behind the line.
    EXPECT_EQ(dump, std::string("frobnicate now") + std::string(8192 - 14, '\0'));
}

TEST_F(ProtocolTest, LinesWithoutReplyAndLineFraming)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    // Commands that are never answered: the next reply belongs to the "noop".
    for (const char* silent : { "setAcceptMedium", "setAcceptEmptyCD", "cancel", "W2 noop" })
        client.sendLine(silent);
    // If one of the silent commands were answered with "OK ", this check and the next would still
    // pass on the shifted replies. The mistake would show at the 9000-byte line, which would then
    // read an "OK " left over.
    EXPECT_EQ(ask(client, "noop"), "OK ");
    // A carriage return ends the line; the rest is not part of it.
    EXPECT_EQ(ask(client, "noop\rjunk"), "OK ");
    // A line of 9000 bytes is one line, refused as a whole.
    EXPECT_EQ(ask(client, std::string(9000, 'A')), "ERR command too long");
    // Shows that the long line got a single reply and that its remainder was not taken for further
    // commands.
    EXPECT_EQ(ask(client, "noop"), "OK ");
    // Protocol version 4 decodes %XX; the decoded medium name reaches the medium check.
    EXPECT_EQ(ask(client, "setProtocol 4"), "OK ");
    // Either reply will do, since acceptance of the medium is not the point here. In the error
    // text the blank decoded from %20 appears as an underscore.
    EXPECT_THAT(ask(client, "setMedium DVD+R%20DL"), ::testing::AnyOf("OK ", HasSubstr("DVD+R_DL")));
    // A control character closes the connection after the reply.
    EXPECT_EQ(ask(client, "noop\tx"), "ERR command contains control-characters");
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(ProtocolTest, AnonymousUseOffAllowsOnlyTheIdentifyingCommands)
{
    box.setConfig("anonymousUse", "false");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    std::vector<std::string> lines = greet(client);
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(std::string("HINT anonymousUse"))));
    ASSERT_EQ(lines.back(), "OK connected");
    // Even "noop" is refused, but the connection stays open, as the commands after these need it.
    for (const char* refused : { "openSession", "noop", "listWriters", "setCopies 2" })
        EXPECT_EQ(ask(client, refused), "ERR Anonymous use is not permitted.") << refused;
    for (const char* allowed : { "system Linux 6.1", "user noID host1", "client locale de", "vm", "setProtocol 3" })
        EXPECT_EQ(ask(client, allowed), "OK ") << allowed;
    // Protocol version 3 was set just before, so this login is really checked. Under version 2 it
    // would have been accepted without a look at the accounts.
    EXPECT_EQ(ask(client, "login nobody pw"), "ERR Unknown user.");
    EXPECT_EQ(ask(client, "quit"), "ERR Anonymous use is not permitted.");
}

TEST_F(ProtocolTest, LoginAgainstAccountsFileAndAccountTools)
{
    ASSERT_TRUE(box.start()) << box.output();
    // VUDezizare adds, VEVuruzad changes; both read the password from standard input.
    Sandbox::Result added = box.run({ "alice" }, "pwFirst-longer-than-twenty\npwFirst-longer-than-twenty\n", "VUDezizare");
    // The account is added while the daemon is already running, and the logins below must find it
    // without a restart.
    EXPECT_EQ(added.status, 0) << added.output;
    EXPECT_THAT(added.output, HasSubstr("Enter password for alice: "));
    Sandbox::Result again = box.run({ "alice" }, "other\nother\n", "VUDezizare");
    // The refused second attempt must leave the first password in place; the login further down
    // still uses it.
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.output, HasSubstr("ID already in use."));
    // An account of the old form (two-character salt left off) still logs in.
    std::string accounts = box.readFile("config/accounts");
    // The new line is appended to the text just read, so the line of alice is kept.
    box.writeFile("config/accounts", accounts + "old:" + legacyHash("oldpw") + ":old@example.org\n");

    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    // Up to protocol version 2 a login is accepted without a check and leaves the client anonymous.
    EXPECT_EQ(ask(client, "login alice wrong"), "OK LOGIN completed");
    // This refusal is the proof that the login accepted above did not identify the client.
    EXPECT_EQ(ask(client, "changePassword x"), "ERR Not logged in.");
    EXPECT_EQ(ask(client, "setProtocol 3"), "OK ");
    EXPECT_EQ(ask(client, "login alice wrong"), "ERR Invalid password.");
    EXPECT_EQ(ask(client, "login bob pwFirst"), "ERR Unknown user.");
    EXPECT_EQ(ask(client, "login old oldpw"), "OK LOGIN completed");
    // One character short of the right password, 25 instead of 26. A hash that looks at just the
    // first 8 characters, as the traditional crypt form does, would let it through.
    EXPECT_EQ(ask(client, "login alice pwFirst-longer-than-twent"), "ERR Invalid password.");
    EXPECT_EQ(ask(client, "login alice pwFirst-longer-than-twenty"), "OK LOGIN completed");
    // This changes the account of the latest accepted login, alice. The line of "old", who was
    // logged in before on the same connection, is compared unchanged further down.
    EXPECT_EQ(ask(client, "changePassword pwSecond"), "OK ");
    EXPECT_EQ(ask(client, "quit"), "OK ");
    EXPECT_TRUE(client.waitClosed());

    Sandbox::Result changed = box.run({ "alice" }, "pwThird-is-a-password-of-forty-bytes-x\npwThird-is-a-password-of-forty-bytes-x\n", "VEVuruzad");
    EXPECT_EQ(changed.status, 0) << changed.output;
    EXPECT_THAT(changed.output, HasSubstr("Enter new password for alice: "));
    Sandbox::Client next = box.connect();
    ASSERT_EQ(greet(next).back(), "OK connected");
    EXPECT_EQ(ask(next, "setProtocol 3"), "OK ");
    // The tool has replaced the password that was set over the connection, so that one must no
    // longer work.
    EXPECT_EQ(ask(next, "login alice pwSecond"), "ERR Invalid password.");
    // The right password without its last two characters: the tail of a long password has to count
    // too.
    EXPECT_EQ(ask(next, "login alice pwThird-is-a-password-of-forty-bytes"), "ERR Invalid password.");
    EXPECT_EQ(ask(next, "login alice pwThird-is-a-password-of-forty-bytes-x"), "OK LOGIN completed");

    std::string file = box.readFile("config/accounts");
    // Neither the login nor the password changes of another account may rewrite an old-form line.
    EXPECT_THAT(file, HasSubstr("old:" + legacyHash("oldpw") + ":old@example.org\n"));
    EXPECT_THAT(file, ::testing::Not(HasSubstr("pwThird")));
    // The log masks every password.
    EXPECT_TRUE(box.waitForLog("login alice xxxx"));
    // "pwFirst" is also the start of the wrong passwords tried above, so refused logins are
    // covered as well as accepted ones.
    for (const char* secret : { "pwFirst", "pwSecond", "pwThird", "oldpw" })
        EXPECT_THAT(box.log(), ::testing::Not(HasSubstr(secret))) << secret;

    Sandbox::Result usage = box.run({}, "", "VEVuruzad");
    EXPECT_EQ(usage.status, 1);
    EXPECT_THAT(usage.output, ::testing::MatchesRegex(".*Usage: .*VEVuruzad <userid>\n"));
}

TEST_F(ProtocolTest, LoginThroughPAMStandIn)
{
    // The stand-in prints "authenticated" and exits with the status written in the sandbox.
    writeScript(box, "pamgate", "read user; read pw; echo \"$1 $user\" >> \"$0.calls\"; echo authenticated; exit $(cat \"$0.status\")\n");
    box.setConfig("PAM", "true");
    box.setConfig("rootGatePath", box.path("pamgate"));
    ASSERT_TRUE(box.start()) << box.output();
    struct Case {
        const char* status;
        const char* reply;
    };
    for (const Case& c : { Case { "0", "OK LOGIN completed" }, Case { "1", "ERR Could not authenticate with PAM" } }) {
        // The script reads this file at each call, which lets one running daemon see both
        // outcomes.
        box.writeFile("pamgate.status", std::string(c.status) + "\n");
        Sandbox::Client client = box.connect();
        std::vector<std::string> lines = greet(client);
        EXPECT_THAT(lines, ::testing::Contains(std::string("HINT managedAccounts")));
        ASSERT_EQ(lines.back(), "OK connected");
        EXPECT_EQ(ask(client, "setProtocol 3"), "OK ");
        EXPECT_EQ(ask(client, "login carol pw", 35000), c.reply) << c.status;
    }
    // One call for each login, with "-pam" as the argument and the user name read from standard
    // input. The password is read by the script but not recorded.
    EXPECT_EQ(box.readFile("pamgate.calls"), "-pam carol\n-pam carol\n");
}

TEST_F(ProtocolTest, NewAccountMailsAGeneratedPassword)
{
    // Arguments are written with "|" after each one, so their borders can be checked. Without a
    // status file the script exits with 0; the test creates that file later to make sending fail.
    writeScript(box, "mailer", "printf '%s|' \"$@\" > \"$0.args\"; cat > \"$0.body\"; exit $(cat \"$0.status\" 2>/dev/null || echo 0)\n");
    box.setEnv("MAILPROGRAM", box.path("mailer"));
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    EXPECT_EQ(ask(client, "newAccount dave dave@example.org"), "OK added");
    // The "--" ends the options, so an address could not be taken for one by the mail program.
    EXPECT_EQ(box.readFile("mailer.args"), "-s|Norrow Account|--|dave@example.org|");
    std::smatch match;
    std::string body = box.readFile("mailer.body");
    // The whole body has to match, which also rules out a trailing line feed. The captured group
    // is the password, used for the login below.
    ASSERT_TRUE(std::regex_match(body, match, std::regex("User: dave, Password: ([A-Z]{8})"))) << body;
    EXPECT_EQ(ask(client, "setProtocol 3"), "OK ");
    // Logging in with the mailed text proves that the stored hash belongs to the password that was
    // sent.
    EXPECT_EQ(ask(client, "login dave " + match[1].str()), "OK LOGIN completed");
    EXPECT_EQ(ask(client, "newAccount dave dave@example.org"), "ERR ID already in use.");

    // A failing mail program takes the new account back.
    box.writeFile("mailer.status", "3\n");
    EXPECT_EQ(ask(client, "newAccount erin erin@example.org"), "ERR Sending an eMail to erin@example.org failed.");
    // The removal must take just the failed account; the line of dave has to survive it.
    EXPECT_THAT(box.readFile("config/accounts"), ::testing::Not(HasSubstr("erin")));
    EXPECT_THAT(box.readFile("config/accounts"), HasSubstr("dave:"));
}

TEST_F(ProtocolTest, ConnectsLineAndUserIdFromClientIdentification)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    EXPECT_EQ(ask(client, "system Linux"), "OK ");
    // A client-chosen id with "/" never leaves the log directory in a tool log name; the id
    // itself is recorded as sent.
    EXPECT_EQ(ask(client, "user ../../x host"), "OK ");
    EXPECT_EQ(ask(client, "quit"), "OK ");
    EXPECT_TRUE(client.waitClosed());
    // The connects line holds the duration of the connection, so it is read after the server
    // object has reported its end.
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated"));
    std::string connects = box.readFile("log/connects");
    // The id is made of system, user and host joined by "-". "Linux-../../x-host" has 18
    // characters and is padded with blanks before the duration, where any value below ten seconds
    // passes.
    EXPECT_TRUE(std::regex_match(connects, std::regex(R"(\d{8} \d\d:\d\d:\d\d Linux-\.\./\.\./x-host   00:00:0\d          0\n)")))
        << connects;
}

TEST_F(ProtocolTest, ClientTextCannotForgeConnectsLines)
{
    ASSERT_TRUE(box.start()) << box.output();
    // A complete connects line with a date that cannot occur by itself, so any line starting with
    // it must come from the client's text.
    const std::string forged = "20991231 00:00:00 root                 00:00:01          0";
    std::string encoded;
    // Blanks separate the arguments of a command, so they are sent as %20 and become blanks again
    // after decoding.
    for (char c : forged)
        encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    struct Case {
        const char* name;
        std::string user;
        std::string recorded; // the id as the line shows it
    };
    // Each control character and each blank is recorded as one underscore: "a%0Db%09c%7Fd" decodes
    // to a, CR, b, tab, c, DEL, d and is expected as "a_b_c_d". The long id has to appear uncut.
    const Case cases[] = {
        // Blanks too: read back at blanks, they would move the fields.
        { "line feed", "bob%0A" + encoded, "bob_" + std::regex_replace(forged, std::regex(" "), "_") },
        { "carriage return, tab and delete", "a%0Db%09c%7Fd", "a_b_c_d" },
        // Longer than any fixed line buffer: the line must keep its own line feed.
        { "long id", std::string(300, 'u'), std::string(300, 'u') },
    };
    // Each connection is closed before the next one opens. The check below relies on this order
    // when it pairs line i with case i.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox::Client client = box.connect();
        ASSERT_EQ(greet(client).back(), "OK connected");
        // Arguments are %-decoded from protocol 4 on.
        EXPECT_EQ(ask(client, "setProtocol 6"), "OK ");
        EXPECT_EQ(ask(client, "system S"), "OK ");
        EXPECT_EQ(ask(client, "user " + c.user + " h"), "OK ");
        EXPECT_EQ(ask(client, "quit"), "OK ");
        EXPECT_TRUE(client.waitClosed());
    }
    std::string connects;
    // Waits up to 5 seconds, 100 times 50 ms, for three line feeds, because the last line may be
    // written after its client has seen the close.
    for (int i = 0; i < 100; ++i) {
        connects = box.readFile("log/connects");
        if (std::count(connects.begin(), connects.end(), '\n') >= 3)
            break;
        ::usleep(50000);
    }
    std::vector<std::string> lines;
    // Just text ended by a line feed counts as a line, so a line that lost its own would be
    // missing here or merged with its neighbour.
    for (size_t start = 0, end; (end = connects.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(connects.substr(start, end - start));
    // A forged line that got through would make four.
    ASSERT_EQ(lines.size(), 3u) << connects;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string id = "S-" + cases[i].recorded + "-h";
        // Eight characters of date, a blank and eight of time put the blank before the id at index
        // 17. Finding the id there with a blank behind it shows that it is whole and has not moved
        // the fields.
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\d{8} \d\d:\d\d:\d\d (.*) 00:00:0\d +0)")) && lines[i].find(" " + id + " ") == 17)
            << lines[i];
    }
    EXPECT_EQ(std::string::npos, box.log().find("\n" + forged.substr(0, 8))) << "nor lines of the log";
}

TEST_F(ProtocolTest, ConnectsLineCountsUploadsBeyondFourGigabytes)
{
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    EXPECT_EQ(ask(client, "newSession"), "OK ");
    // Too big for the session: refused, and the stream is read to its end for the announced bytes.
    client.sendLine("putFile big 4294967301 0644 0");
    // No data follows the command, so ending the sending side lets the daemon reach the end of the
    // stream at once instead of waiting for four gigabytes.
    client.shutdownSend();
    EXPECT_EQ(client.readLine().value_or(""), "ERR session too big");
    EXPECT_TRUE(client.waitClosed());
    ASSERT_TRUE(box.waitForLog("Server::~Server terminated"));
    std::string connects = box.readFile("log/connects");
    // 4294967301 is 2^32 + 5, so a count held in 32 bits would show 5. The blank in front and the
    // line feed behind make sure that the whole number is compared.
    EXPECT_TRUE(std::regex_search(connects, std::regex(R"( 4294967301\n$)"))) << connects;
}

TEST_F(ProtocolTest, AdmissionOverMaxOpenConnections)
{
    box.setConfig("maxOpenConnections", "1");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client first = box.connect();
    ASSERT_EQ(greet(first).back(), "OK connected");
    Sandbox::Client second = box.connect();
    // Taken before the first line is sent, so the measured time covers the whole wait for the
    // refusal.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> lines = greet(second, "ORVP", 10000);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERR 1 users (the maximum) are already connected");
    // The refusal is expected after a wait, not at once. The 10000 ms given to greet for each line
    // have to stay above that wait.
    EXPECT_GE(waited, std::chrono::seconds(4));
    EXPECT_TRUE(second.waitClosed());
    // The first connection is not disturbed.
    EXPECT_EQ(ask(first, "noop"), "OK ");
}

TEST_F(ProtocolTest, ConfigurationErrorRefusesConnections)
{
    box.addConfigLine("noSuchItem = 1");
    // The unknown item must not keep the daemon from starting; the error reaches the clients as
    // the reply to their greeting.
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client client = box.connect();
    std::vector<std::string> lines = greet(client);
    ASSERT_FALSE(lines.empty()) << box.log();
    EXPECT_THAT(lines.back(), ::testing::MatchesRegex("ERR Server Configuration Error - see http://.+:[0-9]+/ for details"));
    // The address in the message has to carry the port the daemon listens on, the same one that
    // the command clients use.
    EXPECT_THAT(lines.back(), HasSubstr(":" + std::to_string(box.port()) + "/"));
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(ProtocolTest, DispatchRefusesUnknownMethodsAndSwitchesPlainForORVPS)
{
    box.setConfig("SSL", "false");
    ASSERT_TRUE(box.start()) << box.output();
    Sandbox::Client web = box.connect();
    // Just the request line is sent, and the refusal must come without waiting for headers.
    web.sendLine("PUT /x HTTP/1.0");
    EXPECT_THAT(web.readAll(), ::testing::StartsWith("HTTP/1.0 404 Not Found\r\n"));
    Sandbox::Client dots = box.connect();
    // A complete request this time, so it is the "/../" in the path that leads to the 404.
    dots.send("GET /../config/accounts HTTP/1.0\r\n\r\n");
    EXPECT_THAT(dots.readAll(), ::testing::StartsWith("HTTP/1.0 404 Not Found\r\n"));

    Sandbox::Client plain = box.connect();
    plain.sendLine("ORVPS");
    // With SSL off the daemon says so in plain text and then goes on with the usual greeting on
    // the same connection. These two lines are read one by one because their order matters; the
    // loop below takes the rest.
    EXPECT_EQ(plain.readLine().value_or(""), "SSL: not available");
    EXPECT_EQ(plain.readLine().value_or(""), "INFO ZEDavuzov Pro 2.8.1");
    std::vector<std::string> rest;
    while (auto line = plain.readLine()) {
        rest.push_back(*line);
        if (line->rfind("OK ", 0) == 0 || line->rfind("ERR ", 0) == 0)
            break;
    }
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "OK connected");
    EXPECT_EQ(ask(plain, "noop"), "OK ");
}

TEST_F(ProtocolTest, CommandConnectionsSendTheirRepliesWithoutDelay)
{
    // Without it every reply that follows another write waits for the client's delayed
    // acknowledgement; the TLS connection shares the plain socket underneath.
    box.setConfig("SSL", "false");
    ASSERT_TRUE(box.start()) << box.output();
    // With SSL off "ORVPS" continues on the plain connection, so both first lines can be tested
    // with the same client.
    for (const char* firstLine : { "ORVP", "ORVPS" }) {
        Sandbox::Client client = box.connect();
        ASSERT_EQ(greet(client, firstLine).back(), "OK connected") << firstLine;
        // The option belongs to each end of a connection separately, so it is read from the
        // daemon's descriptor; the client's own socket would say nothing about it.
        EXPECT_EQ(serverNoDelay(box.pid(), client), std::optional<bool>(true)) << firstLine;
    }
}

TEST_F(ProtocolTest, RecordingAProjectTakesItsCommandsUntilList)
{
    ASSERT_TRUE(box.start()) << box.output();
    ASSERT_EQ(box.run({ "frank" }, "pw\npw\n", "VUDezizare").status, 0);
    Sandbox::Client client = box.connect();
    ASSERT_EQ(greet(client).back(), "OK connected");
    EXPECT_EQ(ask(client, "setProtocol 3"), "OK ");
    EXPECT_EQ(ask(client, "saveProject p1"), "ERR Not logged in.");
    EXPECT_EQ(ask(client, "login frank pw"), "OK LOGIN completed");
    // The name is refused although it has no slash in front of the dots, and the refusal does not
    // start a recording.
    EXPECT_EQ(ask(client, "saveProject ../p1"), "ERR file name contains /../");
    EXPECT_EQ(ask(client, "saveProject p1"), "OK ");
    // Recorded, not executed: "mkdir" would otherwise need a session.
    EXPECT_EQ(ask(client, "add a.txt"), "OK ");
    EXPECT_EQ(ask(client, "mkdir dir 755 1700000000"), "OK ");
    EXPECT_EQ(ask(client, "noop"), "OK ");
    // "list" ends the recording and runs.
    EXPECT_EQ(ask(client, "list ."), "OK list done");
    // The same command that was answered with "OK " during the recording is now executed and fails
    // for want of a session.
    EXPECT_EQ(ask(client, "mkdir dir 755 1700000000"), "ERR no open session");
    // The reply has several lines, so they are read one at a time. The final "OK " comes right
    // after the "mkdir" line, which shows that neither "noop" nor "list" became part of the
    // project.
    client.sendLine("loadProject p1");
    EXPECT_EQ(client.readLine().value_or(""), "HINT add a.txt");
    EXPECT_EQ(client.readLine().value_or(""), "HINT mkdir dir 755 1700000000");
    EXPECT_EQ(client.readLine().value_or(""), "OK ");
}
