#pragma once
// One first-come queue per configured writer. A job waits in the queue of every writer that can
// serve it and takes the first writer at whose head it stands; it then leaves the other queues.
// One process-wide object, replaced by initServer (only while no command connection is open).
//
// Thread-safe: each Queue has its own lock; `m_writersLock` is held while a job is added to or
// removed from several queues.

#include "store/Queue.h"

#include <memory>
#include <mutex>
#include <vector>

class Config;

class WriterQueues : public Queue {
public:
    explicit WriterQueues(int numOfQueues);

    // The process-wide queues; null before the first initServer.
    static std::shared_ptr<WriterQueues> instance();
    static void replaceInstance(std::shared_ptr<WriterQueues> queues);

    // The smallest rank of the job over all writer queues (Queue::notQueued when in none).
    int getRank(int job) override;
    // Removes the job from every writer queue.
    void remove(int job) override;

    // Adds the job to every writer that can write the medium ("" = "CD-R") at the speed (0 = 1);
    // the number of queues. Throws "No <speed>x <medium> writer available!".
    // A spared writer is left out, unless it is the only one that would do.
    int enqueueForMedium(const Config& config, int job, const String& medium, int speed, int spared = -1);
    // How many writers enqueueForMedium would choose.
    int countForMedium(const Config& config, const String& medium, int speed) const;
    // The writers (table indexes) enqueueForMedium would choose.
    std::vector<int> writersForMedium(const Config& config, const String& medium, int speed) const
    {
        return suitableWriters(config, medium, speed);
    }
    // Adds the job to the writer whose listing name ("<number> <ident>", cut to 27) is the name.
    // Throws "Writer \"<name>\" not available!".
    void enqueueForWriter(const Config& config, int job, const String& name);
    // The table index of the writer with that listing name, or -1.
    int writerNamed(const Config& config, const String& name) const;
    // The first writer at whose head the job stands (the job stays there and leaves the others),
    // or -1.
    int takeWriter(int job);
    void releaseWriter(int job) { remove(job); }

    int getNumOfQueues() const { return static_cast<int>(m_queues.size()); }
    Queue& queue(int index) { return *m_queues[static_cast<size_t>(index)]; }

    // The speed of writer `index` for a medium type of the writer table ("CD", "CD-R", …,
    // "DVD+R_DL"); 0 for an unknown type.
    static int writerSpeed(const Config& config, int index, const String& medium);
    // The listing name of a writer, as "listWriters" sends it.
    static String listingName(const Config& config, int index);

private:
    // The writers (table indexes) that can write the medium at the speed.
    std::vector<int> suitableWriters(const Config& config, const String& medium, int speed) const;

    std::mutex m_writersLock;
    std::vector<std::unique_ptr<Queue>> m_queues;
};
