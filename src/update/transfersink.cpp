#include "update/transfersink.h"

#include <algorithm>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/filesystem.h"
#include "platform/time.h"

namespace {

// Past this many bytes a transfer is saved on a thread of its own.
constexpr std::uint64_t kHereBytes = 1024 * 1024;
// Bytes waiting for that thread before the transfer waits for it: memory
// stays bounded when the network is faster than the disk and the digest
// (on loopback it is, and the digest sets the pace: more waiting bytes
// only cost memory).
constexpr std::size_t kMostWaitingBytes = 2 * 1024 * 1024;
// What a stage takes at a time: a quarter of its bound, so that the next
// pieces wait while it works. With a piece as large as the bound, each
// stage waited for the other at every piece: a 1 GiB patch copied in 4 MiB
// pieces took four to five times as long.
constexpr std::size_t kPieceBytes = kMostWaitingBytes / 4;
// A kept part's note is written again after this many more bytes: what a kill
// can cost a later attempt, besides what was on its way (the socket's, the
// read buffer's and the stages' bytes, some 8 MiB at most). A note is a write
// to the page cache; nothing is flushed to the disk while nothing has gone
// wrong (the kernel writes back as it will), only at a cut (Keep): a power
// cut in the middle of a download costs what came since the last cut.
constexpr std::uint64_t kNoteEveryBytes = 4 * 1024 * 1024;
// The writes of a large body are started on their way to the disk every
// this many bytes, with nothing waited for: left to the kernel alone, the
// dirty pages of a large file piled up until its writes were held back (a
// 1 GiB download over HTTPS took 1.3 to 1.4 times as long here).
constexpr std::uint64_t kWriteBackEveryBytes = 16 * 1024 * 1024;

} // namespace

// One piece of work on every chunk, in order, on a thread of its own; and
// at each mark, what is due once every chunk before it has been seen to.
class TransferSink::Stage {
public:
    // `first`, when given, runs on the thread before any chunk.
    Stage(std::function<void(const char*, std::size_t)> work,
          std::function<void(std::uint64_t)> mark, std::function<void()> first = {})
        : work_(std::move(work)), mark_(std::move(mark)), first_(std::move(first)),
          thread_([this] { Run(); }) {}
    ~Stage() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        arrived_.notify_one();
        thread_.join(); // after the last chunk
    }
    // From `from` on, in pieces of at most kPieceBytes, each a view of the
    // same shared bytes (nothing is copied): a stage then holds several at
    // its bound, and the stages work side by side instead of in turns.
    void Add(const QByteArray& bytes, std::size_t from = 0) {
        const auto length = static_cast<std::size_t>(bytes.size());
        for (std::size_t at = from; at < length; at += kPieceBytes) {
            const std::size_t piece = std::min(kPieceBytes, length - at);
            std::unique_lock<std::mutex> lock(mutex_);
            drained_.wait(lock, [this] { return waitingBytes_ < kMostWaitingBytes; });
            waiting_.push_back(Item{bytes, at, piece, 0});
            waitingBytes_ += piece;
            lock.unlock();
            arrived_.notify_one();
        }
    }
    void Mark(std::uint64_t at) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(Item{QByteArray(), 0, 0, at});
        }
        arrived_.notify_one();
    }

private:
    struct Item {
        QByteArray bytes;
        std::size_t offset;
        std::size_t length;
        std::uint64_t mark; // when not 0, a mark and no bytes
    };
    void Run() {
        if (first_) {
            first_();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            arrived_.wait(lock, [this] { return finished_ || !waiting_.empty(); });
            if (waiting_.empty()) {
                return;
            }
            const Item next = std::move(waiting_.front());
            waiting_.pop_front();
            lock.unlock();
            if (next.mark != 0) {
                mark_(next.mark);
            } else {
                work_(next.bytes.constData() + next.offset, next.length);
            }
            lock.lock();
            waitingBytes_ -= next.length;
            drained_.notify_one();
        }
    }

    const std::function<void(const char*, std::size_t)> work_;
    const std::function<void(std::uint64_t)> mark_;
    const std::function<void()> first_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::condition_variable drained_;
    std::deque<Item> waiting_;
    std::size_t waitingBytes_ = 0;
    bool finished_ = false;
    std::thread thread_; // last: it starts once the rest is made
};

