#pragma once
// A running SHA-256 digest: bytes go in as they pass, the 64 hexadecimal digits come out once.

#include "core/AlignedBuffer.h"
#include "core/String.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
    // Ready for new bytes, as if just made; false when the digest cannot be set up again.
    bool restart();

    // The digest of one text, for tests and small files.
    static String of(std::string_view data);

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};

// Hashes an upload's chunks on a thread of its own while the next ones are read and written: the
// writer fills one of a few page-aligned buffers, hands it over and goes on with the next free one,
// so the hashing thread takes the bytes from memory instead of copying them back out of the file.
// The thread starts with the first file.
class BackgroundDigest {
public:
    explicit BackgroundDigest(int chunkSize);
    // Waits for the chunks in hand, then ends the thread.
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // From here on the chunks handed over are hashed into digest. The previous file must be waited
    // for; digest must stay until wait returns.
    void start(Sha256& digest);
    // A buffer of chunkSize bytes to fill, waiting while every buffer is still being hashed.
    char* nextBuffer();
    // The buffer of the last nextBuffer holds length bytes to hash.
    void filled(int length);
    // Waits until every chunk handed over is hashed.
    void wait();

private:
    static constexpr int bufferCount = 4;

    void run();

    std::vector<AlignedBuffer> m_buffers;
    std::vector<int> m_lengths;
    std::mutex m_lock;
    std::condition_variable m_moreFilled; // the hashing thread waits here
    std::condition_variable m_hashedOne;  // the writer waits here
    Sha256* m_digest = nullptr;
    long long m_filled = 0; // chunks handed over
    long long m_hashed = 0; // of them, hashed
    bool m_hasherAsleep = false;
    bool m_writerAsleep = false;
    bool m_stop = false;
    std::thread m_thread;
};
