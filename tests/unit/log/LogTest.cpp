/*
 * Drives Log through a faked clock and a temporary directory and compares the exact text that
 * lands in the file, in the memory log or on standard output. The fixture sets fakeNow, which Log
 * reads back through fakeTime, so a test can move the date by storing a new value between two
 * writes. A log must be configured and then opened before it keeps anything, and the tests that
 * loop over cases build a Log of their own for each one. Most checks strip the stamp with
 * messageOf; the others spell it out to pin the format. The last test covers historyField, which
 * needs no log.
 */
#include "log/Log.h"

#include "TestFiles.h"
#include "TestTime.h"
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Log takes its time source as a plain function, which can carry no state, so the value lives
// here. It is atomic because a line written from a second thread may read it too.
std::atomic<time_t> fakeNow { 0 };

time_t fakeTime()
{
    return fakeNow.load();
}

// The message part of a written line ("hhmmss Tnnnnn Ln message").
std::string messageOf(const std::string& line)
{
    // Thread numbers are padded to five digits but may be longer, and the level may have more than
    // one digit, hence the open-ended counts.
    static const std::regex stamped(R"(^\d{6} T\d{5,} L\d+ (.*)$)");
    std::smatch match;
    // A line without a stamp comes back whole. That lets markers such as "<-- cut -->" and plain
    // text on standard output be compared in the same list as logged messages.
    return std::regex_match(line, match, stamped) ? match[1].str() : line;
}

std::vector<std::string> messages(const std::string& text)
{
    std::vector<std::string> result;
    for (const auto& line : splitLines(text))
        result.push_back(messageOf(line));
    return result;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 09:07:05 on 4 March 2024, which is where the "090705" in the expected lines comes from.
        // The single-digit hour, minute and second also show that each is padded to two digits.
        fakeNow = localTime(2024, 3, 4, 9, 7, 5);
        log.setTimeSource(fakeTime);
    }
    void TearDown() override { log.close(); }
    void openLog(int level, bool supportForm, const char* debug = "")
    {
        log.configure(level, supportForm, debug);
        // A trailing slash is not part of the path.
        log.open(false, (dir.string() + "/").c_str());
    }
    std::string fileText() const { return readTextFile(dir / "log"); }

    TempDir temp { "zed-log" };
    // Built from temp, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    const fs::path dir = temp.path();
    Log log;
};

TEST_F(LogTest, LineHasTimeThreadLevelAndMessage)
{
    openLog(3, false);
    log.write(3, "hello");
    EXPECT_EQ(fileText(), "090705 T00000 L3 hello\n");
    EXPECT_EQ(log.getPath(), (dir / "log").string());
}

TEST_F(LogTest, TheLevelTakesAsManyDigitsAsItHas)
{
    openLog(10, false);
    // Level 10 is the configured limit and still passes, so the limit is inclusive, and it is
    // printed with both digits.
    for (int level : { 0, 9, 10 })
        log.write(level, "level " + String::valueOf(level));
    EXPECT_EQ(fileText(), "090705 T00000 L0 level 0\n090705 T00000 L9 level 9\n090705 T00000 L10 level 10\n");
}

TEST_F(LogTest, LineCarriesTheNumberOfTheWritingThread)
{
    // Logs one line from its own thread. It holds references to the test's local variables, so the
    // test waits for m_done before it looks at them.
    class Writer : public Thread {
    public:
        Writer(Log& log, std::atomic<int>& number, std::atomic<bool>& done) : m_log(log), m_number(number), m_done(done) {}
        void run() override
        {
            m_number = getNumber();
            m_log.write(1, "from a thread");
            // Set last: once the test sees it, the thread number is stored and the line has been
            // written.
            m_done = true;
        }

    private:
        Log& m_log;
        std::atomic<int>& m_number;
        std::atomic<bool>& m_done;
    };
    openLog(1, false);
    std::atomic<int> number { 0 };
    std::atomic<bool> done { false };
    ASSERT_TRUE((new Writer(log, number, done))->start());
    // Polls for at most 500 times 2 ms, about one second, so a thread that never runs fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && !done; ++i)
        usleep(2000);
    ASSERT_TRUE(done);
    char expected[64];
    snprintf(expected, sizeof expected, "090705 T%05d L1 from a thread\n", number.load());
    EXPECT_EQ(fileText(), expected);
}

