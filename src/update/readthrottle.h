// Holds every transfer of the process to the player's speed limit. A
// transfer reads from its reply only what the shared budget grants; what it
// may not read yet stays in the network layer's small buffer, which then
// stops reading from the socket, so that the server itself is slowed by
// TCP. Transfers that found the budget empty are served in turn when it
// fills again, about 12 times a second.
#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <deque>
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

class ReadThrottle : public QObject {
public:
    ReadThrottle();

    // Bytes a second for all transfers together; 0: none. Holds at once for
    // the transfers in flight too.
    void SetLimit(std::int64_t bytesPerSecond);
    bool Limited() const { return bucket_.Limited(); }
    std::int64_t Limit() const { return bucket_.Rate(); }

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

    TokenBucket bucket_;
    std::vector<ThrottledReader*> readers_;
    std::deque<ThrottledReader*> waiting_;
    QTimer turn_;
};
