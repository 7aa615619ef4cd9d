/*
 * Turns progress reports into a speed and a remaining time. sample keeps just the first and the
 * latest report of a track, the rate is the average between them, and secondsLeft and text build
 * on that rate.
 */
#include "client/WriteRate.h"

#include <cstdio>

namespace {

// Less than this between the first and the last report says nothing about the speed.
constexpr double shortestMeasure = 1.0;

} // namespace

void WriteRate::sample(long long writtenMB, long long totalMB, double seconds)
{
    // The first report, a count that went back or another total starts a new measure; the first
    // and last values are then equal, so no rate is given yet.
    if (m_firstMB < 0 || writtenMB < m_lastMB || totalMB != m_totalMB) {
        m_firstMB = writtenMB;
        m_firstSeconds = seconds;
    }
    m_lastMB = writtenMB;
    m_totalMB = totalMB;
    m_lastSeconds = seconds;
}

double WriteRate::megabytesPerSecond() const
{
    double elapsed = m_lastSeconds - m_firstSeconds;
    if (m_firstMB < 0 || elapsed < shortestMeasure || m_lastMB <= m_firstMB)
        return -1;
    return static_cast<double>(m_lastMB - m_firstMB) / elapsed;
}

long long WriteRate::secondsLeft() const
{
    double rate = megabytesPerSecond();
    if (rate <= 0 || m_totalMB < m_lastMB)
        return -1;
    // Adding 0.5 rounds to the nearest second: 500 MB at 3 MB/s is 166.7, given as 167.
    return static_cast<long long>(static_cast<double>(m_totalMB - m_lastMB) / rate + 0.5);
}

std::string WriteRate::text() const
{
    double rate = megabytesPerSecond();
    if (rate <= 0)
        return "";
    char out[64];
    std::snprintf(out, sizeof out, ", %.1f MB/s", rate);
    std::string line = out;
    long long left = secondsLeft();
    if (left > 0) {
        // 3725 seconds are shown as 1:02:05.
        if (left >= 3600)
            std::snprintf(out, sizeof out, ", %lld:%02lld:%02lld left", left / 3600, left / 60 % 60, left % 60);
        else
            std::snprintf(out, sizeof out, ", %lld:%02lld left", left / 60, left % 60);
        line += out;
    }
    return line;
}
