/*
 * Decides, while the server stops, which running jobs may finish and which are cancelled, and
 * words what clients are told meanwhile. A sweep finds the writers in the middle of a write and
 * matches them to jobs through the connection that holds them. Its verdict on a job is recorded
 * under m_lock and later sweeps keep to it. The refusals look at the writers afresh, so they name
 * the burns under way at that moment.
 */
#include "burn/ServerStop.h"

#include "config/Config.h"
#include "store/JobTable.h"
#include "store/WriterState.h"

#include <utility>

namespace {

// Connections that hold a writer in the middle of a write, by writer index.
std::vector<std::pair<int, int>> writingConnections()
{
    std::vector<std::pair<int, int>> found;
    WriterTable& table = WriterTable::instance();
    for (int index = 0; index < WriterTable::size; index++) {
        WriterState& writer = table[index];
        if (!ServerStop::isWriteUnderway(writer.activity()))
            continue;
        // A holder connection of 0 stands for no holder and is skipped, so no job can be matched
        // to it.
        if (int connection = writer.holderConnection())
            found.emplace_back(index, connection);
    }
    return found;
}

} // namespace

ServerStop& ServerStop::instance()
{
    static ServerStop stop;
    return stop;
}

bool ServerStop::begin()
{
    // exchange() returns the old value, so of several callers at once exactly one gets true.
    return !m_stopping.exchange(true);
}

bool ServerStop::isWriteUnderway(Activity activity)
{
    // Verifying only ever follows the write of the same job: the disc is read back before the
    // client hears that its burn is done.
    return activity == Activity::blanking || activity == Activity::writing || activity == Activity::fixating
        || activity == Activity::verifying;
}

int ServerStop::sweep()
{
    std::vector<std::pair<int, int>> writing = writingConnections();
    std::vector<std::shared_ptr<JobRecord>> jobs = JobTable::instance().running();
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::shared_ptr<JobRecord>& job : jobs) {
        int number = job->number();
        // A job is judged once. One that was kept stays kept when its writer later leaves the
        // write states, and one that was cancelled does not get a second cancel() from a sweep.
        if (m_kept.count(number) || m_cancelled.count(number))
            continue;
        bool underway = false;
        // Jobs and writers share no job number here, only the connection, so a job counts as
        // writing when its connection holds a writer that is.
        for (const auto& [index, connection] : writing)
            underway = underway || connection == job->connection();
        if (underway) {
            m_kept.insert(number);
        } else {
            m_cancelled.insert(number);
            job->cancel();
        }
    }
    // The count was taken before the cancels above and includes the jobs just cancelled; only a
    // later sweep can show that they have ended.
    return static_cast<int>(jobs.size());
}

void ServerStop::cancelAll()
{
    // Neither set is consulted here, so jobs that a sweep had kept are cancelled as well.
    std::vector<std::shared_ptr<JobRecord>> jobs = JobTable::instance().running();
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::shared_ptr<JobRecord>& job : jobs)
        job->cancel();
}

bool ServerStop::cancelledJob(int number) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cancelled.count(number) > 0;
}

std::vector<int> ServerStop::writersWriting() const
{
    // The set puts the numbers in ascending order and drops duplicates, whatever order the table
    // has.
    std::set<int> numbers;
    Config& config = Config::instance();
    int count = config.getWriterCount();
    // A table index beyond the configured writers has no number of its own and is shown counting
    // from 1: with 2 writers configured, index 2 becomes 3.
    for (const auto& [index, connection] : writingConnections())
        numbers.insert(index < count ? config.writer(index).number : index + 1);
    return { numbers.begin(), numbers.end() };
}

String ServerStop::writersText(const std::vector<int>& writerNumbers)
{
    if (writerNumbers.size() == 1)
        return String("writer ") + String::valueOf(writerNumbers[0]);
    String list("writers ");
    for (size_t i = 0; i < writerNumbers.size(); i++) {
        // The last number is joined with " and ", those before it with a comma: for 4, 5 and 6, i
        // = 1 adds ", " and i = 2 adds " and ".
        if (i > 0)
            list += i + 1 == writerNumbers.size() ? " and " : ", ";
        list += String::valueOf(writerNumbers[i]);
    }
    return list;
}

String ServerStop::untilText(const std::vector<int>& writerNumbers)
{
    if (writerNumbers.empty())
        return String();
    if (writerNumbers.size() == 1)
        return String("once the burn on ") + writersText(writerNumbers) + " has ended";
    return String("once the burns on ") + writersText(writerNumbers) + " have ended";
}

String ServerStop::connectionRefusal() const
{
    // The list can be empty, when the last burn is over or none was running; the sentence is then
    // worded without a burn to wait for.
    String until = untilText(writersWriting());
    if (until.isEmpty())
        return "the server is stopping; connect again once it is back";
    return String("the server is stopping ") + until + "; connect again once it is back";
}

String ServerStop::jobRefusal() const
{
    String until = untilText(writersWriting());
    if (until.isEmpty())
        return "the server is stopping and takes no new job; send it again once the server is back";
    return String("the server is stopping ") + until + " and takes no new job; send it again once the server is back";
}

String ServerStop::cancelText()
{
    return "the server is stopping: the job was cancelled before it began to write; send it again once the server is back";
}

String ServerStop::copiesText(int written, int requested)
{
    return String("the server is stopping: ") + String::valueOf(written) + " of " + String::valueOf(requested)
        + " copies written, the others were not begun";
}
