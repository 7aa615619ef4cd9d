/*
 * Runs ToolRun on real /bin/sh children with short scripts and checks which lines it hands out,
 * why a run ends and which result it reports. shell() starts the child, collect() makes the
 * handler that stores its lines, and run() blocks until the child finishes, falls silent, is
 * cancelled or is stopped by the step. Handlers capture the test's own variables by reference, so
 * these must outlive the run. The scripts' sleeps are chosen against the time-out given to run(),
 * so a change to one needs a look at the other.
 */
#include "process/ToolRun.h"

#include "process/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace {

// The child is already running when this returns, and the caller owns the Process. With readStderr
// the lines come from the script's standard error, as the tests with a second program need.
std::unique_ptr<Process> shell(const char* script, bool readStderr = false)
{
    auto process = std::make_unique<Process>(String("/bin/sh"));
    process->addArg(String("-c"));
    process->addArg(String(script));
    process->start(nullptr, readStderr);
    return process;
}

// The handler keeps a reference to the vector, not a copy, so the vector must live until the run
// is over.
auto collect(std::vector<std::string>& lines)
{
    return [&lines](const String& line) { lines.push_back(line.str()); };
}

TEST(ToolRunTest, LinesGoToTheStepAndTheResultIsCollected)
{
    auto process = shell("echo one; echo two; exit 3");
    std::vector<std::string> lines;
    ToolOutcome outcome = ToolRun(*process).run(0, collect(lines));
    EXPECT_THAT(lines, ::testing::ElementsAre("one", "two"));
    EXPECT_EQ(outcome.end, ToolOutcome::End::finished);
    EXPECT_EQ(outcome.result, 3);
}

TEST(ToolRunTest, SilenceWithoutAHandlerEndsTheRunAndLeavesTheChild)
{
    // exec replaces the shell by sleep, so the signal sent by terminate() below reaches the
    // sleeping program itself and not just a shell waiting for it.
    auto process = shell("echo one; exec sleep 3");
    std::vector<std::string> lines;
    ToolOutcome outcome = ToolRun(*process).run(1, collect(lines));
    EXPECT_EQ(outcome.end, ToolOutcome::End::silence);
    // Silence alone neither ends nor reaps the child, so there is no result yet; the test ends it
    // itself. A child ended by a signal then reports 1000 plus the signal number, here 1015 for
    // SIGTERM.
    EXPECT_EQ(outcome.result, -1);
    EXPECT_THAT(lines, ::testing::ElementsAre("one"));
    process->terminate();
    EXPECT_EQ(process->getResult(), 1000 + 15);
}

TEST(ToolRunTest, TheSilenceHandlerDecidesWhenSilenceEndsTheRun)
{
    auto process = shell("exec sleep 5");
    int silences = 0;
    // The first silence gives 1 < 2, so the run goes on; the second gives 2 < 2, which is false
    // and ends it.
    ToolOutcome outcome = ToolRun(*process).run(1, {}, [&] { return ++silences < 2; });
    EXPECT_EQ(outcome.end, ToolOutcome::End::silence);
    EXPECT_EQ(silences, 2);
}

TEST(ToolRunTest, ACancelledClientEndsTheChildOnce)
{
    int checks = 0;
    auto process = shell("echo one; exec sleep 5");
    std::vector<std::string> lines;
    int silences = 0;
    auto start = std::chrono::steady_clock::now();
    // The first check answers no and the second yes, which leaves room for one silence before the
    // cancel.
    ToolRun run(*process, [&] { return ++checks >= 2; });
    ToolOutcome outcome = run.run(1, collect(lines), [&] {
        silences++;
        return true;
    });
    EXPECT_EQ(outcome.end, ToolOutcome::End::cancelled);
    EXPECT_THAT(lines, ::testing::ElementsAre("one"));
    EXPECT_GE(silences, 1);
    EXPECT_EQ(outcome.result, 1000 + 15) << "ended by SIGTERM";
    // The script would sleep for 5 seconds, so a shorter run shows that the child was ended and
    // not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // The cancel marker the child's side may look for is gone with the reaped child.
    std::string marker = "/tmp/ORVcancel-" + std::to_string(process->getPid());
    // unlink() fails when there is no such file, so a result other than 0 means that no marker was
    // left.
    EXPECT_NE(::unlink(marker.c_str()), 0);
}

