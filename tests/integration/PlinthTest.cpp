// plinth, the command-line client, run as a user runs it against the sandbox server: listings,
// uploads of trees, accounts, failures with their exit status and sentence, TLS pinning, the
// sources of its settings, and its progress on a terminal, through a pipe and as JSON.

#include "Sandbox.h"
#include "TestFiles.h"

#include "core/UniqueFd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

namespace {

// The outcome of one child process. status is its exit code, 128 plus the signal number when a
// signal ended it, or the initial -1 when the pipes could not be made. output holds standard
// output and standard error together, in the order they arrived, because both lead to one
// descriptor.
struct PlinthRun {
    int status = -1;
    std::string output;
};

// How a run of plinth is attached and what happens during it.
struct RunOptions {
    // With a terminal, uid and input have no effect: that branch of runProgram neither changes the
    // user nor writes input. Text for the program is then typed by onTrigger through the
    // descriptor it gets.
    bool terminal = false; // under a pseudo-terminal instead of a pipe
    uid_t uid = 0; // run as this user when not 0 (the test runs as root)
    // Written once to standard input before any output is read. The writing end stays open until
    // the run is over, so the program sees these bytes but no end of file after them.
    std::string input;
    // Looked at after each poll of at most 100 ms, so a run can go over it by about that much. A
    // program still running then is killed, and its status comes out as 137, that is 128 + 9 for
    // SIGKILL.
    int timeoutMs = 30000;
    // Called once, with the plinth process id and the terminal (or input pipe), when the
    // output first contains trigger.
    std::string trigger;
    // Has to be set whenever trigger is: it is called without a check, and an empty std::function
    // throws. It runs inside the reading loop, so no output is read while it works, and its own
    // time counts towards timeoutMs.
    std::function<void(pid_t, int)> onTrigger;
};

// argv and envp arrays built before the fork.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    // The pointers lead into the buffers of the given strings. The vector must stay alive and
    // unchanged until execve has used them, which is why it is taken by reference and not as a
    // temporary.
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    // execve finds the end of both arrays by a null pointer, not by a count.
    result.push_back(nullptr);
    return result;
}

