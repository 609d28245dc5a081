#include "update/tokenbucket.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
// The budget holds at least this much, so that a low limit still reads in
// pieces the network layer hands out (a TLS record is up to 16 KiB).
constexpr std::int64_t kLeastCapacity = 16 * 1024;

} // namespace

std::int64_t TokenBucket::Capacity() const {
    return std::max(rate_ / 10, kLeastCapacity);
}

void TokenBucket::SetRate(std::int64_t bytesPerSecond, std::int64_t nowNs) {
    Fill(nowNs);
    rate_ = std::max<std::int64_t>(bytesPerSecond, 0);
    filledNs_ = nowNs;
    if (rate_ > 0) {
        tokens_ = std::min(tokens_, static_cast<double>(Capacity()));
    } else {
        tokens_ = 0; // a limit set later starts from an empty budget
    }
}

void TokenBucket::Fill(std::int64_t nowNs) {
    if (rate_ <= 0 || nowNs <= filledNs_) {
        return;
    }
    tokens_ = std::min(tokens_ + static_cast<double>(nowNs - filledNs_) *
                                     static_cast<double>(rate_) / static_cast<double>(kNsPerSecond),
                       static_cast<double>(Capacity()));
    filledNs_ = nowNs;
}

std::int64_t TokenBucket::Take(std::int64_t wanted, std::int64_t nowNs) {
    if (wanted <= 0) {
        return 0;
    }
    if (rate_ <= 0) {
        return wanted;
    }
    Fill(nowNs);
    const auto granted =
        std::min(wanted, static_cast<std::int64_t>(std::floor(std::max(tokens_, 0.0))));
    tokens_ -= static_cast<double>(granted);
    return granted;
}

void TokenBucket::Owe(std::int64_t bytes, std::int64_t nowNs) {
    if (rate_ <= 0 || bytes <= 0) {
        return;
    }
    Fill(nowNs);
    tokens_ -= static_cast<double>(bytes);
}

std::int64_t TokenBucket::WaitNs(std::int64_t nowNs) {
    if (rate_ <= 0) {
        return 0;
    }
    Fill(nowNs);
    if (tokens_ >= 1.0) {
        return 0;
    }
    return static_cast<std::int64_t>(std::ceil((1.0 - tokens_) * static_cast<double>(kNsPerSecond) /
                                               static_cast<double>(rate_)));
}
