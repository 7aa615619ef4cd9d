// How a job shows: the redrawn terminal line, the plain lines, JSON objects, quiet.

#include "client/ProgressView.h"

#include <gtest/gtest.h>

#include "core/UniqueFd.h"

#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Captures what a view writes to its two streams.
class Capture {
public:
    // Members are initialised in the order they are declared. The buffers and sizes stand before
    // the two streams, so their defaults are set before open_memstream gets their addresses and
    // cannot overwrite what it stores.
    Capture() : out(::open_memstream(&outText, &outSize)), err(::open_memstream(&errText, &errSize)) {}
    ~Capture()
    {
        // The streams are closed before their buffers are freed, because fclose may still write to
        // the buffer and move it.
        std::fclose(out);
        std::fclose(err);
        std::free(outText);
        std::free(errText);
    }
    std::string output()
    {
        // The buffer pointer and the size are up to date only after a flush or a close, so each
        // read flushes first.
        std::fflush(out);
        return std::string(outText, outSize);
    }
    std::string errors()
    {
        std::fflush(err);
        return std::string(errText, errSize);
    }
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE* out;
    FILE* err;
};

// Builds events with the real parser, so these tests depend on its wording as well as on the view.
JobEvent line(const char* text)
{
    return interpretJobLine(text, "writer 1", "");
}

// A whole job for one disc, from the upload to the result, shared by the tests that differ only in
// the mode of the view.
void playJob(ProgressView& view)
{
    // The arguments are bytes done, bytes in all, files done and files in all, as "2.0 KB of 2.0
    // KB, file 1 of 1" shows for the second call.
    view.upload(0, 2048, 0, 1);
    view.upload(2048, 2048, 1, 1);
    view.show(line("HINT rank 1"));
    view.show(line("HINT writer reserved"));
    view.show(line("HINT cdrecord started"));
    view.show(line("HINT Track 01: 5 of 10"));
    view.show(line("CDRECORD Track 01:    5 of   10 MB written (fifo 100%) [buf  98%]  16.1x."));
    view.show(line("HINT fixating"));
    view.show(line("101 cdrecord success (copy 1)"));
    view.finish(0, "burnt");
}

} // namespace

TEST(ProgressViewTest, PlainLinesOnePerStageWithoutControlCharacters)
{
    Capture capture;
    ProgressView view(ProgressView::Mode::Plain, false, false, capture.out, capture.err);
    playJob(view);
    // The second upload call, the track line and the drive buffer line add nothing here: they
    // change figures within a stage, and plain mode writes only when something new begins.
    // Standard output stays empty, free for other use.
    EXPECT_EQ(capture.errors(), "uploading 1 file, 2.0 KB\nwaiting for a writer, position 2\ninsert a blank CD-R into writer 1\nwriting\nfixating\ncopy 1 finished\nburnt\n");
    EXPECT_EQ(capture.output(), "");
}

TEST(ProgressViewTest, TerminalRedrawsTheStageLineInPlace)
{
    Capture capture;
    ProgressView view(ProgressView::Mode::Terminal, false, false, capture.out, capture.err);
    playJob(view);
    std::string shown = capture.errors();
    EXPECT_NE(shown.find("\ruploading: 2.0 KB of 2.0 KB, file 1 of 1\033[K"), std::string::npos) << shown;
    // The line joins two events: the megabytes come from the HINT line and the buffer fill from
    // the CDRECORD line. The line feed after the erase sequence shows that the next stage leaves
    // this line standing.
    EXPECT_NE(shown.find("\rwriting: 50.0%, 5 MB of 10 MB, drive buffer 98%\033[K\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rfixating\033[K\ncopy 1 finished\n"), std::string::npos) << shown;
}

// Uses a pseudo-terminal of 30 columns, since a memory stream has no width the view could ask for.
TEST(ProgressViewTest, TheRedrawnLineFitsANarrowTerminal)
{
    int master = -1, slave = -1;
    struct winsize size {};
    size.ws_col = 30;
    size.ws_row = 10;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
    // Owns the master side; the slave side passes to the FILE made by fdopen and is closed with
    // it.
    UniqueFd reader(master);
    // Raw: a line feed reaches the reader as it was written, without a carriage return before it.
    struct termios mode {};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    FILE* terminal = ::fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);
    std::FILE* out = std::tmpfile();
    {
        // The inner block ends the view before its two streams are closed.
        ProgressView view(ProgressView::Mode::Terminal, false, false, out, terminal);
        playJob(view);
    }
    std::fclose(terminal);
    std::fclose(out);
    std::string shown;
    char chunk[4096];
    for (;;) {
        // The job is over and its output waits in the terminal. The loop ends when nothing comes
        // for 200 ms or when the read fails, which closing the slave side brings about.
        struct pollfd ready { reader.get(), POLLIN, 0 };
        if (::poll(&ready, 1, 200) <= 0)
            break;
        ssize_t got = ::read(reader.get(), chunk, sizeof chunk);
        if (got <= 0)
            break;
        shown.append(chunk, static_cast<size_t>(got));
    }
    // Every redraw: a carriage return, at most 29 columns, erase to the end of the line.
    EXPECT_NE(shown.find("\rwriting: 50.0%, 5 MB of 10 MB\033[K"), std::string::npos) << shown;
    // The text looked for above is exactly 29 characters long. The drive buffer, which a wide
    // terminal shows after it, no longer fits and is dropped.
    size_t redraws = 0;
    for (size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
        size_t end = shown.find("\033[K", at);
        if (end == std::string::npos)
            continue;
        redraws++;
        // The difference leaves out the carriage return itself. The text is plain ASCII, so bytes
        // and columns are the same. One column stays free, 29 of 30.
        EXPECT_LE(end - at - 1, 29u) << shown.substr(at + 1, end - at - 1);
    }
    // Without a minimum the loop would also pass if it had found no redraw at all.
    EXPECT_GE(redraws, 4u) << shown;
}

