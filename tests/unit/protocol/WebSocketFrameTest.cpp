/*
 * Checks the WebSocket protocol rules on values in memory, without a connection. The frame tests
 * pass byte strings and hand-filled heads through parsing, checking, building and unmasking. The
 * handshake tests judge origins from a table, and start from one acceptable request and change a
 * single field per row, so an unexpected status points to that field.
 */
#include "protocol/WebSocketFrame.h"
#include "protocol/WebSocketHandshake.h"
#include "web/HTTPRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace WebSocket;

namespace {

// Takes the bytes as numbers because frames contain zero bytes, at which a string made from a
// plain literal would end.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// A request that passes the handshake check as it stands. The Connection value is a list, so the
// check has to find "Upgrade" among other entries. No origin is set, and 101 is still expected.
HTTPRequest handshakeRequest()
{
    HTTPRequest request;
    request.method = "GET";
    request.uri = "/protocol";
    request.protocol = "HTTP/1.1";
    request.hostAndPort = "burner.local:12411";
    request.upgrade = "websocket";
    request.connection = "keep-alive,Upgrade";
    request.webSocketKey = "dGhlIHNhbXBsZSBub25jZQ==";
    request.webSocketVersion = "13";
    return request;
}

} // namespace

TEST(WebSocketFrameTest, TheAcceptKeyIsTheDescribedOne)
{
    EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), String("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    EXPECT_TRUE(isValidClientKey("dGhlIHNhbXBsZSBub25jZQ=="));
    // A client key is 16 bytes in base64, that is 24 characters ending in "==". The rows break
    // this in turn: empty, 23 characters, 25 characters, a character outside the alphabet, and 24
    // characters without the padding.
    for (const char* key : { "", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ==x", "dGhlIHNhbXBsZSBub25jZ?==", "dGhlIHNhbXBsZSBub25jZQAA" })
        EXPECT_FALSE(isValidClientKey(key)) << key;
}

TEST(WebSocketFrameTest, HeadsAreReadWithEveryLengthForm)
{
    struct Case {
        std::string bytes;
        size_t headLength; // 0: incomplete
        unsigned long long length;
    };
    // The low seven bits of the second byte are the length, or 126 or 127 to announce two or eight
    // length bytes; the top bit announces four mask bytes. So 0xfe, 0x01, 0x00 means masked with
    // length 256, and the head takes 2 + 2 + 4 = 8 bytes. A length with its highest bit set is
    // still parsed here; checkClientFrame refuses it.
    const Case cases[] = {
        { bytes({ 0x81, 0x85, 1, 2, 3, 4 }), 6, 5 },
        { bytes({ 0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4 }), 8, 256 },
        { bytes({ 0x82, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4 }), 14, 1ULL << 32 },
        { bytes({ 0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4 }), 14, 1ULL << 63 },
        { bytes({ 0x82, 0x05 }), 2, 5 },
        { bytes({ 0x82 }), 0, 0 },
        { bytes({ 0x82, 0xfe, 0x01 }), 0, 0 },
        { bytes({ 0x82, 0x85, 1, 2, 3 }), 0, 0 },
    };
    for (const Case& c : cases) {
        FrameHead head;
        size_t used = parseFrameHead(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), head);
        EXPECT_EQ(used, c.headLength) << c.bytes.size();
        // With 0 returned the head is incomplete, so its fields are not looked at.
        if (used) {
            EXPECT_EQ(head.length, c.length);
        }
    }
}

TEST(WebSocketFrameTest, ClientFramesAreChecked)
{
    auto head = [](int opcode, bool fin, bool masked, unsigned long long length, int reserved = 0) {
        FrameHead h;
        h.opcode = opcode;
        h.fin = fin;
        h.masked = masked;
        h.length = length;
        h.reserved = reserved;
        return h;
    };
    struct Case {
        FrameHead head;
        // Tells whether an earlier message is still waiting for its remaining fragments.
        bool fragmented;
        int code;
    };
    // Opcode 0 continues a message and is valid only while one is unfinished; a new data frame is
    // valid only while none is. Control frames (8 and up) may come between fragments, but must be
    // final and carry at most 125 bytes. With the limit of 1000 used below, 1000 passes and 1001
    // is too big. The length 1ULL << 63 exceeds the limit as well, yet the protocol error takes
    // precedence.
    const Case cases[] = {
        { head(2, true, true, 1000), false, 0 },
        { head(1, false, true, 10), false, 0 },
        { head(0, true, true, 10), true, 0 },
        { head(9, true, true, 125), true, 0 },
        { head(2, true, false, 10), false, closeProtocolError },
        { head(2, true, true, 10, 4), false, closeProtocolError },
        { head(0, true, true, 10), false, closeProtocolError },
        { head(2, true, true, 10), true, closeProtocolError },
        { head(9, false, true, 10), false, closeProtocolError },
        { head(8, true, true, 126), false, closeProtocolError },
        { head(5, true, true, 0), false, closeProtocolError },
        { head(2, true, true, 1ULL << 63), false, closeProtocolError },
        { head(2, true, true, 1001), false, closeTooBig },
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkClientFrame(c.head, c.fragmented, 1000).code, c.code) << c.head.opcode << " " << c.head.length;
    // A limit of 0 turns the size check off.
    EXPECT_EQ(checkClientFrame(head(2, true, true, 1ULL << 40), false, 0).code, 0) << "no cap";
}

TEST(WebSocketFrameTest, ServerHeadsAndUnmasking)
{
    // The first byte is the final flag 0x80 plus the opcode. A length of 126 already needs the
    // two-byte form, because the value 126 itself announces that form. 70000 is above 65535 and
    // takes eight bytes: 65536 + 0x11 * 256 + 0x70.
    EXPECT_EQ(serverFrameHead(Opcode::Binary, 5), bytes({ 0x82, 5 }));
    EXPECT_EQ(serverFrameHead(Opcode::Binary, 126), bytes({ 0x82, 126, 0, 126 }));
    EXPECT_EQ(serverFrameHead(Opcode::Close, 70000), bytes({ 0x88, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70 }));
    const unsigned char mask[4] = { 1, 2, 3, 4 };
    std::string text = "abcdef";
    unmask(text.data(), 3, mask, 0);
    // The last argument is the position within the payload, which selects the mask byte. The
    // second part starts at 3, so 'd' meets mask[3] and 'e' wraps round to mask[0].
    unmask(text.data() + 3, 3, mask, 3);
    EXPECT_EQ(text, bytes({ 'a' ^ 1, 'b' ^ 2, 'c' ^ 3, 'd' ^ 4, 'e' ^ 1, 'f' ^ 2 }));
}

TEST(WebSocketFrameTest, UnmaskingInPartsOfAnyLengthAndStartMatchesTheMaskByteForByte)
{
    const unsigned char mask[4] = { 0x12, 0x9a, 0x00, 0xff };
    std::string payload(1000, '\0');
    // Neighbouring bytes differ by 7 or 8, so a byte taken from the place next to it would show.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 13);
    std::string expected = payload;
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<char>(expected[i] ^ mask[i & 3]);
    // The payload arrives in reads of every size from 1 to 23 bytes, each unmasked where it starts.
    for (size_t step = 1; step <= 23; ++step) {
        // Each step size needs a fresh copy, since unmask works in place and a second pass with
        // the same mask would undo the first.
        std::string text = payload;
        // The last part may be shorter: with steps of 23 it starts at 989 and has 11 bytes left.
        // Odd steps also make the parts begin at every position of the mask.
        for (size_t at = 0; at < text.size(); at += step)
            unmask(text.data() + at, std::min(step, text.size() - at), mask, at);
        EXPECT_EQ(text, expected) << "reads of " << step << " bytes";
    }
}

TEST(WebSocketHandshakeTest, OnlyThisServersOriginIsLetIn)
{
    struct Case {
        const char* origin;
        const char* host;
        bool secure;
        bool own;
    };
    const Case cases[] = {
        { "http://burner.local:12411", "burner.local:12411", false, true },
        { "HTTP://Burner.Local:12411", "burner.local:12411", false, true },
        { "https://burner.local:12411", "burner.local:12411", true, true },
        { "http://burner.local", "burner.local:80", false, true },
        { "https://burner.local", "burner.local", true, true },
        { "http://[::1]:12411", "[::1]:12411", false, true },
        { "https://burner.local:12411", "burner.local:12411", false, false },
        { "http://burner.local:12411", "burner.local:12411", true, false },
        { "http://burner.local:12412", "burner.local:12411", false, false },
        { "http://burner.local.evil.example:12411", "burner.local:12411", false, false },
        { "http://evil.example/burner.local:12411", "burner.local:12411", false, false },
        { "http://burner.local:12411x", "burner.local:12411", false, false },
        { "null", "burner.local:12411", false, false },
        { "http://burner.local:12411", "", false, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isOwnOrigin(c.origin, c.host, c.secure), c.own) << c.origin << " for " << c.host;
}

TEST(WebSocketHandshakeTest, VerdictsOnRequests)
{
    EXPECT_EQ(checkWebSocketHandshake(handshakeRequest(), false).status, 101);
    struct Case {
        const char* name;
        void (*change)(HTTPRequest&);
        int status;
    };
    // The status tells the kinds of refusal apart: 403 for a foreign origin, 404 for another path,
    // 426 for an unsupported version, and 400 for the other faults listed.
    const Case cases[] = {
        { "own origin", [](HTTPRequest& r) { r.origin = String("http://burner.local:12411"); }, 101 },
        { "foreign origin", [](HTTPRequest& r) { r.origin = String("http://evil.example"); }, 403 },
        { "other path", [](HTTPRequest& r) { r.uri = "/protocol/x"; }, 404 },
        { "POST", [](HTTPRequest& r) { r.method = "POST"; }, 400 },
        { "HTTP/1.0", [](HTTPRequest& r) { r.protocol = "HTTP/1.0"; }, 400 },
        { "no Connection: Upgrade", [](HTTPRequest& r) { r.connection = "keep-alive"; }, 400 },
        { "bad key", [](HTTPRequest& r) { r.webSocketKey = "short"; }, 400 },
        { "version 8", [](HTTPRequest& r) { r.webSocketVersion = "8"; }, 426 },
        { "no Host", [](HTTPRequest& r) { r.hostAndPort = String(); }, 400 },
    };
    for (const Case& c : cases) {
        // Built anew for each row, so that one row's change does not carry over into the next.
        HTTPRequest request = handshakeRequest();
        c.change(request);
        EXPECT_EQ(checkWebSocketHandshake(request, false).status, c.status) << c.name;
    }
    HTTPRequest request = handshakeRequest();
    EXPECT_TRUE(asksForWebSocket(request));
    // Upgrade is read as a list whose entries match in any case: "h2c" alone does not ask for a
    // WebSocket, "h2c,WebSocket" does.
    request.upgrade = "h2c";
    EXPECT_FALSE(asksForWebSocket(request));
    request.upgrade = "h2c,WebSocket";
    EXPECT_TRUE(asksForWebSocket(request));
}
