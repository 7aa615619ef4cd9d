/*
 * Checks child process handling by starting real programs: shell scripts, ls, cat, sleep and paths
 * that cannot be run. The usual path is to build the argument list, start, read lines until none
 * is left and then ask for the result, which also reaps the child. The second argument of start
 * decides what the line reader delivers: output and errors together with false, errors alone with
 * true, while standard output then waits on a descriptor for the caller. The log and the cancel
 * markers in /tmp outlive a process object, so tests that touch them clean up after themselves.
 */
#include "process/Process.h"

#include "TestFiles.h"
#include "core/Exception.h"
#include "log/Log.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Stops at the first empty optional, which stands for the end of the output. The timeout holds for
// a single readLine call, not for the whole loop, and running into it throws instead of giving a
// shorter list.
std::vector<std::string> allLines(Process& process, int timeout = 5)
{
    std::vector<std::string> lines;
    while (std::optional<String> line = process.readLine(timeout))
        lines.push_back(line->str());
    return lines;
}

// A small script run by the shell, made at test time.
class Shell : public Process {
public:
    // The script is handed on as a String, because the char pointer form of addArg takes a printf
    // format, as in "a%d" below.
    explicit Shell(const char* script)
        : Process("/bin/sh")
    {
        addArg("-c");
        addArg(String(script));
    }
};

// Log settings changed by a test are put back, so every test starts from the same level.
class LogSettings {
public:
    // The destructor sets fixed values, such as level 1, not the ones it found, so an inner object
    // would not give an outer one its settings back.
    LogSettings(int level, const char* debug) { Log::instance().configure(level, false, String(debug)); }
    ~LogSettings() { Log::instance().configure(1, false, String("")); }
};

TEST(Process, ArgumentListHasItsLimits)
{
    Process process("prog");
    // The program name is argument 0 and counts, so i runs from 1 to 254, the total becomes 255
    // and the last text is "a254".
    for (int i = 1; i < Process::maxArgs; ++i)
        process.addArg("a%d", i);
    EXPECT_EQ(process.getArgCount(), 255);
    try {
        process.addArg(String("one too many"));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // The text is compared exactly as thrown, spelling included, so a new wording in addArg
        // has to be made here too.
        EXPECT_STREQ(e.what(), "Process::addArg: to many args");
    }
    // The formatting overload obeys the same limit, and a refused argument leaves the count and
    // the last entry as they were.
    EXPECT_THROW(process.addArg("%s", "x"), Exception);
    EXPECT_EQ(process.getArgCount(), 255);
    EXPECT_EQ(process.getArg(254).str(), "a254");

    Process longArgs("prog");
    // Overlong arguments are cut, not refused: 2000 characters come back as 1023 through either
    // overload.
    longArgs.addArg(String(std::string(2000, 'y')));
    longArgs.addArg("%s", std::string(2000, 'z').c_str());
    EXPECT_EQ(longArgs.getArg(1).length(), 1023);
    EXPECT_EQ(longArgs.getArg(2).length(), 1023);
}

TEST(Process, AddArgsSplitsAtBlanksAndTabsLiterally)
{
    Process process("prog");
    // A run of blanks and tabs is one separator, and runs at the ends give no empty argument. The
    // three calls therefore add 2, 2 and 0 arguments to the program name, which makes 5.
    process.addArgs(String("  -v \t-dao  "));
    process.addArgs(String("dev=%s\t\t100%"));
    process.addArgs(String(" \t "));
    ASSERT_EQ(process.getArgCount(), 5);
    EXPECT_EQ(process.getArg(1).str(), "-v");
    EXPECT_EQ(process.getArg(2).str(), "-dao");
    EXPECT_EQ(process.getArg(3).str(), "dev=%s");
    EXPECT_EQ(process.getArg(4).str(), "100%");
}

