/*
 * Spreads downloads over a fixed set of threads, each with its own connection pool and throttle.
 * Start hands a client to the thread that carries the fewest; later calls to it are run on that
 * thread. The blocking calls wait for a worker's event loop, so making one from that worker's own
 * thread would deadlock.
 */
#include "update/transferworkers.h"

#include <QThread>

#include <algorithm>

#include "update/connectionpool.h"
#include "update/qtdownload.h"

struct TransferWorkers::Worker {
    QThread thread;
    // Lives on the thread: what is run there is run through it.
    QObject* context = new QObject;
    // Made, used and deleted on the thread, as the toolkit asks of them.
    std::unique_ptr<ConnectionPool> pool;
    std::unique_ptr<ReadThrottle> throttle;
    std::atomic<int> carried{0};
};

TransferWorkers::TransferWorkers() {
    for (int i = 0; i < kThreads; ++i) {
        // On the heap, so the addresses handed to the thread and to clients hold while the vector
        // grows.
        auto worker = std::make_unique<Worker>();
        Worker* made = worker.get();
        made->thread.setObjectName(QStringLiteral("Transfers"));
        made->context->moveToThread(&made->thread);
        made->thread.start();
        // Waits, so that Start and SetLimit find both pointers set.
        QMetaObject::invokeMethod(
            made->context,
            [this, made] {
                made->pool = std::make_unique<ConnectionPool>();
                made->throttle = std::make_unique<ReadThrottle>(budget_);
            },
            Qt::BlockingQueuedConnection);
        workers_.push_back(std::move(worker));
    }
}

TransferWorkers::~TransferWorkers() {
    for (const auto& worker : workers_) {
        Worker* w = worker.get();
        QMetaObject::invokeMethod(
            w->context,
            [w] {
                w->throttle.reset();
                w->pool.reset();
            },
            Qt::BlockingQueuedConnection);
        w->context->deleteLater(); // at the thread's end
        // The deletion is posted before the loop is told to quit, and a QThread must have ended
        // before it is destroyed.
        w->thread.quit();
        w->thread.wait();
    }
}

void TransferWorkers::Start(QtDownload& client) {
    Worker* least = workers_.front().get();
    // The first of equals wins: counts of 2, 1, 1 pick the second worker.
    for (const auto& worker : workers_) {
        if (worker->carried.load(std::memory_order_relaxed) <
            least->carried.load(std::memory_order_relaxed)) {
            least = worker.get();
        }
    }
    least->carried.fetch_add(1, std::memory_order_relaxed);
    // Set before the move, while the worker cannot yet run the client; the pointers are borrowed
    // from the worker and must not outlive it.
    client.carried = &least->carried;
    client.pool = least->pool.get();
    client.throttle = least->throttle.get();
    client.moveToThread(&least->thread);
    QMetaObject::invokeMethod(&client, "download", Qt::QueuedConnection);
}

void TransferWorkers::Pause(QtDownload& client) {
    // Runs at once on the client's own thread, otherwise queued, and dropped if the client is
    // deleted first.
    QMetaObject::invokeMethod(
        &client, [&client] { client.Pause(); }, Qt::AutoConnection);
}

void TransferWorkers::DeleteNow(const std::vector<QtDownload*>& clients) {
    // Sorted by thread before the first goes.
    std::vector<std::vector<QtDownload*>> byWorker(workers_.size());
    for (QtDownload* client : clients) {
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            // A client on none of these threads is not deleted.
            if (client->thread() == &workers_[i]->thread) {
                byWorker[i].push_back(client);
            }
        }
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        const std::vector<QtDownload*>& theirs = byWorker[i];
        if (!theirs.empty()) {
            QMetaObject::invokeMethod(
                workers_[i]->context,
                [&theirs] {
                    for (QtDownload* client : theirs) {
                        delete client;
                    }
                },
                Qt::BlockingQueuedConnection);
        }
    }
}

void TransferWorkers::SetLimit(std::int64_t bytesPerSecond) {
    // The rate goes first, so that each throttle's queued LimitSet finds the new one.
    budget_.SetRate(bytesPerSecond);
    for (const auto& worker : workers_) {
        ReadThrottle* throttle = worker->throttle.get();
        QMetaObject::invokeMethod(
            throttle, [throttle] { throttle->LimitSet(); }, Qt::QueuedConnection);
    }
}

std::size_t TransferWorkers::ManagersMade() const {
    std::size_t made = 0;
    for (const auto& worker : workers_) {
        made += worker->pool->Size();
    }
    return made;
}
