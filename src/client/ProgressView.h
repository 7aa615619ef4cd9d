#pragma once
// How plinth shows a job: on a terminal one line per stage, redrawn in place as the numbers
// change; elsewhere (a pipe, a log file) one plain line per stage change without control
// characters; with --json one JSON object per event on standard output. Quiet shows only errors,
// verbose also the raw tool lines. Not thread-safe.

#include "client/JobEvent.h"
#include "client/WriteRate.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class ProgressView {
public:
    enum class Mode { Terminal, Plain, Json };

    // Progress and messages go to err (the terminal form, the plain form), JSON objects to out.
    ProgressView(Mode mode, bool quiet, bool verbose, FILE* out = stdout, FILE* err = stderr);

    Mode mode() const { return m_mode; }
    // Shows what one event of a job means.
    void show(const JobEvent& event);
    // Upload progress: bytes of total sent since the upload began.
    void upload(long long bytes, long long total, int files, int filesTotal);
    // Download progress of an image.
    void download(long long bytes);
    // A plain message for the person ("trusting the certificate ...").
    void note(const std::string& text);
    // The end of a job. exitStatus 0 is success; message says what happened. fields are extra
    // members of the final JSON object (name, already JSON-encoded value).
    void finish(int exitStatus, const std::string& message, const std::vector<std::pair<std::string, std::string>>& fields = {});
    // One JSON object made of the given members ("event" first); in other modes nothing.
    void json(const std::vector<std::pair<std::string, std::string>>& fields);

private:
    // Paces the redraws and measures the upload rate.
    using Clock = std::chrono::steady_clock;

    void enter(Stage stage, const std::string& text);
    // The current stage line with its numbers.
    std::string currentLine() const;
    // Redraws the terminal line, at most ten times a second unless forced.
    void redraw(bool force);
    // Ends the redrawn line so that other output starts on a line of its own.
    void breakLine();
    void printLine(const std::string& text);
    // A progress object's members with the write rate and time left, when they are known.
    std::vector<std::pair<std::string, std::string>> rateFields(std::vector<std::pair<std::string, std::string>> fields) const;

    Mode m_mode;
    bool m_quiet;
    bool m_verbose;
    FILE* m_out;
    FILE* m_err;
    Stage m_stage = Stage::None;
    std::string m_stageText;
    double m_percent = -1;
    long long m_writtenMB = -1, m_totalMB = -1, m_imageKB = -1;
    int m_buffer = -1;
    WriteRate m_rate; // of the track being written
    long long m_bytes = 0, m_bytesTotal = 0;
    int m_files = 0, m_filesTotal = 0;
    Clock::time_point m_stageStart = Clock::now();
    Clock::time_point m_lastDraw {};
    bool m_lineOpen = false;
    // The last failure already shown, so that the final message does not repeat it.
    std::string m_lastFailure;
};

// text as a JSON string literal, quotes included.
std::string jsonString(const std::string& text);
// A human size: "512 B", "12.3 KB", "4.5 MB", "1.20 GB" (units of 1024).
std::string humanSize(long long bytes);