// Starts program by execve, without a shell or a search through PATH: program has to be a path,
// and blanks or quotes in args arrive as they are. It collects the output until the program closes
// it or the time is up, then reaps the child. env is a copy because the pointer array needs
// writable strings of its own.
PlinthRun runProgram(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env, const RunOptions& options)
{
    std::vector<std::string> argv { program };
    argv.insert(argv.end(), args.begin(), args.end());
    // Some tests run a proxy or server thread beside this one. The child of a process with several
    // threads may do little more than system calls before execve, since another thread may have
    // held the heap lock at the fork; so everything that allocates is done here.
    std::vector<char*> argp = pointers(argv);
    std::vector<char*> envp = pointers(env);
    int output = -1;
    int inputPipe[2] = { -1, -1 };
    pid_t pid;
    if (options.terminal) {
        // A fixed size of 200 columns by 40 rows, so that what the program draws does not depend
        // on where the tests themselves run.
        struct winsize size {};
        size.ws_col = 200;
        size.ws_row = 40;
        // The child gets a new session whose controlling terminal is the pseudo-terminal, with its
        // three standard streams on it. output is the master side: reading it gives what the
        // screen would show, writing to it is like typing.
        pid = ::forkpty(&output, nullptr, nullptr, &size);
        if (pid == 0) {
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
    } else {
        int outputPipe[2];
        // The flag closes these descriptors at execve, while the copies made by dup2 stay open
        // because dup2 does not pass the flag on. Otherwise the program would hold spare ends of
        // its own pipes, and an end of file could fail to show.
        if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(inputPipe, O_CLOEXEC) != 0)
            return {};
        pid = ::fork();
        if (pid == 0) {
            ::dup2(inputPipe[0], 0);
            ::dup2(outputPipe[1], 1);
            ::dup2(outputPipe[1], 2);
            ::setsid(); // no terminal: a password can only come from a file
            // The group goes first: once the process has given up root by setuid it may no longer
            // change its group. Status 126 tells a failed change of user from 127, a program that
            // could not be executed.
            if (options.uid != 0 && (::setgid(options.uid) != 0 || ::setuid(options.uid) != 0))
                ::_exit(126);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::close(outputPipe[1]);
        ::close(inputPipe[0]);
        // The parent has closed its own copy of the writing end by now, so a read returns 0 as
        // soon as the child, and whatever inherited its output, is done with it.
        output = outputPipe[0];
        if (!options.input.empty()) {
            ssize_t ignored = ::write(inputPipe[1], options.input.data(), options.input.size());
            (void)ignored;
        }
    }
    PlinthRun run;
    // Without a trigger the work counts as done from the start. An empty string would otherwise be
    // found in the first output and call an onTrigger that is not set.
    bool triggered = options.trigger.empty();
    auto start = std::chrono::steady_clock::now();
    // The loop ends with the output, not with the exit of the process: text written just before
    // the exit is still collected. The other way out is the time limit.
    for (;;) {
        struct pollfd p { output, POLLIN, 0 };
        // The short wait brings a silent program back to the time check below ten times a second.
        int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            char chunk[4096];
            ssize_t got = ::read(output, chunk, sizeof chunk);
            // A closed pipe gives 0 here. On Linux the master of a pseudo-terminal gives -1 with
            // EIO instead once the child's side is closed, so an error is an ordinary end as well.
            if (got <= 0)
                break;
            run.output.append(chunk, static_cast<size_t>(got));
            // The search covers all output so far, not just the new chunk, so a trigger cut in two
            // by separate reads is still found.
            if (!triggered && run.output.find(options.trigger) != std::string::npos) {
                triggered = true;
                // The callback gets the descriptor that reaches the program's standard input: the
                // terminal's master side, or the writing end of the pipe.
                options.onTrigger(pid, options.terminal ? output : inputPipe[1]);
            }
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(options.timeoutMs)) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(output);
    if (inputPipe[1] >= 0)
        ::close(inputPipe[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Signals are reported as a shell does, 130 for SIGINT. The tests that interrupt plinth expect
    // 1, which therefore shows that plinth caught the signal and left by its own exit, not that
    // the signal ended it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return run;
}

// Google Test builds a new fixture, and so a new Sandbox, for each test. SetUp prepares it but
// starts nothing: a test first makes its own changes to the server's configuration or environment,
// then calls start(), then runs plinth through plinth() or plinthRaw().
class PlinthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pipes and sockets here are written to while the other end may already be gone, and the
        // default action of SIGPIPE would end the whole test program. An ignored signal stays
        // ignored across execve, so the programs started by runProgram begin with it ignored too.
        std::signal(SIGPIPE, SIG_IGN);
        // Both point into the sandbox, so plinth finds no settings or pinned certificates of the
        // person running the tests and leaves none behind.
        // TakesSettingsFromOptionsThenEnvironmentThenConfigurationFile unsets the first one again
        // to reach the file through HOME.
        box.setEnv("XDG_CONFIG_HOME", box.path("home/.config"));
        box.setEnv("HOME", box.path("home"));
        // A value left over from the caller's environment would win over the configuration file
        // and change what the tests measure.
        box.unsetEnv("PLINTH_SERVER");
        box.unsetEnv("PLINTH_USER");
        // The server's mails go to a file: the password of a new account can be read there.
        box.writeFile("mail", "#!/bin/sh\ncat >> " + box.path("mailbox") + "\necho >> " + box.path("mailbox") + "\n");
        ::chmod(box.path("mail").c_str(), 0755);
        box.setEnv("MAILPROGRAM", box.path("mail"));
        fs::create_directories(box.path("home/.config"));
        ::chmod(box.root().c_str(), 0755);
        // The trays stay closed, so a disc put in before a job is found at once.
        box.setConfig("ejectOnReservation", "false");
        box.setConfig("ejectOnDone", "false");
        box.setConfig("waitForCD", "1");
    }

    // Puts a medium into a virtual drive ("CD-R", or "CD-RW" with "written").
    void insert(int drive, const std::vector<std::string>& medium)
    {
        // Drives count from 0 here but writers count from 1 in plinth: insert(0, ...) puts the
        // disc where plinth says writer 1.
        std::vector<std::string> args { "insert", std::to_string(drive) };
        args.insert(args.end(), medium.begin(), medium.end());
        Sandbox::Result result = box.run(args, "", "vdrive");
        // A failed ASSERT leaves this helper, not the test that called it, which goes on with its
        // next statement. The same holds for start().
        ASSERT_EQ(result.status, 0) << result.output;
    }
    std::string showDrive(int drive) { return box.run({ "show", std::to_string(drive) }, "", "vdrive").output; }
    // The file behind the disc in a drive. The tests read it directly, by bytes or through
    // isoinfo, so what they find there does not rest on what plinth or the server reports.
    std::string disc(int drive) const { return box.vdriveDir() + "/" + std::to_string(drive) + "/disc.img"; }

    void start()
    {
        // A process that runs is not yet a server that answers. The log line tells that it has
        // come to waiting for connections, and up to a minute is allowed for that.
        ASSERT_TRUE(box.start()) << box.output();
        ASSERT_TRUE(box.waitForLog("waiting for request...", 60000)) << box.log();
    }

    // The form that --server and the configuration file take, and also the key under which plinth
    // notes a pinned certificate.
    std::string server() const { return "127.0.0.1:" + std::to_string(box.port()); }

    // plinth with --server first, then args.
    PlinthRun plinth(std::vector<std::string> args, const RunOptions& options = {})
    {
        // The option comes before the command word. A test that needs another server, or none at
        // all, gives the complete argument list to plinthRaw instead.
        args.insert(args.begin(), { "--server", server() });
        return plinthRaw(args, options);
    }
    PlinthRun plinthRaw(const std::vector<std::string>& args, const RunOptions& options = {})
    {
        // The environment is fetched anew for each run, so setEnv and unsetEnv between two runs
        // act on the next one.
        box.writeConfigFiles();
        return runProgram(box.binDir() + "/plinth", args, box.environment(), options);
    }

    // An account made with the account tool and a private password file for it.
    std::string account(const std::string& id, const std::string& password)
    {
        // The account tool takes the password twice, hence the two lines. EXPECT is used because
        // an ASSERT would need a plain return, which a function returning a string does not allow.
        EXPECT_EQ(box.run({ id }, password + "\n" + password + "\n", "VUDezizare").status, 0);
        std::string file = box.path("password-" + id);
        writePrivate(file, password + "\n");
        return file;
    }
    void writePrivate(const std::string& path, const std::string& content)
    {
        // The temporary stream is closed at the end of the statement, so the content is in the
        // file before its mode is set. plinth turns down a password file that others can read,
        // which is what the 0600 prevents.
        std::ofstream(path) << content;
        ::chmod(path.c_str(), 0600);
    }

    // A small tree with a subdirectory, modes, a fixed modification time and a link.
    std::string makeTree()
    {
        // The tests repeat the values set here: plinth counts four files in the tree, since it
        // follows the link. Call this once per test, because create_symlink throws when the link
        // is there already.
        std::string tree = box.path("tree");
        fs::create_directories(tree + "/docs/deep");
        std::ofstream(tree + "/readme.txt") << "hello disc\n";
        // 70000 bytes take 34 full sectors of 2048 bytes and part of a 35th, so reading the file
        // back covers more than one sector and a last one that is partly filled.
        std::ofstream(tree + "/docs/deep/notes.md") << std::string(70000, 'n');
        std::ofstream(tree + "/run.sh") << "#!/bin/sh\necho hi\n";
        ::chmod((tree + "/run.sh").c_str(), 0751);
        ::chmod((tree + "/readme.txt").c_str(), 0640);
        // The target is relative, so the link still leads to the readme beside it when the tree is
        // copied elsewhere.
        fs::create_symlink("readme.txt", tree + "/shortcut");
        // Set after the content is written, since writing would move the modification time to the
        // present.
        struct utimbuf times { 1600000000, 1600000000 };
        ::utime((tree + "/readme.txt").c_str(), &times);
        // Creating notes.md changed the time of its directory, so the directory gets its fixed
        // time after that.
        struct utimbuf dirTimes { 1500000000, 1500000000 };
        ::utime((tree + "/docs/deep").c_str(), &dirTimes);
        return tree;
    }

    Sandbox box;
};

// Follows links. A path that cannot be examined gives a struct of zeros: a comparison with an
// expected mode or time then fails, but a size of 0 alone does not prove that the file is there.
struct stat statOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// Lines of text, split at line feeds.
std::vector<std::string> lines(const std::string& text)
{
    // A line feed at the end adds no empty last line: "a\nb\n" gives two elements and an empty
    // text gives none. Empty lines in between are kept, and so are carriage returns.
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// Between plinth and the server: passes everything on, counts the upload commands plinth
// sends, and holds the server's replies back from plinth's first upload command until plinth
// has sent nothing for a while, so the commands it sends without any reply can be counted.
class ReplyHoldingProxy {
public:
    explicit ReplyHoldingProxy(int serverPort) : m_serverPort(serverPort)
    {
        // The port stays 0 in the address, so the system picks a free one, which getsockname then
        // reports. Listening begins before the constructor returns, so plinth can connect at once
        // even if the thread has not run yet.
        m_listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The exception leaves before the thread is started; a running thread that nobody joins
        // would end the program when its std::thread is destroyed.
        if (::bind(m_listener.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener.get(), 1) != 0
            || ::getsockname(m_listener.get(), reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("proxy: no port");
        m_port = ntohs(address.sin_port);
        // Started as the last step, because run() uses the listener and the other members straight
        // away.
        m_thread = std::thread([this] { run(); });
    }
    ~ReplyHoldingProxy()
    {
        // The loops in run() look at this flag at least every 100 ms while they wait. The join has
        // to come before the members go, since the thread works on them.
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_port; }
    // Upload commands (mkdir, putFile) plinth sent while no reply reached it; -1 before that ended.
    int sentWithoutReply() const { return m_sentWithoutReply; }
    // Upload commands in all, in order, as "putFile NAME" or "mkdir NAME".
    std::vector<std::string> uploads()
    {
        // Returns a copy made under the lock, because the proxy's thread may still be adding
        // commands.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_uploads;
    }

private:
    // Serves one connection and returns when both sides have ended, so a proxy is good for a
    // single run of plinth.
    void run()
    {
        struct pollfd wait { m_listener.get(), POLLIN, 0 };
        // Poll gives 0 while nobody connects, which keeps the loop going; a waiting connection
        // ends it.
        while (!m_stop && ::poll(&wait, 1, 100) == 0) {
        }
        if (m_stop)
            return;
        UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_serverPort));
        if (!client || ::connect(server.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
            return;
        std::string held; // replies not yet passed on
        // Replies pass freely until the first upload command. holding then keeps them in held
        // until plinth has been quiet for 300 ms or the server has closed. Once the count is
        // taken, m_sentWithoutReply is no longer negative and no second hold begins.
        bool holding = false, clientEnded = false, serverEnded = false;
        int sentSinceHold = 0;
        auto lastFromClient = std::chrono::steady_clock::now();
        char buffer[65536];
        while (!m_stop && !(clientEnded && serverEnded)) {
            // A side that has ended is asked for no events, since its lasting end of file would
            // count as readable each time. The 20 ms limit lets the check for silence below run
            // when no bytes arrive at all.
            struct pollfd fds[2] = { { client.get(), static_cast<short>(clientEnded ? 0 : POLLIN), 0 }, { server.get(), static_cast<short>(serverEnded ? 0 : POLLIN), 0 } };
            ::poll(fds, 2, 20);
            // A hang-up is read like data: bytes that came before it are still delivered, and the
            // read of 0 bytes after them marks the end.
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    // The end is passed on for this direction alone. The server learns that plinth
                    // sends no more, while its remaining replies can still travel back.
                    clientEnded = true;
                    ::shutdown(server.get(), SHUT_WR);
                } else {
                    lastFromClient = std::chrono::steady_clock::now();
                    // The number of upload commands whose line was completed by this chunk; their
                    // file data may still be under way.
                    int before = static_cast<int>(parse(std::string_view(buffer, static_cast<size_t>(n))));
                    // The chunk that starts the hold counts as well. If the first one carries
                    // three commands, sentSinceHold is set to 0 here and is 3 after the addition
                    // below.
                    if (!holding && before > 0 && m_sentWithoutReply < 0) {
                        holding = true;
                        sentSinceHold = 0;
                    }
                    if (holding)
                        sentSinceHold += before;
                    // What plinth sends is forwarded even during the hold. The server goes on
                    // working and answering, and just the way back to plinth is stopped.
                    sendAll(server.get(), buffer, static_cast<size_t>(n));
                }
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::recv(server.get(), buffer, sizeof buffer, 0);
                if (n <= 0) {
                    serverEnded = true;
                    // Nothing further can come from the server, so the hold ends and the replies
                    // already received are handed over below.
                    holding = false;
                } else {
                    held.append(buffer, static_cast<size_t>(n));
                }
            }
            // plinth waits for replies: the count it sent without one is its window.
            if (holding && std::chrono::steady_clock::now() - lastFromClient > std::chrono::milliseconds(300)) {
                // Bytes of file data count as activity too, so a long upload is not taken for
                // silence. The count is published before the replies are let go, so it holds no
                // command that was sent because of them.
                m_sentWithoutReply = sentSinceHold;
                holding = false;
            }
            if (!holding && !held.empty()) {
                // Replies collected during the hold go out in one piece and in their order.
                // Without a hold they pass through here in the same round in which they arrived.
                sendAll(client.get(), held.data(), held.size());
                held.clear();
            }
            // plinth is told of the end after the last held reply has gone out, otherwise it would
            // lose replies the server did give.
            if (serverEnded && held.empty())
                ::shutdown(client.get(), SHUT_WR);
        }
    }

    // send may take a part of the bytes, so the rest is offered again. On an error it gives up
    // without a report, and the loop in run() notices the closed side at its next read.
    static void sendAll(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    // Follows plinth's stream: lines, and the data an upload command announces. The count of
    // upload commands in bytes.
    size_t parse(std::string_view bytes)
    {
        // A chunk may end within a command line or within a file. The unfinished line in m_line
        // and the count in m_dataLeft carry over to the next call, so a command is counted once
        // however the stream is cut.
        size_t commands = 0;
        for (char c : bytes) {
            // File contents are skipped unread. They may hold line feeds, or text that looks like
            // a command, and would otherwise be counted.
            if (m_dataLeft > 0) {
                m_dataLeft--;
                continue;
            }
            if (c != '\n') {
                m_line.push_back(c);
                continue;
            }
            std::vector<std::string> words;
            std::istringstream in(m_line);
            for (std::string word; in >> word;)
                words.push_back(word);
            m_line.clear();
            // The line is cut at blanks, so a name containing one would be noted in part. The
            // trees sent through this proxy have no such names.
            if (words.size() >= 2 && (words[0] == "putFile" || words[0] == "mkdir")) {
                commands++;
                std::lock_guard<std::mutex> lock(m_lock);
                m_uploads.push_back(words[0] + " " + words[1]);
            }
            // The third word is the number of data bytes that follow the line feed. After "putFile
            // quota/f010.big 2097152" the next 2097152 bytes are data, and the byte after them
            // begins a new command. mkdir announces no data.
            if (words.size() >= 3 && words[0] == "putFile")
                m_dataLeft = std::stoll(words[2]);
        }
        return commands;
    }

    int m_serverPort;
    int m_port = 0;
    UniqueFd m_listener;
    // Set by the test's thread and read by the proxy's, as m_sentWithoutReply is written by the
    // proxy's thread and read by the test's; being atomic they need no lock.
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_sentWithoutReply { -1 };
    // This and m_dataLeft are used by parse alone, which runs on the proxy's thread, so m_lock
    // does not cover them.
    std::string m_line;
    long long m_dataLeft = 0;
    std::mutex m_lock;
    std::vector<std::string> m_uploads;
    // Declared last, so the members its function uses are built before it.
    std::thread m_thread;
};

} // namespace

// The same facts as text for people and as one JSON object per line for programs. Objects compared
// with EQ are fixed to the letter, including the order of their fields.
TEST_F(PlinthTest, ListsWritersAndStatusAsTextAndJSON)
{
    start();
    PlinthRun writers = plinth({ "writers" });
    ASSERT_EQ(writers.status, 0) << writers.output;
    EXPECT_THAT(writers.output, HasSubstr(" 1  LITE-ON LTR-52327S QS0C"));
    EXPECT_THAT(writers.output, HasSubstr("CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW")) << "the media of the DVD writer";

    PlinthRun json = plinth({ "writers", "--json" });
    ASSERT_EQ(json.status, 0) << json.output;
    std::vector<std::string> objects = lines(json.output);
    // One object for each of the two writers and the closing result, which repeats their number.
    ASSERT_EQ(objects.size(), 3u) << json.output;
    EXPECT_EQ(objects[0], R"({"event":"writer","number":1,"name":"LITE-ON LTR-52327S QS0C","media":["CD-R","CD-RW"]})");
    EXPECT_THAT(objects[1], HasSubstr(R"("number":2,)"));
    EXPECT_EQ(objects[2], R"({"event":"result","ok":true,"exitStatus":0,"message":"","writers":2})");

    PlinthRun status = plinth({ "status" });
    ASSERT_EQ(status.status, 0) << status.output;
    EXPECT_THAT(status.output, HasSubstr("writer 1  LITE-ON LTR-52327S QS0C"));
    EXPECT_THAT(status.output, HasSubstr("free"));
    EXPECT_THAT(status.output, HasSubstr("spool: 0 sessions, 0 MB of"));
    // Here --json stands before the command and above it stands after it; both places are
    // accepted.
    PlinthRun statusJson = plinth({ "--json", "status" });
    EXPECT_THAT(statusJson.output, HasSubstr(R"({"event":"writer","number":2,"name":"PHILIPS DVD+-RW DVD8701 9D08","state":"free","progress":""})"));
    EXPECT_THAT(statusJson.output, HasSubstr(R"("event":"spool","sessions":0,"usedMB":0,)"));
}

TEST_F(PlinthTest, PrintsItsVersion)
{
    // The server is not started and no --server is given: the version and the help have to work
    // without one.
    PlinthRun version = plinthRaw({ "--version" });
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output, "plinth 2.8.1\n");
    EXPECT_THAT(plinthRaw({ "--help" }).output, HasSubstr("--version"));
}

TEST_F(PlinthTest, FailuresEndWithTheirExitStatusAndASentence)
{
    start();
    // The account has to exist, or the "wrong password" row would end with the message about an
    // unknown account. The password file it returns is not used here.
    std::string password = account("alice", "secret");
    std::string tree = makeTree();
    std::string wrong = box.path("wrong-password");
    writePrivate(wrong, "guess\n");
    std::string open = box.path("open-password");
    std::ofstream(open) << "secret\n";
    ::chmod(open.c_str(), 0644);
    // A port that was free a moment ago, so nothing should be listening there and the connection
    // is refused.
    int unused = Sandbox::freePort();
    fs::create_directories(box.path("elsewhere"));
    std::ofstream(box.path("elsewhere/readme.txt")) << "another readme\n";

    // Each row holds the complete argument list, --server included where it is wanted, because the
    // rows also try a wrong address and a command without any server.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The rows show how the exit statuses are shared out: 3 when the server cannot be reached or
    // does not accept the login, 2 when something the user gave is wrong, 1 when the request is
    // well formed but the job cannot be done.
    const Case cases[] = {
        { "unreachable server", { "--server", "127.0.0.1:" + std::to_string(unused), "writers" }, 3, "cannot reach the server at 127.0.0.1:" },
        { "wrong password", { "--server", server(), "--user", "alice", "--password-file", wrong, "sessions" }, 3, "plinth: login as alice failed: wrong password\n" },
        { "unknown account", { "--server", server(), "--user", "bob", "--password-file", wrong, "sessions" }, 3, "the server has no account bob" },
        { "password file others can read", { "--server", server(), "--user", "alice", "--password-file", open, "sessions" }, 2, "chmod 600 " + open },
        { "unknown writer", { "--server", server(), "burn", "--writer", "7", tree }, 2, "the server has no writer \"7\"" },
        { "writer name unknown", { "--server", server(), "blank", "--writer", "NOSUCH DRIVE" }, 2, "the server has no writer \"NOSUCH DRIVE\"" },
        { "path that does not exist", { "--server", server(), "burn", box.path("missing"), tree }, 2, box.path("missing") + ": no such file or directory" },
        { "two files of one name on the disc", { "--server", server(), "burn", tree + "/readme.txt", box.path("elsewhere/readme.txt") }, 2, "would both be readme.txt on the disc" },
        { "unknown command", { "frobnicate" }, 2, "unknown command \"frobnicate\"" },
        { "unknown option", { "--server", server(), "burn", "--colour", tree }, 2, "unknown option --colour" },
        { "bad medium", { "--server", server(), "burn", "--medium", "LP", tree }, 2, "--medium must be one of" },
        { "too many copies", { "--server", server(), "burn", "--copies", "11", tree }, 2, "the server allows at most 10 copies" },
        { "medium no writer writes", { "--server", server(), "burn", "--medium", "DVD+R DL", tree }, 1, "no writer on the server writes a DVD+R DL (--medium)" },
        { "malformed server", { "--server", "host:port", "writers" }, 2, "invalid server address \"host:port\"" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlinthRun run = plinthRaw(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.message)) << run.output;
        // The line feed put in front lets the pattern match a sentence on the very first line as
        // well as one after other output.
        EXPECT_THAT("\n" + run.output, HasSubstr("\nplinth: ")) << "a sentence after the program's name";
        EXPECT_THAT(run.output, Not(HasSubstr("\033"))) << "no control characters through a pipe";
    }
    (void)password;
}

TEST_F(PlinthTest, BurnsATreeWithNamesModesTimesAndFollowedLinksAndTheDiscReadsBack)
{
    start();
    std::string password = account("alice", "secret");
    std::string tree = makeTree();
    std::ofstream(box.path("single.txt")) << "one file at the root\n";
    insert(0, { "CD-R" });

    PlinthRun burn = plinth({ "--user", "alice", "--password-file", password, "burn", "--session", "photos", tree, box.path("single.txt") });
    ASSERT_EQ(burn.status, 0) << burn.output << box.log();
    // Three regular files and the followed link from the tree, and single.txt: five.
    EXPECT_THAT(burn.output, HasSubstr("uploading 5 files, "));
    EXPECT_THAT(burn.output, HasSubstr("\nburnt\n"));

    // What the server keeps of the upload: names, contents, modes and times.
    std::string track = box.spoolDir() + "/alice-photos/track001";
    ASSERT_TRUE(fs::is_directory(track)) << box.log();
    EXPECT_EQ(Sandbox::readPath(track + "/tree/docs/deep/notes.md"), std::string(70000, 'n'));
    // The mask drops the file type from st_mode and leaves the permission bits with setuid, setgid
    // and sticky.
    EXPECT_EQ(statOf(track + "/tree/run.sh").st_mode & 07777, 0751u);
    EXPECT_EQ(statOf(track + "/tree/readme.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(track + "/tree/readme.txt").st_mtime, 1600000000);
    EXPECT_EQ(statOf(track + "/tree/docs/deep").st_mtime, 1500000000) << "a directory keeps its time after its files arrived";
    // lstat looks at the entry itself. With stat a link that had been kept would look like a
    // regular file too, and the check would prove nothing.
    struct stat link {};
    ASSERT_EQ(::lstat((track + "/tree/shortcut").c_str(), &link), 0);
    EXPECT_TRUE(S_ISREG(link.st_mode)) << "the link was followed: the disc holds what it points to";

    // The disc, read back with a real ISO reader, byte for byte.
    auto onDisc = [&](const std::string& name) { return capture("isoinfo -i " + shellQuoted(disc(0)) + " -R -x " + shellQuoted(name) + " 2>/dev/null"); };
    EXPECT_EQ(onDisc("/tree/readme.txt"), "hello disc\n");
    EXPECT_EQ(onDisc("/tree/docs/deep/notes.md"), std::string(70000, 'n'));
    EXPECT_EQ(onDisc("/tree/shortcut"), "hello disc\n");
    EXPECT_EQ(onDisc("/single.txt"), "one file at the root\n");
    std::string listing = capture("isoinfo -i " + shellQuoted(disc(0)) + " -R -l 2>/dev/null");
    // The disc does not carry the mode of the upload: 0751 in the spool is r-xr-xr-x on the disc,
    // readable for everyone and writable for nobody.
    EXPECT_TRUE(std::regex_search(listing, std::regex("-r-xr-xr-x[^\n]*run\\.sh"))) << listing;
    // 1600000000 is 13 September 2020, 12:26:40 UTC. In zones far enough east of that it is
    // already the 14th, so both days are accepted.
    EXPECT_TRUE(std::regex_search(listing, std::regex("Sep 1[34] 2020[^\n]*readme\\.txt"))) << listing;
    EXPECT_TRUE(std::regex_search(listing, std::regex("-r--r--r--[^\n]*shortcut"))) << listing;

    // "DIR/." puts the contents of DIR at the root; the disc takes a second session.
    PlinthRun contents = plinth({ "--user", "alice", "--password-file", password, "burn", "--session", "flat", tree + "/." });
    EXPECT_EQ(contents.status, 0) << contents.output;
    // The readme lies directly in the track, without the directory "tree" that the first burn put
    // around it.
    EXPECT_EQ(Sandbox::readPath(box.spoolDir() + "/alice-flat/track001/readme.txt"), "hello disc\n");

    // A session without a name is the server's to remove when plinth leaves.
    PlinthRun anonymous = plinth({ "burn", tree });
    EXPECT_EQ(anonymous.status, 0) << anonymous.output;
    EXPECT_TRUE(box.waitForLog("remove(" + box.spoolDir() + "/:")) << box.log();
    // The sessions are photos, flat and the one without a name, all on the disc put in at the
    // start.
    EXPECT_THAT(showDrive(0), HasSubstr("3 session(s)"));
}

TEST_F(PlinthTest, DownloadsTheImageOfATreeUnderItsNameOnlyWhenComplete)
{
    start();
    std::string tree = makeTree();
    std::string image = box.path("out/disc.iso");
    fs::create_directories(box.path("out"));
    PlinthRun run = plinth({ "image", "-o", image, "--volume-id", "HOLIDAY", tree });
    ASSERT_EQ(run.status, 0) << run.output << box.log();
    EXPECT_THAT(run.output, HasSubstr("image written to " + image));
    EXPECT_THAT(run.output, Not(HasSubstr("insert"))) << "an image needs no disc";
    EXPECT_EQ(capture("isoinfo -i " + shellQuoted(image) + " -R -x /tree/docs/deep/notes.md"), std::string(70000, 'n'));
    EXPECT_EQ(capture("isoinfo -i " + shellQuoted(image) + " -R -x /tree/shortcut"), "hello disc\n");
    EXPECT_THAT(capture("isoinfo -i " + shellQuoted(image) + " -d"), HasSubstr("Volume id: HOLIDAY"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box.path("out")))
        names.push_back(entry.path().filename());
    // The directory must hold exactly this one name, so a partial download left under any other
    // name would show.
    EXPECT_THAT(names, ::testing::ElementsAre("disc.iso")) << "no temporary file left beside it";

    // The downloaded image goes onto a disc as it is.
    insert(0, { "CD-R" });
    PlinthRun burnt = plinth({ "burn-image", "--writer", "1", image });
    ASSERT_EQ(burnt.status, 0) << burnt.output << box.log();
    std::string bytes = Sandbox::readPath(image);
    // The comparison covers the length of the image, since the disc's file may be longer than what
    // was burnt.
    EXPECT_TRUE(Sandbox::readPath(disc(0)).compare(0, bytes.size(), bytes) == 0) << "the disc starts with the image, byte for byte";

    // A download given up half-way leaves neither the image nor its temporary file: the server
    // is held still, and plinth is interrupted twice, as a user does who stops waiting.
    {
        // 16 MB more in the tree make the second image large enough that much of it is still to
        // come when the download begins.
        std::ofstream out(tree + "/big.bin", std::ios::binary);
        out << std::string(16 << 20, 'b');
    }
    RunOptions options;
    options.trigger = "downloading the image";
    pid_t daemon = box.pid();
    // The server is stopped first, so it can neither finish the image nor confirm the cancel. The
    // first interrupt asks for the cancel, the second gives up waiting for the answer. The
    // daemon's process id is copied because the callback runs later, inside runProgram.
    options.onTrigger = [daemon](pid_t plinth, int) {
        ::kill(daemon, SIGSTOP);
        ::kill(plinth, SIGINT);
        // The pause lets plinth deal with the first interrupt. Two signals of one kind that arrive
        // close together can merge into one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(plinth, SIGINT);
    };
    PlinthRun failed = plinth({ "image", "-o", box.path("out/none.iso"), tree }, options);
    ::kill(daemon, SIGCONT);
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_THAT(failed.output, HasSubstr("plinth: stopped without the server's confirmation of the cancel"));
    // The one entry is disc.iso from the first download; neither none.iso nor a temporary file has
    // joined it.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.path("out")), fs::directory_iterator()), 1);
}

TEST_F(PlinthTest, BurnImageRefusesAFileWithoutAVolumeUnlessRaw)
{
    start();
    std::string wav = box.path("song.wav");
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 " + shellQuoted(wav) + " synth 1 sine 440").c_str()), 0);
    insert(0, { "CD-R" });
    PlinthRun refused = plinth({ "burn-image", "--writer", "1", wav });
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("plinth: " + wav + ": not a disc image (no ISO 9660 or UDF volume in it); --raw burns it as it is\n"));
    // The log grows through the whole test, so this has to be checked before the raw burn. The
    // last check of the test is its counterpart: it shows that "newSession" does appear once
    // something is sent.
    EXPECT_THAT(box.log(), Not(HasSubstr("newSession"))) << "nothing was sent";
    EXPECT_THAT(showDrive(0), HasSubstr("blank"));

    PlinthRun raw = plinth({ "burn-image", "--raw", "--writer", "1", wav });
    ASSERT_EQ(raw.status, 0) << raw.output << box.log();
    std::string bytes = Sandbox::readPath(wav);
    // The WAV file is on the disc with its header, so --raw neither converts it nor wraps it in a
    // file system.
    EXPECT_TRUE(Sandbox::readPath(disc(0)).compare(0, bytes.size(), bytes) == 0) << "written as it is, on purpose";
    EXPECT_THAT(box.log(), HasSubstr("newSession")) << "the log shows the commands a burn sends";
}

TEST_F(PlinthTest, BurnsAnAudioCDWithCDTextAndBlanksARewritableDisc)
{
    start();
    // One second of 16-bit stereo at 44100 Hz is 176400 bytes. At 2352 bytes for an audio sector
    // that makes the 75 blocks expected of track 1 below.
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 " + shellQuoted(box.path("one.wav")) + " synth 1 sine 440").c_str()), 0);
    ASSERT_EQ(std::system(("sox -n -r 44100 -b 16 -c 2 " + shellQuoted(box.path("two.wav")) + " synth 1.5 sine 660").c_str()), 0);
    std::ofstream(box.path("three.mp3")) << "not decoded here";
    std::ofstream(box.path("four.flac")) << "not a type the server takes";
    // The two refusals differ in status: MP3 is a type plinth knows but this server cannot decode,
    // which is 1, while .flac is not accepted from the user at all, which is 2.
    PlinthRun noMp3 = plinth({ "audio", box.path("one.wav"), box.path("three.mp3") });
    EXPECT_EQ(noMp3.status, 1);
    EXPECT_THAT(noMp3.output, HasSubstr("the server does not decode MP3 files"));
    PlinthRun flac = plinth({ "audio", box.path("four.flac") });
    EXPECT_EQ(flac.status, 2);
    EXPECT_THAT(flac.output, HasSubstr("not a .wav, .mp3 or .ogg file"));

    insert(0, { "CD-R" });
    PlinthRun audio = plinth({ "audio", "--title", "Two Tones", "--performer", "The Sine", box.path("one.wav"), box.path("two.wav") });
    ASSERT_EQ(audio.status, 0) << audio.output << box.log();
    std::string drive = showDrive(0);
    EXPECT_THAT(drive, HasSubstr("track 1: session 1, start 0, 75 blocks, audio")) << drive;
    EXPECT_THAT(drive, HasSubstr("track 2: session 1"));
    EXPECT_THAT(box.log(), HasSubstr("-useinfo")) << "CD-TEXT from the track information";

    // Takes the place of the audio disc in the drive. It is written already, so that there is
    // something to blank.
    insert(0, { "CD-RW", "written" });
    PlinthRun blank = plinth({ "blank", "--writer", "1" });
    ASSERT_EQ(blank.status, 0) << blank.output << box.log();
    EXPECT_THAT(blank.output, HasSubstr("blanked"));
    // The writing program blanks here: nothing is written.
    EXPECT_THAT(blank.output, HasSubstr("\nblanking\n"));
    EXPECT_THAT(blank.output, Not(HasSubstr("writing")));
    EXPECT_THAT(showDrive(0), HasSubstr("medium CD-RW, blank"));
}

TEST_F(PlinthTest, CtrlCWhileWritingEndsTheBurnAndFreesTheWriter)
{
    // Emulated writing at 1x, a tenth of real time: the 2 MB file takes more than a second.
    box.setEnv("VDRIVE_TIMESCALE", "0.1");
    start();
    {
        std::ofstream out(box.path("two.bin"), std::ios::binary);
        // 2097152 bytes are 1024 sectors. At 75 sectors a second, the rate of 1x, that is about
        // 13.7 seconds, and a tenth of it is about 1.4: enough for the interrupt to arrive while
        // the disc is being written.
        out << std::string(2 << 20, 't');
    }
    insert(0, { "CD-R" });
    RunOptions options;
    // The line feeds on both sides make this the whole stage line, so the signal is sent when
    // writing has been announced and not at an earlier mention of the word.
    options.trigger = "\nwriting\n";
    options.onTrigger = [](pid_t plinth, int) { ::kill(plinth, SIGINT); };
    PlinthRun run = plinth({ "burn", "--writer", "1", "--speed", "1", box.path("two.bin") }, options);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("plinth: cancelled\n"));
    // Said once: the server's confirmation and the job's end add no second "cancelled".
    EXPECT_EQ(run.output.find("cancelled\n"), run.output.rfind("cancelled\n")) << run.output;
    EXPECT_THAT(box.log(), HasSubstr("writing cancelled"));
    PlinthRun status = plinth({ "status" });
    EXPECT_THAT(status.output, ::testing::ContainsRegex("writer 1 +LITE-ON[^\n]* free")) << status.output;
}

TEST_F(PlinthTest, RejectedDiscsAreReportedInWordsWhileTheJobWaitsForAnother)
{
    box.setConfig("writeProtection", "true");
    start();
    std::string tree = makeTree();
    // insert is the medium put into the drive, options are added to the burn command, and sentence
    // is both the trace of the row and the line plinth must print.
    struct Case {
        std::vector<std::string> insert;
        std::vector<std::string> options;
        std::string sentence;
    };
    const Case cases[] = {
        { { "CD-RW" }, { "--medium", "CD-R" }, "plinth: the disc in writer 1 is a CD-RW, not a CD-R; it was ejected" },
        { { "CD-R", "written", "secret" }, { "--accept-key", "other" }, "plinth: the disc in writer 1 carries the user ID \"secret\", not the one accepted; it was ejected" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        insert(0, c.insert);
        RunOptions options;
        // After the ejection the job goes on waiting for another disc and would not end by itself.
        // The report of the ejection is therefore the signal to interrupt it.
        options.trigger = "it was ejected";
        options.onTrigger = [](pid_t plinth, int) { ::kill(plinth, SIGINT); };
        std::vector<std::string> args { "burn", "--writer", "1" };
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(tree);
        PlinthRun run = plinth(args, options);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_THAT(run.output, HasSubstr(c.sentence + "\n")) << run.output;
        EXPECT_THAT(run.output, HasSubstr("plinth: cancelled"));
    }
}

TEST_F(PlinthTest, CopiesTheDiscInOneDriveOntoABlankOne)
{
    start();
    // The master lies in drive 0, which plinth calls drive 1, and the blank disc in drive 1, which
    // is writer 2.
    insert(0, { "CD-R", "written" });
    insert(1, { "CD-R" });
    PlinthRun copy = plinth({ "copy", "--writer", "2" });
    // A server that turns the job down as unsupported makes the test skipped, not failed. Any
    // other problem still fails at the status check below.
    if (copy.output.find("does not support this job") != std::string::npos)
        GTEST_SKIP() << "the server does not copy discs yet: " << copy.output;
    ASSERT_EQ(copy.status, 0) << copy.output << box.log();
    EXPECT_THAT(copy.output, HasSubstr("insert the disc to copy into drive 1"));
    EXPECT_THAT(copy.output, HasSubstr("copied"));
    std::string master = Sandbox::readPath(disc(0));
    std::string copied = Sandbox::readPath(disc(1));
    // The first 64 sectors of 2048 bytes, 131072 bytes, are compared, not the whole length of the
    // two files.
    EXPECT_EQ(copied.substr(0, 64 * 2048), master.substr(0, 64 * 2048)) << "the copy starts as the master does";
}

TEST_F(PlinthTest, CtrlCDuringABurnCancelsItAndLeavesTheWriterFree)
{
    start();
    std::string tree = makeTree();
    RunOptions options;
    // No disc yet: the job waits for one until the interrupt. Meanwhile a second job for the
    // same writer waits in the queue behind it, and is cancelled there.
    PlinthRun queued;
    options.trigger = "insert a blank CD-R into writer 1";
    // The callback holds up the reading of the first plinth while a complete second run takes
    // place inside it. The first job thus surely still has the writer when the second one queues,
    // and it is interrupted after the second has ended.
    options.onTrigger = [&](pid_t plinth, int) {
        RunOptions second;
        second.trigger = "waiting for a writer, position 2";
        second.onTrigger = [](pid_t other, int) { ::kill(other, SIGINT); };
        // this-> is needed because the parameter plinth, a process id, hides the method of that
        // name.
        queued = this->plinth({ "burn", "--writer", "1", tree }, second);
        ::kill(plinth, SIGINT);
    };
    PlinthRun run = plinth({ "burn", "--writer", "1", tree }, options);
    EXPECT_EQ(queued.status, 1) << queued.output;
    EXPECT_THAT(queued.output, HasSubstr("waiting for a writer, position 2\n"));
    EXPECT_THAT(queued.output, HasSubstr("plinth: cancelled"));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("cancelling; waiting for the server to confirm"));
    EXPECT_THAT(run.output, HasSubstr("plinth: cancelled"));
    EXPECT_THAT(box.log(), HasSubstr("reservation cancelled"));

    PlinthRun status = plinth({ "status" });
    EXPECT_THAT(status.output, ::testing::ContainsRegex("writer 1 +LITE-ON[^\n]* free")) << status.output;
    insert(0, { "CD-R" });
    // The status page saying "free" is one sign; a burn on the same writer that succeeds shows
    // that the two cancelled jobs hold nothing back.
    PlinthRun again = plinth({ "burn", "--writer", "1", tree });
    EXPECT_EQ(again.status, 0) << again.output;
}

TEST_F(PlinthTest, RefusesAnUnreadableFileOrALinkLoopBeforeSendingAnything)
{
    start();
    std::string tree = makeTree();
    std::ofstream(tree + "/secret.key") << "private";
    ::chmod((tree + "/secret.key").c_str(), 0000);
    ::chmod((tree + "/readme.txt").c_str(), 0644);
    ::chmod((tree + "/run.sh").c_str(), 0755);
    RunOptions options;
    // Root reads every file: the check is made as a user for whom the file is closed.
    if (::geteuid() == 0) {
        // Modes do not stop root, so the run uses an unprivileged id. The other files were opened
        // to everyone above, which leaves secret.key as the one file that can fail, and the
        // sandbox directory has to let that user in.
        options.uid = 65534;
        fs::permissions(box.root(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }
    // The connections the log has noted so far, to be compared with the count after both refusals.
    // Starting up may have left some already, so 0 cannot be assumed.
    int before = 0;
    for (size_t at = box.log().find("accepted"); at != std::string::npos; at = box.log().find("accepted", at + 1))
        before++;
    PlinthRun unreadable = plinth({ "burn", tree }, options);
    EXPECT_EQ(unreadable.status, 1) << unreadable.output;
    EXPECT_THAT(unreadable.output, HasSubstr("plinth: " + tree + "/secret.key: cannot read the file: Permission denied"));
    ::chmod((tree + "/secret.key").c_str(), 0644);

    // The link lies in docs/deep, so ".." leads to docs, which contains it: following it would go
    // round without end. The key was made readable just before, so it cannot be what stops this
    // run.
    fs::create_symlink("..", tree + "/docs/deep/up");
    PlinthRun loop = plinth({ "burn", tree });
    EXPECT_EQ(loop.status, 1) << loop.output;
    EXPECT_THAT(loop.output, HasSubstr("the link leads back into a directory that contains it"));

    int after = 0;
    for (size_t at = box.log().find("accepted"); at != std::string::npos; at = box.log().find("accepted", at + 1))
        after++;
    EXPECT_EQ(after, before) << "plinth did not even connect";
}

TEST_F(PlinthTest, SessionsAreListedAndDeleted)
{
    start();
    std::string password = account("alice", "secret");
    std::string tree = makeTree();
    std::vector<std::string> login { "--user", "alice", "--password-file", password };
    // Puts the login ahead of the command, for a test in which nearly all runs are made as alice.
    auto withLogin = [&](std::vector<std::string> args) {
        args.insert(args.begin(), login.begin(), login.end());
        return plinth(args);
    };
    PlinthRun none = withLogin({ "sessions" });
    EXPECT_EQ(none.status, 0) << none.output;
    EXPECT_EQ(none.output, "no sessions\n");
    insert(0, { "CD-R" });
    ASSERT_EQ(withLogin({ "burn", "--session", "summer-2026", tree }).status, 0);
    // Listed and found again under the name it was given, "-" and all.
    PlinthRun again = withLogin({ "burn", "--session", "summer-2026", "--copies", "1" });
    // The second burn names no path. It uses what the first one left in the session, so it
    // succeeds just when the session is found under its name.
    EXPECT_EQ(again.status, 0) << again.output;

    PlinthRun sessions = withLogin({ "sessions" });
    ASSERT_EQ(sessions.status, 0) << sessions.output;
    EXPECT_THAT(sessions.output, HasSubstr("summer-2026 "));
    EXPECT_THAT(sessions.output, HasSubstr("4 files, 1 track"));
    // One track takes the singular; "1 tracks" would pass a check for the number alone.
    EXPECT_THAT(sessions.output, Not(HasSubstr("1 tracks")));
    PlinthRun json = withLogin({ "sessions", "--json" });
    EXPECT_THAT(json.output, HasSubstr(R"({"event":"session","name":"summer-2026","files":4,"tracks":1})"));

    PlinthRun burnStored = withLogin({ "burn", "--session", "nothing" });
    EXPECT_EQ(burnStored.status, 2) << burnStored.output;
    EXPECT_THAT(burnStored.output, HasSubstr("the server has no session \"nothing\" of alice"));
    PlinthRun anonymous = plinth({ "sessions" });
    EXPECT_EQ(anonymous.status, 2);
    EXPECT_THAT(anonymous.output, HasSubstr("give --user"));

    PlinthRun remove = withLogin({ "session", "rm", "summer-2026" });
    ASSERT_EQ(remove.status, 0) << remove.output;
    EXPECT_THAT(remove.output, HasSubstr("session summer-2026 deleted"));
    // In the spool a directory is named by account and session with "-" between them, so a "-" of
    // the session itself is written %2D: summer-2026 of alice is alice-summer%2D2026.
    EXPECT_FALSE(fs::exists(box.spoolDir() + "/alice-summer%2D2026")) << "gone from the spool";
    EXPECT_EQ(withLogin({ "sessions" }).output, "no sessions\n") << "and from the listing";
    // An empty list gives no session objects, just the result with a count of 0.
    EXPECT_EQ(withLogin({ "--json", "sessions" }).output, R"({"event":"result","ok":true,"exitStatus":0,"message":"no sessions","sessions":0})" "\n");
    PlinthRun missing = withLogin({ "session", "rm", "summer-2026" });
    EXPECT_EQ(missing.status, 2) << missing.output;
    EXPECT_THAT(missing.output, HasSubstr("the server has no session \"summer-2026\" of alice"));
}

TEST_F(PlinthTest, MakesAnAccountAndChangesItsPassword)
{
    start();
    PlinthRun made = plinth({ "account", "new", "carol", "carol@example.org" });
    ASSERT_EQ(made.status, 0) << made.output << box.log();
    EXPECT_THAT(made.output, HasSubstr("account carol made; the server mailed its password to carol@example.org"));
    std::string mail = box.readFile("mailbox");
    size_t at = mail.find("Password: ");
    ASSERT_NE(at, std::string::npos) << mail;
    // "Password: " is 10 characters long, and the 8 after it are the password the server made up.
    std::string mailed = mail.substr(at + 10, 8);
    std::string file = box.path("carol-password");
    writePrivate(file, mailed + "\n");

    PlinthRun again = plinth({ "account", "new", "carol", "carol@example.org" });
    // An account that exists already is for the server to refuse and gives 1; a name that cannot
    // be an account at all gives 2.
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.output, HasSubstr("the account carol exists already"));
    PlinthRun reserved = plinth({ "account", "new", "log", "x@example.org" });
    EXPECT_EQ(reserved.status, 2);
    EXPECT_THAT(reserved.output, HasSubstr("\"log\" cannot be an account name"));

    std::string next = box.path("carol-next");
    writePrivate(next, "n3wpass\n");
    // The login uses the mailed password and the new one comes from a second file, so no terminal
    // is needed for either.
    PlinthRun changed = plinth({ "--user", "carol", "--password-file", file, "passwd", "--new-password-file", next });
    ASSERT_EQ(changed.status, 0) << changed.output;
    EXPECT_THAT(changed.output, HasSubstr("password of carol changed"));
    EXPECT_EQ(plinth({ "--user", "carol", "--password-file", next, "sessions" }).status, 0);
    // The new password working would not be enough: the old one must have stopped working too.
    PlinthRun old = plinth({ "--user", "carol", "--password-file", file, "sessions" });
    EXPECT_EQ(old.status, 3);
    EXPECT_THAT(old.output, HasSubstr("wrong password"));
}

TEST_F(PlinthTest, PinsTheServerCertificateOnFirstUseAndRefusesAChangedOne)
{
    start();
    std::string pins = box.path("home/.config/plinth/known_servers");
    std::string password = account("alice", "secret");
    // A login over the encrypted connection; the session listing is the proof it got through.
    std::vector<std::string> sessions { "--user", "alice", "--password-file", password, "sessions" };
    // Puts the TLS options before the login and the command, so the runs below differ in those
    // options alone.
    auto withTls = [&](std::vector<std::string> options) {
        options.insert(options.end(), sessions.begin(), sessions.end());
        return plinth(options);
    };
    PlinthRun first = withTls({ "--tls" });
    ASSERT_EQ(first.status, 0) << first.output << box.log();
    EXPECT_THAT(first.output, HasSubstr("plinth: trusting the certificate of " + server() + " on first use: SHA256 "));
    EXPECT_TRUE(box.waitForLog("command: <listSessions>")) << box.log();
    std::string pinned = Sandbox::readPath(pins);
    ASSERT_THAT(pinned, HasSubstr(server() + " "));
    EXPECT_EQ(statOf(pins).st_mode & 0777, 0600u);
    // The pin is the address, a blank and the fingerprint. SHA-256 gives 32 bytes, written as 64
    // hex digits with 31 colons between the pairs, which makes 95 characters.
    std::string fingerprint = pinned.substr(pinned.find(' ') + 1, 95);

    PlinthRun second = withTls({ "--tls" });
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_THAT(second.output, Not(HasSubstr("trusting")));

    std::string other = fingerprint;
    // Changes one digit to another valid one: A becomes B, anything else becomes A. The result is
    // well formed and surely different, so it is refused as a changed certificate and not as a bad
    // entry.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    std::ofstream(pins) << server() << " " << other << "\n";
    // The log already holds alice's logins from the runs before. Cutting off this length leaves
    // what the next run added.
    std::string before = box.log();
    PlinthRun changed = withTls({ "--tls" });
    EXPECT_EQ(changed.status, 3) << changed.output;
    EXPECT_THAT(changed.output, HasSubstr("the certificate of " + server() + " has CHANGED"));
    EXPECT_THAT(box.log().substr(before.size()), Not(HasSubstr("login alice"))) << "no login over a changed certificate";

    // The same 64 digits without colons and in lower case. The run with them succeeds although the
    // pin last written to the file is the altered one, so a fingerprint given by hand decides.
    std::string compact;
    for (char c : fingerprint)
        if (c != ':')
            compact.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    EXPECT_EQ(withTls({ "--tls-fingerprint", compact }).status, 0) << "a fingerprint by hand, in any spelling";
    PlinthRun byHand = withTls({ "--tls-fingerprint", other });
    EXPECT_EQ(byHand.status, 3);
    EXPECT_THAT(byHand.output, HasSubstr("is not the one given with --tls-fingerprint"));
}

TEST_F(PlinthTest, AsksForThePasswordOnTheTerminalWithoutEcho)
{
    start();
    account("alice", "s3cret");
    RunOptions options;
    options.terminal = true;
    // The prompt names account and server. Waiting for all of it matters, since the callback types
    // its answer as soon as the text appears.
    options.trigger = "Password for alice@" + server() + ": ";
    options.onTrigger = [](pid_t, int terminal) {
        // Typed once echo is off: the prompt comes after the terminal was set.
        ssize_t ignored = ::write(terminal, "s3cret\n", 7);
        (void)ignored;
    };
    PlinthRun run = plinth({ "--user", "alice", "sessions" }, options);
    EXPECT_EQ(run.status, 0) << run.output;
    // With echo on, the terminal would send the typed characters back through the master side, and
    // they would stand in the output.
    EXPECT_THAT(run.output, Not(HasSubstr("s3cret"))) << "the password is not echoed";

    // This run gets a pipe, and runProgram gave it a session without a controlling terminal.
    // plinth has to end with advice here and not wait for an answer.
    PlinthRun noTerminal = plinth({ "--user", "alice", "sessions" });
    EXPECT_EQ(noTerminal.status, 2);
    EXPECT_THAT(noTerminal.output, HasSubstr("no terminal to ask on; give --password-file FILE"));
}

TEST_F(PlinthTest, AServerWithoutAnonymousUseAsksForAnAccount)
{
    // Has to be set before start(). Even the list of writers, which the other tests read without
    // an account, then needs a login.
    box.setConfig("anonymousUse", "false");
    start();
    std::string password = account("alice", "secret");
    PlinthRun anonymous = plinth({ "writers" });
    EXPECT_EQ(anonymous.status, 3) << anonymous.output;
    EXPECT_THAT(anonymous.output, HasSubstr("does not allow anonymous use: give --user"));
    EXPECT_EQ(plinth({ "--user", "alice", "--password-file", password, "writers" }).status, 0);
}

TEST_F(PlinthTest, RefusesToSendTheLoginInClearWhenTheServerHasNoTLS)
{
    box.setConfig("SSL", "off");
    start();
    std::string password = account("alice", "secret");
    PlinthRun run = plinth({ "--tls", "--user", "alice", "--password-file", password, "sessions" });
    // The run ends as a failed connection. Going on without encryption would have sent the
    // password in clear.
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_THAT(run.output, HasSubstr("does not offer TLS"));
}

TEST_F(PlinthTest, TakesSettingsFromOptionsThenEnvironmentThenConfigurationFile)
{
    start();
    std::string password = account("alice", "secret");
    // A well-formed address where nothing should answer. A run that takes it fails with this
    // address in its message, which shows which source was used.
    std::string unreachable = "127.0.0.1:" + std::to_string(Sandbox::freePort());
    fs::create_directories(box.path("home/.config/plinth"));
    // Writes the whole file anew, so each step starts from exactly the settings it names.
    auto writeConfig = [&](const std::string& text) { std::ofstream(box.path("home/.config/plinth/config")) << text; };

    writeConfig("# plinth\nserver = " + server() + "\nuser = alice\npassword-file = " + password + "\n");
    PlinthRun fromFile = plinthRaw({ "sessions" });
    EXPECT_EQ(fromFile.status, 0) << "server, user and password file from the file: " << fromFile.output;

    box.setEnv("PLINTH_SERVER", unreachable);
    PlinthRun fromEnvironment = plinthRaw({ "sessions" });
    EXPECT_EQ(fromEnvironment.status, 3) << "the environment comes before the file";
    EXPECT_THAT(fromEnvironment.output, HasSubstr("cannot reach the server at " + unreachable));

    // There is no account bob, so the error itself tells that the user came from the environment
    // although the file says alice.
    box.setEnv("PLINTH_USER", "bob");
    PlinthRun option = plinthRaw({ "--server", server(), "sessions" });
    EXPECT_EQ(option.status, 3) << "the option comes before the environment, whose user is unknown";
    EXPECT_THAT(option.output, HasSubstr("no account bob"));
    // --user wins over PLINTH_USER, while the password file is still taken from the configuration
    // file: each setting is looked up on its own.
    EXPECT_EQ(plinthRaw({ "--server", server(), "--user", "alice", "sessions" }).status, 0);

    // XDG_CONFIG_HOME unset: the file under HOME is read.
    box.unsetEnv("PLINTH_SERVER");
    box.unsetEnv("PLINTH_USER");
    box.unsetEnv("XDG_CONFIG_HOME");
    EXPECT_EQ(plinthRaw({ "sessions" }).status, 0);

    // "~/" in the file is the home directory.
    writePrivate(box.path("home/pw"), "secret\n");
    writeConfig("server = " + server() + "\nuser = alice\npassword-file = ~/pw\n");
    PlinthRun tilde = plinthRaw({ "sessions" });
    EXPECT_EQ(tilde.status, 0) << tilde.output;

    writeConfig("server = " + server() + "\ncolour = blue\n");
    PlinthRun typo = plinthRaw({ "writers" });
    EXPECT_EQ(typo.status, 2);
    // A misspelt setting is an error with its line number, not something to skip, so a typing
    // mistake cannot pass unnoticed.
    EXPECT_THAT(typo.output, HasSubstr("line 2: unknown setting colour"));
}

TEST_F(PlinthTest, RedrawsTheProgressLineOnATerminalAndWritesPlainLinesToAPipe)
{
    start();
    std::string big = box.path("big.bin");
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'x');
        // 24 blocks of 1048576 bytes make 25165824 bytes, shown as 24.0 MB in the text and in full
        // in the JSON progress below.
        for (int i = 0; i < 24; i++)
            out << block;
    }
    insert(0, { "CD-R" });
    RunOptions terminal;
    terminal.terminal = true;
    PlinthRun onTerminal = plinth({ "burn", big }, terminal);
    EXPECT_EQ(onTerminal.status, 0) << onTerminal.output;
    // Redrawn in place: carriage return, the line, erase to its end; each stage on its own line.
    EXPECT_THAT(onTerminal.output, HasSubstr("\ruploading: "));
    EXPECT_THAT(onTerminal.output, HasSubstr("\033[K"));
    EXPECT_THAT(onTerminal.output, HasSubstr("24.0 MB of 24.0 MB, file 1 of 1"));
    EXPECT_THAT(onTerminal.output, HasSubstr("\rinsert a blank CD-R into writer 1\033[K"));
    // The image holds the file and the file system around it, so its size in whole megabytes may
    // be 24 or 25.
    EXPECT_THAT(onTerminal.output, ::testing::ContainsRegex("\rwriting: [0-9.]+%, [0-9]+ MB of 2[45] MB"));
    EXPECT_THAT(onTerminal.output, HasSubstr("\rfixating\033[K"));
    EXPECT_THAT(onTerminal.output, HasSubstr("burnt"));

    PlinthRun piped = plinth({ "burn", "--verify", big });
    EXPECT_EQ(piped.status, 0) << piped.output;
    EXPECT_EQ(piped.output.find('\r'), std::string::npos) << piped.output;
    EXPECT_EQ(piped.output.find('\033'), std::string::npos) << piped.output;
    // ElementsAre wants these lines, no others and in this order. A stage reported twice or out of
    // turn fails as much as a missing one.
    EXPECT_THAT(lines(piped.output),
        ::testing::ElementsAre("uploading 1 file, 24.0 MB", ::testing::MatchesRegex("plinth: submitted as job [0-9]+"), "insert a blank CD-R into writer 1", "making the image",
            "writing", "fixating", "verifying", "burnt; verified: every file matches"));

    EXPECT_THAT(piped.output, Not(HasSubstr("CDRECORD")));
    PlinthRun verbose = plinth({ "-v", "burn", big });
    EXPECT_EQ(verbose.status, 0) << verbose.output;
    EXPECT_THAT(verbose.output, HasSubstr("\nCDRECORD Starting to write CD/DVD at speed"));
    EXPECT_THAT(verbose.output, HasSubstr("\nMKISOFS "));

    PlinthRun quiet = plinth({ "-q", "burn", big });
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output, "") << "nothing but errors";

    // Two copies, on the two writers.
    insert(1, { "CD-R" });
    PlinthRun json = plinth({ "--json", "burn", "--copies", "2", big });
    EXPECT_EQ(json.status, 0) << json.output;
    std::vector<std::string> objects = lines(json.output);
    // Needed before front() and back() are used, which must not be called on an empty vector.
    ASSERT_GE(objects.size(), 3u) << json.output;
    for (const std::string& object : objects) {
        EXPECT_EQ(object.front(), '{') << object;
        EXPECT_EQ(object.back(), '}') << object;
    }
    EXPECT_THAT(objects.front(), HasSubstr(R"({"event":"stage","stage":"upload")"));
    // The count reaches the total: progress is reported up to the last byte, not just at intervals
    // on the way.
    EXPECT_THAT(json.output, HasSubstr(R"("bytes":25165824,"total":25165824)"));
    EXPECT_THAT(json.output, HasSubstr(R"({"event":"stage","stage":"writing")"));
    EXPECT_THAT(json.output, HasSubstr(R"({"event":"copy","copy":1,"ok":true})"));
    EXPECT_THAT(json.output, HasSubstr(R"({"event":"copy","copy":2,"ok":true})"));
    // Which writer takes the second copy depends on how soon the first is done (an appended
    // session of an unchanged file is a few sectors); each medium line names its writer.
    EXPECT_THAT(json.output, ::testing::ContainsRegex(R"(\{"event":"stage","stage":"medium","text":"insert a blank CD-R into writer [12]"\})"))
        << "the writer of each line";
    EXPECT_EQ(objects.back(), R"({"event":"result","ok":true,"exitStatus":0,"message":"burnt"})");
    // The insert-disc message reaches the user without its note to the administrator.
    EXPECT_THAT(json.output, ::testing::ContainsRegex(R"(\{"event":"info","text":"The CD-writer No. [12] [^"]*was reserved for [0-9]+ minutes."\})"));
    EXPECT_THAT(json.output, Not(HasSubstr("To change this default message")));
    EXPECT_THAT(json.output, Not(HasSubstr("in the configuration directory")));
}

