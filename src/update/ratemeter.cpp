/*
 * Keeps a sliding window of received KB in two deques matched by index, which must grow, shrink
 * and clear together; Advance ages them and derives the rate.
 */
#include "update/ratemeter.h"

#include "process/clock.h"

DownloadRateMeter::DownloadRateMeter() : lastTime(Clock::Seconds()) {}

void DownloadRateMeter::AddSample(std::int64_t bytes) {
    samples.push_back(bytes / 1024);
    lifetimes.push_back(window);
}

void DownloadRateMeter::Advance() {
    const double now = Clock::Seconds();
    const double step = now - lastTime;
    // Returning before lastTime moves lets short steps add up instead of being lost.
    if (minInterval > step) {
        return;
    }
    lastTime = now;
    for (std::size_t i = 0; i < samples.size();) {
        lifetimes[i] -= step;
        if (lifetimes[i] < 0) {
            // The next sample moves into place i, so i stays put.
            samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(i));
            lifetimes.erase(lifetimes.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    countdown -= step;
    if (countdown >= 0) {
        return;
    }
    countdown = period;
    std::int64_t sum = 0;
    for (std::int64_t sample : samples) {
        sum += sample;
    }
    // With window at 2.0, samples summing to 3000 give 1500.
    rate = samples.empty() || sum < 1
               ? 0
               : static_cast<std::int32_t>(static_cast<double>(sum) / window);
}

void DownloadRateMeter::Clear() {
    samples.clear();
    lifetimes.clear();
    rate = 0;
}
