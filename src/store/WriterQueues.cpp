/*
 * Keeps one queue per writer and lets a job wait in the queues of several writers at once, so that
 * it gets whichever suitable one comes free first. A job enters through enqueueForMedium or
 * enqueueForWriter, asks takeWriter until that returns an index, and leaves its queue through
 * remove. A queue's position is also the writer's index in the configuration. Changes that span
 * several queues happen under `m_writersLock`, so they count as one step.
 */
#include "store/WriterQueues.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "log/Log.h"

#include <algorithm>

namespace {

std::mutex instanceLock;
std::shared_ptr<WriterQueues> currentInstance;

// Spelled exactly as in writerSpeed's table: a name missing there yields speed 0 and would no
// longer keep a writer from counting as generic.
const char* const specificTypes[] = { "CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL", "DVD-R_DL", "BD-R", "BD-R_DL", "BD-RE" };

// A writer with a read speed for CD or DVD but no speed for any specific type.
bool isGeneric(const Config& config, int index)
{
    if (WriterQueues::writerSpeed(config, index, "CD") == 0 && WriterQueues::writerSpeed(config, index, "DVD") == 0)
        return false;
    for (const char* type : specificTypes)
        if (WriterQueues::writerSpeed(config, index, type) != 0)
            return false;
    return true;
}

} // namespace

WriterQueues::WriterQueues(int numOfQueues)
{
    for (int i = 0; i < numOfQueues; i++)
        m_queues.push_back(std::make_unique<Queue>(Queue::defaultCapacity));
}

std::shared_ptr<WriterQueues> WriterQueues::instance()
{
    std::lock_guard<std::mutex> guard(instanceLock);
    return currentInstance;
}

// Only the pointer is swapped: jobs queued in the old set are not carried over, and callers still
// holding it keep it alive.
void WriterQueues::replaceInstance(std::shared_ptr<WriterQueues> queues)
{
    std::lock_guard<std::mutex> guard(instanceLock);
    currentInstance = std::move(queues);
}

int WriterQueues::getRank(int job)
{
    // The minimum below relies on `notQueued` being larger than any real rank. With ranks 3,
    // `notQueued` and 1 the job's rank is 1.
    int best = Queue::notQueued;
    for (int i = 0; i < getNumOfQueues(); i++) {
        int rank = m_queues[static_cast<size_t>(i)]->getRank(job);
        if (Log::instance().isCategoryEnabled("WriterQueues"))
            Log::instance().logCategory("WriterQueues", "getRank queue = %d rank = %d", i, rank);
        best = std::min(best, rank);
    }
    return best;
}

void WriterQueues::remove(int job)
{
    {
        std::lock_guard<std::mutex> guard(m_writersLock);
        for (auto& queue : m_queues)
            queue->remove(job);
    }
    // The waits watch these queues as one.
    wakeWatchers();
}

int WriterQueues::writerSpeed(const Config& config, int index, const String& medium)
{
    const WriterInfo& w = config.writer(index);
    struct Entry {
        const char* type;
        int WriterInfo::*speed;
    };
    // Each medium name is tied to its speed field; a type without a row here gets 0, which
    // suitableWriters treats as unable to handle it.
    static const Entry entries[] = { { "CD", &WriterInfo::speedCD }, { "CD-R", &WriterInfo::speedCDR },
        { "CD-RW", &WriterInfo::speedCDRW }, { "DVD", &WriterInfo::speedDVD }, { "DVD-R", &WriterInfo::speedDVDR },
        { "DVD-RW", &WriterInfo::speedDVDRW }, { "DVD+R", &WriterInfo::speedDVDplusR },
        { "DVD+RW", &WriterInfo::speedDVDplusRW }, { "DVD-RAM", &WriterInfo::speedDVDRAM },
        { "DVD+R_DL", &WriterInfo::speedDVDplusRDL }, { "DVD-R_DL", &WriterInfo::speedDVDRDL },
        { "BD-R", &WriterInfo::speedBDR }, { "BD-R_DL", &WriterInfo::speedBDRDL }, { "BD-RE", &WriterInfo::speedBDRE } };
    for (const Entry& entry : entries)
        if (medium.equals(std::string_view(entry.type)))
            return w.*entry.speed;
    return 0;
}

