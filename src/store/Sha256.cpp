/*
 * Wraps OpenSSL's SHA-256 and runs it on a second thread for large uploads. One writer calls
 * start, then nextBuffer and filled for each chunk, then wait before it reads the digest. The
 * buffers form a ring indexed by two running counts, m_filled and m_hashed, both guarded by
 * m_lock. The hashing itself runs outside the lock, so the writer can fill one buffer while
 * another is hashed.
 */
#include "store/Sha256.h"

#include "core/Exception.h"

#include <openssl/evp.h>

#include <memory>

void Sha256::Free::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

namespace {

// Looking the algorithm up costs more than hashing a small file: it is done once.
const EVP_MD* sha256Algorithm()
{
    // Initialised once even when several threads arrive together; a failed fetch falls back to the
    // built-in EVP_sha256().
    static const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
    return algorithm ? algorithm.get() : EVP_sha256();
}

} // namespace

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context.get(), sha256Algorithm(), nullptr) != 1)
        throw Exception("cannot start SHA-256");
}

Sha256::~Sha256() = default;

bool Sha256::restart()
{
    return EVP_DigestInit_ex(m_context.get(), sha256Algorithm(), nullptr) == 1;
}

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
    char text[2 * EVP_MAX_MD_SIZE];
    // The high four bits come first: the byte 0xAF becomes "af", so 32 bytes give 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return String(text, static_cast<int>(2 * length));
}

String Sha256::of(std::string_view data)
{
    Sha256 digest;
    digest.update(data.data(), static_cast<long long>(data.size()));
    return digest.hex();
}

BackgroundDigest::BackgroundDigest(int chunkSize)
    : m_lengths(bufferCount, 0)
{
    for (int i = 0; i < bufferCount; ++i)
        m_buffers.emplace_back(static_cast<size_t>(chunkSize));
}

BackgroundDigest::~BackgroundDigest()
{
    // Without a first start there is no thread to stop or join.
    if (!m_thread.joinable())
        return;
    wait();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_moreFilled.notify_one();
    m_thread.join();
}

void BackgroundDigest::start(Sha256& digest)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_digest = &digest;
    }
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

char* BackgroundDigest::nextBuffer()
{
    std::unique_lock<std::mutex> guard(m_lock);
    // With 6 chunks filled and 2 hashed all 4 buffers are taken; once a third is hashed, slot 6 %
    // 4 = 2 is free again.
    while (m_filled - m_hashed == bufferCount) {
        m_writerAsleep = true;
        m_hashedOne.wait(guard);
        m_writerAsleep = false;
    }
    return m_buffers[static_cast<size_t>(m_filled % bufferCount)].data();
}

void BackgroundDigest::filled(int length)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lengths[static_cast<size_t>(m_filled % bufferCount)] = length;
        m_filled += 1;
        // Read under the lock, so a hasher about to sleep is either seen here or sees the new
        // count itself.
        wake = m_hasherAsleep;
    }
    if (wake)
        m_moreFilled.notify_one();
}

void BackgroundDigest::wait()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (m_hashed < m_filled) {
        m_writerAsleep = true;
        m_hashedOne.wait(guard);
        m_writerAsleep = false;
    }
}

void BackgroundDigest::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        while (m_hashed == m_filled && !m_stop) {
            m_hasherAsleep = true;
            m_moreFilled.wait(guard);
            m_hasherAsleep = false;
        }
        // A stop takes effect only when no chunk is left.
        if (m_hashed == m_filled)
            return;
        size_t slot = static_cast<size_t>(m_hashed % bufferCount);
        Sha256* digest = m_digest;
        const char* data = m_buffers[slot].data();
        int length = m_lengths[slot];
        // The slot cannot be handed out again meanwhile, as m_hashed rises only after the update.
        guard.unlock();
        digest->update(data, length);
        guard.lock();
        m_hashed += 1;
        if (m_writerAsleep)
            m_hashedOne.notify_one();
    }
}