TEST_F(LogTest, ControlCharactersAreEscaped)
{
    // A newline becomes "<br>" and each other control character, 0x7f included, becomes one
    // underscore, so "\r\n" turns into "_<br>". Bytes from 0x80 up pass unchanged, which keeps
    // UTF-8 text readable. A message therefore never spreads over two lines, and the count of
    // written lines must equal the count of cases.
    struct Case {
        const char* message;
        const char* written;
    } cases[] = {
        { "first\nsecond", "first<br>second" },
        { "tab\there", "tab_here" },
        { "\x01\x1f\x7f ok", "___ ok" },
        { "crlf\r\n", "crlf_<br>" },
        { "bytes \xc3\xa9 stay", "bytes \xc3\xa9 stay" },
    };
    openLog(1, false);
    for (const auto& c : cases)
        log.write(1, c.message);
    std::vector<std::string> written = messages(fileText());
    ASSERT_EQ(written.size(), std::size(cases));
    for (size_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(written[i], cases[i].written) << "case " << i;
}

TEST_F(LogTest, LevelsFilterFileAndMemory)
{
    // The file level is 1 in each case. With the support form on, memory takes lines up to level 5
    // whatever the file level is: level 3 goes to memory alone, level 6 goes nowhere.
    struct Case {
        bool supportForm;
        int level;
        bool inFile;
        bool inMemory;
    } cases[] = {
        { false, 1, true, false },
        { false, 3, false, false },
        { true, 1, true, true },
        { true, 3, false, true },
        { true, 5, false, true },
        { true, 6, false, false },
    };
    for (const auto& c : cases) {
        Log own;
        own.setTimeSource(fakeTime);
        own.configure(1, c.supportForm, "");
        // Removes the previous case's file, so that the whole text can be compared with the single
        // expected line.
        fs::remove(dir / "log");
        own.open(false, dir.string().c_str());
        own.write(c.level, "probe");
        std::string file = fileText();
        std::string memory = own.takeMemoryLog().str();
        std::string line = "090705 T00000 L" + std::to_string(c.level) + " probe\n";
        EXPECT_EQ(file == line, c.inFile) << "level " << c.level << " supportForm " << c.supportForm;
        EXPECT_EQ(memory == line, c.inMemory) << "level " << c.level << " supportForm " << c.supportForm;
        // isWanted must agree with what was really kept: true as soon as either the file or the
        // memory log takes the level.
        EXPECT_EQ(own.isWanted(c.level), c.inFile || c.inMemory) << "level " << c.level << " supportForm " << c.supportForm;
        own.close();
    }
}

TEST_F(LogTest, NothingIsKeptBeforeTheFileIsOpen)
{
    log.configure(5, true, "");
    // Level 1 would pass both filters here, so the missing open is what drops the line. It is not
    // held back for later either.
    log.write(1, "too early");
    EXPECT_EQ(log.takeMemoryLog().str(), "");
    EXPECT_FALSE(fs::exists(dir / "log"));
}

TEST_F(LogTest, RepeatedMessagesAreCollapsed)
{
    // With the support form on, the level 4 lines below are kept in memory but not in the file,
    // which is how a repeat could wrongly leave a trace in the file.
    openLog(2, true);
    log.write(1, "same");
    log.write(1, "same");
    log.write(1, "same");
    log.write(1, "other");
    // A repeated message above the log level leaves no "repeated" line behind.
    log.write(4, "hidden");
    log.write(4, "hidden");
    log.write(1, "last");
    log.write(1, "last");
    // The count is written when a different message arrives: three times "same" gives one line and
    // then "repeated 2 times" ahead of "other". No other message follows "last", so its repeat is
    // still uncounted when the file is read.
    EXPECT_EQ(messages(fileText()), (std::vector<std::string> { "same", "repeated 2 times", "other", "last" }));
}

TEST_F(LogTest, CategoriesAreWrittenWhenNamedInDebug)
{
    // A category is written when its name occurs anywhere in the debug text, even inside a longer
    // word as in the third case, or when the log level is 9. Naming another category does not
    // help.
    struct Case {
        int logLevel;
        const char* debug;
        bool written;
    } cases[] = {
        { 1, "", false },
        { 1, "threads", false },
        { 3, "xPrintWriter::writey threads", true },
        { 9, "", true },
    };
    for (const auto& c : cases) {
        Log own;
        own.setTimeSource(fakeTime);
        own.configure(c.logLevel, false, c.debug);
        fs::remove(dir / "log");
        own.open(false, dir.string().c_str());
        own.logCategory("PrintWriter::write", "select: errno = %d <%s>", 4, "Interrupted");
        own.logCategoryText("terminated", "POST2");
        // The entry is stamped with the configured log level, L3 or L9, and not with a fixed one.
        std::string expected = c.written ? "090705 T00000 L" + std::to_string(c.logLevel) + " PrintWriter::write select: errno = 4 <Interrupted>\n" : "";
        // The text is the first argument and the category the second, but the line shows them the
        // other way round.
        if (c.logLevel > 8)
            expected += "090705 T00000 L9 POST2 terminated\n";
        EXPECT_EQ(fileText(), expected) << "debug <" << c.debug << "> level " << c.logLevel;
        own.close();
    }
}

TEST_F(LogTest, FormattedEntriesWriteAtTheirLevels)
{
    openLog(4, false);
    log.log3("three %d", 3);
    log.log4("four %s", "4");
    log.logf(2, "%s", std::string(2000, 'x').c_str());
    std::vector<std::string> all = splitLines(fileText());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "090705 T00000 L3 three 3");
    EXPECT_EQ(all[1], "090705 T00000 L4 four 4");
    // A formatted message is cut at 1023 characters, so 977 of the 2000 are dropped and the line
    // still ends properly.
    EXPECT_EQ(messageOf(all[2]), std::string(1023, 'x'));
}

