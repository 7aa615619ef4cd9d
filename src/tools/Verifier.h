#pragma once
// The comparison of the verify tools: a directory tree, an image or another disc against the last
// session of a disc. The disc's file system is read with libisofs (Rock Ridge, else Joliet); file
// contents and images are read in large pieces. It prints what the server reads: " MB total"
// first, then "N MB, N MB compared" progress lines, one "error:" line per difference, and at the
// end "verify OK" or "N differences found".

#include "tools/Medium.h"

#include <string>

namespace verify {

// One file of a tree whose contents are compared with the disc's.
struct FileCheck;

class Verifier {
public:
    // disc is borrowed for the life of the verifier; sessionStart is the block the session
    // to compare starts at.
    Verifier(Medium& disc, long long sessionStart);

    // Every file, directory and link of the tree is on the disc with the same name, type, size
    // and content, and with Rock Ridge the same mode (as written plainly or with rationalised
    // modes); an entry only on one side is a difference too. One "error:" line per path.
    void compareTree(const std::string& root);
    // bytes of source from block sourceStart on against the disc from the session start; the
    // disc may go on past them.
    void compareImage(Medium& source, long long sourceStart, long long bytes);

    int errors() const { return m_errors; }
    // Prints the closing line and returns the exit status: 0 only when nothing differs.
    int finish();

private:
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void startProgress(long long totalBytes);
    void progress(long long bytes);
    void compareFile(const FileCheck& file, char* sourceBuffer, char* discBuffer);

    Medium& m_disc;
    long long m_sessionStart;
    int m_errors = 0;
    long long m_done = 0;
    long long m_nextReport = 1;
    long long m_reportStep = 1;
};

// Prints "volume ID = " and "preparer ID = " of the session starting at block start; the exit
// status.
int printISOHeader(Medium& disc, long long start);

// A mode that genisoimage's rationalised Rock Ridge (-r) makes of a file's mode: readable by all,
// not writable, executable by all when executable by anyone, without the set-id and sticky bits.
unsigned rationalMode(unsigned mode, bool directory);

} // namespace verify
