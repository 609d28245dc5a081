// Where a transfer's body goes on its way to the disk: a part file beside
// the target, the digest of the bytes on the way, and, for a large file,
// the note that lets a later attempt go on from what arrived.
#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filelist/sha256.h"
#include "platform/filesystem.h"
#include "update/resumenote.h"

class PartFile;

// Where a transfer's body goes: a part file beside the target, and the
// digest of the bytes written. A large body is written on one thread and
// hashed on another, side by side, so that the window's thread only hands
// the bytes over and several large files are saved at once; a small one is
// dealt with at once, where threads would cost more than the work.
class TransferSink {
public:
    explicit TransferSink(const std::string& target);
    // A large file's: its part stays beside the target under a name of its
    // own when the transfer is cut, with a note of what it holds, written
    // as the bytes reach the disk. `kept`, when it holds bytes, is the note
    // of an earlier attempt: the part goes on from there.
    TransferSink(const std::string& target, const ResumeNote& kept);
    // Waits for the thread, if any; a part never committed leaves nothing.
    ~TransferSink();
    // A new run: every kept part is read again before it is resumed, as one
    // an earlier process kept.
    static void ForgetHeldParts();
    TransferSink(const TransferSink&) = delete;
    TransferSink& operator=(const TransferSink&) = delete;

    bool IsOpen() const;
    void Add(const QByteArray& bytes);
    // A patch's, before any byte: the digest's marks are taken, for
    // TakeMarks. The bytes up to the last of `kept` (the file's own marks)
    // are written and not hashed, since the patch checks them itself: the
    // digest goes on from that mark.
    void DigestFrom(std::vector<DigestMark> kept);
    // The marks of the file's digest, once committed; none unless
    // DigestFrom asked for them.
    std::vector<DigestMark> TakeMarks() { return std::move(marks_); }
    // Bytes the part held from an earlier attempt, before this one's.
    std::uint64_t KeptBytes() const { return offset_; }
    bool Resumable() const { return resumable_; }
    // The server sends the file from its first byte after all.
    void Restart();
    // The version of the file the bytes are of; without one nothing is kept
    // for a later attempt, which could not ask for the same version.
    void SetValidator(const std::string& validator);
    // The attempt ends without the file: what arrived stays for the next,
    // noted; or nothing of it stays.
    void Keep();
    void Drop();
    // A write has failed (a full disk): the transfer may end at once.
    bool Failed() const { return failed_.load(); }
    // The system's reason, once Failed() or a commit has failed.
    SystemFailure Failure() const;
    // The digest of the bytes; and, unless `expected` is given and differs
    // from it, the file put in the target's place, which until then is
    // untouched. Nothing when a write or the commit failed. Once only.
    struct Outcome {
        std::string digest;
        bool committed = false;
        bool replaced = false; // something stood in the target's place
    };
    std::optional<Outcome> Commit(const std::optional<std::string>& expected);

private:
    class Stage;
    void Join();

    void MarkFailed();
    // The writer's and the hasher's threads; `firstHash` runs on the
    // hasher's before any chunk.
    void StartStages(std::function<void()> firstHash);
    // The kept part's first `bytes` read again into the hasher, and its
    // state at `synced` taken on the way.
    void RehashKept(std::uint64_t bytes, std::uint64_t synced);
    // The part goes on after `offset` bytes, hashed to `hash`, of which
    // the disk has `synced`.
    void StartAt(std::uint64_t offset, const Sha256& hash,
                 const std::pair<std::uint64_t, Sha256>& synced);
    // The marks of a kept part: the hasher's state at each, and the last
    // the writes have passed. A note counts what both the hasher and the
    // writes have passed, and apart from that what is on the disk (what the
    // last cut flushed).
    void HasherAt(std::uint64_t bytes);
    void WrittenTo(std::uint64_t bytes);
    void NoteWhatIsSafe(); // with markMutex_ held
    void WriteNote(const std::pair<std::uint64_t, Sha256>& written,
                   const std::pair<std::uint64_t, Sha256>& synced);

    bool resumable_ = false;
    bool dropped_ = false;
    std::atomic<bool> rehashing_{false}; // until the kept bytes are read again
    std::atomic<bool> abandon_{false};   // the reading again may stop
    bool rehashFailed_ = false;
    std::string partPath_;
    std::string notePath_;
    std::unique_ptr<RewrittenFile> noteFile_; // opened at the first note
    ResumeNote note_;
    std::uint64_t offset_ = 0;
    std::uint64_t nextMark_ = 0;
    std::mutex markMutex_;
    std::deque<std::pair<std::uint64_t, Sha256>> hashedMarks_;
    std::uint64_t writtenMark_ = 0;
    std::pair<std::uint64_t, Sha256> syncedPoint_;
    std::uint64_t notedBytes_ = 0;

    std::unique_ptr<PartFile> part_;
    std::atomic<bool> failed_{false};
    mutable std::mutex failureMutex_;
    SystemFailure failure_;
    void Hash(const char* data, std::size_t length); // on the hasher's thread, once it has one
    Sha256 hasher_;
    std::uint64_t unhashed_ = 0; // of the bytes still to come
    bool marking_ = false;
    std::vector<DigestMark> marks_;
    std::uint64_t added_ = 0;
    std::uint64_t unflushed_ = 0; // on the writer's thread
    std::unique_ptr<Stage> writer_;
    std::unique_ptr<Stage> hasherStage_;
};

// A save that failed, as the log says it: the file, and the system's words.
SystemFailure SaveFailure(const std::string& target, SystemFailure failure);