// JSON mode writes one object per line to standard output and nothing to the error stream. Quiet
// drops the course of the job but not its failure.
TEST(ProgressViewTest, JsonObjectsOnStandardOutputAndQuietShowsOnlyErrors)
{
    Capture capture;
    ProgressView view(ProgressView::Mode::Json, false, false, capture.out, capture.err);
    view.show(line("HINT cdrecord started"));
    view.show(line("900 not empty -> eject"));
    // The extra fields are pairs of a name and a value already encoded as JSON, hence jsonString
    // here. The message is plain text and the view escapes its quotes.
    view.finish(1, "the \"disc\" failed", { { "file", jsonString("a\tb") } });
    EXPECT_EQ(capture.output(),
        "{\"event\":\"stage\",\"stage\":\"writing\",\"text\":\"writing\"}\n"
        "{\"event\":\"medium\",\"code\":900,\"message\":\"the disc in writer 1 is not blank; it was ejected, insert a blank one\"}\n"
        "{\"event\":\"result\",\"ok\":false,\"exitStatus\":1,\"message\":\"the \\\"disc\\\" failed\",\"file\":\"a\\tb\"}\n");
    EXPECT_EQ(capture.errors(), "");

    Capture quiet;
    ProgressView silent(ProgressView::Mode::Plain, true, false, quiet.out, quiet.err);
    playJob(silent);
    // The job just played ended with status 0 and left no trace. Status 1 is shown, with the
    // program's name in front.
    silent.finish(1, "it broke");
    EXPECT_EQ(quiet.errors(), "plinth: it broke\n");
}

// A server that counted cdrecord's repeated last line twice sent "6 of 3"; one that read a size
// line of mkisofs as a percentage sent 399. The line stops at full either way.
TEST(ProgressViewTest, NoStageShowsMoreThanAll)
{
    Capture capture;
    ProgressView view(ProgressView::Mode::Terminal, false, false, capture.out, capture.err);
    view.show(line("HINT making image"));
    // The figure is cut to 100.0%, and the checks below make sure the raw 399 appears nowhere in
    // the output.
    view.show(line("HINT percentDone 399.000000"));
    view.show(line("HINT cdrecord started"));
    view.show(line("HINT Track 01: 3 of 3"));
    // Both the percentage and the megabytes are held at the total: 6 of 3 shows as 100.0%, 3 MB of
    // 3 MB, not as 200.0% or 6 MB.
    view.show(line("HINT Track 01: 6 of 3"));
    view.finish(0, "burnt");
    std::string shown = capture.errors();
    EXPECT_NE(shown.find(": 100.0%"), std::string::npos) << shown;
    EXPECT_NE(shown.find("writing: 100.0%, 3 MB of 3 MB"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("399"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("200.0%"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("6 MB"), std::string::npos) << shown;
}

// After Ctrl-C the server confirms the cancel and ends the job's copy with the reason, and
// plinth ends with it: a person reads "cancelled" once, a program gets every event.
TEST(ProgressViewTest, ACancelIsSaidOnce)
{
    for (ProgressView::Mode mode : { ProgressView::Mode::Plain, ProgressView::Mode::Terminal }) {
        Capture capture;
        ProgressView view(mode, false, false, capture.out, capture.err);
        view.show(line("HINT writer reserved"));
        // The note speaks of "cancelling", so it does not count as one of the matches for
        // "cancelled" searched below.
        view.note("cancelling; waiting for the server to confirm (Ctrl-C again to stop waiting)");
        view.show(line("300 cancelled"));
        view.show(line("401 reservation cancelled"));
        view.finish(1, "cancelled");
        std::string errors = capture.errors();
        SCOPED_TRACE(errors);
        size_t first = errors.find("cancelled\n");
        ASSERT_NE(first, std::string::npos);
        // The first and the last match are the same place, so the text occurs exactly once.
        EXPECT_EQ(first, errors.rfind("cancelled\n"));
        EXPECT_NE(errors.find("plinth: cancelled\n"), std::string::npos);
    }

    Capture capture;
    ProgressView view(ProgressView::Mode::Json, false, false, capture.out, capture.err);
    view.show(line("300 cancelled"));
    view.show(line("401 reservation cancelled"));
    view.finish(1, "cancelled");
    // A program gets three objects for the three calls. The 401 line is reported as a failed copy
    // whose message is just "cancelled".
    EXPECT_EQ(capture.output(),
        "{\"event\":\"cancelled\"}\n{\"event\":\"copy\",\"ok\":false,\"message\":\"cancelled\"}\n"
        "{\"event\":\"result\",\"ok\":false,\"exitStatus\":1,\"message\":\"cancelled\"}\n");
}

TEST(ProgressViewTest, HumanSizes)
{
    EXPECT_EQ(humanSize(512), "512 B");
    EXPECT_EQ(humanSize(1536), "1.5 KB");
    EXPECT_EQ(humanSize(25165824), "24.0 MB");
    EXPECT_EQ(humanSize(3LL * 1024 * 1024 * 1024), "3.00 GB");
    EXPECT_EQ(jsonString("\x01"), "\"\\u0001\"");
}
