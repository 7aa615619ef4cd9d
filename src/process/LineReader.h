#pragma once
// Cuts the output of one pipe into lines. Newline, carriage return and backspace all end a line,
// so the progress output of the burning tools (carriage-return rewrites, backspace countdowns)
// arrives as a stream of readable lines. Not thread-safe; does not own the descriptor.

#include "core/String.h"

#include <optional>

class LineReader {
public:
    static constexpr int bufferSize = 4096;

    // What a wait for the next line brought.
    enum class Status { line, end, silence };

    explicit LineReader(int fd);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, or nothing at the end of the output. With timeoutSeconds above 0 a wait
    // for data longer than that throws Exception "timeout"; 0 or less waits without limit.
    // A line longer than bufferSize without a line end comes in pieces of bufferSize.
    std::optional<String> readLine(int timeoutSeconds);
    // The same wait without an exception: silence is a status, the text read so far is kept.
    Status next(int timeoutSeconds, String& line);
    // True when readLine would return without reading: a complete line (or a full buffer) is held.
    bool hasBufferedLine() const;
    int getDescriptor() const { return m_fd; }

private:
    int findLineEnd(int from) const;
    int takePending(int start);

    int m_lineLength = 0;
    int m_dataLength = 0;
    bool m_endOfFile = false;
    int m_scan = 0;
    // A line end that was the last byte read may go on in the next read: a newline after a
    // carriage return or newline, or more backspaces of the same run.
    enum class Pending { none, newline, backspaces };
    Pending m_pending = Pending::none;
    int m_fd;
    char m_data[bufferSize];
    char m_line[bufferSize + 1];
};
