#include "update/readthrottle.h"

#include <algorithm>

#include "platform/time.h"

namespace {

// Turns come at most this often (the budget holds a tenth of a second, so
// none of it is lost between two): each hands out what filled since, in few
// reads, which keeps the cost of a held download low.
constexpr int kLeastTurnMs = 80;

} // namespace

void SharedBudget::SetRate(std::int64_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(mutex_);
    bucket_.SetRate(bytesPerSecond, SteadyNanoseconds());
    rate_.store(bucket_.Rate(), std::memory_order_relaxed);
}

std::int64_t SharedBudget::Take(std::int64_t wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    return bucket_.Take(wanted, SteadyNanoseconds());
}

void SharedBudget::Owe(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bucket_.Owe(bytes, SteadyNanoseconds());
}

std::int64_t SharedBudget::WaitNs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bucket_.WaitNs(SteadyNanoseconds());
}

// The timer is the throttle's child, so that it moves to the throttle's
// thread with it.
ReadThrottle::ReadThrottle(SharedBudget& budget) : budget_(budget), turn_(this) {
    limited_ = budget_.Limited();
    turn_.setSingleShot(true);
    connect(&turn_, &QTimer::timeout, this, &ReadThrottle::Serve);
}

void ReadThrottle::LimitSet() {
    const bool limited = budget_.Limited();
    if (limited != limited_) {
        limited_ = limited;
        const std::vector<ThrottledReader*> readers = readers_;
        for (ThrottledReader* reader : readers) {
            reader->LimitChanged(limited);
        }
    }
    if (!waiting_.empty()) {
        turn_.start(0); // lifted, or changed: the waiting read at the new pace
    }
}

void ReadThrottle::Add(ThrottledReader* reader) {
    readers_.push_back(reader);
}

void ReadThrottle::Remove(ThrottledReader* reader) {
    readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), reader), waiting_.end());
}

std::int64_t ReadThrottle::Grant(std::int64_t wanted) {
    // Whoever comes while the budget holds bytes reads; those that found it
    // empty wait, and are served first when it fills again.
    return budget_.Take(wanted);
}

void ReadThrottle::Owe(std::int64_t bytes) {
    budget_.Owe(bytes);
}

void ReadThrottle::Wait(ThrottledReader* reader) {
    // One served in this turn was taken off the queue: it goes to the back.
    if (std::find(waiting_.begin(), waiting_.end(), reader) == waiting_.end()) {
        waiting_.push_back(reader);
    }
    if (!turn_.isActive()) {
        turn_.start(kLeastTurnMs);
    }
}

void ReadThrottle::Serve() {
    // Each that waited when the turn began reads once, in order; those that
    // still hold bytes wait again, at the back.
    std::size_t turns = waiting_.size();
    while (turns-- > 0 && !waiting_.empty()) {
        if (budget_.Limited() && budget_.WaitNs() > 0) {
            break;
        }
        ThrottledReader* reader = waiting_.front();
        waiting_.pop_front();
        reader->ReadGranted();
    }
    if (!waiting_.empty()) {
        const std::int64_t waitMs = budget_.WaitNs() / 1000000;
        turn_.start(static_cast<int>(std::max<std::int64_t>(waitMs, kLeastTurnMs)));
    }
}
