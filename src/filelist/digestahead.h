// Digests a sequence of files on worker threads, a bounded number of files
// ahead of one reader that takes the results in order. The reader sees what
// DigestFile would have given it, file by file, while its own thread stays
// free for the window's events; reading several files at once also keeps a
// solid-state disk's queue full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filelist/chunker.h"
#include "filelist/sha256.h"
#include "platform/filesystem.h"

class DigestAhead {
public:
    // pathOf(i) names file i of count; it is called on the workers, so it
    // must only read what does not change until this object is gone. With
    // stampAfterRead the workers also take the stamp of each file they read,
    // from the open file once its last byte is in, for Take to hand on.
    // cutOf(i), when given, says whether file i is also cut into chunks in
    // the same read (a large file with a chunk index, which a patch may
    // build its new version from); called on the workers as well.
    DigestAhead(std::size_t count, std::function<std::string(std::size_t)> pathOf,
                bool stampAfterRead = false, std::function<bool(std::size_t)> cutOf = nullptr);
    // Stops the workers after the files they are reading.
    ~DigestAhead();
    DigestAhead(const DigestAhead&) = delete;
    DigestAhead& operator=(const DigestAhead&) = delete;

    // The result for file `index`, waiting until it is there. Indexes are
    // taken in order, each once: 0, 1, 2, ... `after`, when given, gets the
    // stamp taken after the read, and false means there was none.
    // `chunks`, when given, gets the file's chunks where it was cut.
    FileDigestResult Take(std::size_t index, FileStamp* after = nullptr, bool* stamped = nullptr,
                          std::shared_ptr<const FileChunks>* chunks = nullptr);

    // Worker threads used for `count` files on this machine.
    static unsigned WorkersFor(std::size_t count);

private:
    void Work();

    struct Slot {
        bool ready = false;
        FileDigestResult result;
        bool stamped = false;
        FileStamp after;
        std::shared_ptr<const FileChunks> chunks;
    };

    const std::size_t count_;
    const std::function<std::string(std::size_t)> pathOf_;
    const bool stampAfterRead_;
    const std::function<bool(std::size_t)> cutOf_;
    std::mutex mutex_;
    std::condition_variable resultReady_;
    std::condition_variable roomFreed_;
    std::vector<Slot> slots_; // file i lives in slot i % size, once claimed
    std::size_t nextToClaim_ = 0;
    std::size_t nextToTake_ = 0;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t readerWaitsFor_ = kNobody; // the file Take waits for
    unsigned idleWorkers_ = 0;             // workers waiting for a free slot
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