TEST_F(PlinthTest, CtrlCDuringAnUploadClosesTheSessionAndExitsNonZero)
{
    start();
    std::string password = account("alice", "secret");
    std::string big = box.path("huge.bin");
    {
        // Sparse here; the server stores every byte it is sent.
        std::ofstream out(big, std::ios::binary);
        // Moving to one byte before 200 MB and writing that byte gives a file of exactly 209715200
        // bytes.
        out.seekp(200LL * 1024 * 1024 - 1);
        out.put('\0');
    }
    RunOptions options;
    options.trigger = "uploading";
    pid_t daemon = box.pid();
    // The server is held still while the interrupt arrives, so that the upload is surely in
    // its middle; it goes on once plinth has noted the Ctrl-C.
    options.onTrigger = [daemon](pid_t plinth, int) {
        ::kill(daemon, SIGSTOP);
        ::kill(plinth, SIGINT);
        // Time for plinth to note the interrupt while the stopped server takes nothing from it. If
        // the server ran on at once, much of the file could arrive before the signal is handled.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(daemon, SIGCONT);
    };
    PlinthRun run = plinth({ "--user", "alice", "--password-file", password, "burn", "--session", "big", big }, options);
    ::kill(daemon, SIGCONT);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("plinth: cancelled during the upload; nothing was burnt"));
    EXPECT_TRUE(box.waitForLog("command: <closeSession>")) << box.log();
    EXPECT_TRUE(box.waitForLog("connection terminated by client")) << "plinth said quit";
    std::string stored = box.spoolDir() + "/alice-big/track001/huge.bin";
    // Part of the file may have been stored; what counts is that the whole of it was not.
    EXPECT_LT(statOf(stored).st_size, 200LL * 1024 * 1024) << "the upload stopped early";
    EXPECT_THAT(box.log(), Not(HasSubstr("burnSession")));
}

