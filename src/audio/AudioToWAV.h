#pragma once
// Turns a stream of encoded audio (MP3, Ogg Vorbis, WAV of any format) into a CD-format WAV
// file (44100 Hz, 16 bit, 2 channels, 44-byte header) by pumping it through an external decoder
// while the upload is still arriving. Reads and writes are non-blocking and wait on both pipes
// at once, so a decoder whose output pipe is full never deadlocks against our input.
//
// Used by one session's thread. The destructor terminates a decoder still running.

#include "core/String.h"

#include <memory>
#include <vector>

class InputStream;
class Process;

class AudioToWAV {
public:
    static constexpr int bufferSize = 4096;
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
    // Starts the decoder chain: input is written to the first process, output read from the
    // last. The last may be the first.
    AudioToWAV(std::unique_ptr<Process> decoder, std::unique_ptr<Process> resampler = nullptr);
    AudioToWAV() = default;
    void startDecoder(std::unique_ptr<Process> decoder, std::unique_ptr<Process> resampler);

    // Lets a subclass look at input before it reaches the decoder (and defer it): called with the
    // unsent input each round; returns false to hold the input back for now.
    virtual bool inspectInput(const char* data, int length, bool inputComplete);

    int inputFd() const;
    int outputFd() const;

    std::unique_ptr<Process> m_decoder;
    std::unique_ptr<Process> m_resampler;

private:
    // Waits until the output is readable or the input writable (or either end of the chain ends).
    void waitIO(bool wantWrite);
    ssize_t readOutput(char* buffer, int count);
    ssize_t writeInput(const char* buffer, int count);
    void closeInput();
    void skipRemainingInput();

    InputStream* m_input = nullptr;
    long long m_inputRemaining = 0;
    int m_inPos = 0;
    int m_inFill = 0;
    int m_outFill = headerSize;
    long long m_dataBytes = 0;
    char m_inBuffer[bufferSize] = {};
    char m_outBuffer[bufferSize] = {};
    int m_inputState = 0; // 0 more input may come, 1 input complete, 2 decoder input closed, 3 output ended
    bool m_outputBlockPending = false;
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
    std::vector<char> m_head; // the first bytes of the stream, until the format is known
    bool m_formatKnown = false;
};

// WAV of any format through sox.
class WAVToWAV : public AudioToWAV {
public:
    explicit WAVToWAV(const String& soxPath);
    const char* className() const override { return "WAVToWAV"; }
};
