/*
 * Feeds single output lines to the interpreter and compares the resulting event, turned into a
 * short text so that a plain table can hold the expectations.
 */
#include "process/ReadcdOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

std::string describe(const ReadcdEvent& event)
{
    // std::visit needs an overload for each alternative, so a new event type will not compile
    // until it is described here.
    struct {
        std::string operator()(std::monostate) const { return "none"; }
        std::string operator()(const ReadcdEnd& e) const { return "end " + std::to_string(e.sector); }
        std::string operator()(const ReadcdAddress& e) const { return "addr " + std::to_string(e.sector); }
    } visitor;
    return std::visit(visitor, event);
}

struct LineCase {
    const char* line;
    std::string meaning;
};

// readom 1.1.11's lines on its standard error; the "\r" progress arrives cut into lines.
TEST(ReadcdOutputTest, ReadcdLines)
{
    const LineCase cases[] = {
        { "end:      14833", "end 14833" },
        { "addr:     2048 cnt: 64", "addr 2048" },
        { "addr:    14833", "addr 14833" },
        { "addr: ??", "addr -1" },
        { "Copy from SCSI (1,0,0) disk to file '/dev/stdout'", "none" },
        { "Read 29666.00 kB at 9888.7 kB/sec.", "none" },
        { "Time total: 3.001sec", "none" },
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(describe(interpretReadcdLine(c.line)), c.meaning) << c.line;
}

} // namespace
