#pragma once
// Helpers of the tests that follow a job over the command protocol: test data of a given size,
// reading reply lines up to one that matches, waiting for a condition, and the status page with
// the state of the CD writer.

#include "Sandbox.h"
#include "client/ProtocolClient.h"

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Bytes of the size, a different sequence for each seed.
inline std::string bytesOfSize(size_t size, int seed)
{
    std::string data(size, '\0');
    unsigned value = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        value = value * 1103515245u + 12345u;
        data[i] = static_cast<char>(value >> 16);
    }
    return data;
}

// Reads reply lines until one matches the pattern or a final line comes; that line, "" when the
// connection ended first.
inline std::string readUntil(ProtocolClient& client, const std::string& pattern, std::vector<std::string>* seen = nullptr)
{
    std::regex re(pattern);
    for (;;) {
        String line;
        if (client.channel().readLine(line, 30000) != LineChannel::ReadStatus::Line)
            return "";
        std::string text = line.str();
        if (seen)
            seen->push_back(text);
        if (std::regex_match(text, re) || text.rfind("OK ", 0) == 0 || text.rfind("ERR ", 0) == 0)
            return text;
    }
}

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline std::string statusPage(const Sandbox& box)
{
    Sandbox::Client web = box.connect();
    web.send("GET /status.html HTTP/1.0\r\n\r\n");
    return web.readAll(10000);
}

inline bool writerFree(const Sandbox& box, int timeoutMs = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        if (std::regex_search(statusPage(box), std::regex("CD-RW</td>[^\n]*>free</td>")))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}
