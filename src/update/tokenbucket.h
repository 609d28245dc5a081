// The download speed limit: one budget of bytes a second that every
// transfer draws on together. It fills at the limit and holds at most a
// tenth of a second of it, so that a moment without reads never becomes a
// burst. Steady clock, in ns; pure, so that its rule is tested by table.
#pragma once

#include <cstdint>

class TokenBucket {
public:
    // 0: no limit. A new limit holds from now; what the budget held is kept
    // up to the new one's tenth of a second.
    void SetRate(std::int64_t bytesPerSecond, std::int64_t nowNs);
    std::int64_t Rate() const { return rate_; }
    bool Limited() const { return rate_ > 0; }
    // Of `wanted` bytes, those that may be read now, taken from the budget:
    // all of them without a limit.
    std::int64_t Take(std::int64_t wanted, std::int64_t nowNs);
    // Bytes read beyond the budget (what came with a transfer's end, or its
    // pause): later reads wait until they are paid for.
    void Owe(std::int64_t bytes, std::int64_t nowNs);
    // How long until a read may take a byte: 0 when it may now.
    std::int64_t WaitNs(std::int64_t nowNs);

private:
    void Fill(std::int64_t nowNs);
    std::int64_t Capacity() const;

    std::int64_t rate_ = 0;
    double tokens_ = 0; // below 0 while a debt is paid
    std::int64_t filledNs_ = 0;
};
