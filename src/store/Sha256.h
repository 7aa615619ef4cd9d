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

// Hashes blocks into a digest on a thread of its own, one block at a time, so that an upload reads
// its next block while the last one is hashed. The thread starts with the first block.
class BackgroundDigest {
public:
    BackgroundDigest() = default;
    // Waits for the block in hand, then ends the thread.
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Waits until the block given before is hashed, then has this one hashed into digest. The
    // block and the digest must stay as they are until the next add or wait returns.
    void add(Sha256& digest, const char* data, long long length);
    // Waits until every block given is hashed.
    void wait();

private:
    void run();

    std::mutex m_lock;
    std::condition_variable m_changed;
    Sha256* m_digest = nullptr; // the block in hand, while m_data is set
    const char* m_data = nullptr;
    long long m_length = 0;
    bool m_stop = false;
    std::thread m_thread;
};
