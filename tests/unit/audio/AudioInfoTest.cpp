/*
 * Checks what the audio readers report about MP3, WAV and Ogg Vorbis files, and the message with
 * which they refuse a bad one. Hand-made bytes give exact headers and damage, sox tones give real
 * encoder output. Each file goes into the fixture's temporary directory and the reader is
 * constructed from its path, so a refusal surfaces as an exception from the constructor. Without
 * sox the fixture skips even the tests that use hand-made bytes alone.
 */
#include "AudioFixture.h"

#include "audio/AudioInfo.h"
#include "core/Exception.h"

namespace {

using AudioInfoTest = AudioTest;

// Catches only the project's Exception, so another type fails the test by itself; a file wrongly
// accepted shows up as "no exception" in the comparison.
template <typename Info> std::string failure(const std::string& path)
{
    try {
        Info info{String(path)};
        return "no exception";
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
}

TEST_F(AudioInfoTest, MP3FrameHeaders)
{
    // Lengths are explicit because some headers hold a zero byte, which would end a plain literal.
    // In ff fb 90 64 the third byte carries bitrate index 9 (128 kbit/s) and rate index 0 (44100
    // Hz).
    struct Case {
        const char* what;
        std::string bytes;
        long long offset;
        int version, layer, bitrate, sampleRate, channels;
    } cases[] = {
        { "plain MPEG-1 layer III 128", std::string("\xff\xfb\x90\x64", 4), 0, 1, 3, 128, 44100, 2 },
        { "after a tag", "ID3\x03" + std::string(12, 'x') + std::string("\xff\xfb\x90\x64", 4), 16, 1, 3, 128, 44100, 2 },
        { "false sync counts two", std::string("ab\xff\x10", 4) + std::string("\xff\xfb\x90\x64", 4), 4, 1, 3, 128, 44100, 2 },
        { "bitrate index 15 skipped", std::string("\xff\xfb\xf0\x00", 4) + std::string("\xff\xfb\x90\xc4", 4), 4, 1, 3, 128, 44100, 1 },
        { "MPEG-2 layer III mono", std::string("\xff\xf3\x80\xc0", 4), 0, 2, 3, 64, 22050, 1 },
        { "MPEG-1 layer II 48 kHz", std::string("\xff\xfd\x84\x00", 4), 0, 1, 2, 128, 48000, 2 },
        { "free bitrate counts 1", std::string("\xff\xfb\x08\x00", 4), 0, 1, 3, 1, 32000, 2 },
    };
    for (const Case& c : cases) {
        std::string path = writeBytes("frame.mp3", c.bytes + std::string(100, '\0'));
        MP3Info info{String(path)};
        EXPECT_EQ(info.offset, c.offset) << c.what;
        EXPECT_EQ(info.version, c.version) << c.what;
        EXPECT_EQ(info.layer, c.layer) << c.what;
        EXPECT_EQ(info.bitrate, c.bitrate) << c.what;
        // 1 kbit/s is 1000 / 8 = 125 bytes a second, so 128 gives 16000.
        EXPECT_EQ(info.bytesPerSecond, c.bitrate * 125) << c.what;
        EXPECT_EQ(info.sampleRate, c.sampleRate) << c.what;
        EXPECT_EQ(info.channels, c.channels) << c.what;
        EXPECT_EQ(info.fileSize, static_cast<long long>(c.bytes.size()) + 100) << c.what;
    }
    // The text ends in a lone 0xff, half a sync with nothing after it.
    EXPECT_EQ(failure<MP3Info>(writeBytes("text.mp3", "no frames here \xff")), "is not a MP3");
    EXPECT_EQ(failure<MP3Info>(dir + "/missing.mp3"), "Cannot open missing.mp3") << "no server directory in a message";
}

TEST_F(AudioInfoTest, PlayingTimes)
{
    std::string mp3 = writeBytes("sec.mp3", std::string("\xff\xfb\x90\x64", 4) + std::string(15996, '\0'));
    EXPECT_EQ(MP3Info(String(mp3)).playingTime(), 1) << "16000 bytes at 128 kbit/s";

    char header[44];
    AudioToWAV::makeHeader(header, 176400);
    // The file is a header without samples, so its one second comes from the announced 176400
    // bytes: 44100 x 2 channels x 2 bytes.
    std::string cd = writeBytes("cd.wav", std::string(header, 44));
    WAVInfo cdInfo{String(cd)};
    EXPECT_TRUE(cdInfo.isCDAudio());
    EXPECT_EQ(cdInfo.playingTime(), 1);

    std::string zeroRate(header, 44);
    // Bytes 28 to 31 are the header's byte rate; with zero there the time must come out as 0.
    zeroRate.replace(28, 4, std::string(4, '\0'));
    EXPECT_EQ(WAVInfo(String(writeBytes("zero.wav", zeroRate))).playingTime(), 0);

    std::string ogg = makeTone("two.ogg", 22050, 1, 2);
    OggInfo oggInfo{String(ogg)};
    EXPECT_EQ(oggInfo.channels, 1);
    EXPECT_EQ(oggInfo.sampleRate, 22050);
    EXPECT_EQ(oggInfo.totalSamples, 44100);
    EXPECT_EQ(oggInfo.playingTime(), 2);
    EXPECT_EQ(oggInfo.fileSize, fileSize(ogg));

    std::string realMp3 = makeTone("real.mp3", 44100, 2, 1);
    MP3Info mp3Info{String(realMp3)};
    EXPECT_EQ(mp3Info.version, 1);
    EXPECT_EQ(mp3Info.layer, 3);
    EXPECT_EQ(mp3Info.sampleRate, 44100);

    std::string wav = makeTone("mono.wav", 22050, 1, 3);
    WAVInfo monoInfo{String(wav)};
    EXPECT_FALSE(monoInfo.isCDAudio());
    EXPECT_EQ(monoInfo.playingTime(), 3);
}

TEST_F(AudioInfoTest, Refusals)
{
    char header[44];
    AudioToWAV::makeHeader(header, 100);
    std::string floatFormat(header, 44);
    floatFormat[20] = 3;
    EXPECT_EQ(failure<WAVInfo>(writeBytes("float.wav", floatFormat)), "has an invalid format");
    EXPECT_EQ(failure<WAVInfo>(writeBytes("short.wav", std::string(header, 43))), "is not a WAV");
    std::string notWave(header, 44);
    notWave.replace(8, 4, "AVI ");
    EXPECT_EQ(failure<WAVInfo>(writeBytes("avi.wav", notWave)), "is not a WAV");

    std::string ogg;
    String content;
    ASSERT_TRUE(readWholeFile(String(makeTone("v.ogg", 44100, 2, 0.2)), content));
    ogg = content.str();
    size_t at = ogg.find("\x01vorbis");
    ASSERT_NE(at, std::string::npos);
    // The 32-bit little-endian version follows the seven bytes of "\x01vorbis", so this sets its
    // lowest byte.
    ogg[at + 7] = 1;
    EXPECT_EQ(failure<OggInfo>(writeBytes("v1.ogg", ogg)), "unknown vorbis_version 1");
    EXPECT_EQ(failure<OggInfo>(writeBytes("none.ogg", "OggS and nothing else")), "no Vorbis identification header");
}

} // namespace
