// Where transfers get their network access managers. A manager keeps its
// connections to a server alive between requests, so a run that hands each
// new transfer a manager that an earlier transfer used opens about as many
// connections as transfers run at once, not one (and a TLS handshake) per
// file. Each manager serves one transfer at a time: the toolkit opens at
// most six connections per server and manager, and one manager per running
// transfer keeps all of them in parallel.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

class QNetworkAccessManager;

class ConnectionPool {
public:
    ConnectionPool();
    // Every manager goes, with its connections; none may still be lent.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A manager no transfer uses now: the one given back last (its
    // connection is the likeliest to be open still), or a new one.
    QNetworkAccessManager* Lend();
    void GiveBack(QNetworkAccessManager* manager);

    // Managers made so far; may be asked from another thread.
    std::size_t Size() const { return made_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> made_{0};
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers_;
    std::vector<QNetworkAccessManager*> idle_;
};