TEST_F(PlinthTest, PipelinesItsUploadsWithinAWindowAndEveryFileArrivesIntact)
{
    start();
    std::string password = account("alice", "secret");
    // Three levels of directories and 300 files of many sizes, each with contents of its own.
    std::string tree = box.path("many");
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) {
        // The remainder of 3 picks the level: f000 lies at the top, f001 in a, f002 in a/b, and so
        // on, a hundred files in each.
        std::string dir = i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b/";
        fs::create_directories(tree + "/" + dir);
        char name[32];
        std::snprintf(name, sizeof name, "%sf%03d", dir.c_str(), i);
        std::string contents;
        // The size grows by 37 bytes per file and wraps at 5000: f000 is empty, f001 has 37 bytes
        // and f136 has 5032 - 5000 = 32. The bytes take many values, line feeds and zeros among
        // them, so data mistaken for commands or text would be noticed.
        for (int j = 0; j < (i * 37) % 5000; j++)
            contents.push_back(static_cast<char>((i * 131 + j * 7) % 256));
        std::ofstream(tree + "/" + name, std::ios::binary) << contents;
        ::chmod((tree + "/" + name).c_str(), i % 2 ? 0640 : 0604);
        // Each file has a second of its own, so a time given to the wrong file is noticed.
        struct utimbuf times { 1400000000 + i, 1400000000 + i };
        ::utime((tree + "/" + name).c_str(), &times);
        names.push_back(name);
    }
    // Set after the loop, because each file created in a/b changed the time of that directory.
    struct utimbuf dirTimes { 1300000000, 1300000000 };
    ::utime((tree + "/a/b").c_str(), &dirTimes);

    insert(0, { "CD-R" });
    ReplyHoldingProxy proxy(box.port());
    // --check keeps the run to the upload and the examination of the burn. plinth talks to the
    // proxy's port, and the proxy takes this one connection.
    PlinthRun run = plinthRaw({ "--server", "127.0.0.1:" + std::to_string(proxy.port()), "--user", "alice", "--password-file", password, "burn", "--check", "--session", "many", tree });
    ASSERT_EQ(run.status, 0) << run.output << box.log();
    // The next files went while no reply had come, and no more than a window of them.
    EXPECT_GT(proxy.sentWithoutReply(), 8) << "plinth waited for each reply";
    // The count takes in the mkdir commands as well as the files, since both wait for a reply.
    EXPECT_LE(proxy.sentWithoutReply(), 64);

    std::string stored = box.spoolDir() + "/alice-many/track001/many/";
    for (const std::string& name : names) {
        // ASSERT stops at the first file whose contents differ, so one fault in the stream does
        // not print hundreds of files.
        ASSERT_EQ(Sandbox::readPath(stored + name), Sandbox::readPath(tree + "/" + name)) << name;
        EXPECT_EQ(statOf(stored + name).st_mode & 07777, statOf(tree + "/" + name).st_mode & 07777) << name;
        EXPECT_EQ(statOf(stored + name).st_mtime, statOf(tree + "/" + name).st_mtime) << name;
    }
    EXPECT_EQ(statOf(stored + "a/b").st_mtime, 1300000000) << "a directory keeps its time after its files arrived";
}

