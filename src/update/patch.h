// A changed large file built from its old copy and the chunks it lacks:
// its chunk index comes first, then the old copy is cut as the index was,
// and the new file is written in order into a part beside it, each piece
// copied from the old copy or fetched as a range of the file. A start the
// old copy holds in place is checked chunk by chunk instead of digested
// again, where the cut has the digest's marks. The cut and the writing run
// on a thread of their own; the window's thread fetches the index and the
// ranges, and hands them over.
#pragma once

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filelist/chunkindex.h"
#include "filelist/patchplan.h"
#include "platform/filesystem.h"
#include "update/engine.h"

class TransferSink;

class Patch {
public:
    // `target` is the file (its old copy, and where the new one goes), and
    // `entry` the file as it was queued.
    Patch(std::string target, DownloadEntry entry);
    // Stops the thread; a part never committed leaves nothing.
    ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    const std::string target;
    const DownloadEntry entry;

    // The index's bytes, of the listed digest: nullptr, and the work
    // begins; or why it cannot serve.
    const char* UseIndex(const QByteArray& bytes);

    // The next range to ask for, in order, once the plan is made and while
    // what is held in memory for it stays within its bound.
    std::optional<std::size_t> NextRange();
    const PatchRange& Range(std::size_t index) const { return plan_.ranges[index]; }
    // A range's body, as asked for.
    void RangeArrived(std::size_t index, const QByteArray& bytes);

    // Why it failed, once it has; the window then fetches the file whole.
    std::optional<std::string> Failure() const;
    void Fail(const std::string& why);
    // Every piece is written: the part waits for its commit.
    bool Written() const { return written_.load(); }
    // Waits for the thread, then puts the part in the target's place if its
    // digest is the listed one. Once only.
    struct Outcome {
        bool committed = false;
        std::string digest;
        std::optional<SystemFailure> failure; // a write or the commit failed
    };
    Outcome Commit();
    // The new file's cut, as its index has it; read once it is written.
    const ChunkIndex& Index() const { return index_; }

    // Bytes of the old copy written into the part so far.
    std::uint64_t CopiedBytes() const { return copied_.load(); }
    // Bytes that came from the server: the index, and the ranges' bodies.
    std::uint64_t fetchedBytes = 0;
    // No more of it is wanted: the thread ends as soon as it can.
    void Stop();

private:
    void Work();
    // The start of the new file that the old copy holds in place, up to its
    // last whole MiB of which the old cut has the digest's mark: it is
    // copied and checked chunk by chunk, and the digest goes on from the
    // mark instead of hashing it again.
    void KeepStart(const FileChunks& old);
    bool CopyKeptStart(const FileReader& old);
    // The bytes are chunks first to end of the index, as it says.
    bool ChunksMatch(const char* bytes, std::size_t first, std::size_t end) const;
    bool WritePieces();
    bool Stopped();

    ChunkIndex index_;
    PatchPlan plan_;
    std::size_t keptChunks_ = 0; // of the index: the start that KeepStart keeps
    std::uint64_t keptBytes_ = 0;
    std::vector<DigestMark> keptMarks_; // the digest's, up to where it goes on
    std::unique_ptr<TransferSink> sink_;
    std::atomic<bool> planned_{false};
    std::atomic<bool> written_{false};
    std::atomic<std::uint64_t> copied_{0};

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<std::size_t, QByteArray> bodies_; // arrived, not yet written
    std::size_t nextRange_ = 0;
    std::uint64_t heldBytes_ = 0; // asked for or arrived, not yet written
    std::optional<std::string> failure_;
    bool stop_ = false;
    std::thread worker_;
};

// Within this much of memory a patch asks for more ranges.
inline constexpr std::uint64_t kMostPatchBytesHeld = 64 * 1024 * 1024;
// A patch asks for at most this many ranges (4096); a plan of more is
// fetched whole.
extern std::size_t mostPatchRanges;
// Patches at once: each reads and writes a large file.
inline constexpr std::size_t kMostPatchesAtOnce = 2;
