// What the server's lines during a job mean for the person waiting, from a table of real lines.

#include "client/JobEvent.h"

#include <gtest/gtest.h>

namespace {

using Kind = JobEvent::Kind;

// One row of the table: a line as the server sends it, and the event expected from it. The loop
// does not compare all of the columns in each row, so a filler value in a row is not a promise
// about the parser.
struct LineCase {
    const char* line;
    Kind kind;
    // Compared only when kind is StageChange; the other rows carry Stage::None as filler.
    Stage stage;
    // Compared in every row, so a line that carries no number must leave 0 here.
    long long number;
    // An empty string means the text is not compared, not that it has to be empty.
    const char* text;
};

} // namespace

// Runs the whole table through interpretJobLine with the same writer name and no medium name, so
// the rows differ only in the line itself. A new kind of server line is covered by adding a row.
TEST(JobEventTest, ReadsTheLinesOfAJob)
{
    // The number column depends on the kind. A rank counts from zero and comes out as a position,
    // so "HINT rank 1" gives 2. A rejected medium gives its status code, such as 900, and a buffer
    // line gives the fill of the drive buffer, 97, not the megabytes before it. Near twins pin the
    // limits of a rule: "901 CD-RW" without "-> eject" is ignored, while the longer 901 line is a
    // rejection.
    const LineCase cases[] = {
        { "HINT rank 1", Kind::StageChange, Stage::Queue, 2, "" },
        { "HINT writer reserved", Kind::StageChange, Stage::Medium, 0, "insert a blank CD-R into writer 1" },
        { "INFO Please insert a CD-R!", Kind::StageChange, Stage::Medium, 0, "insert a blank CD-R into writer 1" },
        { "INFO Please insert the master CD into the drive No.2 (PHILIPS DVD+-RW)!", Kind::StageChange, Stage::Medium, 0, "insert the disc to copy into drive 2" },
        { "HINT making image", Kind::StageChange, Stage::Image, 0, "" },
        { "HINT cdrecord started", Kind::StageChange, Stage::Writing, 0, "" },
        { "HINT growisofs started", Kind::StageChange, Stage::Writing, 0, "" },
        { "HINT fixating", Kind::StageChange, Stage::Fixating, 0, "" },
        { "HINT verifying", Kind::StageChange, Stage::Verifying, 0, "" },
        { "HINT blanking TOC", Kind::StageChange, Stage::Blanking, 0, "" },
        { "HINT readcd started", Kind::StageChange, Stage::Reading, 0, "" },
        { "HINT KByte 2048", Kind::ImageKilobytes, Stage::None, 2048, "" },
        { "HINT Track 01:   12 of  100", Kind::TrackMegabytes, Stage::None, 12, "" },
        { "CDRECORD Track 01:   12 of  100 MB written (fifo 100%) [buf  97%]  16.1x.", Kind::DriveBuffer, Stage::None, 97, "" },
        { "CDRECORD Performing OPC...", Kind::ToolLine, Stage::None, 0, "CDRECORD Performing OPC..." },
        { "MKISOFS Scanning .", Kind::ToolLine, Stage::None, 0, "MKISOFS Scanning ." },
        { "DAZovudaz error: /docs/a b.txt differs", Kind::VerifyDifference, Stage::None, 0, "/docs/a b.txt differs" },
        { "DAZovudaz error: read error at block 17: Input/output error", Kind::VerifyDifference, Stage::None, 0, "read error at block 17: Input/output error" },
        { "DAZovudaz 3 MB total", Kind::ToolLine, Stage::None, 0, "DAZovudaz 3 MB total" },
        { "101 cdrecord success (copy 3)", Kind::CopyFinished, Stage::None, 3, "" },
        { "401 reservation timeout", Kind::CopyFailed, Stage::None, 0, "no usable disc was inserted in time" },
        { "300 cancelled", Kind::Cancelled, Stage::None, 0, "" },
        { "701 sector 17", Kind::Sector, Stage::None, 17, "" },
        { "900 not empty -> eject", Kind::MediumRejected, Stage::None, 900, "the disc in writer 1 is not blank; it was ejected, insert a blank one" },
        { "901 CD-R expected, CD-RW found -> eject", Kind::MediumRejected, Stage::None, 901, "the disc in writer 1 is a CD-RW, not a CD-R; it was ejected" },
        { "901 CD-RW", Kind::Ignored, Stage::None, 0, "" },
        { "902 medium is blank -> eject", Kind::MediumRejected, Stage::None, 902, "the disc in writer 1 is blank, but a written one is needed; it was ejected" },
        { "903 abc", Kind::MediumUserID, Stage::None, 0, "abc" },
        { "904 no user ID -> eject", Kind::MediumRejected, Stage::None, 904, "the disc in writer 1 carries no user ID; it was ejected" },
        { "905 invalid user ID \"abc\" -> eject", Kind::MediumRejected, Stage::None, 905, "the disc in writer 1 carries the user ID \"abc\", not the one accepted; it was ejected" },
        { "199 1 LITE-ON reserved 00:09:59", Kind::Ignored, Stage::None, 0, "" },
        { "HINT capacity 1 2 3", Kind::Ignored, Stage::None, 0, "" },
        // The default insert-disc message's note for the administrator reaches no user; the
        // administrator's own lines do.
        { "INFO The CD-writer No. 1 (LITE-ON) was reserved for 10 minutes.", Kind::Info, Stage::None, 0, "The CD-writer No. 1 (LITE-ON) was reserved for 10 minutes." },
        { "INFO To change this default message edit the file", Kind::Ignored, Stage::None, 0, "" },
        { "INFO    insertCD.html in the configuration directory", Kind::Ignored, Stage::None, 0, "" },
        { "INFO    insertCD_de.html in the configuration directory", Kind::Ignored, Stage::None, 0, "" },
        { "INFO on the server.", Kind::Ignored, Stage::None, 0, "" },
        { "INFO Discs are collected at the front desk on the server floor.", Kind::Info, Stage::None, 0, "Discs are collected at the front desk on the server floor." },
        { "INFO To change this message ask Anna.", Kind::Info, Stage::None, 0, "To change this message ask Anna." },
    };
    for (const LineCase& c : cases) {
        // Adds the server line to each failure message below; without it a failure would not say
        // which row it came from.
        SCOPED_TRACE(c.line);
        // The name "writer 1" is what the expected sentences contain. The empty medium name makes
        // the insert sentence fall back to "a blank CD-R", as two rows expect.
        JobEvent event = interpretJobLine(c.line, "writer 1", "");
        EXPECT_EQ(event.kind, c.kind);
        // The stage means something only for a stage change, so the filler in the other rows is
        // not tested.
        if (c.kind == Kind::StageChange) {
            EXPECT_EQ(event.stage, c.stage);
        }
        EXPECT_EQ(event.number, c.number);
        // Rows with an empty text leave the event's text open, for instance for the stages that
        // need no sentence.
        if (*c.text) {
            EXPECT_EQ(event.text, c.text);
        }
    }
}

