#pragma once
// A running SHA-256 digest: bytes go in as they pass, the 64 hexadecimal digits come out once.

#include "core/String.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct evp_md_ctx_st;

class Sha256 {
public:
    // Throws "cannot start SHA-256" when the digest cannot be set up.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const char* data, long long length);
    // The digest of everything given, in lower-case hexadecimal; the object is spent afterwards.
    String hex();

    // The digest of one text, for tests and small files.
    static String of(std::string_view data);

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};

// Hashes blocks into a digest on a thread of its own while the caller fills the next ones. The
// blocks live in a ring of slots the object owns: the caller takes a slot, fills it and adds it,
// and waits only when every slot is still to be hashed. The hashing thread works through all the
// blocks it finds before it sleeps, and each side wakes the other only when it is asleep, so a
// steady upload costs few wake-ups. The thread starts with the first block.
class BackgroundDigest {
public:
    static constexpr int kSlots = 8;

    explicit BackgroundDigest(int slotSize);
    // Waits for the blocks in hand, then ends the thread.
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    int slotSize() const { return m_slotSize; }
    // The slot to fill next: waits until the block it held before is hashed.
    char* slot();
    // Has the first length bytes of the slot last taken hashed into digest, after the blocks added
    // before. The digest must stay until wait returns.
    void add(Sha256& digest, long long length);
    // Waits until every block added is hashed.
    void wait();

private:
    void run();

    const int m_slotSize;
    std::unique_ptr<char[]> m_ring;
    std::mutex m_lock;
    std::condition_variable m_added;  // the hashing thread waits here for blocks
    std::condition_variable m_hashed; // the caller waits here for free slots
    Sha256* m_digests[kSlots] = {};
    long long m_lengths[kSlots] = {};
    long long m_addCount = 0;  // blocks added so far
    long long m_hashCount = 0; // blocks hashed so far
    bool m_hasherAsleep = false;
    bool m_callerAsleep = false;
    bool m_stop = false;
    std::thread m_thread;
};
