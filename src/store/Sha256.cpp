#include "store/Sha256.h"

#include "core/Exception.h"

#include <openssl/evp.h>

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

BackgroundDigest::BackgroundDigest(int slotSize)
    : m_slotSize(slotSize)
    , m_ring(new char[static_cast<size_t>(slotSize) * kSlots])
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
    m_added.notify_one();
    m_thread.join();
}

char* BackgroundDigest::slot()
{
    std::unique_lock<std::mutex> guard(m_lock);
    // The slot's last block was added kSlots blocks ago.
    while (m_addCount - m_hashCount >= kSlots) {
        m_callerAsleep = true;
        m_hashed.wait(guard);
        m_callerAsleep = false;
    }
    return m_ring.get() + static_cast<size_t>(m_addCount % kSlots) * static_cast<size_t>(m_slotSize);
}

void BackgroundDigest::add(Sha256& digest, long long length)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int index = static_cast<int>(m_addCount % kSlots);
        m_digests[index] = &digest;
        m_lengths[index] = length;
        m_addCount += 1;
        wake = m_hasherAsleep;
    }
    if (wake)
        m_added.notify_one();
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void BackgroundDigest::wait()
{
    std::unique_lock<std::mutex> guard(m_lock);
    while (m_hashCount < m_addCount) {
        m_callerAsleep = true;
        m_hashed.wait(guard);
        m_callerAsleep = false;
    }
}

void BackgroundDigest::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        while (m_hashCount == m_addCount && !m_stop) {
            m_hasherAsleep = true;
            m_added.wait(guard);
            m_hasherAsleep = false;
        }
        if (m_hashCount == m_addCount)
            return;
        // Every block found is hashed before the lock is taken again; the slots stay the
        // caller's to fill beyond them.
        long long first = m_hashCount;
        long long last = m_addCount;
        guard.unlock();
        for (long long block = first; block < last; ++block) {
            int index = static_cast<int>(block % kSlots);
            m_digests[index]->update(m_ring.get() + static_cast<size_t>(index) * static_cast<size_t>(m_slotSize), m_lengths[index]);
        }
        guard.lock();
        m_hashCount = last;
        if (m_callerAsleep)
            m_hashed.notify_one();
    }
}
