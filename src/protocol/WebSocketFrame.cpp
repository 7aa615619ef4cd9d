/*
 * Computes the handshake's answer key and reads, checks and builds frame heads, keeping no state
 * between calls. For an incoming frame, parseFrameHead comes first, checkClientFrame then judges
 * the filled head, and unmask decodes the payload with the head's mask. The caller tracks what
 * spans frames: whether a message is open and how far into a payload it has read.
 */
#include "protocol/WebSocketFrame.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace WebSocket {

namespace {

// Fixed by the WebSocket standard: clients append the same text to their key, so any change here
// makes them reject the answer.
constexpr std::string_view handshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isBase64Letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

String acceptKey(std::string_view clientKey)
{
    std::string text(clientKey);
    text.append(handshakeGuid);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters; the extra byte takes the
    // terminating NUL that EVP_EncodeBlock writes.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return String(std::string_view(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length)));
}

bool isValidClientKey(std::string_view clientKey)
{
    // 16 bytes make 22 letters and two padding signs.
    if (clientKey.size() != 24 || clientKey.substr(22) != "==")
        return false;
    for (size_t i = 0; i < 22; ++i)
        if (!isBase64Letter(clientKey[i]))
            return false;
    return true;
}

// On a return of 0 head may already be partly filled, so its fields count only after a nonzero
// return.
std::size_t parseFrameHead(const unsigned char* bytes, std::size_t available, FrameHead& head)
{
    if (available < 2)
        return 0;
    head.fin = (bytes[0] & 0x80) != 0;
    head.reserved = (bytes[0] >> 4) & 7;
    head.opcode = bytes[0] & 0x0f;
    head.masked = (bytes[1] & 0x80) != 0;
    std::uint64_t length = bytes[1] & 0x7f;
    std::size_t at = 2;
    if (length >= 126) {
        // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes, high byte
        // first. The bytes 126, 1, 0 give 256.
        std::size_t extra = length == 126 ? 2 : 8;
        if (available < at + extra)
            return 0;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i)
            length = (length << 8) | bytes[at + i];
        at += extra;
    }
    head.length = length;
    if (head.masked) {
        if (available < at + 4)
            return 0;
        for (int i = 0; i < 4; ++i)
            head.mask[i] = bytes[at + static_cast<std::size_t>(i)];
        at += 4;
    }
    return at;
}

FrameFault checkClientFrame(const FrameHead& head, bool fragmented, long long maxFrameBytes)
{
    if (head.reserved != 0)
        return { closeProtocolError, "reserved bits set" };
    if (!head.masked)
        return { closeProtocolError, "unmasked frame" };
    if (head.length >> 63)
        return { closeProtocolError, "frame length over 2^63" };
    switch (static_cast<Opcode>(head.opcode)) {
    case Opcode::Close:
    case Opcode::Ping:
    case Opcode::Pong:
        if (!head.fin)
            return { closeProtocolError, "fragmented control frame" };
        if (head.length > static_cast<std::uint64_t>(maxControlPayload))
            return { closeProtocolError, "control frame over 125 bytes" };
        // Control frames leave here, so they may come between the fragments of a message and
        // maxFrameBytes does not apply to them.
        return {};
    case Opcode::Continuation:
        if (!fragmented)
            return { closeProtocolError, "continuation without a message" };
        break;
    case Opcode::Text:
    case Opcode::Binary:
        if (fragmented)
            return { closeProtocolError, "new message inside a fragmented one" };
        break;
    default:
        return { closeProtocolError, "unknown opcode" };
    }
    // The cap is per frame; the total of a fragmented message is not counted here.
    if (maxFrameBytes > 0 && head.length > static_cast<std::uint64_t>(maxFrameBytes))
        return { closeTooBig, "frame too big" };
    return {};
}

// Picks the shortest length form: 125 takes one byte, 200 becomes 126, 0, 200. The mask bit stays
// clear because the second byte is never above 127.
std::string serverFrameHead(Opcode opcode, std::uint64_t length)
{
    std::string head;
    head.push_back(static_cast<char>(0x80 | static_cast<int>(opcode)));
    if (length < 126) {
        head.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
        head.push_back(static_cast<char>(126));
        head.push_back(static_cast<char>(length >> 8));
        head.push_back(static_cast<char>(length & 0xff));
    } else {
        head.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            head.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return head;
}

void unmask(char* bytes, std::size_t length, const unsigned char mask[4], std::uint64_t offset)
{
    // Eight bytes at a time with the mask turned to where this part starts: uploads pass here
    // byte for byte.
    unsigned char turned[8];
    // With offset 5 the sequence starts at mask[1]. Eight bytes hold the 4-byte mask twice, so the
    // same word fits every following block.
    for (int i = 0; i < 8; ++i)
        turned[i] = mask[(offset + static_cast<std::uint64_t>(i)) & 3];
    std::uint64_t word;
    std::memcpy(&word, turned, sizeof word);
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t part;
        // memcpy allows bytes to be unaligned, and since both words are loaded alike, the result
        // does not depend on the machine's byte order.
        std::memcpy(&part, bytes + i, sizeof part);
        part ^= word;
        std::memcpy(bytes + i, &part, sizeof part);
    }
    // i is a multiple of 8 here, so i & 7 starts again at turned[0].
    for (; i < length; ++i)
        bytes[i] = static_cast<char>(bytes[i] ^ turned[i & 7]);
}

} // namespace WebSocket