// Covers what the table has no column for: the percentage, the writer a line is prefixed with, and
// the arguments that word the insert sentence.
TEST(JobEventTest, PercentAndTheWriterOfALine)
{
    // The fraction has to survive the parsing: "42.500000" becomes 42.5, not 42.
    JobEvent percent = interpretJobLine("HINT percentDone 42.500000", "the writer", "");
    EXPECT_EQ(percent.kind, Kind::Percent);
    EXPECT_DOUBLE_EQ(percent.percent, 42.5);

    // On several writers at once each line says whose it is; the sentence names that writer.
    JobEvent prefixed = interpretJobLine("W2 900 not empty -> eject", "the writer", "");
    // The prefix "W2 " is taken off before the rest is read. It sets the writer to 2, and the
    // sentence then says "writer 2" instead of the name passed in.
    EXPECT_EQ(prefixed.writer, 2);
    EXPECT_EQ(prefixed.text, "the disc in writer 2 is not blank; it was ejected, insert a blank one");
    // The same prefix before a tool's line: the kind is found as if the prefix were not there, and
    // the text starts at the path.
    JobEvent difference = interpretJobLine("W2 DAZovudaz error: /run.sh differs", "the writer", "");
    EXPECT_EQ(difference.kind, Kind::VerifyDifference);
    EXPECT_EQ(difference.writer, 2);
    EXPECT_EQ(difference.text, "/run.sh differs");
    // The third argument names the medium and replaces the default CD-R, so the sentence asks for
    // "a blank DVD+R". The prefix W1 again wins over the name passed in.
    JobEvent medium = interpretJobLine("W1 HINT writer reserved", "the writer", "DVD+R");
    EXPECT_EQ(medium.text, "insert a blank DVD+R into writer 1");
    // A read or a blanking waits for a written disc, not a blank one.
    EXPECT_EQ(interpretJobLine("INFO Please insert a CD-R!", "writer 1", "", "the disc to read").text, "insert the disc to read into writer 1");
    // The fourth argument replaces the whole phrase "a blank ...", so the medium name CD-RW passed
    // beside it does not show up in the sentence.
    EXPECT_EQ(interpretJobLine("HINT writer reserved", "writer 2", "CD-RW", "the rewritable disc to blank").text,
        "insert the rewritable disc to blank into writer 2");

    // This line has no W prefix. Its writer stands in the wording, after "No.", and is reported in
    // reservedWriter, a field apart from the writer that a prefix sets.
    JobEvent insert = interpretJobLine("INFO The CD-writer No. 2 (PHILIPS) was reserved for 10 minutes.", "the writer", "");
    EXPECT_EQ(insert.kind, Kind::Info);
    EXPECT_EQ(insert.reservedWriter, 2);
}

