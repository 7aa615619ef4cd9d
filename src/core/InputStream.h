#pragma once
// Buffered byte readers. Bytes come out as 0 to 255; -1 means end of stream.

#include <functional>
#include <vector>

class InputStream {
public:
    // Reads `fd` (not owned) through a buffer of `capacity` bytes.
    explicit InputStream(int fd, int capacity = 16384);
    virtual ~InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // The next byte, or -1 at end of stream. An Exception from fill whose message contains
    // "SSL connection" counts as end of stream; any other passes on.
    int read();
    // Reads up to a line feed (not stored) or size-1 bytes, NUL-terminates and returns buffer;
    // at end of stream returns what it has, or nullptr when it read nothing.
    char* readLine(char* buffer, int size);
    // The same without the NUL, for lines that may hold any byte: up to room bytes stored, their
    // count returned, -1 when nothing was read. ended: the line feed was taken or the stream
    // ended; false when the room filled first.
    int readLine(char* buffer, int room, bool& ended);
    // Copies up to length buffered bytes, filling once when empty; the count or the negative
    // fill result.
    int read(char* buffer, int offset, int length);
    int skip(int count);
    // Bytes that can be handed out without waiting for the descriptor (a stream that decodes
    // also counts what it has taken in and not decoded yet).
    virtual int buffered() const { return m_end - m_pos; }
    // Bytes handed out (read or skipped) since the stream was made.
    long long consumed() const { return m_consumed; }
    // Puts bytes in front of the unread ones: they are the next to be handed out. For bytes
    // another reader of the same descriptor took in before this stream took over.
    void unread(const char* bytes, int length);
    int getFd() const { return m_fd; }
    // Called before every read of the descriptor (which may wait): for a writer that holds back
    // output while more input is at hand, and must send it before waiting for more.
    void setBeforeFill(std::function<void()> hook) { m_beforeFill = std::move(hook); }

    // For moving bytes on without reading them (splice): when nothing is buffered and the
    // descriptor is a pipe, waits for input and returns how many bytes the pipe holds, 0 at the
    // end of the stream. -1 when the bytes must be read instead. Only for a stream that is the
    // pipe's one reader, so that the bytes counted are still there when they are moved.
    long long pipeBytesReady();
    // Counts bytes another call took from the descriptor directly, as if they had been read.
    void tookFromDescriptor(long long count);

protected:
    // Reads once from the descriptor into the free part of the buffer; the count, 0 at end of
    // stream, negative on error.
    virtual int fill();
    int guardedFill();
    // Called before the descriptor is read: false ends the stream there. For a stream that
    // watches something else (a cancel, a time-out) while it waits.
    virtual bool awaitInput() { return true; }
    // Called with every count of bytes taken from the descriptor, read or moved.
    virtual void received(long long) {}

    int m_fd;
    std::vector<char> m_buffer;
    int m_pos = 0;
    int m_end = 0;
    long long m_consumed = 0;
    std::function<void()> m_beforeFill;
    // Whether the stream's bytes are the descriptor's as read (fill does nothing more): a
    // stream that decodes them sets false, so that they are never moved on unread nor read past
    // the buffer.
    bool m_plainReads = true;
    // Whether m_fd is a pipe: not known yet (-1), no (0), yes (1).
    int m_isPipe = -1;
};

// A stream over a buffer that its owner fills: every fill makes the whole capacity readable.
class BufferInputStream : public InputStream {
public:
    explicit BufferInputStream(int capacity) : InputStream(-1, capacity) {}
    char* data() { return m_buffer.data(); }

protected:
    int fill() override;
};
