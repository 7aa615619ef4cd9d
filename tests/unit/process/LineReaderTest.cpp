/*
 * Checks how LineReader cuts a byte stream into lines, using a real pipe so that the timing of
 * reads and the end of the stream are part of the test. A table of cases gives the chunks to write
 * and the lines expected; readAll writes a chunk, drains it and only then writes the next, which
 * puts the border between two reads exactly where the case wants it. The single tests after the
 * table cover silence, the end of the stream and lines still in the buffer. Writer and reader
 * share one thread, so whatever is written has to fit into the pipe, or the write would block for
 * good.
 */
#include "process/LineReader.h"

#include "core/Exception.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct LineCase {
    const char* name;
    std::vector<std::string> chunks; // written one after the other, each read before the next
    std::vector<std::string> lines;
};

// Owns both descriptors. A LineReader gets only the number of the read end, so the tests declare
// the Pipe first and it outlives the reader.
class Pipe {
public:
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw Exception("pipe failed");
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe()
    {
        closeWrite();
        ::close(readEnd);
    }
    void write(const std::string& bytes)
    {
        ASSERT_EQ(::write(writeEnd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWrite()
    {
        if (writeEnd >= 0)
            ::close(writeEnd);
        // Marks the end as closed, so that the destructor does not close the same number again
        // after a test has called closeWrite.
        writeEnd = -1;
    }
    int unread() const
    {
        // Stays 0 if the ioctl fails, which then reads as an empty pipe.
        int count = 0;
        ioctl(readEnd, FIONREAD, &count);
        return count;
    }
    int readEnd;
    int writeEnd;
};

std::vector<std::string> readAll(const std::vector<std::string>& chunks)
{
    Pipe pipe;
    LineReader reader(pipe.readEnd);
    std::vector<std::string> lines;
    for (size_t i = 0; i < chunks.size(); ++i) {
        pipe.write(chunks[i]);
        // The last chunk may lack a line end, and draining it here could run into the timeout. It
        // is read after closeWrite instead, where the end of the stream completes the line.
        if (i + 1 == chunks.size())
            break;
        // Every chunk but the last ends in a line end: take what it holds before the next comes.
        while (reader.hasBufferedLine() || pipe.unread() > 0)
            lines.push_back(reader.readLine(1)->str());
    }
    pipe.closeWrite();
    while (std::optional<String> line = reader.readLine(1))
        lines.push_back(line->str());
    return lines;
}

// As long as "   4 seconds.", the part the countdown rewrites: 3 blanks, the digit, a blank and 8
// characters. It must stand before lineCases, which uses it during initialisation.
const std::string bs13(13, '\b');

// Backspaces end a line and keep what stands before them: after 13 of them "real write in "
// remains and "   3 seconds." is appended. Surplus backspaces stop at the start of the line. A
// repeated "\n" or a "\r\n" counts as one end, even when split between reads, but each "\r" of
// "\r\r" gives an empty line. A line without an end is cut at 4096 bytes, so 5000 come out as 4096
// and 904.
const LineCase lineCases[] = {
    { "crlfIsOneEnd", { "abc\r\ndef\n" }, { "abc", "def" } },
    { "doubleNewlineIsOneEnd", { "abc\n\ndef\n" }, { "abc", "def" } },
    { "backspacesOverwrite", { "50%\b\b\b51%\n" }, { "50%", "51%" } },
    { "backspaceBeyondStart", { "ab\b\b\b\bc\n" }, { "ab", "c" } },
    { "countdown",
        { "real write in    4 seconds." + bs13 + "   3 seconds." + bs13 + "   0 seconds. Operation starts.\n" },
        { "real write in    4 seconds.", "real write in    3 seconds.", "real write in    0 seconds. Operation starts." } },
    { "carriageReturnsKeepEmptyLines", { "\r\rogg123 from vorbis-tools 1.4.2\n" },
        { "", "", "ogg123 from vorbis-tools 1.4.2" } },
    { "progressRewrites", { "\rTrack 01:    1 of   28 MB written.\rTrack 01:    2 of   28 MB written." },
        { "", "Track 01:    1 of   28 MB written.", "Track 01:    2 of   28 MB written." } },
    { "partialLastLine", { "first\nno end" }, { "first", "no end" } },
    { "nothing", { "" }, {} },
    { "nonUtf8Bytes", { "* BD/DVD\xb1RW\n" }, { "* BD/DVD\xb1RW" } },
    { "crlfSplitBetweenReads", { "abc\r", "\ndef\n" }, { "abc", "def" } },
    { "newlinesSplitBetweenReads", { "abc\n", "\ndef\n" }, { "abc", "def" } },
    { "backspaceRunSplitBetweenReads", { "50%\b", "\b\b51%\n" }, { "50%", "51%" } },
    { "longLineInPieces", { std::string(5000, 'x') }, { std::string(4096, 'x'), std::string(904, 'x') } },
};

// gtest prints a case by its name, not by its bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineReaderCases : public testing::TestWithParam<LineCase> {};

TEST_P(LineReaderCases, SplitsAsTheToolsNeed)
{
    EXPECT_EQ(readAll(GetParam().chunks), GetParam().lines);
}

// gtest builds test names from these, so each name in the table has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Lines, LineReaderCases, testing::ValuesIn(lineCases),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(LineReader, SilenceBeyondTheTimeoutThrows)
{
    Pipe pipe;
    LineReader reader(pipe.readEnd);
    pipe.write("partial");
    try {
        reader.readLine(1);
        // FAIL returns from the test and throws nothing, so the catch below does not swallow it.
        FAIL() << "no timeout";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    // The partial data is kept and comes out once the line ends.
    pipe.write(" line\n");
    EXPECT_EQ(reader.readLine(1)->str(), "partial line");
}

TEST(LineReader, SilenceIsAStatusOfNext)
{
    Pipe pipe;
    LineReader reader(pipe.readEnd);
    pipe.write("partial");
    String line("untouched");
    EXPECT_EQ(reader.next(1, line), LineReader::Status::silence);
    // On silence the caller's string is left alone; the partial data stays inside the reader until
    // its line ends.
    EXPECT_EQ(line.str(), "untouched");
    pipe.write(" line\n");
    EXPECT_EQ(reader.next(1, line), LineReader::Status::line);
    EXPECT_EQ(line.str(), "partial line");
    pipe.closeWrite();
    EXPECT_EQ(reader.next(1, line), LineReader::Status::end);
}

TEST(LineReader, BufferedLineIsReportedWithoutReading)
{
    Pipe pipe;
    LineReader reader(pipe.readEnd);
    EXPECT_FALSE(reader.hasBufferedLine());
    pipe.write("one\ntwo\nthr");
    // A timeout of 0 is enough, as the bytes are already in the pipe. This one read also brings
    // "two" and "thr" into the buffer.
    EXPECT_EQ(reader.readLine(0)->str(), "one");
    EXPECT_TRUE(reader.hasBufferedLine());
    EXPECT_EQ(reader.readLine(0)->str(), "two");
    // "thr" is still in the buffer, but without a line end it does not count as a line.
    EXPECT_FALSE(reader.hasBufferedLine());
}

}