SystemFailure SaveFailure(const std::string& target, SystemFailure failure) {
    // Rights are named only where rights would mend it; a full disk or a
    // folder in the way is said by the system's reason alone.
    // (Windows says access is denied for a folder in the file's place too.)
    failure.what = std::string(IsAccessDenied(failure.code) && !IsDirectory(target)
                                   ? "ERROR: Could not save the file, admin permission might be "
                                     "needed: "
                                   : "ERROR: Could not save the file: ") +
                   DisplayPath(target);
    return failure;
}

TransferSink::TransferSink(const std::string& target) : part_(std::make_unique<PartFile>(target)) {
    if (!part_->IsOpen()) {
        MarkFailed(); // a folder that cannot be written: the first bytes end it
    }
}

namespace {

// The states of the parts this run kept, as they were in memory: a part kept
// by an earlier run is only a hint of what its bytes are (a disk, a tool or
// an antivirus may have changed them since), and its bytes are read again.
struct HeldState {
    std::uint64_t bytes = 0;
    Sha256 hash;
};
std::mutex heldStatesMutex;
std::map<std::string, HeldState> heldStates;

bool SameState(const Sha256& a, const Sha256& b) {
    return a.totalLength == b.totalLength && a.blockLength == b.blockLength &&
           std::memcmp(a.hash, b.hash, sizeof a.hash) == 0 &&
           std::memcmp(a.block, b.block, static_cast<std::size_t>(a.blockLength)) == 0;
}

// True once: this run kept the part at exactly this state.
bool TakeHeldState(const std::string& notePath, const ResumeNote& kept) {
    std::lock_guard<std::mutex> lock(heldStatesMutex);
    const auto held = heldStates.find(notePath);
    if (held == heldStates.end()) {
        return false;
    }
    const bool same = held->second.bytes == kept.bytes && SameState(held->second.hash, kept.hash);
    heldStates.erase(held);
    return same;
}

// Read again in pieces of this size.
constexpr std::size_t kRehashBytes = 1024 * 1024;

} // namespace

void TransferSink::ForgetHeldParts() {
    std::lock_guard<std::mutex> lock(heldStatesMutex);
    heldStates.clear();
}

TransferSink::TransferSink(const std::string& target, const ResumeNote& kept)
    : resumable_(true), partPath_(KeptPartPath(target)), notePath_(ResumeNotePath(target)),
      note_(kept), part_(PartFile::Kept(target, partPath_, kept.bytes)) {
    if (!part_->IsOpen()) {
        MarkFailed();
        return;
    }
    if (part_->KeptBytes() != kept.bytes || kept.bytes == 0) {
        StartAt(0, Sha256(), {});
        note_.validator.clear();
        return;
    }
    StartAt(kept.bytes, kept.hash, {kept.syncedBytes, kept.syncedHash});
    if (!TakeHeldState(notePath_, kept)) {
        // The digest is rebuilt from the bytes on the disk, before any byte
        // of this attempt, on the hasher's thread: reading them costs what
        // the disk costs, far less than fetching them again, and whatever
        // changed them shows in the file's digest.
        rehashing_ = true;
        StartStages(
            [this, bytes = kept.bytes, synced = kept.syncedBytes] { RehashKept(bytes, synced); });
    }
}

