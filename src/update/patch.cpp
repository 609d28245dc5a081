/*
 * Rebuilds a file on a worker thread while its owner fetches what the old copy lacks. UseIndex
 * starts the worker, which makes the plan and then writes the pieces in order. Meanwhile the owner
 * takes range numbers from NextRange and hands the bodies to RangeArrived, which wakes the worker.
 * One mutex guards what both sides change, and the first failure or a stop ends the work. Once
 * everything is written, Commit joins the worker and finishes the part.
 */
#include "update/patch.h"

#include "update/transfersink.h"

std::size_t mostPatchRanges = 4096;

namespace {

// Copied in pieces of this size, each its own write.
constexpr std::size_t kCopyBytes = 512 * 1024;

} // namespace

Patch::Patch(std::string target, DownloadEntry entry)
    : target(std::move(target)), entry(std::move(entry)) {}

void Patch::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so that the worker cannot miss the wake between testing its
        // condition and going to sleep.
        stop_ = true;
    }
    arrived_.notify_all();
}

Patch::~Patch() {
    Stop();
    // Joined before the sink is dropped, since the worker writes to it; a thread still joinable
    // when destroyed would end the process.
    if (worker_.joinable()) {
        worker_.join();
    }
    if (sink_) {
        sink_->Drop();
    }
}

const char* Patch::UseIndex(const QByteArray& bytes) {
    if (const char* why = ParseChunkIndex(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), index_)) {
        return why;
    }
    Digest listed;
    Digest::FromHex(entry.digest, listed);
    if (static_cast<std::int64_t>(index_.size) != entry.size || index_.digest != listed) {
        return "a chunk index of another file";
    }
    // Started last: the worker reads index_ without the lock, so it must not change from here on.
    worker_ = std::thread([this] { Work(); });
    return nullptr;
}

bool Patch::Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_ || failure_.has_value();
}

void Patch::Fail(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first reason stays; later ones often only follow from it.
        if (!failure_) {
            failure_ = why;
        }
    }
    arrived_.notify_all();
}

std::optional<std::string> Patch::Failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void Patch::Work() {
    // The pass's cut stands where it is of the sizes the index was cut by
    // and of the copy as it is; anything that changed it since shows in the
    // new file's digest.
    FileChunks cut;
    // The old copy as the pass cut it, if it did: not cut again.
    const FileChunks* old = entry.oldChunks.get();
    FileStamp now;
    if (old == nullptr || index_.sizes != ChunkSizes() || !ReadFileStamp(target, now) ||
        now.size != static_cast<std::int64_t>(old->size)) {
        if (!CutFile(target, index_.sizes, false, cut, [this] { return Stopped(); })) {
            Fail("its old copy cannot be read");
            return;
        }
        old = &cut;
    }
    plan_ = PlanPatch(index_, *old);
    if (plan_.ranges.size() > mostPatchRanges) {
        // Scattered so thinly that the requests would cost more than the
        // bytes they spare.
        Fail("it would take " + std::to_string(plan_.ranges.size()) + " requests, more than the " +
             std::to_string(mostPatchRanges) + " a patch may make");
        return;
    }
    // Set after plan_ is complete: NextRange and Range read the plan without waiting for the
    // worker, and this flag is what shows it to them.
    planned_ = true;
    if (WritePieces()) {
        written_ = true;
    }
}

std::optional<std::size_t> Patch::NextRange() {
    if (!planned_.load()) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_ || nextRange_ >= plan_.ranges.size()) {
        return std::nullopt;
    }
    const std::uint64_t length = plan_.ranges[nextRange_].length;
    // With nothing held, a range goes out whatever its length, or one above the bound would never
    // be asked for. With 60 MiB held, a range of 10 MiB waits.
    if (heldBytes_ > 0 && heldBytes_ + length > kMostPatchBytesHeld) {
        return std::nullopt;
    }
    heldBytes_ += length;
    return nextRange_++;
}

void Patch::RangeArrived(std::size_t index, const QByteArray& bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_[index] = bytes;
    }
    arrived_.notify_all();
}

bool Patch::WritePieces() {
    sink_ = std::make_unique<TransferSink>(target);
    const FileReader old(target);
    if (!old.IsOpen()) {
        Fail("its old copy cannot be read");
        return false;
    }
    for (const PatchPiece& piece : plan_.pieces) {
        if (piece.copied) {
            for (std::uint64_t done = 0; done < piece.length;) {
                if (Stopped()) {
                    return false;
                }
                // A piece of 1.25 MiB goes as 512, 512 and 256 KiB, with a look for a stop before
                // each.
                const auto length =
                    static_cast<int>(std::min<std::uint64_t>(kCopyBytes, piece.length - done));
                QByteArray bytes(length, Qt::Uninitialized);
                if (!old.ReadAt(piece.from + done, bytes.data(),
                                static_cast<std::size_t>(length))) {
                    Fail("its old copy cannot be read");
                    return false;
                }
                sink_->Add(bytes);
                done += static_cast<std::uint64_t>(length);
                copied_ += static_cast<std::uint64_t>(length);
            }
            continue;
        }
        QByteArray body;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            arrived_.wait(lock,
                          [&] { return stop_ || failure_ || bodies_.count(piece.range) != 0; });
            if (stop_ || failure_) {
                return false;
            }
            // Taken out under the lock, then hashed and written without it, so that the other
            // thread is not held up meanwhile.
            body = std::move(bodies_[piece.range]);
            bodies_.erase(piece.range);
        }
        // Each chunk is what the index says before any of it is written.
        const PatchRange& range = plan_.ranges[piece.range];
        if (static_cast<std::uint64_t>(body.size()) != range.length) {
            Fail("a range from the server is not as long as asked for");
            return false;
        }
        // The body is the range's chunks end to end; this is where the next one begins.
        std::size_t at = 0;
        for (std::size_t i = range.firstChunk; i < range.firstChunk + range.chunks; ++i) {
            const ChunkEntry& chunk = index_.chunks[i];
            Sha256 hash;
            hash.Add(body.constData() + at, chunk.length);
            if (hash.FinalDigest() != chunk.digest) {
                Fail("a chunk from the server does not match its index");
                return false;
            }
            at += chunk.length;
        }
        sink_->Add(body);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Given back only now, so that the bound also covers the body being checked and
            // written.
            heldBytes_ -= range.length;
        }
        if (sink_->Failed()) {
            // Counts as written, so that the owner goes on to Commit, which reports the sink's
            // failure.
            return true; // the commit says what failed
        }
    }
    return true;
}

Patch::Outcome Patch::Commit() {
    // After the join no other thread touches the sink.
    if (worker_.joinable()) {
        worker_.join();
    }
    Outcome outcome;
    const std::optional<TransferSink::Outcome> saved = sink_->Commit(entry.digest);
    if (!saved) {
        outcome.failure = sink_->Failure();
    } else {
        outcome.committed = saved->committed;
        outcome.digest = saved->digest;
    }
    // Gone after one commit, so the destructor has nothing left to drop.
    sink_.reset();
    return outcome;
}
