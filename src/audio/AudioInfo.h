#pragma once
// Header analysers of MP3, Ogg Vorbis and WAV files: the format of a file on the server and its
// playing time, so that a file can be checked and listed before it is used. Plain records filled
// by their constructor, which throws Exception on a file it cannot read as that format.

#include "core/String.h"

// The first MPEG audio frame header of a file.
struct MP3Info {
    int channels = 0; // 1 or 2
    int sampleRate = 0; // Hz, -1 when reserved
    int bytesPerSecond = 0; // bitrate * 125
    long long fileSize = 0;
    long long offset = 0; // bytes before the first frame header
    int version = 0; // 1 = MPEG-1, 2 = MPEG-2
    int layer = 0; // 1 to 3, 0 when reserved
    int bitrate = 0; // kbit/s

    // Throws "Cannot open <path>", "is not a MP3".
    explicit MP3Info(const String& path);
    // Whole seconds: fileSize / bytesPerSecond, 0 when that is not positive.
    long long playingTime() const;
};

// The Vorbis identification header and the last granule position of an Ogg file.
struct OggInfo {
    int channels = 0;
    int sampleRate = 0;
    long long fileSize = 0;
    long long scanPosition = 0;
    long long totalSamples = 0;
    int vorbisVersion = 0;

    // Throws "Cannot open <path>", "no Vorbis identification header", "unknown vorbis_version <n>".
    explicit OggInfo(const String& path);
    long long playingTime() const;
};

// The canonical 44-byte header of a WAV file.
struct WAVInfo {
    int formatTag = 0;
    int channels = 0;
    int sampleRate = 0;
    int byteRate = 0;
    int blockAlign = 0;
    unsigned dataSize = 0;

    // Throws "Cannot open <path>", "is not a WAV", "has an invalid format".
    explicit WAVInfo(const String& path);
    // 44100 Hz, 2 channels of 16 bits: can be burnt as it is.
    bool isCDAudio() const;
    long long playingTime() const;
};