// One row of the result table: argv[0] is the program and the rest its arguments, dir goes to
// start as it is, and result is what getResult has to return.
struct ResultCase {
    const char* name;
    std::vector<std::string> argv;
    const char* dir;
    int result;
};

// A child ended by a signal gives 1000 plus the signal number: SIGTERM is 15, hence 1015, and
// SIGKILL is 9, hence 1009. A program that cannot be run gives 128, whether it is absent, not on
// the path or not executable. A directory that cannot be entered gives 129, although the program
// itself exists.
const ResultCase resultCases[] = {
    { "exitStatus", { "/bin/sh", "-c", "exit 7" }, nullptr, 7 },
    { "success", { "true" }, nullptr, 0 },
    { "killedBySigterm", { "/bin/sh", "-c", "kill -TERM $$" }, nullptr, 1015 },
    { "killedBySigkill", { "/bin/sh", "-c", "kill -KILL $$" }, nullptr, 1009 },
    { "missingPath", { "/nonexistent/zed-tool" }, nullptr, 128 },
    { "notOnPath", { "zed-no-such-tool-anywhere" }, nullptr, 128 },
    { "notExecutable", { "/etc/hostname" }, nullptr, 128 },
    { "badDirectory", { "true" }, "/nonexistent/dir", 129 },
};

// gtest prints a case by its name, not by its bytes.
void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class ProcessResults : public testing::TestWithParam<ResultCase> {};

TEST_P(ProcessResults, MapTheWaitStatus)
{
    const ResultCase& c = GetParam();
    Process process(String(c.argv[0]));
    for (size_t i = 1; i < c.argv.size(); ++i)
        process.addArg(String(c.argv[i]));
    process.start(c.dir, false);
    // This holds for the rows that cannot run as well: start returns normally, the output is
    // simply empty, and the failure shows in the result.
    EXPECT_FALSE(process.readLine(5).has_value());
    EXPECT_EQ(process.getResult(), c.result);
    // A child can be waited for only once, so the second call has to answer from what the first
    // one kept.
    EXPECT_EQ(process.getResult(), c.result) << "stored result";
}

