#pragma once
// A buffered reader with mark and reset, used for the first line of a connection and for HTTP.

#include <vector>

class MarkReader {
public:
    explicit MarkReader(int fd, int capacity = 4096);
    MarkReader(const MarkReader&) = delete;
    MarkReader& operator=(const MarkReader&) = delete;

    // The next byte as 0 to 255, or -1 at end of stream.
    int read();
    // Marks the current position; up to `limit` bytes may be read before the mark is dropped.
    void mark(int limit);
    // Returns to the mark when it is still valid; the number of bytes given back.
    int reset();
    // True at once when bytes are buffered, else waits for the descriptor up to `milliseconds`.
    bool waitReadable(int milliseconds);
    int buffered() const { return m_end - m_pos; }
    // Hands out buffered bytes (up to length) without touching the descriptor.
    int takeBuffered(char* out, int length);

private:
    int m_fd;
    std::vector<char> m_buffer;
    int m_end = 0;
    int m_pos = 0;
    int m_mark = -1;
    int m_markLimit = 0;
};
