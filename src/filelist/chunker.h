// Content-defined chunking: a file cut where its bytes say, so that an
// insertion or a deletion moves the cuts around it only, and two versions of
// a file share every chunk the change did not touch. A gear hash (one shift,
// one add and one table look-up a byte) decides the cuts; below the average
// length a cut is harder to make and above it easier ("normalised"), which
// keeps lengths close to the average between the least and the most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filelist/sha256.h"

struct ChunkSizes {
    std::uint32_t least = 64 * 1024;
    std::uint32_t average = 256 * 1024; // a power of two
    std::uint32_t most = 1024 * 1024;

    bool operator==(const ChunkSizes& other) const {
        return least == other.least && average == other.average && most == other.most;
    }
    bool operator!=(const ChunkSizes& other) const { return !(*this == other); }
};

// Sizes a chunker can cut by: kLeastUsableChunk <= least < average < most
// <= 16 MiB, the average a power of two.
inline constexpr std::uint32_t kLeastUsableChunk = 4096;
bool AreUsableChunkSizes(const ChunkSizes& sizes);

// Where a cut falls depends only on the 64 bytes before it (the gear hash
// forgets older ones), never on where the chunk began: so the same bytes
// are cut alike at any offset, and the work splits across lanes.
class Chunker {
public:
    explicit Chunker(const ChunkSizes& sizes = ChunkSizes());

    // The length of the chunk that starts at data. `available` is at least
    // the most a chunk holds, or what is left of the file: its last chunk.
    std::size_t Cut(const unsigned char* data, std::size_t available) const;

    const ChunkSizes& Sizes() const { return sizes_; }

private:
    ChunkSizes sizes_;
    std::uint64_t hardMask_; // up to the average length
    std::uint64_t easyMask_; // beyond it
};

// The 256 values of the gear table: fixed for ever, since the publisher's
// cuts and the launcher's must fall on the same bytes.
const std::uint64_t* GearTable();

// One chunk of a file: its length and its digest.
struct ChunkEntry {
    std::uint32_t length = 0;
    Digest digest;

    bool operator==(const ChunkEntry& other) const {
        return length == other.length && digest == other.digest;
    }
    bool operator!=(const ChunkEntry& other) const { return !(*this == other); }
};

// A file cut by the chunker: its size, its chunks in order and, when asked
// for, the SHA-256 of the whole.
struct FileChunks {
    std::uint64_t size = 0;
    Digest digest;
    std::vector<ChunkEntry> chunks;
    // The whole file's digest at each whole MiB (filelist/sha256.h), where
    // they were taken in the read that hashed the chunks: a patch that keeps
    // the start of the file digests only what follows it. No index holds
    // them.
    std::vector<DigestMark> marks;
};

// Reads the file at path once, cutting it and hashing each chunk (and the
// whole file when `wholeDigest`); false when it cannot be read to its end.
// `stop`, when given, is asked between reads: true gives up. `after` gets
// the stamp of the file read, once its last byte is in; `opened` says
// whether it could be opened at all.
bool CutFile(const std::string& path, const ChunkSizes& sizes, bool wholeDigest, FileChunks& out,
             const std::function<bool()>& stop = nullptr, FileStamp* after = nullptr,
             bool* opened = nullptr);