TEST_F(LogTest, FirstMessageAfterMidnightArchivesYesterday)
{
    // The archive is named after the day its lines belong to. When that name is taken, "_2", "_3"
    // and so on are tried until one is free.
    struct Case {
        std::vector<std::string> existing;
        const char* archive;
    } cases[] = {
        { {}, "log-20240304.txt" },
        { { "log-20240304.txt" }, "log-20240304_2.txt" },
        { { "log-20240304.txt", "log-20240304_2.txt" }, "log-20240304_3.txt" },
    };
    for (const auto& c : cases) {
        for (const auto& entry : fs::directory_iterator(dir))
            fs::remove(entry.path());
        for (const auto& name : c.existing)
            writeTextFile(dir / name, "older\n");
        Log own;
        own.setTimeSource(fakeTime);
        own.configure(2, false, "");
        own.open(false, dir.string().c_str());
        // From the second case on this moves the clock back, because the case before left it on 5
        // March.
        fakeNow = localTime(2024, 3, 4, 23, 59, 50);
        own.write(1, "before midnight");
        fakeNow = localTime(2024, 3, 5, 0, 0, 10);
        own.write(1, "after midnight");
        own.write(1, "later");
        std::string archived = readTextFile(dir / c.archive);
        // The closing line names the archive without a number, even when the file was stored as
        // "_2" or "_3".
        std::string expectedEnd = "End of " + (dir / "log-20240304.txt").string() + "\n";
        EXPECT_EQ(archived, "235950 T00000 L1 before midnight\n" + expectedEnd) << c.archive;
        // The first write of the new day triggers the change and already lands in the new file;
        // the second one must not trigger it again.
        EXPECT_EQ(fileText(), "000010 T00000 L1 after midnight\n000010 T00000 L1 later\n") << c.archive;
        for (const auto& name : c.existing)
            EXPECT_EQ(readTextFile(dir / name), "older\n");
        own.close();
    }
}

TEST_F(LogTest, NoArchiveBelowLevelTwo)
{
    openLog(1, false);
    fakeNow = localTime(2024, 3, 4, 23, 59, 50);
    log.write(1, "before midnight");
    fakeNow = localTime(2024, 3, 5, 0, 0, 10);
    log.write(1, "after midnight");
    EXPECT_FALSE(fs::exists(dir / "log-20240304.txt"));
    EXPECT_EQ(messages(fileText()), (std::vector<std::string> { "before midnight", "after midnight" }));
}

TEST_F(LogTest, ReopenStartsTheFileAgain)
{
    openLog(1, false);
    log.write(1, "one");
    // The open descriptor follows the renamed file, so without the reopen "two" would still be
    // appended to log.old.
    fs::rename(dir / "log", dir / "log.old");
    log.reopen();
    log.write(1, "two");
    EXPECT_EQ(messages(readTextFile(dir / "log.old")), std::vector<std::string> { "one" });
    EXPECT_EQ(messages(fileText()), std::vector<std::string> { "two" });
}

TEST_F(LogTest, StandardOutputIsWrittenButNeverClosed)
{
    log.configure(1, false, "");
    ::testing::internal::CaptureStdout();
    log.open(true, dir.string().c_str());
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(log.getPath(), "");
    log.logf(1, "to %s", "stdout");
    // Moving to a file, closing and reopening leave standard output as it was.
    log.open(false, dir.string().c_str());
    log.logf(1, "to the file");
    log.close();
    EXPECT_FALSE(log.isOpen());
    // A reopen does not bring back a log that was closed, neither here after a file nor below
    // after standard output.
    log.reopen();
    EXPECT_FALSE(log.isOpen());
    log.open(true, dir.string().c_str());
    log.close();
    log.reopen();
    EXPECT_FALSE(log.isOpen());
    EXPECT_GE(fprintf(stdout, "still open\n"), 0);
    fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    // "still open" has to show up in the captured text, which proves that the descriptor survived
    // both closes.
    EXPECT_EQ(messages(out), (std::vector<std::string> { "to stdout", "still open" }));
    EXPECT_EQ(messages(fileText()), std::vector<std::string> { "to the file" });
}

