/*
 * Runs sox, ogg123 and mpg123 over generated tones and broken files and checks the CD audio that
 * comes out: 44100 Hz, stereo, 16 bits, behind a 44-byte WAV header. A converter gets its stream
 * from setInput, is told by addInput how many bytes it may expect there, and hands out blocks
 * through read until that returns 0 or less; finishInput precedes the last reads. Some tests
 * collect the whole output as one string with convert, while the last two make the calls
 * themselves to see the error text and the stream's position.
 */
#include "AudioFixture.h"

#include "audio/AudioInfo.h"
#include "core/Exception.h"

#include <cstring>
#include <functional>
#include <memory>

namespace {

using AudioToWAVTest = AudioTest;

// Puts the lowest byte first, so the bytes 10 B1 02 00 (hex) give 176400. The inner cast to
// unsigned char matters: where char is signed, B1 would otherwise widen to a negative number and
// set the upper bits of the result.
unsigned le32(const std::string& bytes, size_t at)
{
    unsigned value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

TEST_F(AudioToWAVTest, HeaderLayout)
{
    char header[AudioToWAV::headerSize];
    AudioToWAV::makeHeader(header, 176400);
    std::string h(header, sizeof header);
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    // The RIFF size counts what follows its own field: 176400 data bytes plus the 36 header bytes
    // after offset 8.
    EXPECT_EQ(le32(h, 4), 176436u);
    EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(h, 16), 16u);
    // Two 16-bit fields are compared in one read; the one at the lower offset ends up in the low
    // half.
    EXPECT_EQ(le32(h, 20), 1u | (2u << 16)) << "PCM, two channels";
    EXPECT_EQ(le32(h, 24), 44100u);
    EXPECT_EQ(le32(h, 28), 176400u);
    EXPECT_EQ(le32(h, 32), 4u | (16u << 16)) << "block alignment 4, 16 bits";
    EXPECT_EQ(h.substr(36, 4), "data");
    EXPECT_EQ(le32(h, 40), 176400u);
}

TEST_F(AudioToWAVTest, DecodersMakeCDAudio)
{
    // The input formats differ, yet each holds one second of sound, so each must give 44100 * 2 *
    // 2 = 176400 bytes. The MP3 case alone has a range, up to 176400 + 2 * 4608 = 185616, where
    // 4608 is 1152 samples of 4 bytes. The batch sizes run from 10 bytes to more than a whole
    // file.
    struct Case {
        const char* what;
        std::string file;
        std::function<std::unique_ptr<AudioToWAV>()> make;
        long long minData, maxData;
        long long batch;
    } cases[] = {
        { "wav 22050 Hz mono", makeTone("mono.wav", 22050, 1, 1), [] { return std::make_unique<WAVToWAV>("sox"); }, 176400, 176400, 1000 },
        { "wav 8 bit", makeTone("eight.wav", 44100, 2, 1, 8), [] { return std::make_unique<WAVToWAV>("sox"); }, 176400, 176400, 1 << 20 },
        { "ogg 44100 Hz stereo", makeTone("stereo.ogg", 44100, 2, 1), [] { return std::make_unique<OggToWAV>("ogg123", "sox"); }, 176400, 176400, 777 },
        { "ogg 22050 Hz mono", makeTone("mono.ogg", 22050, 1, 1), [] { return std::make_unique<OggToWAV>("ogg123", "sox"); }, 176400, 176400, 10 },
        // MP3 encoders pad the first and last frame: up to two frames of 1152 samples more.
        { "mp3", makeTone("tone.mp3", 44100, 2, 1), [] { return std::make_unique<MP3ToWAV>("mpg123", "-q -r 44100 -s --stereo -"); }, 176400, 176400 + 2 * 4608, 4096 },
    };
    for (const Case& c : cases) {
        auto converter = c.make();
        std::string wav = convert(*converter, c.file, c.batch);
        long long data = converter->getDataBytes();
        EXPECT_GE(data, c.minData) << c.what;
        EXPECT_LE(data, c.maxData) << c.what;
        EXPECT_EQ(static_cast<long long>(wav.size()), 44 + data) << c.what;
        std::string out = writeBytes("out.wav", wav);
        WAVInfo info{String(out)};
        EXPECT_TRUE(info.isCDAudio()) << c.what;
        // Even the longest MP3 result allowed above lasts 185616 / 176400 = 1.05 seconds, which
        // still counts as 1.
        EXPECT_EQ(info.playingTime(), 1) << c.what;
        // Not silence: a 440 Hz tone has large samples somewhere in its first tenth of a second.
        int peak = 0;
        for (size_t i = 44; i + 1 < wav.size() && i < 44 + 17640; i += 2) {
            // The cast to int16_t restores the sign: the bytes FF FF make 65535, which becomes -1.
            // Without it, quiet negative samples would count as loud ones and silence with a
            // little noise could pass.
            int sample = static_cast<int16_t>(static_cast<unsigned char>(wav[i]) | (static_cast<unsigned char>(wav[i + 1]) << 8));
            peak = std::max(peak, std::abs(sample));
        }
        EXPECT_GT(peak, 8000) << c.what;
    }
}

TEST_F(AudioToWAVTest, ALongInputDoesNotBlockOnFullPipes)
{
    // One batch of 20 seconds: four times as much output as input passes the pipes meanwhile.
    std::string file = makeTone("long.wav", 22050, 1, 20);
    WAVToWAV converter("sox");
    std::string wav = convert(converter, file, fileSize(file));
    EXPECT_EQ(converter.getDataBytes(), 20 * 176400);
}

TEST_F(AudioToWAVTest, UndecodableInputGivesNoAudio)
{
    std::string garbage(20000, '\0');
    // The pattern is the same on each run and repeats after 251 bytes, starting 0, 138, 25. Its
    // highest value is 250, so the byte FF, with which an MPEG audio frame starts, does not occur.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919) % 251);
    struct Case {
        const char* what;
        std::string content;
        std::function<std::unique_ptr<AudioToWAV>()> make;
    } cases[] = {
        { "garbage mp3", garbage, [] { return std::make_unique<MP3ToWAV>("mpg123", "-q -r 44100 -s --stereo -"); } },
        { "garbage ogg", garbage, [] { return std::make_unique<OggToWAV>("ogg123", "sox"); } },
        { "empty ogg", "", [] { return std::make_unique<OggToWAV>("ogg123", "sox"); } },
        { "empty wav", "", [] { return std::make_unique<WAVToWAV>("sox"); } },
    };
    for (const Case& c : cases) {
        std::string file = writeBytes("input", c.content);
        auto converter = c.make();
        try {
            // Returning normally and throwing are both accepted here; what counts is that an
            // exception has the expected text and that no audio bytes were counted.
            convert(*converter, file, 4096);
        } catch (const Exception& e) {
            // A decoder may also give up before it has taken all of its input.
            EXPECT_EQ(e.getMessage(), String("unexpected end of converter")) << c.what;
        }
        EXPECT_EQ(converter->getDataBytes(), 0) << c.what;
    }
}

TEST_F(AudioToWAVTest, ADecoderThatStopsEarlyLeavesTheStreamAfterItsInput)
{
    // Far more than the 64 KB a Linux pipe holds by default, so the input cannot simply vanish
    // into the pipe of a decoder that has given up.
    std::string garbage(300000, 'g');
    std::string file = writeBytes("bad.wav", garbage + "NEXT");
    WAVToWAV converter("sox");
    UniqueFd fd(::open(file.c_str(), O_RDONLY));
    InputStream input(fd.get());
    converter.setInput(input);
    // Only the garbage is announced. The four bytes "NEXT" belong to whoever reads the stream
    // afterwards.
    converter.addInput(static_cast<long long>(garbage.size()));
    const char* block;
    try {
        while (converter.read(&block) > 0) {
        }
        converter.finishInput();
        while (converter.read(&block) > 0) {
        }
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("unexpected end of converter"));
    }
    std::string rest;
    // What is left must start exactly at byte 300000. A converter that stopped taking input along
    // with its decoder would leave some "g" in front, and one that read on too far would lose part
    // of "NEXT".
    for (int c; (c = input.read()) >= 0;)
        rest += static_cast<char>(c);
    EXPECT_EQ(rest, "NEXT");
}

TEST_F(AudioToWAVTest, TooLittleInputIsAnError)
{
    std::string file = makeTone("short.wav", 44100, 2, 0.1);
    WAVToWAV converter("sox");
    UniqueFd fd(::open(file.c_str(), O_RDONLY));
    InputStream input(fd.get());
    converter.setInput(input);
    // Announces 1000 bytes more than the file has, so the stream ends first. The message names
    // inStream, which tells this case from a decoder that quits.
    converter.addInput(fileSize(file) + 1000);
    const char* block;
    try {
        while (converter.read(&block) > 0) {
        }
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), String("unexpected end of inStream"));
    }
}

} // namespace