// gtest needs unique instance names made of letters, digits and underscores, so the name of a new
// row must keep to that.
INSTANTIATE_TEST_SUITE_P(Results, ProcessResults, testing::ValuesIn(resultCases),
    [](const testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST(Process, NeverStartedHasNoResult)
{
    Process process("true");
    // Without a start there is no child to ask: pid and result are both -1, and reading reports
    // the end of the output instead of a timeout.
    EXPECT_EQ(process.getPid(), -1);
    EXPECT_EQ(process.getResult(), -1);
    EXPECT_FALSE(process.readLine(1).has_value());
}

TEST(Process, RunReadsEverythingAndJoinsStandardError)
{
    // Both streams share one pipe here, so "two" keeps its place between the others. A carriage
    // return before the line feed is dropped, and the last line counts even without a line feed.
    Shell process("echo one; echo two >&2; printf 'three\\r\\nfour'; exit 3");
    process.start(nullptr, false);
    EXPECT_EQ(allLines(process), (std::vector<std::string> { "one", "two", "three", "four" }));
    EXPECT_EQ(process.getResult(), 3);

    Shell plain("echo x; exit 4");
    EXPECT_EQ(plain.run(), 4);
}

TEST(Process, SeparateStandardErrorLeavesStandardOutputToTheCaller)
{
    Shell process("echo out; echo err >&2");
    process.start(nullptr, true);
    EXPECT_EQ(allLines(process), std::vector<std::string> { "err" });
    char buffer[16] = {};
    ASSERT_GE(process.stdoutReadFd(), 0);
    // The script writes "out" before "err", and the error stream has already been read to its end,
    // so all 4 bytes are waiting and one read gets them. The zero-filled buffer supplies the end
    // of the string.
    EXPECT_EQ(read(process.stdoutReadFd(), buffer, sizeof buffer), 4);
    EXPECT_STREQ(buffer, "out\n");
    EXPECT_EQ(process.getResult(), 0);
}

TEST(Process, WorkingDirectoryIsEntered)
{
    TempDir dir("zprocess");
    Process process("pwd");
    process.start(dir.path().c_str(), false);
    // The child reports its directory with links resolved, so the expected path is made canonical
    // too; a temporary directory reached through a link would differ otherwise.
    EXPECT_EQ(allLines(process), std::vector<std::string> { fs::canonical(dir.path()).string() });
}

TEST(Process, StandardInputIsFedThroughThePipe)
{
    Shell process("read a; read b; echo \"$b-$a\"");
    process.start(nullptr, false);
    const char input[] = "first\nsecond\n";
    size_t done = 0;
    // A write may take just part of the text, so the next one goes on from done. The minus 1 keeps
    // the array's closing NUL from being sent.
    while (done < sizeof input - 1) {
        process.waitIO();
        ssize_t n = process.writeInput(input + done, sizeof input - 1 - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    process.closeStdin();
    EXPECT_EQ(process.stdinWriteFd(), -1);
    EXPECT_EQ(allLines(process), std::vector<std::string> { "second-first" });
}

TEST(Process, WritingToAChildThatQuitReportsAnErrorInsteadOfASignal)
{
    Process process("true");
    process.start(nullptr, false);
    // Waiting first makes sure that the reader is gone. Otherwise the 4096 bytes could still fit
    // into the pipe and the write would succeed.
    EXPECT_EQ(process.getResult(), 0);
    char block[4096] = {};
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the writer. Getting
    // -1 here shows that the test process survived it.
    EXPECT_EQ(process.writeInput(block, sizeof block), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(Process, OneChildFeedsAnother)
{
    Shell producer("echo from producer; echo noise >&2");
    producer.start(nullptr, true);
    Process consumer("cat");
    // dup gives the consumer a descriptor of its own, so the producer's stays valid whatever
    // happens to this one.
    consumer.setStdin(dup(producer.stdoutReadFd()));
    consumer.start(nullptr, false);
    // cat ends once the producer has closed its output. The producer's short error line can wait
    // in its own pipe meanwhile, so this order of reading does not block.
    EXPECT_EQ(allLines(consumer), std::vector<std::string> { "from producer" });
    EXPECT_EQ(allLines(producer), std::vector<std::string> { "noise" });
    EXPECT_EQ(consumer.getResult(), 0);
    EXPECT_EQ(producer.getResult(), 0);
}

TEST(Process, ReadOutputPumpsRawBytes)
{
    // head passes on 3 of the 6 bytes sent and printf adds 3 more, without a line feed anywhere,
    // so this output cannot be checked by lines alone.
    Shell process("head -c 3; printf XYZ");
    process.start(nullptr, true);
    ASSERT_EQ(process.writeInput("abcdef", 6), 6);
    process.closeStdin();
    std::string output;
    char buffer[64];
    while (true) {
        process.waitIO();
        ssize_t n = process.readOutput(buffer, sizeof buffer);
        // Zero is the end of the output. A result of -1 with EAGAIN means that waitIO returned
        // while there was nothing to read here, so the loop waits again.
        if (n == 0)
            break;
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else
            ASSERT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(output, "abcXYZ");
}

TEST(Process, ChildSeesOnlyItsStandardStreams)
{
    // A descriptor of the server opened without close-on-exec must not reach the child either.
    int leaky = open("/dev/null", O_RDONLY);
    // Numbers 0 to 2 are in the expected set, so a descriptor among them could not show a leak.
    ASSERT_GE(leaky, 3);
    for (bool separate : { false, true }) {
        Process process("ls");
        process.addArg("/proc/self/fd");
        process.start(nullptr, separate);
        std::set<std::string> fds;
        if (separate) {
            char buffer[256];
            ssize_t n = read(process.stdoutReadFd(), buffer, sizeof buffer);
            std::istringstream in(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0));
            for (std::string fd; in >> fd;)
                fds.insert(fd);
        } else {
            for (const std::string& fd : allLines(process))
                fds.insert(fd);
        }
        EXPECT_EQ(process.getResult(), 0);
        // ls itself holds one descriptor for reading the directory.
        fds.erase("3");
        // Had descriptor 3 leaked, ls would have opened the directory as 4, and that number would
        // be left in the set although 3 is erased.
        EXPECT_EQ(fds, (std::set<std::string> { "0", "1", "2" })) << "separate stderr " << separate;
    }
    close(leaky);
}

TEST(Process, TimeoutThrowsAndDestructionKillsAndReaps)
{
    pid_t pid;
    auto begin = std::chrono::steady_clock::now();
    {
        // exec puts sleep in the place of the shell, so the stored pid is the sleeper itself and
        // killing it leaves no second process behind.
        Shell process("echo started; exec sleep 30");
        process.start(nullptr, false);
        pid = process.getPid();
        EXPECT_EQ(process.readLine(5)->str(), "started");
        try {
            process.readLine(1);
            FAIL() << "no timeout";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "timeout");
        }
    }
    // About one second goes to the timeout above. Staying below 10, when sleep wants 30, shows
    // that the destructor kills the child instead of waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // Reaped, not a zombie: the pid no longer exists at all.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, TerminateEndsTheChild)
{
    Process process("sleep");
    process.addArg("30");
    process.start(nullptr, false);
    process.terminate();
    EXPECT_EQ(process.getResult(), 1015);
    // The child is reaped by now and its number may belong to another process; the call must leave
    // the stored result alone.
    process.terminate();
    EXPECT_EQ(process.getResult(), 1015);
}

TEST(Process, CancelLeavesAMarkerUntilTheChildIsReaped)
{
    Process process("sleep");
    process.addArg("30");
    process.start(nullptr, false);
    std::string marker = "/tmp/ORVcancel-" + std::to_string(process.getPid());
    // A marker left by an earlier process with the same number would make the check below pass
    // without cancel having made one.
    unlink(marker.c_str());
    process.cancel();
    struct stat info;
    // lstat looks at the name itself, so a link would not pass for the regular file that is
    // expected.
    ASSERT_EQ(lstat(marker.c_str(), &info), 0) << "the marker is there while the child may still look";
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    EXPECT_FALSE(process.readLine(5).has_value());
    EXPECT_EQ(process.getResult(), 1015);
    EXPECT_NE(lstat(marker.c_str(), &info), 0) << "the reaped child's number is free again, and so is its marker";
    unlink(marker.c_str());
}

TEST(Process, ACancelledChildFindsItsMarkerAndTheDestructorRemovesIt)
{
    std::string marker;
    {
        // The child waits for its marker after the signal, as a tool telling a cancel from a
        // kill does, and says what it found.
        Shell child("trap 'i=0; while [ $i -lt 50 ] && [ ! -e /tmp/ORVcancel-$$ ]; do sleep 0.1; i=$((i+1)); done; "
                    "[ -e /tmp/ORVcancel-$$ ] && echo cancelled by the user; exit 3' TERM; echo ready; "
                    "while :; do sleep 0.1; done");
        child.start(nullptr, false);
        marker = "/tmp/ORVcancel-" + std::to_string(child.getPid());
        unlink(marker.c_str());
        // The child prints "ready" after setting its trap. A signal sent earlier would end the
        // shell at once, and no answer would come.
        std::optional<String> ready = child.readLine(5);
        ASSERT_TRUE(ready.has_value());
        child.cancel();
        // The trap looks for the marker up to 50 times, 0.1 seconds apart, so it can take about 5
        // seconds; the limit of 10 leaves room for that.
        std::optional<String> line = child.readLine(10);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->str(), "cancelled by the user");
        // No getResult: the destructor reaps it.
    }
    struct stat info;
    EXPECT_NE(lstat(marker.c_str(), &info), 0);
    unlink(marker.c_str());
}

TEST(Process, StaleCancelMarkersOfEndedProcessesAreRemoved)
{
    TempDir dir("zmarkers");
    // Numbers of processes that have just ended; the test's own is alive.
    auto endedPid = [] {
        // The child leaves through _exit, so it runs none of the exit handlers and flushes none of
        // the buffers it inherited from the test process.
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        // Without this wait the child would stay a zombie, and its number would still count as an
        // existing process.
        waitpid(pid, nullptr, 0);
        return std::to_string(pid);
    };
    struct Case {
        std::string name;
        const char* kind; // "file", "link", "foreign" (a file of another user)
        bool removed;
    };
    std::string ended = endedPid();
    // A marker goes when its name is the exact prefix plus a plain decimal number, no process has
    // that number, and it is a regular file of this user. The later rows each miss one of these
    // points, so the first is the single one removed.
    std::vector<Case> cases = {
        { "ORVcancel-" + ended, "file", true },
        { "ORVcancel-" + std::to_string(getpid()), "file", false },
        { "ORVcancel-", "file", false },
        { "ORVcancel-12x", "file", false },
        { "ORVcancel-0" + ended, "file", false },
        { "other-" + ended, "file", false },
        // A link and another user's marker are not this server's to remove.
        { "ORVcancel-" + endedPid(), "link", false },
    };
    // Giving a file to another user takes root rights, so this row is added only then.
    if (geteuid() == 0)
        cases.push_back({ "ORVcancel-" + endedPid(), "foreign", false });
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        if (std::string(c.kind) == "link") {
            // The target is never made, so the link dangles; lstat below still finds it, while
            // stat would report it as gone.
            ASSERT_EQ(symlink(dir.file("target").c_str(), path.c_str()), 0);
        } else {
            writeTextFile(path, "");
            if (std::string(c.kind) == "foreign") {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
        }
    }
    EXPECT_EQ(removeStaleCancelMarkers(String(dir.path().c_str())), 1);
    for (const Case& c : cases) {
        struct stat info;
        EXPECT_EQ(lstat(dir.file(c.name).c_str(), &info) != 0, c.removed) << c.name << " (" << c.kind << ")";
    }
}

TEST(Process, CancelNeverFollowsAPlantedLink)
{
    TempDir dir("zprocess");
    std::string victim = dir.file("victim");
    writeTextFile(victim, "keep me");
    Process process("sleep");
    process.addArg("30");
    process.start(nullptr, false);
    std::string marker = "/tmp/ORVcancel-" + std::to_string(process.getPid());
    unlink(marker.c_str());
    ASSERT_EQ(symlink(victim.c_str(), marker.c_str()), 0);
    process.cancel();
    EXPECT_EQ(process.getResult(), 1015) << "the signal goes out even when the marker cannot be made";
    // Writing or truncating through the link would have changed this text.
    EXPECT_EQ(readTextFile(victim), "keep me");
    struct stat info;
    // The child has been reaped by now, and the link is still there: the clean-up that follows a
    // cancel leaves it in place.
    ASSERT_EQ(lstat(marker.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    unlink(marker.c_str());
}

TEST(Process, LogArgsLayout)
{
    TempDir dir("zprocess");
    LogSettings settings(4, "");
    Log::instance().open(false, String(dir.path().c_str()));
    Process process("/usr/bin/tool");
    process.addArg("-v");
    for (int i = 2; i <= 10; ++i)
        process.addArg("arg %d", i);
    process.logArgs();
    Log::instance().close();
    std::string log = readTextFile(dir.file("log"));
    EXPECT_NE(log.find(" Process: \"/usr/bin/tool\"\n"), std::string::npos) << log;
    // Numbers are right-aligned to nine columns: eight blanks before 1, seven before 10. That is
    // why the test goes up to ten arguments.
    EXPECT_NE(log.find("        1: \"-v\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("       10: \"arg 10\"\n"), std::string::npos) << log;
}

TEST(Process, OutputLinesAreCopiedToTheMainLogOrAFileOfTheirOwn)
{
    const char* script = "echo first; echo 'addr:      100 cnt: 64'; echo 'addr:    10240 cnt: 64'";
    TempDir dir("zprocess");
    {
        LogSettings settings(5, "");
        Log::instance().open(false, String(dir.path().c_str()));
        Shell process(script);
        process.setLogFile(String(dir.file("ignored/out.log").c_str()));
        process.start(nullptr, false);
        // The log leaves out the line for address 100, but the caller still gets all three lines.
        EXPECT_EQ(allLines(process).size(), 3u);
        char prefix[32];
        // The pid is padded with zeros to at least five digits, so pid 42 would be logged as
        // "S00042".
        snprintf(prefix, sizeof prefix, " L5 S%05d ", static_cast<int>(process.getPid()));
        Log::instance().close();
        std::string log = readTextFile(dir.file("log"));
        EXPECT_NE(log.find(std::string(prefix) + "first\n"), std::string::npos) << log;
        EXPECT_NE(log.find("addr:    10240"), std::string::npos) << log;
        EXPECT_EQ(log.find("addr:      100"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(dir.file("ignored"))) << "no file below logLevel 10";
    }
    {
        LogSettings settings(10, "");
        Shell process(script);
        std::string own = dir.file("tools/sub/out.log");
        process.setLogFile(String(own.c_str()));
        process.start(nullptr, false);
        allLines(process);
        EXPECT_EQ(readTextFile(own), "first\naddr:    10240 cnt: 64\n");
        // The missing directories on the way to the file are created, with access for the owner
        // alone.
        EXPECT_EQ(fs::status(dir.file("tools")).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST(Process, ChildTraceRecordsItsProgress)
{
    TempDir dir("zprocess");
    LogSettings settings(3, "Process::start");
    Log::instance().open(false, String(dir.path().c_str()));
    // A successful exec replaces the child's program, so its marks stop at 4. A failed one
    // returns, and the child goes on to write 5.
    struct Case {
        const char* program;
        const char* marks;
    } cases[] = { { "true", "1\n2\n3\n4\n" }, { "/nonexistent/tool", "1\n2\n3\n4\n5\n" } };
    for (const Case& c : cases) {
        Process process(c.program);
        process.start(nullptr, false);
        pid_t pid = process.getPid();
        // Waiting for the result makes sure that the child has written its last mark before the
        // file is read.
        process.getResult();
        EXPECT_EQ(readTextFile(dir.file("childs/" + std::to_string(pid))), c.marks) << c.program;
    }
    Log::instance().close();
}

}

TEST(Process, EnvironmentChangesReachOnlyTheChild)
{
    ::setenv("ZED_TEST_INHERITED", "kept", 1);
    ::setenv("MKISOFS", "/server/own/value", 1);
    Process child(String("/bin/sh"));
    child.addArg(String("-c"));
    child.addArg(String("echo \"$MKISOFS|$ZED_TEST_INHERITED|$ZED_TEST_NEW\""));
    child.setEnv(String("MKISOFS"), String("/first"));
    // The second value for the same name replaces the first as well as the inherited one.
    child.setEnv(String("MKISOFS"), String("/usr/bin/genisoimage"));
    child.setEnv(String("ZED_TEST_NEW"), String("new"));
    child.start(nullptr, false);
    std::vector<std::string> lines = allLines(child);
    EXPECT_EQ(child.getResult(), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "/usr/bin/genisoimage|kept|new") << "replaced once, the rest inherited";
    EXPECT_STREQ(::getenv("MKISOFS"), "/server/own/value") << "the server's own environment is unchanged";
    EXPECT_EQ(::getenv("ZED_TEST_NEW"), nullptr);
    ::unsetenv("MKISOFS");
    ::unsetenv("ZED_TEST_INHERITED");
}