// explainFailure turns a whole server message into a sentence for the user and hands back, word
// for word, most messages it does not know. The exception in the table is "No such device or
// address", which keeps its wording but gets the writer's name in front.
TEST(JobEventTest, ExplainsTheServersFailures)
{
    // A message as the server words it, and the sentence the user should read. Equal strings in a
    // row mean the message has to pass through untouched.
    struct Case {
        const char* message;
        const char* sentence;
    };
    // Each pattern has near misses beside it. "12 verify errors" is translated, "12 verify errors
    // left" is not; "No 8x CD-R writer available!" is, but without the x after the 8 it is not.
    // One error gives "1 difference", twelve give "12 differences", and the underscore in DVD+R_DL
    // becomes a blank.
    const Case cases[] = {
        { "No 8x CD-R writer available!", "no writer on the server can write a CD-R at 8x" },
        { "No DVD+R_DL writer available!", "no writer on the server writes a DVD+R DL" },
        { "Writer \"3 NEC\" not available!", "the server has no writer \"3 NEC\"" },
        { "waiting for writer cancelled", "cancelled" },
        { "empty session", "there is nothing to burn: the session is empty" },
        { "Cannot open tray http://help", "Cannot open tray http://help" },
        { "1 verify errors", "the disc does not match its source, 1 difference" },
        { "12 verify errors", "the disc does not match its source, 12 differences" },
        { "12 verify errors left", "12 verify errors left" },
        // Only a whole message is translated: these merely begin or end like one.
        { "No such device or address", "the server cannot reach writer 1: No such device or address" },
        { "No medium found", "No medium found" },
        { "No DVD+R writer available! (try later)", "No DVD+R writer available! (try later)" },
        { "No such big writer available!", "No such big writer available!" },
        { "No 8 CD-R writer available!", "No 8 CD-R writer available!" },
        { "cdrecord: the drive was not cancelled in time", "cdrecord: the drive was not cancelled in time" },
        { "Waiting for session cancelled.", "cancelled" },
        { "Medium not empty, but still writable", "Medium not empty, but still writable" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(explainFailure(c.message, "writer 1"), c.sentence) << c.message;
}
