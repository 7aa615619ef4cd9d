/*
 * Stands in for a connection by subclassing JobContext: hints, messages, replies and OKs become
 * text lines appended to one vector, which tests read back through lines() or sent(). Answers to
 * the code under test come from public members that a test sets beforehand, while status records
 * and the parallel job count land in such members for checking. The mutex covers the text lines
 * alone, so a test that uses other threads must order its own access to the public members.
 */
#pragma once
// A connection for the burn layer's tests: records what the job sends and answers the client
// line polls from a script.

#include "burn/JobContext.h"
#include "core/Exception.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

class FakeJobContext : public JobContext {
public:
    // The constructing thread becomes the connection thread, so build the context on the thread
    // that is to pass isConnectionThread().
    FakeJobContext() : m_connectionThread(pthread_self()) {}

    int getConnectionNumber() const override { return 7; }
    bool isOffline() const override { return offline; }
    void sendHint(const String& text) override { record("HINT " + text.str()); }
    void reportWriters() override {}
    // Without a poll function the answer is "not cancelled" at once; no time passes, whatever
    // pollSeconds says.
    bool wasCancelled(int pollSeconds) override { return poll ? poll(pollSeconds) : false; }
    void sendMessage(const char* tag, const String& text) override { record(std::string(tag) + " " + text.str()); }
    void sendReply(int number, const String& text, int) override { record(std::to_string(number) + " " + text.str()); }
    // Only builds the text, 701 and "x" giving "701 x". Nothing is recorded, so a reply line that
    // a caller passes on through sendBytes() does not show up in lines().
    String replyLine(int number, const String& text) override { return String::valueOf(number) + " " + text; }
    void sendBytes(const char*, size_t) override {}
    void replyOK(const String& text) override { record("OK " + text.str()); }
    void setOffline(bool value) override { offline = value; }
    bool cancelRequested() const override { return cancelLine; }
    bool lastLineWasNoop() const override { return noop; }
    BurnOptions options() const override { return burnOptions; }
    const JobClient& client() const override { return jobClient; }
    String toolLogName() override { return ""; }
    bool isConnectionThread() const override { return pthread_equal(pthread_self(), m_connectionThread); }
    void addStatusRecord(const BurnRecord& record) override { records.push_back(record); }
    bool sendMail(const String&, const String&, const String&) override { return true; }
    void setParallelJobs(int count) override { parallelJobs = count; }
    int writersAllowed() const override { return writerAllowance; }
    void requireWriterAllowance() const override
    {
        if (writerAllowance <= 0)
            throw Exception("no writer allowed");
    }

    std::vector<std::string> lines() const
    {
        // The copy is made under the lock, so a test can compare it while another thread still
        // records.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    // Whether the line was sent.
    bool sent(const std::string& line) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }

    std::function<bool(int seconds)> poll; // the client's lines, per call
    bool offline = false;
    bool cancelLine = false;
    bool noop = false; // the lines the poll reports are "noop"
    int parallelJobs = 0;
    int writerAllowance = 20;
    BurnOptions burnOptions;
    JobClient jobClient;
    std::vector<BurnRecord> records;

private:
    void record(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(line);
    }

    pthread_t m_connectionThread;
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};
