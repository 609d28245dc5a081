#include "update/patch.h"

#include <algorithm>
#include <deque>
#include <future>

#include "update/transfersink.h"

std::size_t mostPatchRanges = 4096;

namespace {

// Copied in pieces of this size, each its own write.
constexpr std::size_t kCopyBytes = 512 * 1024;
// The kept start is copied in groups of whole chunks of about this size,
// each checked on a thread of its own while the next is copied.
constexpr std::uint64_t kCheckedGroupBytes = 4 * 1024 * 1024;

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
    KeepStart(*old);
    planned_ = true;
    if (WritePieces()) {
        written_ = true;
    }
}

void Patch::KeepStart(const FileChunks& old) {
    std::uint64_t inPlace = 0;
    for (const PatchPiece& piece : plan_.pieces) {
        if (!piece.copied || piece.from != inPlace) {
            break;
        }
        inPlace += piece.length;
    }
    const std::size_t marks = static_cast<std::size_t>(
        std::min<std::uint64_t>(inPlace / kDigestMarkBytes, old.marks.size()));
    if (marks == 0) {
        return;
    }
    // Whole chunks up to the mark: the last may reach past it, never past
    // what is in place, since the pieces are whole chunks.
    std::size_t chunks = 0;
    std::uint64_t bytes = 0;
    while (bytes < marks * kDigestMarkBytes && chunks < index_.chunks.size()) {
        bytes += index_.chunks[chunks++].length;
    }
    if (bytes > inPlace || bytes < marks * kDigestMarkBytes) {
        return;
    }
    keptChunks_ = chunks;
    keptBytes_ = bytes;
    keptMarks_.assign(old.marks.begin(), old.marks.begin() + static_cast<std::ptrdiff_t>(marks));
}

bool Patch::ChunksMatch(const char* bytes, std::size_t first, std::size_t end) const {
    for (std::size_t i = first; i < end; ++i) {
        const ChunkEntry& chunk = index_.chunks[i];
        Sha256 hash;
        hash.Add(bytes, chunk.length);
        if (hash.FinalDigest() != chunk.digest) {
            return false;
        }
        bytes += chunk.length;
    }
    return true;
}

bool Patch::CopyKeptStart(const FileReader& old) {
    // The copy stands for the old copy as it was cut, whose digest marks
    // the sink goes on from: each chunk is checked against its digest, on
    // other threads while the next are read, before anything is committed.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 9u) - 1;
    std::deque<std::future<bool>> checks;
    const auto settle = [&](std::size_t most) {
        while (checks.size() > most) {
            const bool same = checks.front().get();
            checks.pop_front();
            if (!same) {
                Fail("its old copy has changed since it was cut");
                return false;
            }
        }
        return true;
    };
    std::uint64_t at = 0;
    for (std::size_t chunk = 0; chunk < keptChunks_;) {
        if (Stopped()) {
            return false;
        }
        std::size_t end = chunk;
        std::uint64_t length = 0;
        while (end < keptChunks_ &&
               (end == chunk || length + index_.chunks[end].length <= kCheckedGroupBytes)) {
            length += index_.chunks[end++].length;
        }
        QByteArray bytes(static_cast<int>(length), Qt::Uninitialized);
        if (!old.ReadAt(at, bytes.data(), static_cast<std::size_t>(length))) {
            Fail("its old copy cannot be read");
            return false;
        }
        sink_->Add(bytes);
        at += length;
        copied_ += length;
        if (!settle(threads - 1)) {
            return false;
        }
        checks.push_back(std::async(std::launch::async, [this, bytes, chunk, end] {
            return ChunksMatch(bytes.constData(), chunk, end);
        }));
        chunk = end;
    }
    return settle(0);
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
    sink_->DigestFrom(std::move(keptMarks_));
    const FileReader old(target);
    if (!old.IsOpen()) {
        Fail("its old copy cannot be read");
        return false;
    }
    if (keptBytes_ > 0 && !CopyKeptStart(old)) {
        return false;
    }
    std::uint64_t end = 0; // of the pieces so far, in the new file
    for (const PatchPiece& piece : plan_.pieces) {
        const std::uint64_t start = end;
        end += piece.length;
        if (end <= keptBytes_) {
            continue; // in the kept start, copied already
        }
        if (piece.copied) {
            // (Only a copied piece reaches into the kept start.)
            for (std::uint64_t done = start < keptBytes_ ? keptBytes_ - start : 0;
                 done < piece.length;) {
                if (Stopped()) {
                    return false;
                }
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
            body = std::move(bodies_[piece.range]);
            bodies_.erase(piece.range);
        }
        // Each chunk is what the index says before any of it is written.
        const PatchRange& range = plan_.ranges[piece.range];
        if (static_cast<std::uint64_t>(body.size()) != range.length) {
            Fail("a range from the server is not as long as asked for");
            return false;
        }
        if (!ChunksMatch(body.constData(), range.firstChunk, range.firstChunk + range.chunks)) {
            Fail("a chunk from the server does not match its index");
            return false;
        }
        sink_->Add(body);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heldBytes_ -= range.length;
        }
        if (sink_->Failed()) {
            return true; // the commit says what failed
        }
    }
    return true;
}

Patch::Outcome Patch::Commit() {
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
        if (saved->committed) {
            index_.marks = sink_->TakeMarks(); // for the file's next patch
        }
    }
    sink_.reset();
    return outcome;
}
