#pragma once
// The ISO 9660 image of a session, made by mkisofs (or genisoimage): its argument list from the
// configuration, the burn options, the writer's medium and the session, then one of three runs:
// the image to the writer's image file, only its size (for writing on the fly), or the image
// streamed to the client sector by sector.

#include "core/String.h"

#include <memory>
#include <vector>

class Process;
struct WriterJob;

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
