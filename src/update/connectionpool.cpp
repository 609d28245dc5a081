/*
 * Owns the managers in managers_ and lends them as bare pointers; idle_ holds those given back,
 * used as a stack.
 */
#include "update/connectionpool.h"

#include <QNetworkAccessManager>

ConnectionPool::ConnectionPool() = default;

ConnectionPool::~ConnectionPool() = default;

QNetworkAccessManager* ConnectionPool::Lend() {
    if (!idle_.empty()) {
        QNetworkAccessManager* manager = idle_.back();
        idle_.pop_back();
        return manager;
    }
    managers_.push_back(std::make_unique<QNetworkAccessManager>());
    made_.store(managers_.size(), std::memory_order_relaxed);
    return managers_.back().get();
}

void ConnectionPool::GiveBack(QNetworkAccessManager* manager) {
    // Give each loan back once: a manager listed twice would be lent to two transfers at once.
    idle_.push_back(manager);
}