TEST_F(PlinthTest, StopsAtTheFirstRefusedFileOfAPipelinedWindowAndAccountsForTheRest)
{
    // A session of at most 1 MB: 1 KB files fit, a 2 MB file among them is refused.
    box.setConfig("maxMBytesPerSession", "1");
    start();
    std::string password = account("alice", "secret");
    std::string tree = box.path("quota");
    fs::create_directories(tree);
    for (int i = 0; i < 200; i++) {
        char name[32];
        // Three digits keep the order of the names the same as that of the numbers, and put
        // f010.big after f010 and before f011.
        std::snprintf(name, sizeof name, "f%03d", i);
        // The letter tells the files apart: f010 is 1024 times "k". All 200 together are 204800
        // bytes, well below 1 MB, so the big file alone goes over the limit.
        std::ofstream(tree + "/" + name) << std::string(1024, static_cast<char>('a' + i % 26));
    }
    std::ofstream(tree + "/f010.big") << std::string(2 << 20, 'B');

    // The replies are held back until plinth has sent its window, so files after the refused
    // one are surely on their way when its refusal arrives.
    ReplyHoldingProxy proxy(box.port());
    PlinthRun run = plinthRaw({ "--server", "127.0.0.1:" + std::to_string(proxy.port()), "--user", "alice", "--password-file", password, "burn", "--check", "--session", "quota", tree });
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("plinth: the files are larger than the server allows for one disc (" + tree + "/f010.big)"));
    EXPECT_THAT(run.output, Not(HasSubstr("checkBurn")));

    // The files before it arrived whole; of those after it, the ones sent before its refusal
    // came are stored and counted; after the refusal plinth sent nothing more.
    std::string stored = box.spoolDir() + "/alice-quota/track001/quota/";
    // The files up to f010 were sent before the refused one and must be complete, whatever
    // happened after it.
    for (int i = 0; i <= 10; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d", i);
        EXPECT_EQ(Sandbox::readPath(stored + name), std::string(1024, static_cast<char>('a' + i % 26))) << name;
    }
    EXPECT_FALSE(fs::exists(stored + "f010.big"));
    // Counts the files behind the refused one that the server stored. The number depends on
    // timing, so it is taken from the spool and compared with what plinth reports and what the
    // proxy saw.
    int after = 0;
    for (int i = 11; i < 200; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d", i);
        after += fs::exists(stored + name) ? 1 : 0;
    }
    // Without a single file behind the refused one there would be nothing to account for, and the
    // checks that follow would not test what they are for.
    ASSERT_GT(after, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("plinth: the server stored " + std::to_string(after) + " files sent after " + tree + "/f010.big before its refusal came"));
    std::vector<std::string> uploads = proxy.uploads();
    auto refused = std::find(uploads.begin(), uploads.end(), "putFile quota/f010.big");
    ASSERT_NE(refused, uploads.end());
    // The commands after the refused one in the proxy's list. Taking one off leaves the refused
    // file itself out of the count.
    EXPECT_EQ(uploads.end() - refused - 1, after) << "every file sent after it was stored: nothing was lost or left unread";
    EXPECT_LT(after, 64) << "nothing is sent once the refusal is read";
}

