// Holds every transfer of the process to the player's speed limit. A
// transfer reads from its reply only what the shared budget grants; what it
// may not read yet stays in the network layer's small buffer, which then
// stops reading from the socket, so that the server itself is slowed by
// TCP. Transfers that found the budget empty are served in turn when it
// fills again, about 12 times a second. Each transfer thread has a throttle
// of its own; all of them draw on one budget.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "update/tokenbucket.h"

// A transfer as the throttle sees it.
class ThrottledReader {
public:
    virtual ~ThrottledReader() = default;
    // Its turn: it reads what the budget grants.
    virtual void ReadGranted() = 0;
    // The limit was set or lifted: its buffer follows.
    virtual void LimitChanged(bool limited) = 0;
};

// The one budget of the process, which the throttles of every transfer
// thread take from.
class SharedBudget {
public:
    void SetRate(std::int64_t bytesPerSecond);
    bool Limited() const { return rate_.load(std::memory_order_relaxed) > 0; }
    std::int64_t Take(std::int64_t wanted);
    void Owe(std::int64_t bytes);
    std::int64_t WaitNs();

private:
    std::mutex mutex_;
    TokenBucket bucket_;
    std::atomic<std::int64_t> rate_{0};
};

// Lives on one thread, with the transfers it serves.
class ReadThrottle : public QObject {
public:
    explicit ReadThrottle(SharedBudget& budget);

    // The budget's limit was set (for all transfers together, holding at
    // once for those in flight too): this throttle's transfers follow.
    void LimitSet();
    bool Limited() const { return budget_.Limited(); }

    // A transfer begins or ends; one that ends is no longer called.
    void Add(ThrottledReader* reader);
    void Remove(ThrottledReader* reader);
    // Of `wanted` bytes, those that may be read now.
    std::int64_t Grant(std::int64_t wanted);
    // Bytes read beyond the budget.
    void Owe(std::int64_t bytes);
    // `reader` holds bytes it may not read yet: it is called when its turn
    // comes.
    void Wait(ThrottledReader* reader);

private:
    void Serve();

    SharedBudget& budget_;
    bool limited_ = false; // as the readers were last told
    std::vector<ThrottledReader*> readers_;
    std::deque<ThrottledReader*> waiting_;
    QTimer turn_;
};
