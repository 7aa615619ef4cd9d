/*
 * Checks how a stopping server treats its jobs: the text naming the writers it waits for, the
 * activities that count as a write, and the sweep that cancels the jobs not yet writing. The sweep
 * test works on the process-wide job and writer tables, so it allows for jobs already there and
 * takes its own out again at the end.
 */
#include "burn/ServerStop.h"

#include "store/JobTable.h"
#include "store/WriterState.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

TEST(ServerStopTest, WhatTheStopWaitsFor)
{
    struct Case {
        std::vector<int> writers;
        std::string until;
    };
    for (const Case& c : { Case { {}, "" }, Case { { 1 }, "once the burn on writer 1 has ended" },
             Case { { 1, 2 }, "once the burns on writers 1 and 2 have ended" },
             Case { { 2, 5, 12 }, "once the burns on writers 2, 5 and 12 have ended" } })
        EXPECT_EQ(ServerStop::untilText(c.writers).str(), c.until);
}

TEST(ServerStopTest, OnlyTheWriteUnderWayIsKept)
{
    for (Activity activity : { Activity::blanking, Activity::writing, Activity::fixating, Activity::verifying })
        EXPECT_TRUE(ServerStop::isWriteUnderway(activity)) << activityText(activity);
    for (Activity activity : { Activity::free, Activity::reserved, Activity::makingImage, Activity::reading })
        EXPECT_FALSE(ServerStop::isWriteUnderway(activity)) << activityText(activity);
}

// A job whose writer writes is left to end, also once its writer has moved on; every other job,
// one that comes in later too, is cancelled, and nothing else is.
TEST(ServerStopTest, TheSweepCancelsTheJobsThatHaveNotBegunToWrite)
{
    JobTable& table = JobTable::instance();
    WriterState& writer = WriterTable::instance()[0];
    std::shared_ptr<JobRecord> burning = table.add("alice", true, "10.0.0.1", "burn", 7001);
    std::shared_ptr<JobRecord> queued = table.add("bob", true, "10.0.0.2", "burn", 7002);
    // 7001 is the number burning was added with, which ties that job to the writer; queued holds
    // no writer.
    writer.reserve(nullptr, 7001, "10.0.0.1", "desk", 0, 0, "alice");
    writer.update([](WriterProgress& progress) { progress.activity = Activity::writing; });

    ServerStop stop;
    size_t others = table.running().size() - 2;
    // The result counts the spared burn too: with no other jobs running it is 2, though only
    // queued was cancelled.
    EXPECT_EQ(stop.sweep(), static_cast<int>(others + 2));
    EXPECT_FALSE(burning->isCancelled());
    EXPECT_TRUE(queued->isCancelled());
    EXPECT_TRUE(stop.cancelledJob(queued->number()));
    EXPECT_FALSE(stop.cancelledJob(burning->number()));

    writer.release();
    std::shared_ptr<JobRecord> late = table.add("carol", true, "10.0.0.3", "blank", 7003);
    // The released writer no longer shows the write, so burning cannot be told from late by the
    // writer's record any more.
    stop.sweep();
    EXPECT_FALSE(burning->isCancelled()) << "its writer is given back before its final reply";
    EXPECT_TRUE(late->isCancelled());

    // Finishing and retiring the three jobs brings the shared table back to its earlier count,
    // which the last sweep confirms.
    for (const auto& job : { burning, queued, late }) {
        job->finish(true, "done");
        table.retire(job);
    }
    EXPECT_EQ(stop.sweep(), static_cast<int>(others));
}
