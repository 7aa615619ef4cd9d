/*
 * Each constructor reads just enough of a file to fill its record: the first MPEG frame header,
 * the Vorbis identification header plus the file's tail, or the first 44 bytes of a WAV.
 * openOrThrow and readLE serve these constructors, and any failure leaves as an Exception, so a
 * constructed record has passed its format's checks. The playing times are worked out later from
 * the stored fields through divideOrZero, without opening the file again.
 */
#include "audio/AudioInfo.h"

#include "core/Exception.h"
#include "core/File.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

long long fileSizeOf(const String& path)
{
    struct stat st;
    // A failed stat gives 0 instead of an error; an MP3 then gets a playing time of 0.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

UniqueFile openOrThrow(const String& path)
{
    // The "e" closes the descriptor on exec, so programs started meanwhile do not inherit it.
    UniqueFile file(::fopen(path.c_str(), "re"));
    if (!file)
        // The message may reach a client: the name only, without the server's directories.
        throw Exception("Cannot open " + File(path).getName());
    return file;
}

long long divideOrZero(long long value, long long divisor)
{
    // Rounds down to whole seconds, and a zero or negative rate from a damaged header gives 0
    // instead of a division by zero.
    return divisor > 0 ? value / divisor : 0;
}

// kbit/s by bitrate index 1-14; index 0 ("free") counts as 1.
const int mpeg1Bitrates[3][15] = {
    { 1, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448 }, // layer I
    { 1, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384 }, // layer II
    { 1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 }, // layer III
};
const int mpeg2Bitrates[2][15] = {
    { 1, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256 }, // layer I
    { 1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 }, // layers II and III
};

unsigned readLE(const unsigned char* p, int bytes)
{
    // Low byte first: 44 AC 00 00 (hex) gives 0xAC44 = 44100. At most 4 bytes fit, and the cast
    // before the shift keeps a high top byte out of a signed int.
    unsigned value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<unsigned>(p[i]) << (8 * i);
    return value;
}

} // namespace

MP3Info::MP3Info(const String& path)
{
    UniqueFile file = openOrThrow(path);
    FILE* f = file.get();
    offset = 0;
    for (;;) {
        // The frame sync: a byte 255 followed by one of 240 or more.
        int b;
        for (;;) {
            int c = fgetc(f);
            if (c == EOF)
                throw Exception("is not a MP3");
            if (c != 255) {
                offset += 1;
                continue;
            }
            b = fgetc(f);
            if (b == EOF)
                throw Exception("is not a MP3");
            if (b >= 240)
                break;
            // The second byte is below 240, so it cannot be a 255 that starts a sync itself; both
            // bytes can be passed over.
            offset += 2;
        }
        // Example: the bytes FF FB 90 (hex) give version 1, layer 3, bitrate index 9 = 128 kbit/s
        // and 44100 Hz, hence 16000 bytes per second.
        version = (b & 0x08) ? 1 : 2;
        static const int layers[4] = { 0, 3, 2, 1 };
        layer = layers[(b >> 1) & 3];
        int c = fgetc(f);
        if (c == EOF)
            throw Exception("is not a MP3");
        // Index 15 is no bitrate and would read past the 15 entries of a table row, so the search
        // goes on behind these three bytes.
        if (c >= 240) {
            offset += 3;
            continue;
        }
        int index = c >> 4;
        if (layer == 0)
            bitrate = index == 0 ? 1 : 0;
        else if (version == 1)
            bitrate = mpeg1Bitrates[layer - 1][index];
        else
            bitrate = mpeg2Bitrates[layer == 1 ? 0 : 1][index];
        static const int rates1[4] = { 44100, 48000, 32000, -1 };
        static const int rates2[4] = { 22050, 24000, 16000, -1 };
        sampleRate = (version == 1 ? rates1 : rates2)[(c >> 2) & 3];
        int d = fgetc(f);
        if (d == EOF)
            throw Exception("is not a MP3");
        channels = (d & 0xc0) == 0xc0 ? 1 : 2;
        break;
    }
    fileSize = fileSizeOf(path);
    bytesPerSecond = bitrate * 125;
}

long long MP3Info::playingTime() const
{
    // An estimate that takes the first frame's bitrate for the whole file: 4800000 bytes at 16000
    // per second give 300 s.
    return divideOrZero(fileSize, bytesPerSecond);
}

