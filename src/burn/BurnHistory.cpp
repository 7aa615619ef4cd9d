/*
 * Turns the state of a finished or failed burn into its log lines, status row and error mail.
 * record() gathers everything from the job, its client and the medium state first, then holds the
 * lock just for the two file appends. The status row and the mail follow outside it, so a slow
 * mail does not hold up the records of other writers.
 */
#include "burn/BurnHistory.h"

#include "burn/WriterJob.h"
#include "core/Clock.h"
#include "core/File.h"
#include "log/Log.h"
#include "store/WriterState.h"

#include <cstdio>
#include <mutex>

namespace {

// Created on first use, which the language makes thread-safe.
std::mutex& historyLock()
{
    static std::mutex lock;
    return lock;
}

String localTime(time_t when, const char* format)
{
    // localtime_r fills a buffer of the caller, as several workers may format times at once.
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, format, &local);
    return String(text);
}

void appendLine(const String& path, const String& line)
{
    // Append mode keeps the earlier lines and creates a missing file. If the open fails, the line
    // is dropped and the burn goes on.
    UniqueFile file(fopen(path.c_str(), "ae"));
    if (file)
        fputs(line.c_str(), file.get());
}

} // namespace

String BurnHistory::span(long long seconds)
{
    if (seconds < 0)
        seconds = 0;
    char text[32];
    // 90061 seconds are 25 h 1 min 1 s and give "01:01:01".
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
    return text;
}

void BurnHistory::record(WriterJob& job, char letter, const String& result)
{
    const BurnSettings& settings = job.settings();
    JobContext& context = job.context();
    const JobClient& client = context.client();
    BurnOptions options = job.options();
    WriterState& state = job.lease.state();
    MediumInfo medium = state.getMediumInfo();
    time_t now = Clock::instance().now();
    // What is used on the medium: 1000 current blocks with 400 remaining, at 2048 bytes each, give
    // 1228800 bytes, or 1200 KB in the status row. A negative difference counts as 0.
    long long blocks = medium.blocksCurrent - medium.blocksRemaining;
    long long bytes = blocks > 0 ? blocks * medium.sectorSize : 0;
    String date = localTime(now, "%Y%m%d");
    String time = localTime(now, "%H:%M:%S");
    bool projectInfo = settings.askForProjectInfo;
    // These point into the local options copy, so they hold only within this call.
    const String* project[4] = { &options.projectFrom, &options.projectTo, &options.projectLabel, &options.projectContents };

    // The user id and the project texts come from the client: each stays one field of one line.
    String user = historyField(client.userId);
    // Padding lines up the columns; an id longer than 20 characters is kept whole.
    while (user.length() < 20)
        user.append(' ');
    String line = date + " " + time + " " + user + " " + span(job.burnStart - client.sessionStart) + " " + span(now - state.reservationTime.load()) + " "
        + String::valueOf(bytes) + " " + String(std::string_view(&letter, 1)) + " " + historyField(result);
    if (projectInfo)
        for (const String* text : project)
            line += String(" ") + historyField(*text);
    line += "\n";

    char info[256];
    snprintf(info, sizeof info, "%-4d %4d %4d %14s %2s %6lld %6lld %6lld %2d", medium.manufacturerIndex, -1, -1, "unknown",
        medium.erasable ? "RW" : "R", medium.blocksTotal, medium.blocksCurrent, medium.blocksRemaining, medium.writeSpeed);
    String infoLine = String(info) + " " + historyField(result) + "\n";

    String logDir = File(settings.logDir).getPath();
    {
        // One lock around both appends keeps the lines of parallel burns in the same order in the
        // two files.
        std::lock_guard<std::mutex> guard(historyLock());
        appendLine(logDir + "/sessions", line);
        appendLine(logDir + "/CDinfos", infoLine);
    }

    BurnRecord record;
    record.date = date;
    record.time = time;
    record.user = client.userId;
    record.sizeKB = bytes / 1024;
    record.result = result;
    for (int i = 0; i < 4; i++)
        record.project[i] = *project[i];
    context.addStatusRecord(record);

    if (!result.equals(std::string_view("OK")) && settings.hasEMailOnError) {
        const String& address = settings.eMailOnError;
        String body = date + " " + time + " " + client.userId + " " + String(std::string_view(&letter, 1)) + " " + result;
        if (!context.sendMail("CD-Writer-Error", address, body))
            logMessage(1, String("BurnHistory: cannot send the error mail to ") + address);
    }
}
