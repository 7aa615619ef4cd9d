#pragma once
// What a line the server sends during a job means for the person waiting: the pure reading of
// one information or numbered line, kept apart from the display so it can be tested from a table
// of the server's lines.

#include <optional>
#include <string>

enum class Stage { None, Upload, Queue, Medium, Image, Writing, Fixating, Verifying, Blanking, Reading, Download };

// The word for a stage in plain and JSON output ("upload", "queue", ...).
const char* stageName(Stage stage);

struct JobEvent {
    enum class Kind {
        Ignored,
        StageChange, // stage (and for Queue the position, for Medium the text)
        Percent, // percent of the current step
        TrackMegabytes, // writtenMB of totalMB
        ImageKilobytes, // kilobytes of the image made so far
        DriveBuffer, // buffer percent, from a raw tool line
        ToolLine, // a raw tool line (text), shown with -v
        CopyFinished, // copy number
        CopyFailed, // text: the server's reason
        MediumRejected, // code 900 to 905, text: the sentence for the user
        MediumUserID, // text: the key the disc carries (903)
        Cancelled, // the server confirmed the cancel
        Sector, // number: a 2048-byte sector of an image follows at once
        Placeholder, // a placeholder entry of an image (not sent by the server)
        Info, // text: an INFO line of the server
        VerifyDifference, // text: a difference the verify tool found ("docs/a.txt differs")
    };
    Kind kind = Kind::Ignored;
    Stage stage = Stage::None;
    double percent = 0;
    long long number = 0;
    long long total = 0;
    std::string text;
    // The writer the line was about ("W<n> " in front, counted from 1); 0 when not said.
    int writer = 0;
    // The writer the server reserved for the job, when the line names it (the insert-disc
    // message "... No. 2 ..."); 0 otherwise.
    int reservedWriter = 0;
};

// Reads one line received before the final reply of a job. writerText names the writer for
// the sentences ("writer 2", or "the writer" when it is not known); requestedMedium is what the
// job asked for ("" means CD-R); insertWhat, when given, is the disc the job waits for ("the disc
// to read"), in place of a blank one of the medium.
JobEvent interpretJobLine(const std::string& line, const std::string& writerText, const std::string& requestedMedium,
    const std::string& insertWhat = "");

// The server's failure message as a sentence for a person: the known reasons of the burn and
// queue steps translated, anything else passed on as it came.
std::string explainFailure(const std::string& message, const std::string& writerText);
