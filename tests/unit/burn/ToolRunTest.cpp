/*
 * Runs real shell children through ToolRun and checks what comes back: the output lines, the exit
 * result, and how a run goes on or ends at a silence, a cancel or a noop.
 */
#include "burn/ToolRun.h"

#include "FakeJobContext.h"
#include "burn/CancelSource.h"
#include "core/Exception.h"
#include "process/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

namespace {

// The child is already started on return. The script is a single argument to sh -c, so it may hold
// several commands.
std::unique_ptr<Process> shell(const char* script)
{
    auto process = std::make_unique<Process>(String("/bin/sh"));
    process->addArg(String("-c"));
    process->addArg(String(script));
    process->start(nullptr, false);
    return process;
}

TEST(ToolRunTest, LinesGoToTheStepAndTheResultIsCollected)
{
    auto process = shell("echo one; echo two; exit 3");
    std::vector<std::string> lines;
    int result = ToolRun(*process).run(0, [&](const String& line) { lines.push_back(line.str()); });
    EXPECT_THAT(lines, ::testing::ElementsAre("one", "two"));
    EXPECT_EQ(result, 3);
}

TEST(ToolRunTest, SilenceWithoutAHandlerEndsTheRun)
{
    // The sleep of 3 seconds outlasts the 1 second of silence that run is given.
    auto process = shell("echo one; exec sleep 3");
    try {
        ToolRun(*process).run(1, {});
        ADD_FAILURE() << "no time-out";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "timeout");
    }
}

TEST(ToolRunTest, ACancelledClientEndsTheChildOnce)
{
    FakeJobContext context;
    int polls = 0;
    // The first poll lets the run go on and the second cancels it, which leaves room for the one
    // silence expected below.
    context.poll = [&](int) { return ++polls >= 2; };
    CancelSource cancel(context);
    // With exec the sleep takes the shell's place, so the SIGTERM reaches the sleep itself.
    auto process = shell("echo one; exec sleep 5");
    std::vector<std::string> lines;
    int silences = 0;
    auto start = std::chrono::steady_clock::now();
    ToolRun run(*process, &cancel);
    int result = run.run(1, [&](const String& line) { lines.push_back(line.str()); }, [&] { silences++; });
    EXPECT_TRUE(run.wasCancelled());
    EXPECT_THAT(lines, ::testing::ElementsAre("one"));
    EXPECT_GE(silences, 1);
    // A child ended by a signal gives 1000 plus the signal's number, here 1015, which keeps it
    // apart from exit codes.
    EXPECT_EQ(result, 1000 + 15) << "ended by SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // The cancel marker the child's side may look for is gone with the reaped child.
    std::string marker = "/tmp/ORVcancel-" + std::to_string(process->getPid());
    // unlink fails when there is no such file, so a result other than 0 shows the marker is gone.
    EXPECT_NE(::unlink(marker.c_str()), 0);
}

TEST(ToolRunTest, ANoopDoesNotStopARunningTool)
{
    FakeJobContext context;
    context.noop = true;
    context.poll = [](int) { return true; };
    CancelSource cancel(context);
    auto process = shell("echo one; echo two");
    std::vector<std::string> lines;
    ToolRun run(*process, &cancel);
    int result = run.run(1, [&](const String& line) { lines.push_back(line.str()); }, [] {});
    EXPECT_FALSE(run.wasCancelled());
    EXPECT_EQ(result, 0);
    EXPECT_THAT(lines, ::testing::ElementsAre("one", "two"));
}

} // namespace