void TransferSink::RehashKept(std::uint64_t bytes, std::uint64_t synced) {
    Sha256 hash;
    Sha256 atSynced;
    const FileReader reader(partPath_);
    std::vector<unsigned char> buffer(kRehashBytes);
    bool read = reader.IsOpen() && reader.Size() >= bytes;
    for (std::uint64_t done = 0; read && done < bytes;) {
        if (abandon_.load()) {
            return; // rehashing_ stays: nothing of this attempt is kept
        }
        // Pieces end at the synced mark, whose state the note keeps too.
        const std::uint64_t end = done < synced ? synced : bytes;
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kRehashBytes, end - done));
        read = reader.ReadAt(done, buffer.data(), length);
        hash.Add(buffer.data(), length);
        done += length;
        if (done == synced) {
            atSynced = hash;
        }
    }
    hasher_ = hash;
    rehashFailed_ = !read;
    {
        std::lock_guard<std::mutex> lock(markMutex_);
        syncedPoint_ = {synced, atSynced};
    }
    rehashing_ = false;
}

void TransferSink::StartAt(std::uint64_t offset, const Sha256& hash,
                           const std::pair<std::uint64_t, Sha256>& synced) {
    hasher_ = hash;
    added_ = 0;
    offset_ = offset;
    hashedMarks_.clear();
    writtenMark_ = offset;
    syncedPoint_ = synced;
    notedBytes_ = offset;
    nextMark_ = offset + kNoteEveryBytes;
}

void TransferSink::Restart() {
    abandon_ = true;
    Join();
    abandon_ = false;
    rehashing_ = false;
    rehashFailed_ = false;
    if (!part_->Restart()) {
        MarkFailed();
    }
    StartAt(0, Sha256(), {});
    noteFile_.reset();
    RemoveFile(notePath_); // it counts bytes that are no longer there
}

void TransferSink::SetValidator(const std::string& validator) {
    note_.validator = validator;
}

void TransferSink::HasherAt(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(markMutex_);
    hashedMarks_.emplace_back(bytes, hasher_);
    NoteWhatIsSafe();
}

void TransferSink::WrittenTo(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(markMutex_);
    writtenMark_ = bytes;
    NoteWhatIsSafe();
}

void TransferSink::NoteWhatIsSafe() {
    // The last mark that both the hasher and the writes have passed;
    // whichever lags, a later mark makes good. What the disk has stays what
    // the last cut flushed. (A note is rewritten in place: a write to the
    // page cache, cheap enough for the stages' own threads.)
    const std::pair<std::uint64_t, Sha256>* written = &syncedPoint_;
    for (const auto& mark : hashedMarks_) {
        if (mark.first <= writtenMark_) {
            written = &mark;
        }
    }
    if (written->first > notedBytes_) {
        notedBytes_ = written->first;
        WriteNote(*written, syncedPoint_);
    }
}

void TransferSink::WriteNote(const std::pair<std::uint64_t, Sha256>& written,
                             const std::pair<std::uint64_t, Sha256>& synced) {
    if (note_.validator.empty()) {
        return;
    }
    ResumeNote note = note_;
    note.bytes = written.first;
    note.hash = written.second;
    note.boot = BootIdentity();
    note.syncedBytes = synced.first;
    note.syncedHash = synced.second;
    if (!noteFile_) {
        noteFile_ = std::make_unique<RewrittenFile>(notePath_);
    }
    noteFile_->Write(ResumeNoteText(note));
}

void TransferSink::Keep() {
    // A part still being read again stays as its note has it, for the next
    // attempt to read again.
    abandon_ = true;
    Join();
    if (!resumable_ || dropped_ || rehashing_.load()) {
        return;
    }
    if (failed_.load() || rehashFailed_ || note_.validator.empty() || !part_->Sync()) {
        Drop();
        return;
    }
    // Every byte is on the disk now.
    syncedPoint_ = {offset_ + added_, hasher_};
    WriteNote(syncedPoint_, syncedPoint_);
    std::lock_guard<std::mutex> lock(heldStatesMutex);
    heldStates[notePath_] = HeldState{syncedPoint_.first, hasher_};
}