OggInfo::OggInfo(const String& path)
{
    fileSize = fileSizeOf(path);
    UniqueFile file = openOrThrow(path);
    FILE* f = file.get();
    static const char marker[] = "vorbis";
    // A byte 1 directly followed by "vorbis".
    int matched = -1; // -1: looking for the byte 1; 0..5: letters of "vorbis" matched
    for (;;) {
        int c = fgetc(f);
        if (c == EOF)
            throw Exception("no Vorbis identification header");
        if (matched < 0) {
            if (c == 1)
                matched = 0;
            continue;
        }
        if (c == marker[matched]) {
            if (++matched == 6)
                break;
            continue;
        }
        // "vorbis" holds no byte 1, so after a mismatch only the current byte can begin a new
        // match.
        matched = c == 1 ? 0 : -1;
    }
    unsigned char header[9];
    if (fread(header, 1, sizeof header, f) != sizeof header)
        throw Exception("no Vorbis identification header");
    unsigned versionValue = readLE(header, 4);
    vorbisVersion = static_cast<int>(versionValue);
    if (versionValue > 0)
        throw Exception("unknown vorbis_version %u", versionValue);
    channels = header[4];
    sampleRate = static_cast<int>(readLE(header + 5, 4));

    // Only the last 16 KB are searched for the closing page. The seek goes forward only: a file of
    // 5000 bytes gives a negative start, and the scan simply continues behind the header.
    long long start = fileSize - 16384;
    long long here = ftell(f);
    if (start > here)
        fseek(f, start, SEEK_SET);
    // Pages "OggS" with stream structure version 0; the granule position of a page that begins
    // or ends the stream gives the total.
    static const char capture[] = "OggS";
    int got = 0;
    for (;;) {
        int c = fgetc(f);
        if (c == EOF)
            break;
        if (got < 4) {
            // A mismatching 'O' may itself begin the capture, so "OOggS" is still found.
            got = c == capture[got] ? got + 1 : (c == 'O' ? 1 : 0);
            continue;
        }
        got = 0;
        if (c != 0) {
            if (c == 'O')
                got = 1;
            continue;
        }
        unsigned char page[9];
        if (fread(page, 1, sizeof page, f) != sizeof page)
            break;
        // The 9 bytes are the page's flags and its granule position, low byte first. Later flagged
        // pages overwrite earlier ones, so the last one found counts; with none, totalSamples
        // stays 0 and so does the playing time.
        if (page[0] & 0x06) {
            unsigned long long granule = 0;
            for (int i = 0; i < 8; ++i)
                granule |= static_cast<unsigned long long>(page[1 + i]) << (8 * i);
            totalSamples = static_cast<long long>(granule);
        }
    }
    scanPosition = ftell(f);
}

long long OggInfo::playingTime() const
{
    return divideOrZero(totalSamples, sampleRate);
}

WAVInfo::WAVInfo(const String& path)
{
    UniqueFile file = openOrThrow(path);
    unsigned char header[44];
    if (fread(header, 1, sizeof header, file.get()) != sizeof header || std::memcmp(header, "RIFF", 4) != 0
        || std::memcmp(header + 8, "WAVE", 4) != 0)
        throw Exception("is not a WAV");
    // The fields are taken from fixed offsets, which fit a 16-byte format chunk right behind
    // "WAVE" with the data chunk next. Tag 1 is plain PCM.
    formatTag = static_cast<int>(readLE(header + 20, 2));
    if (formatTag != 1)
        throw Exception("has an invalid format");
    channels = static_cast<int>(readLE(header + 22, 2));
    sampleRate = static_cast<int>(readLE(header + 24, 4));
    byteRate = static_cast<int>(readLE(header + 28, 4));
    blockAlign = static_cast<int>(readLE(header + 32, 2));
    dataSize = readLE(header + 40, 4);
}

bool WAVInfo::isCDAudio() const
{
    // Testing channels first also guards the division. A block of 4 bytes for 2 channels gives 4 *
    // 8 / 2 = 16 bits.
    return channels == 2 && blockAlign * 8 / channels == 16 && sampleRate == 44100;
}

long long WAVInfo::playingTime() const
{
    return divideOrZero(dataSize, byteRate);
}
