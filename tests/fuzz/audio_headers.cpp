// The MP3, Ogg Vorbis and WAV header readers over one file: each either reads the file as its
// format or throws, and what it reads stays within the file and the format's ranges.

#include "FuzzSupport.h"

#include "audio/AudioInfo.h"
#include "core/Exception.h"

#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = fuzz::memoryFile(fuzz::text(data, size));
    String path = String("/proc/self/fd/") + String::valueOf(fd);
    long long fileSize = static_cast<long long>(size);

    try {
        MP3Info mp3(path);
        FUZZ_CHECK(mp3.channels == 1 || mp3.channels == 2);
        FUZZ_CHECK(mp3.layer >= 0 && mp3.layer <= 3);
        FUZZ_CHECK(mp3.version == 1 || mp3.version == 2);
        FUZZ_CHECK(mp3.offset >= 0 && mp3.offset + 4 <= fileSize);
        FUZZ_CHECK(mp3.fileSize == fileSize);
        FUZZ_CHECK(mp3.playingTime() >= 0);
    } catch (const Exception& e) {
        FUZZ_CHECK(e.getMessage() == "is not a MP3");
    }

    try {
        OggInfo ogg(path);
        FUZZ_CHECK(ogg.vorbisVersion == 0);
        FUZZ_CHECK(ogg.channels >= 0 && ogg.channels <= 255);
        FUZZ_CHECK(ogg.scanPosition <= fileSize);
        (void)ogg.playingTime();
    } catch (const Exception& e) {
        FUZZ_CHECK(e.getMessage() == "no Vorbis identification header" || e.getMessage().startsWith("unknown vorbis_version "));
    }

    try {
        WAVInfo wav(path);
        FUZZ_CHECK(wav.formatTag == 1);
        FUZZ_CHECK(fileSize >= 44);
        (void)wav.isCDAudio();
        FUZZ_CHECK(wav.playingTime() >= 0);
    } catch (const Exception& e) {
        FUZZ_CHECK(e.getMessage() == "is not a WAV" || e.getMessage() == "has an invalid format");
    }
    ::close(fd);
    return 0;
}
