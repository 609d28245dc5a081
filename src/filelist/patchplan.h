// How a file is built from its old copy and from ranges of the new one: the
// new version's chunks, in order, each taken from where the old copy holds
// the same bytes or fetched from the server. Fetched chunks that follow one
// another go in one range, and so do two ranges with little between them:
// a request costs more than a few bytes. Every range is one ascending span,
// within a bound, since many servers answer one range a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filelist/chunker.h"

// Two ranges this close are fetched as one, the bytes between them with
// them; and no range is longer than this.
inline constexpr std::uint64_t kMergeRangesWithin = 128 * 1024;
inline constexpr std::uint64_t kMostRangeBytes = 8 * 1024 * 1024;

struct PatchRange {
    std::uint64_t first = 0; // byte of the new file
    std::uint64_t length = 0;
    std::size_t firstChunk = 0; // of the index: the chunks it brings
    std::size_t chunks = 0;
};

// One piece of the new file, in order: copied from the old copy, or a
// range from the server.
struct PatchPiece {
    bool copied = false;
    std::uint64_t from = 0; // byte of the old copy, when copied
    std::uint64_t length = 0;
    std::size_t range = 0; // of the plan's ranges, when fetched
};

struct PatchPlan {
    std::vector<PatchPiece> pieces;
    std::vector<PatchRange> ranges;
    std::uint64_t copiedBytes = 0;
    std::uint64_t fetchedBytes = 0;
};

// `wanted` is the new version as its index gives it, `old` the old copy as
// the same chunker cut it.
PatchPlan PlanPatch(const FileChunks& wanted, const FileChunks& old,
                    std::uint64_t mergeWithin = kMergeRangesWithin,
                    std::uint64_t mostRange = kMostRangeBytes);
