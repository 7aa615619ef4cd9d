#pragma once
// A buffered reader with mark and reset, used for the first line of a connection and for HTTP.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class MarkReader {
public:
    explicit MarkReader(int fd, int capacity = 4096);
    // Where the bytes come from when they are not the descriptor's own (a TLS connection's
    // decrypted ones): reads some into buffer, waiting for them up to the deadline
    // (time_point::max() for none); the count, 0 or less at the end or when the time ran out.
    using Source = std::function<int(char* buffer, int length, std::chrono::steady_clock::time_point deadline)>;
    MarkReader(int fd, Source source, int capacity = 4096);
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

    // From now on a read that has to wait for the descriptor gives up at the deadline: it
    // returns -1 (end of stream) and timedOut() becomes true. A connection whose first line is
    // not in by then is ended that way, however slowly its bytes trickle in.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    void clearDeadline() { m_deadline.reset(); }
    bool timedOut() const { return m_timedOut; }

private:
    int m_fd;
    std::vector<char> m_buffer;
    int m_end = 0;
    int m_pos = 0;
    int m_mark = -1;
    int m_markLimit = 0;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    bool m_timedOut = false;
    Source m_source;

    // False when the deadline passed before the descriptor had something to read.
    bool waitForDeadline();
};
