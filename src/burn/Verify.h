#pragma once
// The check of a freshly written medium against what was meant to be on it, by the server's
// verify tool: a directory session against its tree, an image session against the image, a
// copy against the source disc. Only the lease's thread uses it.

struct WriterJob;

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
