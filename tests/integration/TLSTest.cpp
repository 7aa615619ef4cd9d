// "ORVPS" connections: the announcement line, the handshake with the credentials of the
// configuration directory, the command protocol over TLS, and refused handshakes.

#include "PeerCertificate.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// A key and a self-signed certificate for name, as one PEM text (key first).
std::string makePem(const char* name)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(certificate, subject);
    X509_sign(certificate, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pem;
}

// The client side of a TLS connection on a socket that has read the announcement.
class TLSClient {
public:
    TLSClient(int fd, int minVersion, int maxVersion)
        : m_context(SSL_CTX_new(TLS_client_method()))
    {
        SSL_CTX_set_min_proto_version(m_context, minVersion);
        SSL_CTX_set_max_proto_version(m_context, maxVersion);
        if (maxVersion != 0 && maxVersion < TLS1_2_VERSION) {
            // An old client as it really talks: its own protocol and ciphers only.
            SSL_CTX_set_security_level(m_context, 0);
            SSL_CTX_set_cipher_list(m_context, "DEFAULT@SECLEVEL=0");
        }
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, fd);
    }
    ~TLSClient()
    {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }
    bool handshake() { return SSL_connect(m_ssl) == 1; }
    int version() const { return SSL_version(m_ssl); }
    std::string peerName() const { return peerCommonName(m_ssl); }
    void sendLine(const std::string& line)
    {
        std::string bytes = line + "\n";
        SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()));
    }
    // The next line, "" at the end of the connection.
    std::string readLine()
    {
        for (;;) {
            size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            if (!waitReadable())
                return "";
            char chunk[4096];
            int n = SSL_read(m_ssl, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Lines up to the final reply (OK or ERR).
    std::vector<std::string> readReply()
    {
        std::vector<std::string> lines;
        for (std::string line = readLine(); !line.empty(); line = readLine()) {
            lines.push_back(line);
            if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0)
                break;
        }
        return lines;
    }

private:
    bool waitReadable()
    {
        if (SSL_pending(m_ssl) > 0)
            return true;
        struct pollfd p { SSL_get_fd(m_ssl), POLLIN, 0 };
        return ::poll(&p, 1, 5000) == 1;
    }

    SSL_CTX* m_context;
    SSL* m_ssl;
    std::string m_buffer;
};

class TLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // Starts the daemon and waits until its start-up (with the writer detection) is over.
    void start()
    {
        ASSERT_TRUE(box.start()) << box.output();
        ASSERT_TRUE(box.waitForLog("waiting for request...", 60000)) << box.log();
    }

    // Sends "ORVPS" and returns the announcement line. Before a handshake nothing may follow it.
    std::string announce(Sandbox::Client& client, bool handshakeFollows = true)
    {
        client.sendLine("ORVPS");
        auto line = client.readLine();
        if (handshakeFollows) {
            EXPECT_EQ("", client.takeBuffered()) << "nothing follows the announcement before the handshake";
        }
        return line ? *line : "<none>";
    }

    // Waits until the log holds text at least count times.
    bool waitForLogCount(const std::string& text, int count)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string log = box.log();
            int found = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++found;
            if (found >= count)
                return true;
            ::usleep(50000);
        }
        return false;
    }

    Sandbox box;
};

} // namespace

TEST_F(TLSTest, WithSSLOffTheProtocolContinuesInClearText)
{
    box.setConfig("SSL", "off");
    start();
    Sandbox::Client client = box.connect();
    ASSERT_EQ("SSL: not available", announce(client, false));
    std::optional<std::string> line;
    std::string last;
    while ((line = client.readLine()) && line->rfind("OK ", 0) != 0 && line->rfind("ERR ", 0) != 0)
        last = *line;
    ASSERT_TRUE(line) << last << box.log();
    EXPECT_EQ("OK connected", *line);
    client.sendLine("quit");
    EXPECT_EQ("OK ", client.readLine().value_or("<none>"));
}