String WriterQueues::listingName(const Config& config, int index)
{
    // The cut counts the number and the space too: for writer 1, 25 characters of the ident
    // remain.
    String name = String::valueOf(config.writer(index).number) + " " + config.writer(index).ident;
    return name.length() > 27 ? name.substring(0, 27) : name;
}

std::vector<int> WriterQueues::suitableWriters(const Config& config, const String& medium, int speed) const
{
    String type = medium.isEmpty() ? String("CD-R") : medium;
    // Speed 0 accepts any speed, but at least 1 is required so that writers with 0 for this type
    // drop out. With speeds 0, 8 and 16, a request for 0 gives writers 1 and 2, one for 12 only
    // writer 2.
    int wanted = speed == 0 ? 1 : speed;
    // The smaller count keeps each index valid in both the configuration and `m_queues`.
    int writers = std::min(config.getWriterCount(), getNumOfQueues());
    bool generic = type.equals(std::string_view("CD")) || type.equals(std::string_view("DVD"));
    bool anyGeneric = false;
    if (generic)
        for (int i = 0; i < writers; i++)
            anyGeneric = anyGeneric || isGeneric(config, i);
    std::vector<int> suitable;
    for (int i = 0; i < writers; i++) {
        // For plain "CD" or "DVD", one generic writer is enough to rule out all the others,
        // whatever their speed.
        if (anyGeneric && !isGeneric(config, i))
            continue;
        if (writerSpeed(config, i, type) < wanted)
            continue;
        suitable.push_back(i);
    }
    return suitable;
}

int WriterQueues::countForMedium(const Config& config, const String& medium, int speed) const
{
    return static_cast<int>(suitableWriters(config, medium, speed).size());
}

int WriterQueues::enqueueForMedium(const Config& config, int job, const String& medium, int speed, int spared)
{
    std::vector<int> suitable = suitableWriters(config, medium, speed);
    // The spared writer is dropped only if another remains: sparing 2 turns {0, 2} into {0}, but
    // leaves {2} as it is.
    if (suitable.size() > 1)
        suitable.erase(std::remove(suitable.begin(), suitable.end(), spared), suitable.end());
    // Held over all the adds, so that takeWriter cannot choose a writer while the job is still
    // being added to further queues.
    std::lock_guard<std::mutex> guard(m_writersLock);
    for (int i : suitable)
        m_queues[static_cast<size_t>(i)]->add(job);
    if (suitable.empty())
        throw Exception(String("No ") + String::valueOf(speed) + "x " + medium + " writer available!");
    return static_cast<int>(suitable.size());
}

void WriterQueues::enqueueForWriter(const Config& config, int job, const String& name)
{
    int index = writerNamed(config, name);
    if (index < 0)
        throw Exception(String("Writer \"") + name + "\" not available!");
    std::lock_guard<std::mutex> guard(m_writersLock);
    m_queues[static_cast<size_t>(index)]->add(job);
}

int WriterQueues::writerNamed(const Config& config, const String& name) const
{
    int writers = std::min(config.getWriterCount(), getNumOfQueues());
    // Compares with the shortened listing name, so a longer ident given in full does not match;
    // the first match wins.
    for (int i = 0; i < writers; i++)
        if (listingName(config, i).equals(name))
            return i;
    return -1;
}

// Returns the lowest-numbered writer whose queue has the job at rank 0, or -1 without changing
// anything. The job stays in the chosen queue, and so keeps its place at the head until remove is
// called.
int WriterQueues::takeWriter(int job)
{
    int chosen = -1;
    {
        std::lock_guard<std::mutex> guard(m_writersLock);
        for (int i = 0; i < getNumOfQueues() && chosen < 0; i++)
            if (m_queues[static_cast<size_t>(i)]->getRank(job) == 0)
                chosen = i;
        if (chosen < 0)
            return chosen;
        for (int i = 0; i < getNumOfQueues(); i++)
            if (i != chosen)
                m_queues[static_cast<size_t>(i)]->remove(job);
    }
    // Leaving the other writers' queues moves their jobs up.
    wakeWatchers();
    return chosen;
}
