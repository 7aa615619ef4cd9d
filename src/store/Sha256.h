#pragma once
// A running SHA-256 digest: bytes go in as they pass, the 64 hexadecimal digits come out once.

#include "core/AlignedBuffer.h"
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

// Hashes a file's bytes on a thread of its own as they are written, reading them back from the
// page cache they were just written to. The writer's buffer stays its own, in its own processor's
// cache: a buffer shared with the hashing thread made every read into it fetch the lines back
// from the other processor, and that cost the writer as much as the write itself. The writer says
// how far the file is written; the hashing thread works through all it finds before it sleeps, and
// the writer wakes it only when it sleeps. The thread starts with the first file.
class BackgroundDigest {
public:
    explicit BackgroundDigest(int readSize);
    // Waits for the bytes in hand, then ends the thread.
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // From here on the bytes of fd (open for reading) from offset on are hashed into digest as they
    // are written. The previous file must be waited for; digest and fd must stay until wait returns.
    void start(Sha256& digest, int fd, long long offset);
    // The file now holds its bytes up to end.
    void written(long long end);
    // Waits until every byte written is hashed; false when the file could not be read back, and the
    // digest is then not the file's.
    bool wait();

private:
    void run();

    const int m_readSize;
    AlignedBuffer m_buffer; // the hashing thread's
    std::mutex m_lock;
    std::condition_variable m_moreWritten; // the hashing thread waits here
    std::condition_variable m_caughtUp;    // the writer waits here
    Sha256* m_digest = nullptr;
    int m_fd = -1;
    long long m_hashedTo = 0;
    long long m_writtenTo = 0;
    bool m_failed = false;
    bool m_hasherAsleep = false;
    bool m_writerAsleep = false;
    bool m_stop = false;
    std::thread m_thread;
};
