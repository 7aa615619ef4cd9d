#pragma once
// Writes whole buffers to a descriptor it owns (a duplicate of the one it was given), waiting up
// to 60 seconds at a time for the descriptor to become writable.

#include "core/String.h"
#include "core/UniqueFd.h"

#include <functional>

class PrintWriter {
public:
    // Throws "PrintWriter::PrintWriter: dup <errno> <text>" when the descriptor cannot be duplicated.
    explicit PrintWriter(int fd);
    // Writes through sink instead (a TLS connection), which writes all it can and returns the
    // count; a short count ends the write as a failed one does.
    using Sink = std::function<int(const char* bytes, int length)>;
    explicit PrintWriter(Sink sink) : m_sink(std::move(sink)) {}
    // Throws "timeout" when the descriptor stays unwritable for 60 seconds.
    void write(const char* bytes, int offset, int length);
    void write(const char* text);
    void write(const String& text) { write(text.c_str(), 0, text.length()); }
    void write(const StringBuffer& text) { write(text.data(), 0, text.length()); }

private:
    UniqueFd m_fd;
    Sink m_sink;
};
