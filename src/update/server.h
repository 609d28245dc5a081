// What a run knows of its update server. Failures that say the server is
// unwell (refused, reset, time-outs, 429, 5xx) hold the server, not the file
// that met them: while it is held no request goes to it, then one request at
// a time probes it, and its first success lets the transfers go on. A file's
// own attempts count only for faults of that file. Steady clock, in ns.
#pragma once

#include <cstddef>
#include <cstdint>

class ServerState {
public:
    explicit ServerState(std::size_t mostTransfers)
        : most_(mostTransfers), allowed_(mostTransfers) {}

    // Whether one more request may go to the server now, with `counted`
    // transfers counted to it: those in flight, and for a new transfer also
    // those waiting for a held server (they keep their places). While it
    // fails, only what was sent since it began to fail counts in flight (see
    // SentWhileFailing): one probe at a time.
    // Since a failure, until a success, requests go out 20 ms apart at
    // least: at most 50 a second against a server that fails.
    bool MayStart(std::size_t counted, std::int64_t nowNs) const {
        return !Held(nowNs) && counted < (Failing() ? 1 : allowed_) &&
               (!failedSinceSuccess_ || nowNs - lastStartNs_ >= kLeastSpacingNs);
    }
    // A request went to it; an attempt failed, for whatever reason.
    void Started(std::int64_t nowNs) { lastStartNs_ = nowNs; }
    void AttemptFailed() { failedSinceSuccess_ = true; }
    bool Held(std::int64_t nowNs) const { return nowNs < heldUntilNs_; }
    // Until when the spacing after a failure holds the next request back;
    // 0 when none does.
    std::int64_t SpacedUntilNs() const {
        return failedSinceSuccess_ ? lastStartNs_ + kLeastSpacingNs : 0;
    }
    std::int64_t HeldUntilNs() const { return heldUntilNs_; }

    // A transfer succeeded: the server copes again, and carries one more
    // transfer after as many successes as it carries.
    void Succeeded(std::int64_t nowNs);
    // A fault of the server's own: no request goes to it for `waitMs` from
    // now (a hold in progress is only lengthened). `lessLoad` (it said 429
    // or 503) halves what it carries, once a hold. True when this began a
    // hold, which the log then says.
    bool Hold(std::int64_t nowNs, std::int64_t waitMs, bool lessLoad);
    // A 429 or 503 while it serves the others: it carries half as many.
    void CarryLess();

    // Failed since its last success (or since the run began), and since when.
    bool Failing() const { return failingSinceNs_ >= 0; }
    // A transfer started then is a probe of a failing server. One sent
    // before it began to fail is none: it ends on its own (refused, reset,
    // or at its stall check, half a minute on), and must not hold the
    // probes back meanwhile, nor end the run for an outage long over.
    bool SentWhileFailing(std::int64_t startedNs) const {
        return Failing() && startedNs >= failingSinceNs_;
    }
    std::int64_t FailingForNs(std::int64_t nowNs) const {
        return Failing() ? nowNs - failingSinceNs_ : 0;
    }
    // The last success of any transfer to it; -1 before the first.
    std::int64_t LastSuccessNs() const { return lastSuccessNs_; }
    // Holds since its last success: how far the back-off has grown.
    int Holds() const { return holds_; }
    std::size_t TransfersAllowed() const { return allowed_; }

private:
    std::size_t most_;
    std::size_t allowed_;
    std::size_t successesAtThisLoad_ = 0;
    std::int64_t heldUntilNs_ = 0;
    std::int64_t failingSinceNs_ = -1;
    std::int64_t lastSuccessNs_ = -1;
    int holds_ = 0;
    bool failedSinceSuccess_ = false;
    std::int64_t lastStartNs_ = 0;
    static constexpr std::int64_t kLeastSpacingNs = 20000000;
};
