#include "tls/SSLChannel.h"
#include "tls/SSLContext.h"
#include "tls/SSLInputStream.h"

#include "PeerCertificate.h"
#include "TestFiles.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/UniqueFd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SSLContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The client end of a TLS connection over one end of a socket pair.
struct Client {
    explicit Client(int fd, int minVersion = TLS1_2_VERSION, int maxVersion = 0)
        : context(SSL_CTX_new(TLS_client_method()))
    {
        SSL_CTX_set_min_proto_version(context.get(), minVersion);
        SSL_CTX_set_max_proto_version(context.get(), maxVersion);
        if (minVersion < TLS1_2_VERSION) {
            // An old client as it would really talk: nothing but its protocol and its ciphers.
            SSL_CTX_set_security_level(context.get(), 0);
            SSL_CTX_set_cipher_list(context.get(), "DEFAULT@SECLEVEL=0");
        }
        ssl.reset(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), fd);
    }
    bool handshake() { return SSL_connect(ssl.get()) == 1; }
    // Common name of the server's certificate.
    std::string peerName() { return peerCommonName(ssl.get()); }
    void send(std::string_view text) { SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())); }

    std::unique_ptr<SSL_CTX, SSLContextFree> context;
    UniqueSSL ssl;
};

class SSLContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    // Two sets of credentials, made once for all tests.
    static const String& pemA()
    {
        static const String pem = createSelfSignedPem("host-a");
        return pem;
    }
    static const String& pemB()
    {
        static const String pem = createSelfSignedPem("host-b");
        return pem;
    }

    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        serverFd.reset(fds[0]);
        clientFd.reset(fds[1]);
    }

    // Runs the server handshake in another thread while the test plays the client.
    std::future<UniqueSSL> acceptAsync(const SSLContext& context)
    {
        return std::async(std::launch::async, [&context, fd = serverFd.get()] { return context.accept(fd); });
    }

    TempDir dir { "ssltest" };
    UniqueFd serverFd;
    UniqueFd clientFd;
};

TEST_F(SSLContextTest, SelfSignedPemHoldsKeyThenCertificate)
{
    std::string_view text = pemA().view();
    size_t key = text.find("-----BEGIN PRIVATE KEY-----");
    size_t split = text.find("-\n-");
    size_t certificate = text.find("-----BEGIN CERTIFICATE-----");
    ASSERT_EQ(0u, key);
    ASSERT_NE(std::string_view::npos, certificate);
    EXPECT_EQ(certificate, split + 2);
    EXPECT_TRUE(text.ends_with("-----END CERTIFICATE-----\n"));
    EXPECT_NE(pemA().view(), pemB().view());
}

