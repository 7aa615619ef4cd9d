#pragma once
// Small audio files made at test time with sox, and a driver that feeds a converter in batches
// as a session does.

#include "TestFiles.h"
#include "audio/AudioToWAV.h"
#include "core/File.h"
#include "core/InputStream.h"
#include "core/UniqueFd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>

class AudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("sox --version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "sox is not installed (scripts/install-deps)";
    }
    void TearDown() override { ASSERT_TRUE(temp.remove()) << dir; }

    // A sine tone: file name decides the format (.wav, .ogg, .mp3).
    std::string makeTone(const std::string& name, int rate, int channels, double seconds, int bits = 16)
    {
        std::string path = temp.file(name);
        std::string command = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels);
        if (name.size() > 4 && name.substr(name.size() - 4) == ".wav")
            command += " -b " + std::to_string(bits);
        command += " '" + path + "' synth " + std::to_string(seconds) + " sine 440 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }

    std::string writeBytes(const std::string& name, const std::string& bytes)
    {
        std::string path = temp.file(name);
        writeTextFile(path, bytes);
        return path;
    }

    // Feeds the file in batches, then finishes; returns the WAV file's bytes with the header.
    static std::string convert(AudioToWAV& converter, const std::string& path, long long batch)
    {
        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        InputStream input(fd.get());
        converter.setInput(input);
        std::string out;
        const char* block;
        for (long long remaining = fileSize(path); remaining > 0; remaining -= batch) {
            converter.addInput(remaining < batch ? remaining : batch);
            while (int n = converter.read(&block))
                out.append(block, static_cast<size_t>(n));
        }
        converter.finishInput();
        while (int n = converter.read(&block))
            out.append(block, static_cast<size_t>(n));
        char header[AudioToWAV::headerSize];
        AudioToWAV::makeHeader(header, static_cast<unsigned>(converter.getDataBytes()));
        if (out.size() >= sizeof header)
            out.replace(0, sizeof header, header, sizeof header);
        return out;
    }

    TempDir temp { "audiotest" };
    const std::string& dir = temp.path();
};
