#pragma once
// The check of a freshly written medium against what was written, by the server's verify tool:
// the medium is reloaded, the tool compares the session's tree or image with the disc, and its
// progress and differences are relayed.

struct WriterJob;

class Verify {
public:
    explicit Verify(WriterJob& job) : m_job(job) {}

    // Returns when the medium is verified, verification does not apply (laser off, an audio or
    // other track session) or the client cancelled. Throws "<n> verify errors" for differences in
    // a directory session, or the tool's last text when it fails.
    void verify();

private:
    WriterJob& m_job;
};
