#include "audio/AudioToWAV.h"

#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/SystemCall.h"
#include "log/Log.h"
#include "process/Process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

void putLE(char* at, unsigned value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A write into a pipe whose reader has gone must fail with EPIPE, not end the server: SIGPIPE is
// blocked for this thread around the write and a signal it raised is taken back.
ssize_t writeWithoutSigpipe(Process& process, const char* buffer, int count)
{
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    ssize_t n = process.writeInput(buffer, static_cast<size_t>(count));
    int error = errno;
    if (n < 0 && error == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        struct timespec zero { 0, 0 };
        retryOnInterrupt([&] { return sigtimedwait(&pipeSet, nullptr, &zero); });
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = error;
    return n;
}

void skipStream(InputStream& input, long long count)
{
    while (count > 0) {
        int skipped = input.skip(count > INT_MAX ? INT_MAX : static_cast<int>(count));
        if (skipped <= 0)
            return;
        count -= skipped;
    }
}

// An output pipe of 1 MB (the usual most for a user): the decoder seldom waits for room for its
// output while this side is busy with the other pipe or the disk. A pipe that stays smaller
// works the same, only with more steps. The input pipe keeps its size: a decoder that stops
// reading must make the writes fail as before, not swallow a megabyte first.
void widenPipe(int fd)
{
    if (fd >= 0)
        ::fcntl(fd, F_SETPIPE_SZ, 1024 * 1024);
}

std::unique_ptr<Process> decoderProcess(const String& program)
{
    return std::make_unique<Process>(program);
}

} // namespace

AudioToWAV::~AudioToWAV()
{
    // The resampler first: the decoder may be blocked writing into it.
    if (m_resampler)
        m_resampler->terminate();
    if (m_decoder)
        m_decoder->terminate();
}

void AudioToWAV::startDecoder(std::unique_ptr<Process> decoder, std::unique_ptr<Process> resampler)
{
    m_decoder = std::move(decoder);
    m_decoder->logArgs();
    m_decoder->start(nullptr, true);
    widenPipe(m_decoder->stdoutReadFd());
    if (resampler)
        startResampler(std::move(resampler));
}

void AudioToWAV::startResampler(std::unique_ptr<Process> resampler)
{
    // The resampler reads the decoder's output directly; we read the resampler's.
    int fd = ::fcntl(m_decoder->stdoutReadFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw systemError("dup", m_decoder->getProgram().view());
    // The copy shares its file status with ours: the resampler must read it blocking.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    resampler->setStdin(fd);
    resampler->logArgs();
    resampler->start(nullptr, true);
    m_resampler = std::move(resampler);
}

bool AudioToWAV::inspectInput(const char*, int, bool)
{
    return true;
}

Process& AudioToWAV::outputProcess() const
{
    return m_resampler ? *m_resampler : *m_decoder;
}

void AudioToWAV::finishInput()
{
    if (m_inputState == 0)
        m_inputState = 1;
}

void AudioToWAV::waitIO()
{
    struct pollfd fds[2];
    int count = 0;
    fds[count++] = { outputProcess().stdoutReadFd(), POLLIN, 0 };
    if (m_inputState < 2 && !m_inputBroken && m_decoder->stdinWriteFd() >= 0)
        fds[count++] = { m_decoder->stdinWriteFd(), POLLOUT, 0 };
    pollFor(fds, static_cast<nfds_t>(count), -1);
}

void AudioToWAV::closeInput()
{
    m_decoder->closeStdin();
}

bool AudioToWAV::allInputSent() const
{
    return m_inputRemaining == 0 && m_inPos == m_inFill && !m_inputBroken;
}

int AudioToWAV::read(const char** out)
{
    *out = m_outBuffer;
    for (;;) {
        // Until the input is let through nothing can come out, and the decoder's output must stay
        // untouched in case a resampler takes it over.
        if (m_inputState < 3 && m_released) {
            waitIO();
            ssize_t n = outputProcess().readOutput(m_outBuffer + m_outFill, static_cast<size_t>(bufferSize - m_outFill));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                m_inputState = 3;
            } else if (n > 0) {
                m_outFill += static_cast<int>(n);
                m_dataBytes += n;
            }
        }
        if (m_inputState == 3)
            break;
        if (m_outFill == bufferSize) {
            m_outFill = 0;
            return bufferSize;
        }
        if (m_inputRemaining == 0) {
            if (m_inputState == 0)
                return 0;
            if (m_inputState == 1) {
                if (m_inPos < m_inFill && !m_inputBroken) {
                    m_released = m_released || inspectInput(m_inBuffer + m_inPos, m_inFill - m_inPos, true);
                    sendInput();
                    continue;
                }
                m_released = true;
                closeInput();
                m_inputState = 2;
            }
            continue;
        }
        if (m_inPos == m_inFill) {
            m_inPos = m_inFill = 0;
            refill();
        } else if (!m_released && m_inFill < bufferSize) {
            // Input held back until its format is known: gather more of it behind what is there.
            refill();
        }
        if (!m_released)
            m_released = inspectInput(m_inBuffer + m_inPos, m_inFill - m_inPos, false);
        sendInput();
    }
    if (allInputSent()) {
        int n = m_outFill;
        m_outFill = 0;
        return n;
    }
    if (m_input)
        skipStream(*m_input, m_inputRemaining);
    m_inputRemaining = 0;
    m_inPos = m_inFill = 0;
    throw Exception("unexpected end of converter");
}

void AudioToWAV::refill()
{
    if (!m_input)
        throw Exception("unexpected end of inStream");
    int room = bufferSize - m_inFill;
    int want = m_inputRemaining < room ? static_cast<int>(m_inputRemaining) : room;
    int n = m_input->read(m_inBuffer, m_inFill, want);
    if (n < 1)
        throw Exception("unexpected end of inStream");
    m_inFill += n;
    m_inputRemaining -= n;
    // What the stream holds already comes along without a wait.
    while (m_inFill < bufferSize && m_inputRemaining > 0 && m_input->buffered() > 0) {
        want = static_cast<int>(std::min<long long>(m_inputRemaining, bufferSize - m_inFill));
        n = m_input->read(m_inBuffer, m_inFill, want);
        if (n < 1)
            break;
        m_inFill += n;
        m_inputRemaining -= n;
    }
}

void AudioToWAV::sendInput()
{
    if (!m_released || m_inputBroken || m_inPos >= m_inFill)
        return;
    ssize_t n = writeWithoutSigpipe(*m_decoder, m_inBuffer + m_inPos, m_inFill - m_inPos);
    if (n > 0) {
        m_inPos += static_cast<int>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // The decoder stopped reading; its output tells the rest.
        m_inputBroken = true;
        closeInput();
    }
}

void AudioToWAV::makeHeader(char header[headerSize], unsigned dataBytes)
{
    std::memcpy(header, "RIFF", 4);
    putLE(header + 4, dataBytes + 36, 4);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    putLE(header + 16, 16, 4);
    putLE(header + 20, 1, 2);
    putLE(header + 22, 2, 2);
    putLE(header + 24, 44100, 4);
    putLE(header + 28, 176400, 4);
    putLE(header + 32, 4, 2);
    putLE(header + 34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    putLE(header + 40, dataBytes, 4);
}

void AudioToWAV::writeHeader(int fd) const
{
    char header[headerSize];
    makeHeader(header, static_cast<unsigned>(m_dataBytes));
    if (::pwrite(fd, header, headerSize, 0) != headerSize)
        throw Exception("cannot write the WAV header");
}

MP3ToWAV::MP3ToWAV(const String& mpg123Path, const String& mpg123Args)
{
    auto decoder = decoderProcess(mpg123Path);
    decoder->addArgs(mpg123Args);
    startDecoder(std::move(decoder), nullptr);
}

OggToWAV::OggToWAV(const String& ogg123Path, const String& soxPath) : m_soxPath(soxPath)
{
    auto decoder = decoderProcess(ogg123Path);
    for (const char* arg : { "-d", "raw", "-f", "-", "-q", "-" })
        decoder->addArg(String(arg));
    startDecoder(std::move(decoder), nullptr);
}

bool OggToWAV::inspectInput(const char* data, int length, bool inputComplete)
{
    // The identification header: a byte 1, "vorbis", the version (4 bytes), channels (1 byte)
    // and the sample rate (4 bytes, little-endian). It lies in the first page of the stream.
    static const char marker[] = "\x01vorbis";
    for (int i = 0; i + 16 <= length; ++i) {
        if (std::memcmp(data + i, marker, 7) != 0)
            continue;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data + i + 7);
        int channels = p[4];
        unsigned rate = p[5] | (p[6] << 8) | (p[7] << 16) | (static_cast<unsigned>(p[8]) << 24);
        if (channels != 2 || rate != 44100) {
            Log::instance().logf(3, "OggToWAV: %u Hz, %d channels: converted through sox", rate, channels);
            auto resampler = decoderProcess(m_soxPath);
            for (const String& arg : { String("-t"), String("raw"), String("-r"), String::valueOf(static_cast<long long>(rate)),
                     String("-c"), String::valueOf(channels), String("-b"), String("16"), String("-e"), String("signed-integer"),
                     String("-"), String("-t"), String("raw"), String("-r"), String("44100"), String("-b"), String("16"),
                     String("-e"), String("signed-integer"), String("-c"), String("2"), String("-") })
                resampler->addArg(arg);
            startResampler(std::move(resampler));
        }
        return true;
    }
    // No header where it belongs: ogg123 alone will tell what it makes of the input.
    return inputComplete || length >= bufferSize;
}

WAVToWAV::WAVToWAV(const String& soxPath)
{
    auto decoder = decoderProcess(soxPath);
    // "-b 16 -e signed-integer": today's sox refuses "-w", and keeps an 8-bit file's unsigned
    // encoding unless told otherwise.
    for (const char* arg : { "-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-" })
        decoder->addArg(String(arg));
    startDecoder(std::move(decoder), nullptr);
}
