// Certificate fingerprints as users type them, and the pins kept per server.

#include "client/CertificatePins.h"
#include "client/TlsTransport.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(TlsTransportTest, NormalisesFingerprintsInAnySpelling)
{
    // 32 pairs of hex digits, the length of a SHA-256 digest. Capitals with colons are the form
    // that the other spellings are brought to.
    const std::string pairs = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
    EXPECT_EQ(normaliseFingerprint(pairs), pairs);
    EXPECT_EQ(normaliseFingerprint("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"), pairs);
    EXPECT_EQ(normaliseFingerprint("SHA256:" + pairs), pairs);
    // Too short, too long or not hexadecimal: each gives "", which callers must treat as invalid.
    EXPECT_EQ(normaliseFingerprint("abcdef"), "");
    EXPECT_EQ(normaliseFingerprint(pairs + ":00"), "");
    EXPECT_EQ(normaliseFingerprint("xy" + pairs.substr(2)), "");
}

TEST(TlsTransportTest, PinsAreKeptPerServerInAPrivateFile)
{
    TempDir dir("plinth-pins");
    CertificatePins pins(dir.file("plinth/known_servers"));
    EXPECT_FALSE(pins.find("a:1"));
    pins.store("a:1", "AA");
    pins.store("b:2", "BB");
    pins.store("a:1", "CC");
    EXPECT_EQ(pins.find("a:1").value_or(""), "CC");
    EXPECT_EQ(pins.find("b:2").value_or(""), "BB");
    // Storing a:1 again removes its old line and appends the new one, so b:2 now comes first. The
    // test does not create the plinth directory itself.
    EXPECT_EQ(readTextFile(dir.file("plinth/known_servers")), "b:2 BB\na:1 CC\n");
    EXPECT_EQ(fileMode(dir.file("plinth/known_servers")), 0600u);
}
