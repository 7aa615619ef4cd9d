#pragma once
// The check of a freshly written medium against what was meant to be on it, by the server's
// verify tool: a directory session against its tree, an image session against the image, a
// copy against the source disc. Only the lease's thread uses it.

#include "core/String.h"

#include <optional>

class JobReporter;
struct WriterJob;

// What the verify tool's lines mean for the client and the writer's percentage, and what the run
// comes to: the differences counted, the tool's last message kept for its failure.
class VerifyRun {
public:
    // expectedKB: what the write left on the medium (0 when unknown); logErrors: each
    // difference goes to the log too.
    VerifyRun(JobReporter& reporter, long long expectedKB, bool logErrors)
        : m_reporter(reporter), m_expectedKB(expectedKB), m_logErrors(logErrors)
    {
    }

    void line(const String& line);
    // The error the step raises, or nothing when the medium is verified. directorySession: the
    // differences of a session's tree are counted ("<n> verify errors").
    std::optional<String> failure(int result, bool cancelled, bool directorySession) const;

private:
    JobReporter& m_reporter;
    long long m_expectedKB;
    bool m_logErrors;
    int m_errors = 0;
    String m_lastText;
};

class Verify {
public:
    // copySource: the table index of the drive copied from; -1 for a session's burn.
    explicit Verify(WriterJob& job, int copySource = -1) : m_job(job), m_copySource(copySource) {}

    // Returns when the medium is verified, or verification does not apply (laser off, a session
    // of audio tracks, no medium found). Throws "<n> verify errors" for a directory session,
    // the tool's last message when it fails otherwise, "verifying cancelled", and the readiness
    // read's "readcd failed" and "readcd timeout".
    void verify();

private:
    WriterJob& m_job;
    int m_copySource;
};
