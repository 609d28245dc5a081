// A chunk index: a large file of a release as the chunker cuts it, each
// chunk's length and SHA-256, published beside the release so that a
// launcher holding an older copy fetches only the chunks it lacks. The list
// names every index by its size and digest ("C" records), so whatever signs
// the list signs the indexes too.
//
// The bytes, all numbers little-endian:
//   "TLCI" u32 version (1)
//   u64 file size, 32 bytes file SHA-256
//   u32 least, u32 average, u32 most (the chunker's sizes)
//   u32 chunk count
//   count times: u32 length, 32 bytes SHA-256
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "filelist/chunker.h"

// The file's size, digest and chunks, and the sizes it was cut by.
struct ChunkIndex : FileChunks {
    ChunkSizes sizes;
};

inline constexpr std::size_t kChunkIndexHeaderBytes = 64;
inline constexpr std::size_t kChunkIndexEntryBytes = 36;

// Where a release keeps its indexes, below the folder that holds List.txt,
// each under the hexadecimal digest of its own bytes: a name that never
// stands for other bytes, however often the release is published.
inline constexpr const char* kChunkIndexFolder = "List.txt.chunks";
std::string ChunkIndexPath(const Digest& indexDigest); // "List.txt.chunks\<hex>"

std::string WriteChunkIndex(const ChunkIndex& index);

// The most bytes an index of a file of `fileSize` bytes can hold: one chunk
// for every kLeastUsableChunk bytes and a shorter one at the end, and never
// more than kMostChunkIndexBytes (an index of a 29 GiB file cut by the
// published sizes fits in it 50 times over). A listed index larger than
// that is none a chunker wrote: it is never fetched.
inline constexpr std::uint64_t kMostChunkIndexBytes = 32 * 1024 * 1024;
std::uint64_t MostChunkIndexBytes(std::uint64_t fileSize);

// What keeps bytes from being an index, or nullptr for an index: one whose
// chunks a chunker with its sizes could have cut (every length within the
// most, all but the last at least the least) and add up to its file.
const char* ParseChunkIndex(std::string_view bytes, ChunkIndex& index);
