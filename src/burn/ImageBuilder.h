#pragma once
// The ISO 9660 image of a session, made by mkisofs (or genisoimage): its argument list from the
// configuration, the burn options, the writer's medium and the session, then one of three runs:
// the image to the writer's image file, only its size (for writing on the fly), or the image
// streamed to the client sector by sector.

#include "core/String.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class JobContext;
class JobReporter;
class Process;
struct WriterJob;

// What mkisofs's lines mean while it makes the writer's image file or only measures it: the
// writer's figures, the client's hints and the line that tells why it failed.
class MkisofsImageRun {
public:
    explicit MkisofsImageRun(JobReporter& reporter) : m_reporter(reporter) {}

    void line(const String& line);
    // The run went silent for its limit; the step ends mkisofs and fails with "mkisofs timeout".
    void silence() { m_timedOut = true; }
    bool timedOut() const { return m_timedOut; }
    // The error the step raises for mkisofs's result, or nothing when the image is complete.
    std::optional<String> failure(int result) const;

private:
    JobReporter& m_reporter;
    String m_errorLine;
    bool m_timedOut = false;
};

// The image as the client receives it: a 701 "sector N" line and 2048 bytes per sector, sent in
// batches of about a megabyte; a placeholder sector (a file the client holds) as one 702 line,
// its following sectors skipped; every sent sector counted against the transfer limit.
class ImageSectors {
public:
    ImageSectors(JobContext& context, int limitMB);

    // The next bytes of the image, in pieces of any length. Throws the transfer limit text.
    void add(const char* data, size_t length);
    // Sends what is left of the batch.
    void flush();
    long long sectors() const { return m_sectors; }

private:
    void sector(const char* sector);

    JobContext& m_context;
    int m_limitMB;
    long long m_budgetKB;
    const String m_linePrefix;
    std::string m_batch;
    char m_partial[2048];
    size_t m_partialFill = 0;
    long long m_sectors = 0;
    long long m_placeholderSectors = 0;
};

class ImageBuilder {
public:
    explicit ImageBuilder(WriterJob& job) : m_job(job) {}

    // Starts mkisofs with the complete argument list. toFile: write the writer's image file
    // (else the image goes to standard output); printSize: measure only. Throws "no directory".
    std::unique_ptr<Process> startMkisofs(bool toFile, bool printSize, bool separateStderr);
    // The complete mkisofs argument list, and in root the directory mkisofs runs in (growisofs
    // runs its mkisofs with the same list). Throws "no directory".
    std::vector<String> mkisofsArguments(bool toFile, bool printSize, String& root);
    // The image file of the writer, or (on the fly) the size in the writer's totalExtents.
    // Throws "can't make CD-image", "mkisofs timeout".
    void run_mkisofs();
    // The image to the client: 701 "sector N" and 2048 bytes per sector, 702 for a placeholder
    // of a file the client holds; then OK "cdrecord success". Throws the transfer limit text,
    // "mkisofs timeout", "Unexpected end of outStream".
    void createISOImage();

private:
    std::vector<String> bootOptions(const String& root);
    String previousSessionSource();

    WriterJob& m_job;
};
