#include "filelist/digestahead.h"

#include <algorithm>

namespace {

// How far the workers may run ahead of the reader: enough to hide a slow
// file behind the others, little enough that an early stop wastes little.
constexpr std::size_t kFilesAhead = 64;
constexpr unsigned kMostWorkers = 4;

} // namespace

unsigned DigestAhead::WorkersFor(std::size_t count) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // One core stays the reader's; a single core still gets one worker, so
    // that the reader never reads a file itself.
    const unsigned workers = std::clamp(cores - 1, 1u, kMostWorkers);
    return static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(count, 1)));
}

DigestAhead::DigestAhead(std::size_t count, std::function<std::string(std::size_t)> pathOf,
                         bool stampAfterRead, std::function<bool(std::size_t)> cutOf)
    : count_(count), pathOf_(std::move(pathOf)), stampAfterRead_(stampAfterRead),
      cutOf_(std::move(cutOf)), slots_(kFilesAhead) {
    if (count_ == 0) {
        return;
    }
    const unsigned workers = WorkersFor(count_);
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

DigestAhead::~DigestAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    roomFreed_.notify_all();
    for (std::thread& worker : workers_) {
        worker.join();
    }
}

void DigestAhead::Work() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idleWorkers_;
            roomFreed_.wait(lock, [this] {
                return stopping_ || nextToClaim_ >= count_ ||
                       nextToClaim_ < nextToTake_ + slots_.size();
            });
            --idleWorkers_;
            if (stopping_ || nextToClaim_ >= count_) {
                return;
            }
            index = nextToClaim_++;
        }
        const std::string path = pathOf_(index);
        FileStamp after;
        bool stamped = false;
        FileDigestResult result;
        std::shared_ptr<FileChunks> chunks;
        if (cutOf_ && cutOf_(index)) {
            chunks = std::make_shared<FileChunks>();
            if (CutFile(path, ChunkSizes(), true, *chunks, nullptr,
                        stampAfterRead_ ? &after : nullptr, &result.opened)) {
                result.size = static_cast<std::int64_t>(chunks->size);
                result.digest = chunks->digest.Hex();
                stamped = stampAfterRead_;
            } else {
                chunks.reset();
            }
        } else {
            result = DigestFile(path, stampAfterRead_ ? &after : nullptr, &stamped);
        }
        bool readerWaits = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Slot& slot = slots_[index % slots_.size()];
            slot.result = std::move(result);
            slot.stamped = stamped;
            slot.after = after;
            slot.chunks = std::move(chunks);
            slot.ready = true;
            readerWaits = readerWaitsFor_ == index;
        }
        // A wake-up is a system call on both sides: only for a reader that
        // waits for this very file.
        if (readerWaits) {
            resultReady_.notify_one();
        }
    }
}

FileDigestResult DigestAhead::Take(std::size_t index, FileStamp* after, bool* stamped,
                                   std::shared_ptr<const FileChunks>* chunks) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stamped != nullptr) {
        *stamped = false;
    }
    if (index != nextToTake_ || index >= count_) {
        return FileDigestResult{}; // out of order: a caller's mistake, never a wait for ever
    }
    Slot& slot = slots_[index % slots_.size()];
    if (!slot.ready) {
        readerWaitsFor_ = index;
        resultReady_.wait(lock, [&slot] { return slot.ready; });
        readerWaitsFor_ = kNobody;
    }
    if (after != nullptr) {
        *after = slot.after;
    }
    if (stamped != nullptr) {
        *stamped = slot.stamped;
    }
    if (chunks != nullptr) {
        *chunks = std::move(slot.chunks);
    }
    FileDigestResult result = std::move(slot.result);
    slot = Slot{};
    ++nextToTake_;
    // One slot more is free: one idle worker can claim it.
    const bool workerIdle = idleWorkers_ > 0;
    lock.unlock();
    if (workerIdle) {
        roomFreed_.notify_one();
    }
    return result;
}
