// The job queue as a client sees it, like a print queue: the jobs with their numbers, a cancel
// of one from any connection of its owner (or an administrator), and following one to its end.

#include "protocol/ServerPro.h"

#include "config/Config.h"
#include "config/WriterInfo.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "store/JobTable.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

namespace {

// The activity as the job listing names it: one word each.
const char* activityWord(Activity activity)
{
    switch (activity) {
    case Activity::reserved:
        return "reserved";
    case Activity::blanking:
        return "blanking";
    case Activity::makingImage:
        return "making-image";
    case Activity::writing:
        return "writing";
    case Activity::fixating:
        return "fixating";
    case Activity::verifying:
        return "verifying";
    case Activity::reading:
        return "reading";
    case Activity::free:
        break;
    }
    return "starting";
}

// Where a job stands: "running <writer number> <activity> <percent>", "queued <position>", or
// "starting" (before it asks for a writer, or between two steps).
String jobState(const JobRecord& job)
{
    Config& config = Config::instance();
    WriterTable& writers = WriterTable::instance();
    for (int i = 0; i < config.getWriterCount() && i < WriterTable::size; i++) {
        WriterState& writer = writers[i];
        WriterProgress progress = writer.progress();
        if (progress.isBusy() && writer.holderConnection() == job.connection())
            return String("running ") + String::valueOf(config.writer(i).number) + " " + activityWord(progress.activity) + " "
                + String::valueOf(progress.percentDone);
    }
    std::shared_ptr<WriterQueues> queues = WriterQueues::instance();
    int rank = queues ? queues->getRank(job.connection() * 100) : Queue::notQueued;
    if (rank < Queue::notQueued)
        return String("queued ") + String::valueOf(rank + 1);
    return "starting";
}

bool parseJobNumber(const String& text, int& number)
{
    if (text.isEmpty() || text.length() > 9)
        return false;
    number = 0;
    for (int i = 0; i < text.length(); i++) {
        int c = text.charAt(i);
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    return true;
}

} // namespace

bool ServerPro::isAdministrator() const
{
    if (!isLoggedIn())
        return false;
    String list = Config::instance().getActiveValue("administrators");
    std::string_view text = list.view();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" ,", at);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > at && text.substr(at, end - at) == m_userId.view())
            return true;
        at = end + 1;
    }
    return false;
}

std::shared_ptr<JobRecord> ServerPro::jobFor(const String& word, const char* what)
{
    int number = 0;
    if (!parseJobNumber(word, number))
        throw Exception(String("no job ") + word + ": give the job's number, as \"jobs\" lists it");
    std::shared_ptr<JobRecord> job = JobTable::instance().find(number);
    if (!job)
        throw Exception(String("no job ") + word);
    if (!job->belongsTo(ownerId(), isLoggedIn(), m_peerAddress) && !isAdministrator()) {
        logMessage(1, String("job ") + word + " of " + job->owner() + ": " + what + " refused to " + ownerId());
        throw Exception(String("job ") + word + " is not yours: only its owner or an administrator may " + what + " it");
    }
    return job;
}

void ServerPro::cmdListJobs(const CommandArgs&)
{
    HeldReply reply(*this);
    std::vector<std::shared_ptr<JobRecord>> jobs = JobTable::instance().running();
    for (const auto& job : jobs)
        sendInfoLine("HINT", String("job ") + String::valueOf(job->number()) + " " + job->kind() + " " + encodeName(job->owner()) + " " + jobState(*job));
    replyOK(String::valueOf(static_cast<int>(jobs.size())) + (jobs.size() == 1 ? " job" : " jobs"));
}

void ServerPro::cmdCancelJob(const CommandArgs& args)
{
    std::shared_ptr<JobRecord> job = jobFor(args[1], "cancel");
    if (job->isFinished())
        throw Exception(String("job ") + args[1] + " has ended already");
    job->cancel();
    logMessage(1, String("job ") + args[1] + " of " + job->owner() + " cancelled by " + ownerId());
    replyOK(String("cancelling job ") + args[1]);
}

// The job's lines as its own client got them, from the oldest kept, then its final reply as
// this command's.
void ServerPro::cmdFollowJob(const CommandArgs& args)
{
    std::shared_ptr<JobRecord> job = jobFor(args[1], "follow");
    long long next = 0;
    bool ok = false;
    String text;
    for (;;) {
        std::vector<String> lines;
        bool ended = job->follow(next, lines, 500, ok, text);
        for (const String& line : lines)
            deliverLine(line, 10);
        if (ended)
            break;
        // Nobody to tell: the job goes on without this follower.
        if (clientHasClosed(0)) {
            m_quit = true;
            throw Exception("the follower left");
        }
    }
    if (!ok)
        throw Exception(text);
    replyOK(text);
}