TEST_F(LogTest, MemoryLogKeepsStartupOneCutMarkerAndRecentLines)
{
    openLog(1, true);
    log.write(1, "startup one");
    log.write(1, "startup two");
    log.write(5, "waiting for request...");
    for (int i = 1; i <= 800; ++i)
        log.write(5, "line " + std::to_string(i));
    std::vector<std::string> memory = messages(log.takeMemoryLog().str());
    ASSERT_GE(memory.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(memory.begin(), memory.begin() + 4),
        (std::vector<std::string> { "startup one", "startup two", "waiting for request...", "<-- cut -->" }));
    EXPECT_EQ(memory.size(), 4u + 400u);
    EXPECT_EQ(memory[4], "line 401");
    EXPECT_EQ(memory.back(), "line 800");

    // After the hand-over only the start-up section remains, and later cuts still cut whole lines.
    EXPECT_EQ(messages(log.takeMemoryLog().str()), (std::vector<std::string> { "startup one", "startup two", "waiting for request..." }));
    for (int i = 1; i <= 1300; ++i)
        log.write(5, "again " + std::to_string(i));
    memory = messages(log.takeMemoryLog().str());
    ASSERT_EQ(memory.size(), 4u + 500u);
    EXPECT_EQ(memory[3], "<-- cut -->");
    EXPECT_EQ(memory[4], "again 801");
    EXPECT_EQ(memory.back(), "again 1300");
    EXPECT_EQ(std::count(memory.begin(), memory.end(), "<-- cut -->"), 1);
}

TEST_F(LogTest, StartupSectionEndsAfterTwoHundredLines)
{
    openLog(1, true);
    // No "waiting for request..." line comes, so the section closes by itself after 200 lines. The
    // first hand-over returns all 250, the second just the 200 that are kept.
    for (int i = 1; i <= 250; ++i)
        log.write(5, "early " + std::to_string(i));
    std::vector<std::string> memory = messages(log.takeMemoryLog().str());
    EXPECT_EQ(memory.size(), 250u);
    memory = messages(log.takeMemoryLog().str());
    ASSERT_EQ(memory.size(), 200u);
    EXPECT_EQ(memory.back(), "early 200");
}

TEST_F(LogTest, LogErrorMarksTheMemoryLog)
{
    openLog(1, true);
    log.logError("it broke");
    // The marker line goes to memory alone; the file gets the message as an ordinary level 1 line.
    EXPECT_EQ(log.takeMemoryLog().str(), "090705 T00000 L1 it broke\n--> error\n");
    EXPECT_EQ(fileText(), "090705 T00000 L1 it broke\n");
}

TEST_F(LogTest, CrashLineIsWrittenWithoutTheLock)
{
    openLog(1, false);
    log.write(1, "before");
    log.writeCrashLine("sigSegvHandler: preparing for termination");
    std::vector<std::string> all = splitLines(fileText());
    ASSERT_EQ(all.size(), 2u);
    // The time is left open: the pattern accepts any six digits instead of the faked 090705.
    EXPECT_TRUE(std::regex_match(all[1], std::regex(R"(\d{6} T\d{5,} L1 sigSegvHandler: preparing for termination)"))) << all[1];
    log.close();
    // Without an open file the line is dropped, so the count stays at two.
    log.writeCrashLine("after close");
    EXPECT_EQ(splitLines(fileText()).size(), 2u);
}

TEST(HistoryField, EveryTextBecomesOneFieldOfOneLine)
{
    // Whitespace and control characters each become one underscore, so a text cannot add a field
    // or a line to the history. An empty text becomes "_", since an empty field would shift the
    // ones after it.
    struct Case {
        std::string text;
        std::string field;
    };
    // The text with the zero byte is given its length of 9, because a C string would end at that
    // byte. Its last letter is a separate literal, or it would be read as part of the hexadecimal
    // escape.
    for (const Case& c : std::initializer_list<Case> {
             { "OK", "OK" },
             { "", "_" },
             { "no medium", "no_medium" },
             { "anna \n20240101 00:00:00 x", "anna__20240101_00:00:00_x" },
             { std::string("a\tb\rc\0d\x7f" "e", 9), "a_b_c_d_e" },
             { "<svg/onload=alert(1)>", "<svg/onload=alert(1)>" }, // the pages escape it; the file keeps it
             { "caf\xC3\xA9", "caf\xC3\xA9" },
         }) {
        SCOPED_TRACE(c.text);
        std::string field = historyField(String(std::string_view(c.text))).str();
        EXPECT_EQ(field, c.field);
        EXPECT_EQ(field.find_first_of(std::string(" \t\n\r\0", 5)), std::string::npos);
    }
}

} // namespace
