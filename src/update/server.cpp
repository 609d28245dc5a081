/*
 * Successes raise the transfer allowance one step at a time, and a hold for overload halves it,
 * never below one.
 */
#include "update/server.h"

#include <algorithm>

void ServerState::Succeeded(std::int64_t nowNs) {
    lastSuccessNs_ = nowNs;
    failingSinceNs_ = -1;
    failedSinceSuccess_ = false;
    holds_ = 0;
    // With 2 allowed of 4, two successes give 3, then three more give 4.
    if (allowed_ < most_ && ++successesAtThisLoad_ >= allowed_) {
        ++allowed_;
        successesAtThisLoad_ = 0;
    }
}

void ServerState::CarryLess() {
    allowed_ = std::max<std::size_t>(1, allowed_ / 2);
    successesAtThisLoad_ = 0;
}

bool ServerState::Hold(std::int64_t nowNs, std::int64_t waitMs, bool lessLoad) {
    // Taken before heldUntilNs_ moves: of the failures within one hold, only the first counts and
    // may halve the load.
    const bool begins = !Held(nowNs);
    if (!Failing()) {
        failingSinceNs_ = nowNs;
    }
    heldUntilNs_ = std::max(heldUntilNs_, nowNs + std::max<std::int64_t>(0, waitMs) * 1000000);
    if (begins) {
        ++holds_;
        if (lessLoad) {
            CarryLess();
        }
    }
    return begins;
}