void TransferSink::Drop() {
    abandon_ = true;
    Join();
    dropped_ = true;
    part_->Discard();
    if (resumable_) {
        noteFile_.reset();
        RemoveFile(notePath_);
    }
}

TransferSink::~TransferSink() {
    abandon_ = true;
    Join();
}

bool TransferSink::IsOpen() const {
    return part_->IsOpen();
}

void TransferSink::MarkFailed() {
    std::lock_guard<std::mutex> lock(failureMutex_);
    if (!failed_.load()) {
        failure_ = part_->Failure(); // on the thread whose write failed
    }
    failed_ = true;
}

SystemFailure TransferSink::Failure() const {
    std::lock_guard<std::mutex> lock(failureMutex_);
    return failure_;
}

void TransferSink::DigestFrom(std::vector<DigestMark> kept) {
    if (!kept.empty()) {
        unhashed_ = kept.size() * kDigestMarkBytes;
        hasher_ = HasherAtMark(kept, kept.size() - 1);
    }
    marks_ = std::move(kept);
    marking_ = true;
}

void TransferSink::Hash(const char* data, std::size_t length) {
    if (marking_) {
        AddMarked(hasher_, data, length, marks_);
    } else {
        hasher_.Add(data, length);
    }
}

void TransferSink::Add(const QByteArray& bytes) {
    const auto length = static_cast<std::size_t>(bytes.size());
    const auto unhashed = static_cast<std::size_t>(std::min<std::uint64_t>(length, unhashed_));
    unhashed_ -= unhashed;
    added_ += length;
    if (!writer_ && added_ <= kHereBytes) {
        if (!part_->Write(bytes.constData(), length)) {
            MarkFailed();
        }
        Hash(bytes.constData() + unhashed, length - unhashed);
        return;
    }
    if (!writer_) {
        StartStages({});
    }
    writer_->Add(bytes);
    if (unhashed < length) {
        hasherStage_->Add(bytes, unhashed);
    }
    // A kept part is noted as it grows: a kill or a power cut loses what
    // came since the last note, never more.
    if (resumable_ && offset_ + added_ >= nextMark_) {
        nextMark_ = offset_ + added_ + kNoteEveryBytes;
        writer_->Mark(offset_ + added_);
        hasherStage_->Mark(offset_ + added_);
    }
}

void TransferSink::StartStages(std::function<void()> firstHash) {
    // From here on the part file and the hasher belong to their stages,
    // until Join. Writing and hashing run side by side.
    writer_ = std::make_unique<Stage>(
        [this](const char* data, std::size_t length) {
            if (!part_->Write(data, length)) {
                MarkFailed();
            }
            unflushed_ += length;
            if (unflushed_ >= kWriteBackEveryBytes) {
                unflushed_ = 0;
                part_->StartWriteBack();
            }
        },
        [this](std::uint64_t at) { WrittenTo(at); });
    hasherStage_ = std::make_unique<Stage>(
        [this](const char* data, std::size_t length) { Hash(data, length); },
        [this](std::uint64_t at) { HasherAt(at); }, std::move(firstHash));
}

void TransferSink::Join() {
    writer_.reset();
    hasherStage_.reset();
}

std::optional<TransferSink::Outcome>
TransferSink::Commit(const std::optional<std::string>& expected) {
    Join();
    Outcome outcome;
    // A kept part that could not be read again is of no known bytes.
    outcome.digest = rehashFailed_ ? std::string() : hasher_.FinalHex();
    if (expected && outcome.digest != *expected) {
        Drop(); // the target stays; nothing of these bytes is tried again
        return outcome;
    }
    if (!part_->Commit(&outcome.replaced)) {
        MarkFailed();
        Drop();
        return std::nullopt;
    }
    if (resumable_) {
        noteFile_.reset();
        RemoveFile(notePath_);
    }
    outcome.committed = true;
    return outcome;
}
