// The download rate: KB received over the last two seconds, recomputed
// about twice a second.
#pragma once

#include <cstdint>
#include <deque>

struct DownloadRateMeter {
    DownloadRateMeter();

    double minInterval = 0.01; // Advance does nothing after less than this
    double period = 0.5;       // how often the rate is recomputed
    double countdown = 0.0;    // time left until the next recomputation
    double window = 2.0;       // lifetime of a sample, and the rate's divisor
    std::int32_t rate = 0;     // KB per second (1 KB = 1024 bytes)
    double lastTime;           // clock reading at the last advance that counted
    std::int64_t countedBytes = 0;
    std::deque<std::int64_t> samples; // KB per progress notification, oldest first
    std::deque<double> lifetimes;     // seconds left for each sample

    void AddSample(std::int64_t bytes);
    void Advance();
    // Nothing is arriving any more: the rate is 0 at once, not after the
    // samples' lifetimes.
    void Clear();
};
