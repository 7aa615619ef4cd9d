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

BackgroundDigest::~BackgroundDigest()
{
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_data == nullptr; });
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void BackgroundDigest::add(Sha256& digest, const char* data, long long length)
{
    if (length <= 0)
        return;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_data == nullptr; });
        m_digest = &digest;
        m_data = data;
        m_length = length;
    }
    m_changed.notify_all();
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
}

void BackgroundDigest::wait()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait(guard, [this] { return m_data == nullptr; });
}

void BackgroundDigest::run()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return m_data != nullptr || m_stop; });
        if (m_data == nullptr)
            return;
        Sha256* digest = m_digest;
        const char* data = m_data;
        long long length = m_length;
        guard.unlock();
        digest->update(data, length);
        guard.lock();
        m_data = nullptr;
        m_digest = nullptr;
        m_changed.notify_all();
    }
}
