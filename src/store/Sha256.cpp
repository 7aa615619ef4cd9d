#include "store/Sha256.h"

#include "core/Exception.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

void Sha256::Free::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        throw Exception("cannot start SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(const char* data, long long length)
{
    if (length > 0)
        EVP_DigestUpdate(m_context.get(), data, static_cast<size_t>(length));
}

String Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context.get(), digest, &length);
    static const char digits[] = "0123456789abcdef";
    String text;
    for (unsigned int i = 0; i < length; ++i)
        text.append(digits[digest[i] >> 4]).append(digits[digest[i] & 15]);
    return text;
}

String Sha256::of(std::string_view data)
{
    Sha256 digest;
    digest.update(data.data(), static_cast<long long>(data.size()));
    return digest.hex();
}

BackgroundDigest::BackgroundDigest(int readSize)
    : m_readSize(readSize)
    , m_buffer(static_cast<size_t>(readSize))
{
}

BackgroundDigest::~BackgroundDigest()
{
    if (!m_thread.joinable())
        return;
    wait();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_moreWritten.notify_one();
    m_thread.join();
}

void BackgroundDigest::start(Sha256& digest, int fd, long long offset)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_digest = &digest;
        m_fd = fd;
        m_hashedTo = offset;
        m_writtenTo = offset;
        m_failed = false;
    }
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void BackgroundDigest::written(long long end)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_writtenTo = end;
        wake = m_hasherAsleep;
    }
    if (wake)
        m_moreWritten.notify_one();
}

bool BackgroundDigest::wait()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (m_hashedTo < m_writtenTo) {
        m_writerAsleep = true;
        m_caughtUp.wait(guard);
        m_writerAsleep = false;
    }
    return !m_failed;
}

void BackgroundDigest::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        while (m_hashedTo == m_writtenTo && !m_stop) {
            m_hasherAsleep = true;
            m_moreWritten.wait(guard);
            m_hasherAsleep = false;
        }
        if (m_hashedTo == m_writtenTo)
            return;
        Sha256* digest = m_digest;
        int fd = m_fd;
        long long from = m_hashedTo;
        long long to = m_writtenTo;
        guard.unlock();
        bool failed = false;
        while (from < to) {
            ssize_t n = ::pread(fd, m_buffer.data(), static_cast<size_t>(std::min<long long>(m_readSize, to - from)), from);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                failed = true;
                break;
            }
            digest->update(m_buffer.data(), n);
            from += n;
        }
        guard.lock();
        // A file that cannot be read back is given up: what is written of it counts as done.
        if (failed) {
            m_failed = true;
            from = m_writtenTo;
        }
        m_hashedTo = from;
        if (m_writerAsleep && m_hashedTo == m_writtenTo)
            m_caughtUp.notify_one();
    }
}
