#include "process/RootGate.h"

#include "TestFiles.h"
#include "core/Exception.h"
#include "process/Process.h"

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <sched.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A stand-in for the helper: records its arguments and input in the directory, then runs body.
String fakeGate(const TempDir& dir, const std::string& body)
{
    std::string path = dir.file("gate");
    writeTextFile(path, "#!/bin/sh\necho \"$@\" > " + dir.file("args") + "\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return String(path.c_str());
}

struct PamCase {
    const char* name;
    const char* body;
    bool passes;
};

const PamCase pamCases[] = {
    { "successLineAndZero", "cat > \"$(dirname $0)/input\"; echo 'PAM: alice authenticated'", true },
    { "successLineButFailure", "cat > \"$(dirname $0)/input\"; echo authenticated; exit 1", false },
    { "zeroWithoutSuccessLine", "cat > \"$(dirname $0)/input\"; echo 'PAM: access denied'", false },
    { "quitsWithoutReading", "echo authenticated; exit 3", false },
};

// gtest prints a case by its name, not by its bytes.
void PrintTo(const PamCase& c, std::ostream* out) { *out << c.name; }

class RootGatePam : public testing::TestWithParam<PamCase> {};

TEST_P(RootGatePam, PassesOnlyOnTheSuccessLineAndResultZero)
{
    TempDir dir("zrootgate");
    String gate = fakeGate(dir, GetParam().body);
    bool passed = true;
    try {
        RootGate::checkPAM(gate, String("alice"), String("se cret%s"));
    } catch (const Exception& e) {
        passed = false;
        EXPECT_STREQ(e.what(), "Could not authenticate with PAM");
    }
    EXPECT_EQ(passed, GetParam().passes);
    EXPECT_EQ(readTextFile(dir.file("args")), "-pam\n");
    if (fs::exists(dir.file("input"))) {
        EXPECT_EQ(readTextFile(dir.file("input")), "alice\nse cret%s\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Pam, RootGatePam, testing::ValuesIn(pamCases),
    [](const testing::TestParamInfo<PamCase>& info) { return std::string(info.param.name); });

// The helper reads two lines: a line feed (or a NUL, where its strings end) in either text
// would make it check a shorter password or another user than the one the server accepts.
TEST(RootGate, TextsThatWouldSplitTheHelpersLinesAreRefusedUnsent)
{
    const std::pair<String, String> cases[] = {
        { String("alice"), String("right\nanything") },
        { String("alice\nright"), String("anything") },
        { String("alice"), String("right\0anything", 14) },
        { String("alice\0x", 7), String("right") },
    };
    for (const auto& [user, password] : cases) {
        TempDir dir("zrootgate");
        String gate = fakeGate(dir, "cat > /dev/null; echo 'PAM: alice authenticated'");
        EXPECT_THROW(RootGate::checkPAM(gate, user, password), Exception) << user.c_str();
        EXPECT_FALSE(fs::exists(dir.file("args"))) << "the helper was run for " << user.c_str();
    }
}

TEST(RootGate, MissingHelperFailsLikeARefusal)
{
    EXPECT_THROW(RootGate::checkPAM(String("/nonexistent/DORezorUrad"), String("a"), String("b")), Exception);
    EXPECT_EQ(RootGate::resetSCSI(String("/nonexistent/DORezorUrad")), 128);
}

TEST(RootGate, CallsPassTheirArguments)
{
    TempDir dir("zrootgate");
    String gate = fakeGate(dir, "exit 5");
    EXPECT_EQ(RootGate::prepareDevice(gate, String("/dev/sr0"), 1000), 5);
    EXPECT_EQ(readTextFile(dir.file("args")), "prepareDevice /dev/sr0 1000\n");
    EXPECT_EQ(RootGate::setScheduler(gate, 4321), 5);
    EXPECT_EQ(readTextFile(dir.file("args")), "setScheduler 4321 RR 10\n");
    EXPECT_EQ(RootGate::resetSCSI(gate), 5);
    EXPECT_EQ(readTextFile(dir.file("args")), "resetSCSI\n");
}

// The real helper, run without privileges (as "nobody" when the tests run as root).
struct Refusal {
    const char* name;
    std::vector<std::string> args; // "$UID" stands for the caller's user id
    const char* input;
    const char* message;
};

const Refusal refusals[] = {
    { "noCall", {}, "", "DORezorUrad: usage: " },
    { "unknownCall", { "format" }, "", "DORezorUrad: unknown call" },
    { "pamWithArguments", { "-pam", "x" }, "", "DORezorUrad: -pam takes no arguments" },
    { "pamBadUserId", { "-pam" }, "-rf /\npw\n", "DORezorUrad: -pam: invalid user id" },
    { "pamBlankInUserId", { "-pam" }, "a b\npw\n", "DORezorUrad: -pam: invalid user id" },
    { "pamNoPassword", { "-pam" }, "alice\n", "DORezorUrad: -pam: missing or overlong password" },
    { "resetWithArguments", { "resetSCSI", "/dev/sda" }, "", "DORezorUrad: resetSCSI takes no arguments" },
    { "prepareMissingUid", { "prepareDevice", "/dev/sr0" }, "", "DORezorUrad: usage: prepareDevice <device> <uid>" },
    { "prepareBadUid", { "prepareDevice", "/dev/sr0", "12x" }, "", "DORezorUrad: prepareDevice: invalid user id" },
    { "prepareNegativeUid", { "prepareDevice", "/dev/sr0", "-1" }, "", "DORezorUrad: prepareDevice: invalid user id" },
    { "prepareForRoot", { "prepareDevice", "/dev/sr0", "0" }, "",
        "DORezorUrad: prepareDevice: a device can only be given to the calling user" },
    { "prepareOutsideDev", { "prepareDevice", "/etc/passwd", "$UID" }, "",
        "DORezorUrad: prepareDevice: not a device path under /dev" },
    { "prepareClimbsOut", { "prepareDevice", "/dev/../etc/shadow", "$UID" }, "",
        "DORezorUrad: prepareDevice: not a device path under /dev" },
    { "prepareNotADrive", { "prepareDevice", "/dev/null", "$UID" }, "",
        "DORezorUrad: prepareDevice: /dev/null is not a CD/DVD drive" },
    { "prepareNotANode", { "prepareDevice", "/dev/shm", "$UID" }, "",
        "DORezorUrad: prepareDevice: /dev/shm is not a device node" },
    { "scheduleOtherPolicy", { "setScheduler", "$PID", "FIFO", "10" }, "",
        "DORezorUrad: setScheduler: only the policy RR is allowed" },
    { "schedulePriorityZero", { "setScheduler", "$PID", "RR", "0" }, "",
        "DORezorUrad: setScheduler: only priority 10 is granted" },
    { "schedulePriorityBelow", { "setScheduler", "$PID", "RR", "9" }, "",
        "DORezorUrad: setScheduler: only priority 10 is granted" },
    { "schedulePriorityAbove", { "setScheduler", "$PID", "RR", "97" }, "",
        "DORezorUrad: setScheduler: only priority 10 is granted" },
    { "schedulePriorityTooHigh", { "setScheduler", "$PID", "RR", "100" }, "",
        "DORezorUrad: setScheduler: only priority 10 is granted" },
    { "scheduleBadPid", { "setScheduler", "12 3", "RR", "10" }, "", "DORezorUrad: setScheduler: invalid process id" },
    { "scheduleInit", { "setScheduler", "1", "RR", "10" }, "", "DORezorUrad: setScheduler: invalid process id" },
    { "scheduleNotAChild", { "setScheduler", "$PID", "RR", "10" }, "",
        "DORezorUrad: setScheduler: process $PID is not a child of the calling process" },
};

// Some process (not init) that belongs to another user, or "" when there is none.
std::string otherUsersProcess()
{
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        struct stat info;
        if (name.find_first_not_of("0123456789") == std::string::npos && name != "1"
            && stat(entry.path().c_str(), &info) == 0 && info.st_uid != getuid())
            return name;
    }
    return "";
}

// gtest prints a case by its name, not by its bytes.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class DORezorUradRefuses : public testing::TestWithParam<Refusal> {};

std::string substitute(std::string text, const std::string& uid, const std::string& pid)
{
    for (auto [key, value] : { std::pair<std::string, std::string> { "$UID", uid }, { "$PID", pid } })
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

// The caller's user id for the unprivileged runs below.
std::string unprivilegedUid()
{
    return geteuid() == 0 ? "65534" : std::to_string(getuid());
}

// Runs the built helper, without privileges unless asRoot (and the tests run as root); returns
// its result and its output lines. The helper's caller is this test process either way.
int runHelper(bool asRoot, const std::vector<std::string>& args, const std::string& input, std::vector<std::string>& lines)
{
    std::string helper = std::string(TEST_BIN_DIR) + "/DORezorUrad";
    EXPECT_TRUE(fs::exists(helper)) << "build the DORezorUrad target first";
    TempDir dir("zrootgate");
    std::string inputFile = dir.file("input");
    writeTextFile(inputFile, input);
    std::string script = geteuid() == 0 && !asRoot
        ? "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" \"$@\" <" + inputFile
        : "exec \"$0\" \"$@\" <" + inputFile;
    Process process("/bin/sh");
    process.addArg("-c");
    process.addArg(String(script.c_str()));
    process.addArg(String(helper.c_str()));
    for (const std::string& arg : args)
        process.addArg(String(arg.c_str()));
    process.start(nullptr, false);
    while (std::optional<String> line = process.readLine(10))
        lines.push_back(line->str());
    return process.getResult();
}

int runUnprivileged(const std::vector<std::string>& args, const std::string& input, std::vector<std::string>& lines)
{
    return runHelper(false, args, input, lines);
}

TEST_P(DORezorUradRefuses, WithOneLineAndAFailure)
{
    const Refusal& c = GetParam();
    std::string uid = unprivilegedUid();
    // A process of somebody else: this test process when it runs as root.
    std::string pid = geteuid() == 0 ? std::to_string(getpid()) : otherUsersProcess();
    if (pid.empty())
        GTEST_SKIP() << "no process of another user to point at";

    std::vector<std::string> args;
    for (const std::string& arg : c.args)
        args.push_back(substitute(arg, uid, pid));
    std::vector<std::string> lines;
    EXPECT_EQ(runUnprivileged(args, c.input, lines), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(substitute(c.message, uid, pid), 0), 0u) << lines[0];
}

// /dev/shm is open to every user: a link planted there, to a directory or to a node, must not
// lead the helper to a node (here anywhere under /dev, so only the link can be the refusal).
TEST(DORezorUrad, RefusesDevicePathsThroughALink)
{
    std::string base = "/dev/shm/zrootgate-" + std::to_string(getpid());
    std::string toDirectory = base + "-dir";
    std::string toNode = base + "-node";
    struct Removed {
        std::string path;
        ~Removed() { unlink(path.c_str()); }
    } removeDirectory { toDirectory }, removeNode { toNode };
    ASSERT_EQ(symlink("/dev", toDirectory.c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink("/dev/null", toNode.c_str()), 0) << strerror(errno);
    for (const std::string& path : { toDirectory + "/null", toNode }) {
        std::vector<std::string> lines;
        EXPECT_EQ(runUnprivileged({ "prepareDevice", path, unprivilegedUid() }, "", lines), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "DORezorUrad: prepareDevice: " + path + " goes through a link");
    }
}

// A sleeping process of the unprivileged user (of root with asRoot, when the tests run as
// root). Started by this test process, or with grandchild by a shell that this process started;
// pid is the sleeper's. Everything it started is killed at the end.
class Sleeper {
public:
    Sleeper(bool asRoot, bool grandchild)
        : m_shell(geteuid() == 0 && !asRoot ? "/usr/bin/setpriv" : "/bin/sh")
    {
        if (geteuid() == 0 && !asRoot) {
            for (const char* arg : { "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh" })
                m_shell.addArg(String(arg));
        }
        m_shell.addArg("-c");
        m_shell.addArg(String(grandchild ? "sleep 30 & echo $!; wait" : "echo $$; exec sleep 30"));
        m_shell.start(nullptr, false);
        std::optional<String> line = m_shell.readLine(10);
        pid = line ? atoi(line->c_str()) : -1;
        if (grandchild)
            m_grandchild = pid;
    }
    ~Sleeper()
    {
        if (m_grandchild > 0)
            kill(m_grandchild, SIGKILL);
    }

    pid_t pid;

private:
    Process m_shell;
    pid_t m_grandchild = -1;
};

// The helper's caller is this test process: only its own children may be raised, and only to
// the one priority, whatever the user that owns them.
TEST(DORezorUrad, RefusesAProcessOfTheCallersUserThatIsNotItsChild)
{
    Sleeper grandchild(false, true);
    ASSERT_GT(grandchild.pid, 1);
    std::string pid = std::to_string(grandchild.pid);
    std::vector<std::string> lines;
    EXPECT_EQ(runUnprivileged({ "setScheduler", pid, "RR", "10" }, "", lines), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "DORezorUrad: setScheduler: process " + pid + " is not a child of the calling process");
    EXPECT_EQ(sched_getscheduler(grandchild.pid), SCHED_OTHER);
}

TEST(DORezorUrad, RefusesAChildOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a child of another user needs root to start";
    Sleeper child(true, false);
    ASSERT_GT(child.pid, 1);
    std::string pid = std::to_string(child.pid);
    std::vector<std::string> lines;
    EXPECT_EQ(runUnprivileged({ "setScheduler", pid, "RR", "10" }, "", lines), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "DORezorUrad: setScheduler: process " + pid + " does not belong to the calling user");
}

// Without privileges the kernel has the last word (EPERM unless the limits allow real-time
// scheduling); the line says that every check of the helper was passed before it asked.
TEST(DORezorUrad, AsksTheKernelOnlyForAChildOfItsCaller)
{
    Sleeper child(false, false);
    ASSERT_GT(child.pid, 1);
    std::string pid = std::to_string(child.pid);
    std::vector<std::string> lines;
    int result = runUnprivileged({ "setScheduler", pid, "RR", "10" }, "", lines);
    ASSERT_EQ(lines.size(), 1u);
    if (result == 0) {
        EXPECT_EQ(lines[0], "setScheduler: process " + pid + " runs RR at priority 10");
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(lines[0], "DORezorUrad: setScheduler: checks passed, but process " + pid
                + " cannot run RR at priority 10: Operation not permitted");
    }
}

// With root rights, as when installed set-user-id, the child runs RR at the fixed priority.
TEST(DORezorUrad, GrantsTheFixedPriorityWithRootRights)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the grant itself needs root";
    Sleeper child(true, false);
    ASSERT_GT(child.pid, 1);
    std::string pid = std::to_string(child.pid);
    std::vector<std::string> lines;
    EXPECT_EQ(runHelper(true, { "setScheduler", pid, "RR", "10" }, "", lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "setScheduler: process " + pid + " runs RR at priority 10");
    EXPECT_EQ(sched_getscheduler(child.pid), SCHED_RR);
    sched_param param {};
    ASSERT_EQ(sched_getparam(child.pid, &param), 0);
    EXPECT_EQ(param.sched_priority, 10);
}

INSTANTIATE_TEST_SUITE_P(Helper, DORezorUradRefuses, testing::ValuesIn(refusals),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

namespace {

// What the built helper answered to "-pam" with the given input, run through a shell so that
// `environment` (for example a preloaded library) applies to it alone.
struct PamRun {
    int result;
    std::vector<std::string> lines;
    std::chrono::steady_clock::duration elapsed;
};

PamRun runHelperPam(const std::string& input, const std::string& environment = "")
{
    std::string helper = std::string(TEST_BIN_DIR) + "/DORezorUrad";
    EXPECT_TRUE(fs::exists(helper)) << "build the DORezorUrad target first";
    TempDir dir("zrootgate");
    writeTextFile(dir.file("input"), input);
    Process process("/bin/sh");
    process.addArg("-c");
    process.addArg(String((environment + " exec \"$0\" -pam <" + dir.file("input")).c_str()));
    process.addArg(String(helper.c_str()));
    auto begin = std::chrono::steady_clock::now();
    process.start(nullptr, false);
    PamRun run;
    while (std::optional<String> line = process.readLine(10))
        run.lines.push_back(line->str());
    run.result = process.getResult();
    run.elapsed = std::chrono::steady_clock::now() - begin;
    return run;
}

} // namespace

TEST(DORezorUrad, WrongPasswordIsDeniedAfterADelay)
{
    PamRun run = runHelperPam("zed-no-such-user\nwrong\n");
    EXPECT_NE(run.result, 0);
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(1000));
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0].find("authenticated"), std::string::npos) << run.lines[0];
    EXPECT_EQ(run.lines[0].rfind("PAM: access denied", 0), 0u) << run.lines[0];
}


// Against the preloaded library stand-in: only a passed check says "authenticated" (a module's
// own messages never reach the output), and every failure, a failed account check after a right
// password too, costs the delay, so that timing tells nothing the answer does not.
struct PamOutcome {
    const char* name;
    const char* input;
    int result;
    const char* line;
    bool delayed;
};

const PamOutcome pamOutcomes[] = {
    { "passes", "zed-user\nright\n", 0, "PAM: zed-user authenticated", false },
    { "wrongPassword", "zed-user\nwrong\n", 1, "PAM: access denied for zed-user", true },
    { "expiredAccount", "zed-expired\nright\n", 1, "PAM: access denied for zed-expired", true },
};

// gtest prints a case by its name, not by its bytes.
void PrintTo(const PamOutcome& c, std::ostream* out) { *out << c.name; }

class DORezorUradPam : public testing::TestWithParam<PamOutcome> {};

TEST_P(DORezorUradPam, AnswersOneLineAndDelaysEveryFailure)
{
    const PamOutcome& c = GetParam();
    PamRun run = runHelperPam(c.input, "LD_PRELOAD=" + std::string(TEST_PAM_STAND_IN));
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.elapsed >= std::chrono::milliseconds(1500), c.delayed);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0].rfind(c.line, 0), 0u) << run.lines[0];
}

INSTANTIATE_TEST_SUITE_P(Helper, DORezorUradPam, testing::ValuesIn(pamOutcomes),
    [](const testing::TestParamInfo<PamOutcome>& info) { return std::string(info.param.name); });

}