TEST_F(TLSTest, InternalCredentialsAreMadeOnFirstUseAndCarryAProtocolSession)
{
    start();
    const std::string pemFile = box.path("config/ssl-internal.pem");
    struct Case {
        const char* name;
        int maxVersion;
        int expectedVersion;
    };
    std::string storedPem;
    for (const Case& c : { Case { "TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION }, Case { "TLS 1.3", 0, TLS1_3_VERSION } }) {
        SCOPED_TRACE(c.name);
        Sandbox::Client client = box.connect();
        ASSERT_EQ("SSL: internal", announce(client));
        TLSClient tls(client.fd(), TLS1_2_VERSION, c.maxVersion);
        ASSERT_TRUE(tls.handshake()) << box.log();
        EXPECT_EQ(c.expectedVersion, tls.version());

        std::vector<std::string> greeting = tls.readReply();
        ASSERT_FALSE(greeting.empty()) << box.log();
        EXPECT_EQ("INFO ZEDavuzov Pro 2.8.1", greeting.front());
        EXPECT_EQ("OK connected", greeting.back());
        tls.sendLine("setProtocol 2");
        EXPECT_EQ("OK ", tls.readLine());
        tls.sendLine("noSuchCommand");
        EXPECT_EQ("ERR unknown command", tls.readLine());
        tls.sendLine("quit");
        EXPECT_EQ("OK ", tls.readLine());
        EXPECT_EQ("", tls.readLine()) << "the server closes after quit";

        struct stat info;
        ASSERT_EQ(0, ::stat(pemFile.c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 07777);
        std::string pem = Sandbox::readPath(pemFile);
        EXPECT_EQ(0u, pem.find("-----BEGIN PRIVATE KEY-----"));
        if (storedPem.empty())
            storedPem = pem;
        EXPECT_EQ(storedPem, pem) << "made once";
    }
    EXPECT_TRUE(box.waitForLog("SSL_accept OK"));
    EXPECT_TRUE(box.waitForLog("Switching to SSL..."));

    // A ssl.pem added later changes the announcement; the credentials stay until a restart.
    box.writeFile("config/ssl.pem", makePem("added-later"));
    Sandbox::Client client = box.connect();
    ASSERT_EQ("SSL: JRE", announce(client));
    TLSClient tls(client.fd(), TLS1_2_VERSION, 0);
    ASSERT_TRUE(tls.handshake()) << box.log();
    EXPECT_NE("added-later", tls.peerName());
    EXPECT_EQ("OK connected", tls.readReply().back());
}

TEST_F(TLSTest, PemFileTakesPrecedence)
{
    box.writeFile("config/ssl.pem", makePem("from-ssl-pem"));
    ::chmod(box.path("config/ssl.pem").c_str(), 0600);
    start();
    Sandbox::Client client = box.connect();
    ASSERT_EQ("SSL: JRE", announce(client));
    TLSClient tls(client.fd(), TLS1_2_VERSION, 0);
    ASSERT_TRUE(tls.handshake()) << box.log();
    EXPECT_EQ("from-ssl-pem", tls.peerName());
    EXPECT_EQ("OK connected", tls.readReply().back());
    EXPECT_TRUE(box.waitForLog("JRE SSL_accept OK"));
    struct stat info;
    EXPECT_NE(0, ::stat(box.path("config/ssl-internal.pem").c_str(), &info)) << "no internal credentials needed";
}

TEST_F(TLSTest, RefusedHandshakesEndOnlyTheirConnection)
{
    start();
    struct Case {
        const char* name;
        int version; // 0: the client closes instead of its hello
    };
    int failures = 0;
    for (const Case& c : { Case { "client closes during the handshake", 0 }, Case { "TLS 1.0 only", TLS1_VERSION }, Case { "TLS 1.1 only", TLS1_1_VERSION } }) {
        SCOPED_TRACE(c.name);
        {
            Sandbox::Client client = box.connect();
            ASSERT_EQ("SSL: internal", announce(client));
            if (c.version != 0) {
                TLSClient old(client.fd(), c.version, c.version);
                EXPECT_FALSE(old.handshake());
            }
        }
        EXPECT_TRUE(waitForLogCount("Exception: SSL_accept failed (", ++failures)) << box.log();

        // The server and its context go on.
        Sandbox::Client client = box.connect();
        ASSERT_EQ("SSL: internal", announce(client));
        TLSClient tls(client.fd(), TLS1_2_VERSION, 0);
        ASSERT_TRUE(tls.handshake()) << box.log();
        EXPECT_EQ("OK connected", tls.readReply().back());
    }
}

TEST_F(TLSTest, AHandshakeMustBeOverInTime)
{
    box.setConfig("SSLHandshakeTimeout", "1");
    start();
    // A client that says nothing after the announcement, and one whose hello trickles in.
    Sandbox::Client silent = box.connect();
    ASSERT_EQ("SSL: internal", announce(silent));
    Sandbox::Client trickle = box.connect();
    ASSERT_EQ("SSL: internal", announce(trickle));
    auto begin = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 25 && !closed; ++i) {
        trickle.send(i == 0 ? "\x16" : "\x03");
        closed = trickle.waitClosed(200);
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(silent.waitClosed(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    EXPECT_TRUE(box.waitForLog("SSLHandshakeTimeout (1 s)")) << box.log();
    // A handshake in time is not disturbed, nor is the connection after it.
    Sandbox::Client client = box.connect();
    ASSERT_EQ("SSL: internal", announce(client));
    TLSClient tls(client.fd(), TLS1_2_VERSION, 0);
    ASSERT_TRUE(tls.handshake()) << box.log();
    EXPECT_EQ("OK connected", tls.readReply().back());
    ::usleep(1500000);
    tls.sendLine("noop");
    EXPECT_EQ("OK ", tls.readLine());
}

TEST_F(TLSTest, AHelloSentWithTheFirstLineIsPartOfTheHandshake)
{
    start();
    Sandbox::Client client = box.connect();
    int fd = client.fd();
    struct timeval wait { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The hello is made into memory first, so that it goes out in one packet with "ORVPS".
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
    ASSERT_EQ(-1, SSL_connect(ssl.get()));
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    ASSERT_GT(size, 0);
    ASSERT_TRUE(client.send("ORVPS\n" + std::string(data, static_cast<size_t>(size))));
    // The announcement, read byte by byte so that nothing of the server's hello is taken.
    std::string announcement;
    for (char c = 0; c != '\n';) {
        ASSERT_EQ(1, ::recv(fd, &c, 1, 0)) << box.log();
        announcement += c;
    }
    EXPECT_EQ("SSL: internal\n", announcement);
    SSL_set_fd(ssl.get(), fd);
    ASSERT_EQ(1, SSL_connect(ssl.get())) << box.log();
    std::string received;
    char buffer[4096];
    while (received.find("OK connected\n") == std::string::npos) {
        int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << received;
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(0u, received.find("INFO ZEDavuzov Pro 2.8.1\n"));
}