TEST_F(SSLContextTest, MissingInternalFileIsCreatedPrivatelyOnceAndServes)
{
    String internal = dir.file("internal.pem");
    SSLContext context("", internal);

    struct stat info;
    ASSERT_EQ(0, ::stat(internal.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    String stored;
    ASSERT_TRUE(readWholeFile(internal, stored));
    EXPECT_EQ(stored, readOrCreateInternalPem(internal)) << "an existing file is used as it is";

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    auto server = acceptAsync(context);
    Client client(clientFd.get());
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(host, client.peerName());
    EXPECT_TRUE(server.get() != nullptr);
}

TEST_F(SSLContextTest, PemFileTakesPrecedenceOverInternalCredentials)
{
    String pemFile = dir.file("ssl.pem");
    String internal = dir.file("internal.pem");
    writeFileAtomically(pemFile, pemA().view(), 0600);
    writeFileAtomically(internal, pemB().view(), 0600);
    SSLContext context(pemFile, internal);

    auto server = acceptAsync(context);
    Client client(clientFd.get());
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ("host-a", client.peerName());
    server.get();
}

TEST_F(SSLContextTest, ExistingInternalFileIsUsedAndNoInternalFileIsMadeForAPemFile)
{
    String internal = dir.file("internal.pem");
    writeFileAtomically(internal, pemB().view(), 0600);
    {
        SSLContext context("", internal);
        auto server = acceptAsync(context);
        Client client(clientFd.get());
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ("host-b", client.peerName());
        server.get();
    }
    String pemFile = dir.file("ssl.pem");
    String unused = dir.file("unused.pem");
    writeFileAtomically(pemFile, pemA().view(), 0600);
    SSLContext context(pemFile, unused);
    EXPECT_FALSE(File(unused).exists());
}

TEST_F(SSLContextTest, FailedHandshakesReportResultAndErrorCode)
{
    String internal = dir.file("internal.pem");
    writeFileAtomically(internal, pemA().view(), 0600);
    SSLContext context("", internal);

    struct Case {
        const char* name;
        std::function<void(int fd)> client;
    };
    const Case cases[] = {
        { "client closes before its hello", [](int fd) { ::shutdown(fd, SHUT_RDWR); } },
        { "client closes in the middle of its hello", [](int fd) {
             const char partial[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
             ASSERT_EQ(11, ::write(fd, partial, 11));
             ::shutdown(fd, SHUT_RDWR);
         } },
        { "TLS 1.0 only client", [](int fd) {
             Client old(fd, TLS1_VERSION, TLS1_VERSION);
             EXPECT_FALSE(old.handshake());
         } },
        { "TLS 1.1 only client", [](int fd) {
             Client old(fd, TLS1_1_VERSION, TLS1_1_VERSION);
             EXPECT_FALSE(old.handshake());
         } },
        { "plain text instead of a hello", [](int fd) {
             ASSERT_EQ(5, ::write(fd, "help\n", 5));
         } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto server = acceptAsync(context);
        c.client(clientFd.get());
        try {
            server.get();
            ADD_FAILURE() << "handshake accepted";
        } catch (const Exception& e) {
            std::string message = e.getMessage().str();
            EXPECT_TRUE(message.starts_with("SSL_accept failed (")) << message;
            EXPECT_TRUE(message.ends_with(")")) << message;
            EXPECT_NE(std::string::npos, message.find(", ")) << message;
        }
        clientFd.reset();
    }
}

TEST_F(SSLContextTest, HandshakeBytesReadAheadAreReadFirst)
{
    String internal = dir.file("internal.pem");
    writeFileAtomically(internal, pemA().view(), 0600);
    SSLContext context("", internal);
    // The client's hello, made in memory: its first part reaches the server as bytes another
    // reader took in, the rest through the descriptor.
    Client client(clientFd.get());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(client.ssl.get(), BIO_new(BIO_s_mem()), out);
    ASSERT_EQ(-1, SSL_connect(client.ssl.get()));
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    ASSERT_GT(size, 10);
    std::string hello(data, static_cast<size_t>(size));
    std::string early = hello.substr(0, 10);
    ASSERT_EQ(static_cast<ssize_t>(hello.size() - 10), ::write(clientFd.get(), hello.data() + 10, hello.size() - 10));
    auto server = std::async(std::launch::async, [&] { return context.accept(serverFd.get(), early); });
    SSL_set_fd(client.ssl.get(), clientFd.get());
    ASSERT_TRUE(client.handshake());
    UniqueSSL ssl = server.get();
    ASSERT_TRUE(ssl);
    client.send("hello\n");
    char line[16] = {};
    EXPECT_EQ(6, SSL_read(ssl.get(), line, sizeof line));
    EXPECT_STREQ("hello\n", line);
}

TEST_F(SSLContextTest, HandshakeEndsAtItsDeadline)
{
    String internal = dir.file("internal.pem");
    writeFileAtomically(internal, pemA().view(), 0600);
    SSLContext context("", internal);
    // The start of a hello, and then nothing.
    ASSERT_EQ(3, ::write(clientFd.get(), "\x16\x03\x01", 3));
    auto begin = std::chrono::steady_clock::now();
    try {
        context.accept(serverFd.get(), {}, begin + std::chrono::milliseconds(300));
        ADD_FAILURE() << "handshake accepted";
    } catch (const Exception& e) {
        EXPECT_EQ("SSL_accept timed out", e.getMessage().str());
    }
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(SSLContextTest, BrokenInternalCredentialsFailOnlyTheHandshake)
{
    String internal = dir.file("internal.pem");
    writeFileAtomically(internal, "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n", 0600);
    SSLContext context("", internal);
    auto server = acceptAsync(context);
    Client client(clientFd.get());
    EXPECT_FALSE(client.handshake());
    EXPECT_THROW(server.get(), Exception);
}

TEST_F(SSLContextTest, InputStreamReadsLinesAndEndsAtClose)
{
    String internal = dir.file("internal.pem");
    writeFileAtomically(internal, pemA().view(), 0600);
    SSLContext context("", internal);

    enum Ending { closeAlert, noAlert, damagedRecord };
    struct Case {
        const char* name;
        Ending ending;
    };
    const Case cases[] = {
        { "close alert", closeAlert },
        { "closed without an alert", noAlert },
        { "damaged record", damagedRecord },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto server = acceptAsync(context);
        Client client(clientFd.get());
        ASSERT_TRUE(client.handshake());
        SSLChannel channel(server.get());
        SSLInputStream input(channel);
        EXPECT_EQ(serverFd.get(), input.getFd());

        client.send("login anonymous\nnewSession");
        char line[64];
        ASSERT_NE(nullptr, input.readLine(line, sizeof line));
        EXPECT_STREQ("login anonymous", line);
        if (c.ending == damagedRecord) {
            const char record[] = "\x17\x03\x03\x00\x20" "0123456789abcdef0123456789abcdef";
            ASSERT_EQ(37, ::write(clientFd.get(), record, 37));
            try {
                input.readLine(line, sizeof line);
                ADD_FAILURE() << "damaged record read";
            } catch (const Exception& e) {
                EXPECT_TRUE(e.getMessage().startsWith("SSL_read error ")) << e.getMessage().str();
            }
            continue;
        }
        if (c.ending == closeAlert)
            SSL_shutdown(client.ssl.get());
        ::shutdown(clientFd.get(), SHUT_WR);
        ASSERT_NE(nullptr, input.readLine(line, sizeof line));
        EXPECT_STREQ("newSession", line);
        EXPECT_EQ(-1, input.read());
        EXPECT_EQ(nullptr, input.readLine(line, sizeof line));
    }
}

// A worker thread sends progress while the connection thread waits for the client's next line,
// and a large reply has to wait for the client to make room.
TEST_F(SSLContextTest, ChannelWritesWhileAnotherThreadWaitsForInput)
{
    String internal = dir.file("internal.pem");
    writeFileAtomically(internal, pemA().view(), 0600);
    SSLContext context("", internal);
    auto server = acceptAsync(context);
    Client client(clientFd.get());
    ASSERT_TRUE(client.handshake());
    SSLChannel channel(server.get());
    SSLInputStream input(channel);

    auto reader = std::async(std::launch::async, [&input] {
        char line[64];
        return std::string(input.readLine(line, sizeof line) ? line : "<end>");
    });
    const std::string progress(1 << 20, 'x');
    auto writer = std::async(std::launch::async, [&channel, &progress] {
        int sent = 0;
        for (int i = 0; i < 4; ++i)
            sent += channel.write(progress.data(), static_cast<int>(progress.size()));
        return sent;
    });

    size_t received = 0;
    char buffer[65536];
    while (received < 4 * progress.size()) {
        int n = SSL_read(client.ssl.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(static_cast<size_t>(n), 'x'), std::string(buffer, static_cast<size_t>(n)));
        received += static_cast<size_t>(n);
    }
    EXPECT_EQ(4 * static_cast<int>(progress.size()), writer.get());
    client.send("cancel\n");
    EXPECT_EQ("cancel", reader.get());
}

} // namespace