TEST(ToolRunTest, WithoutATimeOutNoCancellationIsAskedFor)
{
    auto process = shell("echo one; echo two");
    bool asked = false;
    std::vector<std::string> lines;
    // The check sets the flag and also answers yes, so a single call would show up both in the
    // flag and as a cancelled run.
    ToolOutcome outcome = ToolRun(*process, [&] { return asked = true; }).run(0, collect(lines));
    EXPECT_FALSE(asked);
    EXPECT_EQ(outcome.end, ToolOutcome::End::finished);
    EXPECT_THAT(lines, ::testing::ElementsAre("one", "two"));
}

TEST(ToolRunTest, TheStepStopsTheRunAndTheChildIsReaped)
{
    auto process = shell("echo one; echo two; echo three; exit 4");
    std::vector<std::string> lines;
    // The run needs a name here, since the line handler calls stop() on it.
    ToolRun run(*process);
    ToolOutcome outcome = run.run(1, [&](const String& line) {
        lines.push_back(line.str());
        if (line.equals(std::string_view("two")))
            run.stop();
    });
    EXPECT_EQ(outcome.end, ToolOutcome::End::stopped);
    EXPECT_THAT(lines, ::testing::ElementsAre("one", "two"));
    // The child still reaches its own "exit 4" after the stop: it is waited for, not killed,
    // though its line "three" is no longer handed out.
    EXPECT_EQ(outcome.result, 4);
}

// The image program's messages arrive on its standard error while its output feeds the writer.
TEST(ToolRunTest, TheSecondProgramsLinesArriveBesideTheFirstOnes)
{
    // The sleeps interleave the two programs: "writing" comes at about 0.1 s, "note 2" at 0.2 s
    // and "done" at 0.5 s, so lines of both must be taken during one run.
    auto feeder = shell("echo fed; echo 'note 1' >&2; sleep 0.2; echo 'note 2' >&2", true);
    auto writer = shell("sleep 0.1; echo 'writing'; sleep 0.4; echo 'done'");
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    ToolRun run(*writer);
    run.watchAlso(*feeder, collect(notes));
    ToolOutcome outcome = run.run(2, collect(lines));
    EXPECT_EQ(outcome.end, ToolOutcome::End::finished);
    EXPECT_THAT(lines, ::testing::ElementsAre("writing", "done"));
    EXPECT_THAT(notes, ::testing::ElementsAre("note 1", "note 2"));
    EXPECT_TRUE(run.secondEnded());
    EXPECT_EQ(feeder->getResult(), 0);
}

TEST(ToolRunTest, ASecondProgramSetAsideLeavesTheFirstOnesSilenceVisible)
{
    auto feeder = shell("while :; do echo chatter >&2; sleep 0.2; done", true);
    auto writer = shell("exec sleep 5");
    int silences = 0;
    std::vector<std::string> notes;
    // The cancel waits for a first silence. If the feeder's constant chatter still counted as
    // activity, no silence would come and the run would not end this way.
    ToolRun run(*writer, [&] { return silences >= 1; });
    run.watchAlso(*feeder, collect(notes));
    run.setSecondWatched(false);
    ToolOutcome outcome = run.run(1, {}, [&] {
        silences++;
        return true;
    });
    EXPECT_EQ(outcome.end, ToolOutcome::End::cancelled);
    EXPECT_GE(silences, 1);
    EXPECT_TRUE(notes.empty());
    EXPECT_NE(feeder->getResult(), -1) << "a cancel ends the feeding program too";
}

} // namespace