TEST_F(PlinthTest, ChecksABurnFirstSavesItsChecksumsAndChecksADiscAgainstThem)
{
    start();
    std::string tree = makeTree();
    insert(0, { "CD-R" });

    // Before anything is written: the size, the media it fits on, the writer with its disc.
    PlinthRun check = plinth({ "burn", "--check", "--writer", "1", tree });
    ASSERT_EQ(check.status, 0) << check.output << box.log();
    // The line is accepted either after other output or as the very first one.
    EXPECT_TRUE(std::regex_search(check.output, std::regex("\nimage [0-9]+ sectors [0-9]+ MB\n|^image [0-9]+ sectors"))) << check.output;
    EXPECT_THAT(check.output, HasSubstr("on CD-R 650 MB: fits\n"));
    EXPECT_TRUE(std::regex_search(check.output, std::regex("writer 1 [^:]+: CD-R, 681 MB free, fits, multisession 0,0, about"))) << check.output;
    EXPECT_THAT(check.output, HasSubstr("fits on 1 writer"));
    EXPECT_THAT(showDrive(0), HasSubstr("blank")) << "nothing was written";

    std::string sums = box.path("sums.sha256");
    PlinthRun burn = plinth({ "burn", "--manifest", sums, tree });
    ASSERT_EQ(burn.status, 0) << burn.output << box.log();
    // Every file of the tree, the followed link as the file it points to; sha256sum agrees.
    std::vector<std::string> listed = lines(Sandbox::readPath(sums));
    // Four lines for the three files and the link, since the link counts as a file with the
    // contents of its target.
    EXPECT_EQ(listed.size(), 4u) << Sandbox::readPath(sums);
    // The list names its files from the burnt directory on, as tree/readme.txt, so sha256sum has
    // to run in the directory that contains tree.
    EXPECT_EQ(std::system(("cd " + shellQuoted(box.root()) + " && sha256sum --quiet -c " + shellQuoted(sums)).c_str()), 0);

    // A disc as mounted: the tree and the checksums at its root.
    std::string mounted = box.path("mnt");
    fs::create_directories(mounted);
    // The link is copied as a link. It leads to a file within the copy, so the check has to follow
    // it and accept it.
    fs::copy(tree, mounted + "/tree", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(sums, mounted + "/SHA256SUMS");
    PlinthRun good = plinth({ "check", mounted });
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_THAT(good.output, HasSubstr("tree/readme.txt: OK\n"));
    EXPECT_THAT(good.output, HasSubstr("all 4 files match"));

    std::ofstream(mounted + "/tree/run.sh") << "changed\n";
    // Adds a fifth entry, whose name leads out of the directory. It must be refused because of its
    // name, before its checksum matters.
    std::ofstream(mounted + "/SHA256SUMS", std::ios::app) << std::string(64, '0') << "  ../outside\n";
    PlinthRun bad = plinth({ "check", mounted });
    EXPECT_EQ(bad.status, 1) << bad.output;
    EXPECT_THAT(bad.output, HasSubstr("tree/run.sh: FAILED\n"));
    EXPECT_THAT(bad.output, HasSubstr("../outside: refused (outside the disc)\n"));
    // Four files of the tree and the added entry make five; the changed run.sh and the refused
    // path are the two.
    EXPECT_THAT(bad.output, HasSubstr("2 of 5 files do not match"));
    EXPECT_EQ(plinth({ "check", box.path("nowhere") }).status, 1);
}

TEST_F(PlinthTest, AFailedVerificationNamesTheFilesThatDiffer)
{
    start();
    std::string tree = makeTree();
    insert(0, { "CD-R" });
    // Set once the disc is in the drive and before the burn, so what is written differs from the
    // source and the verification has something to find.
    ASSERT_EQ(box.run({ "fault", "0", "corrupt" }, "", "vdrive").status, 0);
    PlinthRun piped = plinth({ "burn", "--verify", tree });
    EXPECT_EQ(piped.status, 1) << piped.output;
    std::smatch found;
    // The test does not lay down which file is hit. It takes the path from the message and expects
    // the same one from the JSON run, which burns the same tree to a new disc with the same fault.
    ASSERT_TRUE(std::regex_search(piped.output, found, std::regex("\nplinth: the disc does not match its source, 1 difference: (/tree/[^ \n]+) differs\n")))
        << piped.output;
    std::string file = found[1];
    EXPECT_THAT(piped.output, Not(HasSubstr("verify errors")));
    EXPECT_EQ(piped.output.find("plinth: the disc does not match"), piped.output.rfind("plinth: the disc does not match")) << "said once: " << piped.output;

    insert(0, { "CD-R" });
    // The fault is asked for again, for the new disc.
    ASSERT_EQ(box.run({ "fault", "0", "corrupt" }, "", "vdrive").status, 0);
    PlinthRun json = plinth({ "--json", "burn", "--verify", tree });
    EXPECT_EQ(json.status, 1) << json.output;
    EXPECT_THAT(json.output, HasSubstr(R"({"event":"difference","text":")" + file + R"( differs"})"));
    EXPECT_THAT(json.output, HasSubstr(R"("message":"the disc does not match its source, 1 difference: )" + file + R"( differs"})"));
}

// Names beyond Latin-1 go on the disc as they are, in Rock Ridge as UTF-8 and in Joliet as UCS-2,
// and the saved checksums hold for the tree read back; a name the disc cannot hold is refused
// with its reason before anything is written.
TEST_F(PlinthTest, BurnsNonLatinNamesAsTheyAreAndRefusesNamesTheDiscCannotHold)
{
    start();
    insert(0, { "CD-R" });
    // The literal is cut before "c" and "d" because a hex escape takes in all hex digits that
    // follow: joined, \xaf and c would be read as one number too large for a char.
    const std::string name = "\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"; // Ünïcødé_日本語.txt
    const std::string folder = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"; // 日本語
    std::string tree = box.path("uni");
    fs::create_directories(tree + "/" + folder);
    std::ofstream(tree + "/" + name) << "unicode contents\n";
    std::ofstream(tree + "/" + folder + "/" + name) << std::string(5000, 'u');

    std::string sums = box.path("sums.sha256");
    PlinthRun burn = plinth({ "burn", "--manifest", sums, tree });
    ASSERT_EQ(burn.status, 0) << burn.output << box.log();

    std::string listing = capture("isoinfo -i " + shellQuoted(disc(0)) + " -R -f 2>/dev/null");
    // The listing also holds the root and the directory uni, so these three names are looked for
    // among the others.
    EXPECT_THAT(lines(listing), ::testing::IsSupersetOf({ "/uni/" + name, "/uni/" + folder, "/uni/" + folder + "/" + name })) << listing;
    // Joliet holds the name in UCS-2: Ü, n, ï, ..., 日, 本, 語.
    const char ucs2[] = "\x00\xdc\x00n\x00\xef\x00\x63\x00\xf8\x00\x64\x00\xe9\x00_\x65\xe5\x67\x2c\x8a\x9e\x00.\x00t\x00x\x00t";
    // The length is given because each Latin character has a zero byte in front of it, and a
    // string built without a length would end at the first one. The 1 taken off is the closing
    // zero of the literal.
    EXPECT_NE(Sandbox::readPath(disc(0)).find(std::string(ucs2, sizeof ucs2 - 1)), std::string::npos) << "the Joliet name";

    // The tree read back from the disc under its Rock Ridge names passes the saved checksums.
    std::string back = box.path("back");
    // Rebuilds the tree under the names in the checksum list, which begin with uni/. sha256sum,
    // run in that directory, then finds each file under its listed name.
    for (const std::string& file : { "uni/" + name, "uni/" + folder + "/" + name }) {
        fs::create_directories(fs::path(back + "/" + file).parent_path());
        std::ofstream(back + "/" + file, std::ios::binary) << capture("isoinfo -i " + shellQuoted(disc(0)) + " -R -x " + shellQuoted("/" + file) + " 2>/dev/null");
    }
    EXPECT_EQ(Sandbox::readPath(back + "/uni/" + folder + "/" + name), std::string(5000, 'u'));
    EXPECT_EQ(lines(Sandbox::readPath(sums)).size(), 2u) << Sandbox::readPath(sums);
    EXPECT_EQ(std::system(("cd " + shellQuoted(back) + " && sha256sum --quiet -c " + shellQuoted(sums)).c_str()), 0) << Sandbox::readPath(sums);

    struct Case {
        std::string file;
        std::string refusal;
    };
    // The first name holds byte EF followed by plain letters, which no UTF-8 sequence allows; the
    // message shows the byte as \xEF. The second has 100 + 4 = 104 characters, one more than
    // Joliet takes.
    const Case cases[] = {
        { "na\xefve.txt", "file name cannot go on the disc: bad/na\\xEFve.txt is not UTF-8; rename it" },
        { std::string(100, 'a') + ".txt", "file name cannot go on the disc: bad/" + std::string(100, 'a')
                + ".txt is longer than the 103 characters Joliet holds; shorten it or burn without Joliet" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        std::string bad = box.path("bad");
        // Removes the name of the row before, so that each refusal can come from the present name
        // alone.
        fs::remove_all(bad);
        fs::create_directories(bad);
        std::ofstream(bad + "/" + c.file) << "x\n";
        PlinthRun check = plinth({ "burn", "--check", bad });
        EXPECT_NE(check.status, 0) << check.output;
        EXPECT_THAT(check.output, HasSubstr(c.refusal)) << box.log();
        PlinthRun refused = plinth({ "burn", bad });
        EXPECT_NE(refused.status, 0) << refused.output;
        EXPECT_THAT(refused.output, HasSubstr(c.refusal));
        // The one session is from the burn at the start of the test; neither the check nor the
        // burn of a bad name has added to it.
        EXPECT_THAT(showDrive(0), HasSubstr("1 session(s)")) << "nothing more was written";
    }
}

namespace {

// A server that speaks just enough of the protocol to get plinth talking and then says what a
// test wants: answer gives the bytes sent back for each line plinth sends ("ORVP" first), and a
// GET is answered with page. With endless set, the reply to "ORVP" is a line without end, sent
// until plinth stops reading or endlessLimit bytes went out.
class HostileServer {
public:
    using Answer = std::function<std::string(const std::string& line)>;

    // Listens but does not answer yet: connections wait in the queue until start() is called. That
    // leaves time to set endless before the thread reads it.
    HostileServer(Answer answer, std::string page = "") : m_answer(std::move(answer)), m_page(std::move(page))
    {
        m_listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!m_listener || ::bind(m_listener.get(), reinterpret_cast<struct sockaddr*>(&address), size) != 0 || ::listen(m_listener.get(), 8) != 0
            || ::getsockname(m_listener.get(), reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("HostileServer: no listening socket");
        m_port = ntohs(address.sin_port);
    }
    ~HostileServer()
    {
        m_stop = true;
        // A server that was not started has no thread to join.
        if (m_thread.joinable())
            m_thread.join();
    }
    void start()
    {
        m_thread = std::thread([this] { serve(); });
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    int connections() const { return m_connections; }
    size_t endlessSent() const { return m_endlessSent; }

    // Not atomic, so it has to be set before start().
    bool endless = false;
    static constexpr size_t endlessLimit = 96 * 1024 * 1024;

private:
    void serve()
    {
        // Serves the connections one after the other on this thread. A second client waits until
        // talk() is done with the first, and the short poll lets the destructor end the loop.
        while (!m_stop) {
            struct pollfd p { m_listener.get(), POLLIN, 0 };
            if (::poll(&p, 1, 50) != 1)
                continue;
            UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client)
                continue;
            m_connections++;
            talk(client.get());
        }
    }

    // Sends all bytes unless plinth stops taking them for two seconds.
    static bool sendAll(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            struct pollfd p { fd, POLLOUT, 0 };
            // A client that no longer reads lets its buffers fill up, and the socket then stops
            // being writable. The time limit turns that into false where a send would wait without
            // end.
            if (::poll(&p, 1, 2000) != 1)
                return false;
            ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

    void talk(int fd)
    {
        std::string received;
        for (;;) {
            // One read may bring several lines or half of one. The complete lines are answered in
            // turn, and the rest stays in received until its line feed comes.
            size_t end = received.find('\n');
            if (end == std::string::npos) {
                struct pollfd p { fd, POLLIN, 0 };
                char chunk[4096];
                // Five seconds without a byte count as the end of the conversation, so a client
                // that falls silent does not hold the thread for good.
                ssize_t got = ::poll(&p, 1, 5000) == 1 ? ::recv(fd, chunk, sizeof chunk, 0) : 0;
                if (got <= 0 || m_stop)
                    return;
                received.append(chunk, static_cast<size_t>(got));
                continue;
            }
            std::string line = received.substr(0, end);
            received.erase(0, end + 1);
            // A request for the page is known by its first line, and its header lines are not
            // waited for. Returning closes the connection, which in HTTP/1.0 marks the end of the
            // page.
            if (line.rfind("GET ", 0) == 0) {
                sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + m_page);
                return;
            }
            if (line == "quit") {
                sendAll(fd, "OK bye\n");
                return;
            }
            if (!sendAll(fd, m_answer(line)))
                return;
            // The answer to "ORVP" has gone out just before this. If it has no line feed, the
            // bytes sent here continue its line, which is how the test with endless gets a line
            // without end.
            if (endless && line == "ORVP") {
                std::string chunk(64 * 1024, 'a');
                // Counts the chunks that were sent whole. Up to 1536 chunks of 64 KB make the 96
                // MB of the limit; a client that closes or stops reading ends it sooner.
                while (m_endlessSent < endlessLimit && sendAll(fd, chunk))
                    m_endlessSent += chunk.size();
                return;
            }
        }
    }

    Answer m_answer;
    std::string m_page;
    UniqueFd m_listener;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
    // Read by the test while the server's thread may still be changing it, as is m_endlessSent.
    std::atomic<int> m_connections { 0 };
    std::atomic<size_t> m_endlessSent { 0 };
};

// The greeting in the form plinth expects: information and hints first, then the line with OK that
// ends a reply.
const char* const opening = "INFO ZEDavuzov Pro 2.8.1\nHINT maxCopies 10\nOK connected\n";

// The answers of a well-behaved server to what plinth sends before and after a command.
std::string politeAnswer(const std::string& line)
{
    if (line == "ORVP")
        return opening;
    return "OK done\n";
}

bool hasControlCharacters(const std::string& text)
{
    // The cast matters where char is signed: the bytes of UTF-8 text would be negative there, so
    // below 0x20, and taken for control characters. The line feed is allowed, but a tab, a
    // carriage return and the escape character are not.
    return std::any_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f; });
}

} // namespace

TEST_F(PlinthTest, ShowsTheControlCharactersOfAHostileServerInsteadOfObeyingThem)
{
    // Sequences a terminal would act on: clear the screen, set the window title, go back to the
    // start of the line. After them comes text that would then look like plinth's own report of
    // success.
    const std::string forged = "\033[2J\033]0;owned\007\rplinth: burnt";
    // The same bytes in caret notation, where a control character is shown as the one 64 places
    // above it: escape, 27, as ^[, the bell, 7, as ^G and the carriage return, 13, as ^M.
    const std::string shown = "^[[2J^[]0;owned^G^Mplinth: burnt";
    HostileServer server(
        [&](const std::string& line) -> std::string {
            if (line == "ORVP")
                return opening;
            if (line == "listWriters")
                return "HINT 1 EVIL\033[5m DRIVE\nOK 1 writer\n";
            if (line == "listSessions")
                return "HINT mine\033[8m\nOK 1 session\n";
            if (line.rfind("getSessionInfo ", 0) == 0)
                return "HINT files 3\033[1A\nHINT tracks 1\nOK info\n";
            if (line == "blank fast")
                return "HINT writer reserved\nINFO \033[2Jscreen cleared\nCDRECORD \033[?25l\033[1m\nERR " + forged + "\n";
            return "OK done\n";
        },
        "<table><tr><td>1</td><td>EVIL\033[5m DRIVE</td><td>CD-R, CD\033[2J-RW</td><td>free\rplinth: ok</td><td>\xc2\x9b" "1A</td></tr>"
        "<tr><td>Connections</td><td>1</td><td>10</td></tr></table>");
    server.start();
    std::string password = box.path("password");
    writePrivate(password, "secret\n");

    // Each row sends its text by another way: the writer list, the status page, the session hints
    // and the lines of a job. expected holds the visible form of what was sent.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> expected;
    } cases[] = {
        { "writer names and media", { "writers" }, { " 1  EVIL^[[5m DRIVE", "CD-R, CD^[[2J-RW" } },
        { "status page texts", { "status" }, { "writer 1  EVIL^[[5m DRIVE", "free^Mplinth: ok", "M-^[1A" } },
        { "session names and counts", { "--user", "anna", "--password-file", password, "sessions" }, { "mine^[[8m", "3^[[1A files" } },
        { "job lines and the ERR text", { "-v", "blank" }, { "^[[2Jscreen cleared", "CDRECORD ^[[?25l^[[1m", "plinth: " + shown } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args { "--server", server.address() };
        args.insert(args.end(), c.args.begin(), c.args.end());
        PlinthRun run = plinthRaw(args);
        for (const std::string& text : c.expected)
            EXPECT_THAT(run.output, HasSubstr(text)) << run.output;
        EXPECT_FALSE(hasControlCharacters(run.output)) << run.output;
        // U+009B does the work of escape and "[" in a single character, and its bytes in UTF-8 are
        // above 0x7f, so hasControlCharacters does not report it. The status row expects it as
        // M-^[, the mark for 128 and the sign for 27.
        EXPECT_THAT(run.output, Not(HasSubstr("\xc2\x9b")));
    }

    // Refused at the door, with the same forgery.
    HostileServer refusing([&](const std::string&) { return "INFO ZEDavuzov Pro 2.8.1\nERR " + forged + "\n"; });
    refusing.start();
    PlinthRun refused = plinthRaw({ "--server", refusing.address(), "writers" });
    // The error comes in the greeting, before any command. It counts as a failed connection, and
    // its text has to be shown in the same visible form.
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("refused the connection: " + shown + "\n"));
    EXPECT_FALSE(hasControlCharacters(refused.output)) << refused.output;
}

