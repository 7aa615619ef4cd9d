#pragma once
// The writing speed of a track and the time it still needs, from the megabytes the server
// reports and when they arrived. Measured from the first report, so that the drive's lead-in
// and the wait before it do not count as slow writing.

#include <string>

class WriteRate {
public:
    // A report of writtenMB of totalMB, seconds after some fixed start. A count that goes back
    // (the next track) starts the measure afresh.
    void sample(long long writtenMB, long long totalMB, double seconds);
    void reset() { *this = WriteRate(); }

    // MB per second, or a negative value while there is too little to measure.
    double megabytesPerSecond() const;
    // Seconds until the track is written at the current rate; negative when not known.
    long long secondsLeft() const;
    // ", 4.2 MB/s, 1:23 left" for the progress line; "" while nothing can be said.
    std::string text() const;

private:
    long long m_firstMB = -1;
    double m_firstSeconds = 0;
    long long m_lastMB = -1, m_totalMB = -1;
    double m_lastSeconds = 0;
};
