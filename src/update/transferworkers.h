// The threads that do the transfers' work: each starts its transfers, reads
// and saves their bodies, hashes and commits them, with network access
// managers of its own, so that the window's thread only decides and tells.
// A transfer is handed to the thread that carries the fewest; its end comes
// back to the window as one queued call, and the window's loop alone acts
// on it.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "update/readthrottle.h"

class QThread;
class QtDownload;
class ConnectionPool;

class TransferWorkers {
public:
    // Three threads of at most five transfers each: fifteen at a time, and
    // never more network access managers (each with its connection) than
    // that.
    static constexpr int kThreads = 3;
    static constexpr int kMostPerThread = 5;

    TransferWorkers();
    // Every client handed over must be gone by then (TransferClientDeleter,
    // DeleteNow).
    ~TransferWorkers();
    TransferWorkers(const TransferWorkers&) = delete;
    TransferWorkers& operator=(const TransferWorkers&) = delete;

    // Moves `client` to the thread that carries the fewest transfers and
    // starts it there; from now on only its end (and its atomic progress)
    // may be read on the caller's thread.
    void Start(QtDownload& client);
    // Asks the client's thread to pause it (its end comes as usual).
    static void Pause(QtDownload& client);
    // Deletes these clients (each on a transfer thread) there, and waits
    // for it; a running one ends quietly, reporting nothing.
    void DeleteNow(const std::vector<QtDownload*>& clients);

    // The player's limit, for every thread's transfers together.
    void SetLimit(std::int64_t bytesPerSecond);
    bool Limited() const { return budget_.Limited(); }

    // Network access managers made so far, on every thread.
    std::size_t ManagersMade() const;

private:
    struct Worker;
    SharedBudget budget_;
    std::vector<std::unique_ptr<Worker>> workers_;
};