TEST_F(PlinthTest, AReplyLineWithoutEndEndsTheConnectionInsteadOfFillingMemory)
{
    // "INFO " has no line feed, so all that the server sends after it belongs to one line. Other
    // lines get an empty answer.
    HostileServer server([](const std::string& line) { return line == "ORVP" ? std::string("INFO ") : std::string(); });
    server.endless = true;
    server.start();
    PlinthRun run = plinthRaw({ "--server", server.address(), "writers" });
    EXPECT_EQ(run.status, 3) << run.output.substr(0, 2000);
    EXPECT_THAT(run.output, HasSubstr("did not greet: The server sent a line of more than 8191 bytes\n")) << run.output.substr(0, 2000);
    // A quarter of the limit is 24 MB. plinth gives up after 8191 bytes, but the socket buffers
    // take in more than it reads, so the bound leaves room for them.
    EXPECT_LT(server.endlessSent(), HostileServer::endlessLimit / 4) << "plinth read on";
}

TEST_F(PlinthTest, WithTlsTheStatusPageIsRefusedBeforeAnythingGoesInClear)
{
    HostileServer server(politeAnswer, "<table><tr><td>1</td><td>DRIVE</td><td>CD-R</td><td>free</td><td></td></tr></table>");
    server.start();
    // The list of writers is included because it reads the status page as well.
    for (const char* command : { "status", "writers" }) {
        SCOPED_TRACE(command);
        PlinthRun run = plinthRaw({ "--server", server.address(), "--tls", command });
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_THAT(run.output, HasSubstr("plinth: plinth " + std::string(command) + " reads the server's status page, which cannot be fetched over TLS yet; with --tls plinth does not fetch it in clear\n"));
    }
    // Checked before the run without --tls below, which does connect and would raise the count.
    EXPECT_EQ(server.connections(), 0) << "nothing was sent, not even the request for TLS";
    EXPECT_EQ(plinthRaw({ "--server", server.address(), "status" }).status, 0) << "without --tls the page is read as before";
}

