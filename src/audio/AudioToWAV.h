#pragma once
// Turns a stream of encoded audio (MP3, Ogg Vorbis, WAV of any format) into a CD-format WAV
// file (44100 Hz, 16 bit, 2 channels, 44-byte header) by pumping it through an external decoder
// while the upload is still arriving. Reads and writes are non-blocking and wait on both pipes
// at once, so a decoder whose output pipe is full never deadlocks against our input.
//
// Used by one session's thread. The destructor terminates a decoder still running.

#include "core/String.h"

#include <memory>

class InputStream;
class Process;

class AudioToWAV {
public:
    // Blocks of 64 KB: a pipe's whole capacity moves in one step.
    static constexpr int bufferSize = 65536;
    static constexpr int headerSize = 44;

    virtual ~AudioToWAV();
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    // The stream to take input from (not owned) and n more bytes to take from it.
    void setInput(InputStream& input) { m_input = &input; }
    void addInput(long long count) { m_inputRemaining += count; }
    // No more input will come.
    void finishInput();

    // The next block of WAV data into *out (valid until the next call): bufferSize bytes for a
    // full block, the last partial block at the end, 0 when nothing more can be produced until
    // more input is added or the input is finished. The first block starts with headerSize
    // reserved bytes. Throws "unexpected end of inStream", "unexpected end of converter".
    int read(const char** out);

    // Writes the 44-byte header at the start of the file fd and flushes it.
    void writeHeader(int fd) const;
    // The header for a number of PCM bytes.
    static void makeHeader(char header[headerSize], unsigned dataBytes);

    long long getDataBytes() const { return m_dataBytes; }
    virtual const char* className() const = 0;

protected:
    AudioToWAV() = default;
    // Starts the decoder (input is written to it); with a resampler, that one reads the
    // decoder's output and we read the resampler's.
    void startDecoder(std::unique_ptr<Process> decoder, std::unique_ptr<Process> resampler);
    void startResampler(std::unique_ptr<Process> resampler);
    // Lets a subclass look at the first input before any of it reaches the decoder: called with
    // the unsent input; false holds it back (more is gathered, up to bufferSize) for now.
    virtual bool inspectInput(const char* data, int length, bool inputComplete);

private:
    Process& outputProcess() const;
    // Waits until the output is readable or the decoder's input writable.
    void waitIO();
    void refill();
    void sendInput();
    void closeInput();
    bool allInputSent() const;

    std::unique_ptr<Process> m_decoder;
    std::unique_ptr<Process> m_resampler;
    InputStream* m_input = nullptr;
    long long m_inputRemaining = 0;
    int m_inPos = 0;
    int m_inFill = 0;
    int m_outFill = headerSize;
    long long m_dataBytes = 0;
    char m_inBuffer[bufferSize] = {};
    char m_outBuffer[bufferSize] = {};
    int m_inputState = 0; // 0 more input may come, 1 input complete, 2 decoder input closed, 3 output ended
    bool m_released = false; // inspectInput let the input through
    bool m_inputBroken = false; // the decoder stopped reading its input
};

// MP3 through mpg123 (program path and its argument words).
class MP3ToWAV : public AudioToWAV {
public:
    MP3ToWAV(const String& mpg123Path, const String& mpg123Args);
    const char* className() const override { return "MP3ToWAV"; }
};

// Ogg Vorbis through ogg123. ogg123 keeps the file's own rate and channels, so a file that is not
// 44100 Hz stereo is passed on through sox to become one.
class OggToWAV : public AudioToWAV {
public:
    OggToWAV(const String& ogg123Path, const String& soxPath);
    const char* className() const override { return "OggToWAV"; }

protected:
    bool inspectInput(const char* data, int length, bool inputComplete) override;

private:
    String m_soxPath;
};

// WAV of any format through sox.
class WAVToWAV : public AudioToWAV {
public:
    explicit WAVToWAV(const String& soxPath);
    const char* className() const override { return "WAVToWAV"; }
};
