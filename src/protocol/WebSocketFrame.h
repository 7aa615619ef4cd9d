#pragma once
// The framing of a WebSocket connection, as pure functions: the handshake's answer key, the
// head of a frame a client sent, and the head of a frame the server sends.

#include "core/String.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace WebSocket {

enum class Opcode : int { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes the server sends.
inline constexpr int closeNormal = 1000;
inline constexpr int closeGoingAway = 1001;
inline constexpr int closeProtocolError = 1002;
inline constexpr int closeTooBig = 1009;

// Control frames carry at most this many payload bytes.
inline constexpr int maxControlPayload = 125;

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
String acceptKey(std::string_view clientKey);

// Whether a Sec-WebSocket-Key is what a client must send: 16 bytes in base64 (24 characters).
bool isValidClientKey(std::string_view clientKey);

struct FrameHead {
    bool fin = false;
    int reserved = 0; // the three bits after FIN; no extension is agreed, so they must be 0
    int opcode = 0;
    bool masked = false;
    unsigned char mask[4] = { 0, 0, 0, 0 };
    std::uint64_t length = 0;

    bool isControl() const { return (opcode & 8) != 0; }
};

// Reads the head at the start of bytes. The number of bytes the head takes, or 0 when bytes
// hold only part of it (it is then read again with more).
std::size_t parseFrameHead(const unsigned char* bytes, std::size_t available, FrameHead& head);

// What is wrong with a client's frame head, as the close code and a reason for the log; code 0
// for a good head. `fragmented` tells whether a data message is open (its first frame had no
// FIN); `maxFrameBytes` caps a data frame's payload (0 or less: no cap).
struct FrameFault {
    int code = 0;
    const char* reason = "";
};
FrameFault checkClientFrame(const FrameHead& head, bool fragmented, long long maxFrameBytes);

// The unmasked head of a server frame with FIN set.
std::string serverFrameHead(Opcode opcode, std::uint64_t length);

// XORs bytes with the mask, starting at `offset` bytes into the frame's payload.
void unmask(char* bytes, std::size_t length, const unsigned char mask[4], std::uint64_t offset);

} // namespace WebSocket
