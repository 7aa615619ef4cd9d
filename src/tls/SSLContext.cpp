/*
 * Sets up the server side of TLS: a context with its credentials, made once per process, and the
 * handshake that turns a descriptor into a connection object. Without a PEM path, the credentials
 * are read from the internal file or generated and stored there, then split into key and
 * certificate. Handshakes can start from bytes already read and can be bounded by a deadline.
 * Library objects sit in owning pointers, so that an exception at any step releases them.
 */
#include "tls/SSLContext.h"

#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "log/Log.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct BIOFree {
    // BIO_free releases a single BIO, not what is chained behind it; a pushed chain needs
    // BIO_free_all.
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using UniqueBIO = std::unique_ptr<BIO, BIOFree>;
using UniqueKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using UniqueCertificate = std::unique_ptr<X509, CertificateFree>;

// Ten years of 365 days are 315,360,000 seconds, which fits even a 32-bit long.
constexpr long certificateLifetime = 10L * 365 * 24 * 3600;

UniqueBIO memoryBIO(std::string_view text)
{
    // The BIO reads straight from the text without copying it, so the text must outlive the BIO.
    return UniqueBIO(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

void require(bool ok, const char* step)
{
    if (!ok) {
        // The queue belongs to the thread, and an entry left there could disturb its next TLS
        // call.
        ERR_clear_error();
        throw Exception("SSL: %s failed", step);
    }
}

String hostName()
{
    char name[256] = {};
    // The last byte of the zeroed array is kept out of reach, because gethostname need not
    // terminate a name it has to cut.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

} // namespace

SSLContext::SSLContext(const String& pemPath, const String& internalPemPath)
{
    OPENSSL_init_ssl(0, nullptr);
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context)
        throw Exception("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    SSL_CTX_set_mode(m_context, SSL_MODE_AUTO_RETRY);
    // A peer that drops the connection without a close alert ends the stream like a clean close.
    SSL_CTX_set_options(m_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    try {
        if (!pemPath.isEmpty()) {
            SSL_CTX_use_certificate_chain_file(m_context, pemPath.c_str());
            SSL_CTX_use_PrivateKey_file(m_context, pemPath.c_str(), SSL_FILETYPE_PEM);
        } else {
            loadInternalCredentials(internalPemPath);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        SSL_CTX_free(m_context);
        throw;
    }
    // Loading failures show up as failed handshakes.
    ERR_clear_error();
}

SSLContext::~SSLContext()
{
    SSL_CTX_free(m_context);
}

void SSLContext::loadInternalCredentials(const String& internalPemPath)
{
    String pem = readOrCreateInternalPem(internalPemPath);
    // The key block ends where the certificate block begins.
    int split = pem.indexOf("-\n-");
    std::string_view text = pem.view();
    // The match starts at the last dash of the key block, so adding 2 keeps that dash and the
    // newline with the key. If the dash is at index 99, the key text is 0 to 100 and the
    // certificate starts at 101. Without a match the whole text is tried as a key and the
    // certificate part stays empty.
    std::string_view keyText = split < 0 ? text : text.substr(0, static_cast<size_t>(split) + 2);
    std::string_view certificateText = split < 0 ? std::string_view() : text.substr(static_cast<size_t>(split) + 2);

    UniqueBIO keyBIO = memoryBIO(keyText);
    UniqueKey key(keyBIO ? PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr) : nullptr);
    // The context takes its own reference to the key, as it does to the certificate below, so the
    // local owners may release theirs.
    if (key)
        SSL_CTX_use_PrivateKey(m_context, key.get());
    // For an empty part with a null data pointer BIO_new_mem_buf returns null, which the next line
    // checks before parsing.
    UniqueBIO certificateBIO = memoryBIO(certificateText);
    UniqueCertificate certificate(certificateBIO ? PEM_read_bio_X509(certificateBIO.get(), nullptr, nullptr, nullptr) : nullptr);
    if (certificate)
        SSL_CTX_use_certificate(m_context, certificate.get());
}

UniqueSSL SSLContext::accept(int fd, std::string_view early, Deadline deadline) const
{
    ERR_clear_error();
    UniqueSSL ssl(SSL_new(m_context));
    if (!ssl)
        throw Exception("SSL_new failed");
    if (early.empty()) {
        if (SSL_set_fd(ssl.get(), fd) != 1)
            throw Exception("SSL_set_fd failed");
    } else {
        // A buffer in front of the descriptor, holding what was already read, is read first.
        UniqueBIO buffer(BIO_new(BIO_f_buffer()));
        // BIO_NOCLOSE leaves the descriptor to the caller when the connection is freed. This BIO
        // is a plain pointer because the chain takes it over below; until then the failure branch
        // must free it.
        BIO* socketIn = BIO_new_socket(fd, BIO_NOCLOSE);
        // Output gets a BIO of its own, since the buffering one would also collect writes until a
        // flush.
        UniqueBIO socketOut(BIO_new_socket(fd, BIO_NOCLOSE));
        if (!buffer || !socketIn || !socketOut) {
            BIO_free(socketIn);
            throw Exception("SSL_set_fd failed");
        }
        BIO* chain = BIO_push(buffer.release(), socketIn);
        // The library copies the bytes into its buffer and does not write to them, so the cast is
        // harmless and early need not outlive this call.
        if (BIO_set_buffer_read_data(chain, const_cast<char*>(early.data()), static_cast<long>(early.size())) != 1) {
            BIO_free_all(chain);
            throw Exception("SSL_set_fd failed");
        }
        // The connection takes over both BIOs, and SSL_free later releases them.
        SSL_set_bio(ssl.get(), chain, socketOut.release());
    }
    // Without a deadline the handshake blocks as the descriptor does; with one it waits for the
    // descriptor only as long as the deadline allows.
    int flags = ::fcntl(fd, F_GETFL);
    if (deadline && flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result;
    int error;
    for (;;) {
        // SSL_accept keeps its progress in the connection object, so calling it again after a wait
        // resumes the handshake.
        result = SSL_accept(ssl.get());
        error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), result);
        if (result == 1 || !deadline || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE))
            break;
        struct pollfd p { fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0 };
        if (pollFor(&p, 1, *deadline) == 0) {
            ERR_clear_error();
            throw Exception("SSL_accept timed out");
        }
    }
    // The original flags come back whether the handshake succeeded or failed with an error;
    // SSLChannel later chooses non-blocking mode for itself.
    if (deadline && flags >= 0)
        ::fcntl(fd, F_SETFL, flags);
    if (result != 1) {
        ERR_clear_error();
        throw Exception("SSL_accept failed (%d, %d)", result, error);
    }
    return ssl;
}

SSLContext& SSLContext::instance(const String& pemPath, const String& internalPemPath)
{
    static std::mutex lock;
    static std::unique_ptr<SSLContext> context;
    std::lock_guard<std::mutex> guard(lock);
    // If the constructor throws, the pointer stays null and the next connection tries again. Later
    // calls ignore their arguments.
    if (!context)
        context = std::make_unique<SSLContext>(pemPath, internalPemPath);
    return *context;
}

String createSelfSignedPem(const String& host)
{
    UniqueKey key(EVP_RSA_gen(2048));
    require(key != nullptr, "key generation");
    UniqueCertificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means version 3, which is needed for the extension
    // added below.
    require(X509_set_version(cert, 2) == 1, "X509_set_version");

    std::unique_ptr<BIGNUM, BignumFree> serial(BN_new());
    // At most 63 random bits leave the top bit of the eighth byte clear, so the serial number is
    // positive and fits eight bytes.
    require(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
    require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "serial number");
    require(X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr, "notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(cert), certificateLifetime) != nullptr, "notAfter");
    require(X509_set_pubkey(cert, key.get()) == 1, "X509_set_pubkey");

    X509_NAME* name = X509_get_subject_name(cert);
    const auto* cn = reinterpret_cast<const unsigned char*>(host.c_str());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1, "subject");
    // Subject and issuer are the same name, as the certificate is signed with its own key; the
    // extension context names it in both roles too.
    require(X509_set_issuer_name(cert, name) == 1, "issuer");

    X509V3_CTX extensionContext;
    X509V3_set_ctx_nodb(&extensionContext);
    X509V3_set_ctx(&extensionContext, cert, cert, nullptr, nullptr, 0);
    String altName = "DNS:" + host;
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &extensionContext, NID_subject_alt_name, altName.c_str()));
    require(extension && X509_add_ext(cert, extension.get(), -1) == 1, "subjectAltName");
    // The signature covers everything set so far, so signing has to come last. X509_sign returns
    // the signature's length, hence the comparison with zero.
    require(X509_sign(cert, key.get(), EVP_sha256()) > 0, "X509_sign");

    UniqueBIO out(BIO_new(BIO_s_mem()));
    require(out != nullptr, "BIO_new");
    // The key is written unencrypted, and before the certificate: loadInternalCredentials relies
    // on that order when it splits the text.
    require(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing the key");
    require(PEM_write_bio_X509(out.get(), cert) == 1, "writing the certificate");
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, which is not zero-terminated and lives only as
    // long as the BIO.
    long size = BIO_get_mem_data(out.get(), &data);
    return String(data, static_cast<int>(size));
}

String readOrCreateInternalPem(const String& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        String text;
        if (!readWholeFile(path, text))
            throw Exception("Cannot read " + path);
        return text;
    }
    // Only a missing file leads to new credentials. Any other failure, such as a denied directory,
    // is thrown.
    if (errno != ENOENT)
        throw systemError("stat", path.view());

    String pem = createSelfSignedPem(hostName());
    try {
        writeFileAtomically(path, pem.view(), 0600);
        Log::instance().write(2, "SSL: new key and self-signed certificate stored in " + path);
    } catch (const Exception& e) {
        // The new credentials then last only as long as the process, and the next start generates
        // others.
        Log::instance().write(1, "SSL: cannot store the new key and certificate: " + e.getMessage());
    }
    return pem;
}