TEST_F(PlinthTest, CheckRefusesALinkOutOfTheDisc)
{
    std::string mounted = box.path("mnt");
    fs::create_directories(mounted);
    std::ofstream(mounted + "/notes.txt") << "on the disc\n";
    std::ofstream(box.path("outside.txt")) << "the machine's own\n";
    fs::create_symlink(box.path("outside.txt"), mounted + "/link");
    fs::create_symlink("notes.txt", mounted + "/shortcut");
    // sha256sum prints the 64 hex digits of the sum ahead of the file name.
    std::string notes = capture("sha256sum " + shellQuoted(mounted + "/notes.txt")).substr(0, 64);
    std::string outside = capture("sha256sum " + shellQuoted(box.path("outside.txt"))).substr(0, 64);
    // All three sums are right for what the names lead to. The link out of the disc is thus
    // refused for where it leads, not because its contents fail to match.
    std::ofstream(mounted + "/SHA256SUMS") << notes << "  notes.txt\n" << outside << "  link\n" << notes << "  shortcut\n";
    PlinthRun run = plinthRaw({ "check", mounted });
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_THAT(run.output, HasSubstr("notes.txt: OK\n"));
    EXPECT_THAT(run.output, HasSubstr("shortcut: OK\n")) << "a link that stays on the disc";
    EXPECT_THAT(run.output, HasSubstr("link: refused (a link out of the disc)\n"));
    EXPECT_THAT(run.output, HasSubstr("1 of 3 files do not match"));
}

// Jobs like a print queue: a detached burn gets its number at once, is listed, cannot be
// cancelled by another account, is followed to its end; an administrator cancels anyone's.
TEST_F(PlinthTest, DetachedJobsAreListedCancelledByTheirOwnerOrAnAdministratorAndFollowed)
{
    box.setConfig("administrators", "carol, root");
    start();
    std::vector<std::string> anna { "--user", "anna", "--password-file", account("anna", "anna-secret") };
    std::vector<std::string> bob { "--user", "bob", "--password-file", account("bob", "bob-secret") };
    std::vector<std::string> carol { "--user", "carol", "--password-file", account("carol", "carol-secret") };
    // Builds the arguments of one user's command, login first. who is a copy, so the three logins
    // can be used again.
    auto as = [](std::vector<std::string> who, std::vector<std::string> args) {
        who.insert(who.end(), args.begin(), args.end());
        return who;
    };
    std::string tree = makeTree();

    // No disc yet: the job waits on the server, plinth does not.
    PlinthRun detached = plinth(as(anna, { "burn", "--detach", tree + "/." }));
    ASSERT_EQ(detached.status, 0) << detached.output;
    // The number can be written out because the server is new in this test and this is its first
    // job.
    EXPECT_THAT(detached.output, HasSubstr("plinth: submitted as job 1\n"));
    EXPECT_THAT(detached.output, HasSubstr("job 1 goes on without plinth: plinth wait 1 follows it, plinth cancel 1 stops it"));

    PlinthRun jobs = plinth({ "jobs" });
    EXPECT_EQ(jobs.status, 0) << jobs.output;
    EXPECT_THAT(jobs.output, ::testing::ContainsRegex("\n1 +burn +anna +"));
    // Its writer waits for the disc reserved, and the listing names what the writer does.
    std::string listed;
    // The job may not have reached its writer when the first listing is made. Up to 50 listings
    // with pauses of 100 ms between them give it about five seconds or more, and the check below
    // shows the last one if it did not get there.
    for (int tries = 0; tries < 50 && listed.find("reserved on writer 1, 0%") == std::string::npos; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listed = plinth({ "jobs" }).output;
    }
    EXPECT_THAT(listed, ::testing::ContainsRegex("\n1 +burn +anna +reserved on writer 1, 0%\n")) << listed;

    struct Refusal {
        const char* name;
        std::vector<std::string> args;
        // Refusals by the server end with 1; a job number that is not a number is a mistake in the
        // arguments and ends with 2.
        int status;
        std::string message;
    } refusals[] = {
        { "another account", as(bob, { "cancel", "1" }), 1, "job 1 is not yours: only its owner or an administrator may cancel it" },
        { "another account follows", as(bob, { "wait", "1" }), 1, "job 1 is not yours: only its owner or an administrator may follow it" },
        { "anonymous", { "cancel", "1" }, 1, "job 1 is not yours" },
        { "no such job", as(anna, { "cancel", "9" }), 1, "no job 9" },
        { "not a number", as(anna, { "cancel", "one" }), 2, "--job needs a whole number" },
    };
    for (const Refusal& r : refusals) {
        PlinthRun run = plinth(r.args);
        EXPECT_EQ(run.status, r.status) << r.name << "\n" << run.output;
        EXPECT_THAT(run.output, HasSubstr(r.message)) << r.name;
    }

    // The disc comes: the owner follows the job to its end, with its progress.
    insert(0, { "CD-R" });
    PlinthRun waited = plinth(as(anna, { "wait", "1" }));
    EXPECT_EQ(waited.status, 0) << waited.output;
    EXPECT_THAT(waited.output, HasSubstr("writing"));
    EXPECT_THAT(waited.output, HasSubstr("job 1 done"));
    EXPECT_THAT(plinth({ "jobs" }).output, HasSubstr("no jobs"));

    // A second one, cancelled by an administrator while it waits for its disc.
    ASSERT_EQ(box.run({ "remove", "0" }, "", "vdrive").status, 0);
    PlinthRun second = plinth(as(anna, { "--json", "burn", "--detach", tree + "/." }));
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_THAT(second.output, HasSubstr("{\"event\":\"job\",\"number\":2}"));
    PlinthRun cancelled = plinth(as(carol, { "cancel", "2" }));
    EXPECT_EQ(cancelled.status, 0) << cancelled.output;
    // The job was cancelled before anyone followed it. Its owner can still ask for its outcome and
    // gets a failure, with the cancel as the reason.
    PlinthRun failed = plinth(as(anna, { "wait", "2" }));
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_THAT(failed.output, HasSubstr("cancel"));
    EXPECT_TRUE(box.waitForLog("job 2 of anna cancelled by carol", 5000)) << box.log();
}

// The disc in a writer without a burn, and its tray.
TEST_F(PlinthTest, InfoShowsTheDiscInAWriterAndEjectOpensItsTray)
{
    start();
    insert(0, { "CD-R" });
    PlinthRun blank = plinth({ "info", "1" });
    EXPECT_EQ(blank.status, 0) << blank.output;
    EXPECT_THAT(blank.output, HasSubstr("medium:    CD-R\n"));
    EXPECT_THAT(blank.output, HasSubstr("blank:     yes\n"));
    EXPECT_THAT(blank.output, HasSubstr("sessions:  0\n"));
    EXPECT_THAT(blank.output, HasSubstr("free:      "));

    // The "/." puts the contents of the tree at the root. The volume name given here is the one
    // info has to read from the disc afterwards.
    PlinthRun burnt = plinth({ "burn", "--volume-id", "HOLIDAYS", makeTree() + "/." });
    ASSERT_EQ(burnt.status, 0) << burnt.output;
    PlinthRun written = plinth({ "info", "1" });
    EXPECT_EQ(written.status, 0) << written.output;
    EXPECT_THAT(written.output, HasSubstr("blank:     no\n"));
    EXPECT_THAT(written.output, HasSubstr("sessions:  1\n"));
    EXPECT_THAT(written.output, HasSubstr("volume:    HOLIDAYS\n"));

    PlinthRun ejected = plinth({ "eject", "1" });
    EXPECT_EQ(ejected.status, 0) << ejected.output;
    EXPECT_THAT(ejected.output, HasSubstr("the tray of writer 1 is open"));
    // The drive itself says that its tray is open, so the check does not rest on plinth's own
    // message.
    EXPECT_THAT(showDrive(0), HasSubstr("open"));

    PlinthRun unknown = plinth({ "eject", "7" });
    EXPECT_EQ(unknown.status, 2) << unknown.output;
    EXPECT_THAT(unknown.output, HasSubstr("the server has no writer \"7\""));
}
