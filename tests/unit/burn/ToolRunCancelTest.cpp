#include "process/ToolRun.h"

#include "FakeJobContext.h"
#include "burn/CancelSource.h"
#include "process/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// A burn step hands ToolRun its job's pollRunning: a "noop" ends a wait, never a running tool.
TEST(ToolRunCancelTest, ANoopDoesNotStopARunningTool)
{
    FakeJobContext context;
    context.noop = true;
    context.poll = [](int) { return true; };
    CancelSource cancel(context);
    Process process(String("/bin/sh"));
    process.addArg(String("-c"));
    process.addArg(String("echo one; echo two"));
    process.start(nullptr, false);
    std::vector<std::string> lines;
    ToolRun run(process, [&] { return cancel.pollRunning(); });
    ToolOutcome outcome = run.run(1, [&](const String& line) { lines.push_back(line.str()); }, [] { return true; });
    EXPECT_EQ(outcome.end, ToolOutcome::End::finished);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_THAT(lines, ::testing::ElementsAre("one", "two"));
}

} // namespace
