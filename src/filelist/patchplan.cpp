#include "filelist/patchplan.h"

#include <cstring>
#include <unordered_map>

namespace {

struct DigestKey {
    std::size_t operator()(const Digest& digest) const {
        std::size_t value;
        std::memcpy(&value, digest.bytes.data(), sizeof value); // already uniform
        return value;
    }
};

constexpr std::uint64_t kNowhere = ~0ULL;

} // namespace

PatchPlan PlanPatch(const FileChunks& wanted, const FileChunks& old, std::uint64_t mergeWithin,
                    std::uint64_t mostRange) {
    // Where the old copy holds each of its chunks (the first, of repeats).
    std::unordered_map<Digest, std::uint64_t, DigestKey> where;
    where.reserve(old.chunks.size());
    std::uint64_t at = 0;
    for (const ChunkEntry& chunk : old.chunks) {
        where.emplace(chunk.digest, at);
        at += chunk.length;
    }
    const std::size_t count = wanted.chunks.size();
    std::vector<std::uint64_t> from(count, kNowhere);
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = where.find(wanted.chunks[i].digest);
        // The same digest with another length would be a collision; it is
        // fetched, and the file's own digest is the judge in any case.
        if (found != where.end() && found->second + wanted.chunks[i].length <= old.size) {
            from[i] = found->second;
        }
    }
    std::vector<std::uint64_t> offsets(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        offsets[i + 1] = offsets[i] + wanted.chunks[i].length;
    }
    // Copied runs shorter than the bound between two fetched ones are
    // fetched too, when the range stays within its most. One pass: each
    // chunk is looked at a bounded number of times, whatever an index holds.
    for (std::size_t i = 0; i < count;) {
        if (from[i] != kNowhere) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t end = i + 1; // past the fetched run
        for (;;) {
            while (end < count && from[end] == kNowhere) {
                ++end;
            }
            std::size_t next = end; // past the copied run after it
            while (next < count && from[next] != kNowhere) {
                ++next;
            }
            if (next < count && offsets[next] - offsets[end] < mergeWithin &&
                offsets[next] + wanted.chunks[next].length - offsets[start] <= mostRange) {
                for (std::size_t k = end; k < next; ++k) {
                    from[k] = kNowhere;
                }
                end = next; // the same run, now longer
                continue;
            }
            i = next;
            break;
        }
    }
    PatchPlan plan;
    for (std::size_t i = 0; i < count;) {
        if (from[i] != kNowhere) {
            // Chunks that follow one another in the old copy too are one
            // piece: one read.
            PatchPiece piece{true, from[i], wanted.chunks[i].length, 0};
            ++i;
            while (i < count && from[i] == piece.from + piece.length) {
                piece.length += wanted.chunks[i].length;
                ++i;
            }
            plan.copiedBytes += piece.length;
            plan.pieces.push_back(piece);
            continue;
        }
        PatchRange range{offsets[i], 0, i, 0};
        while (i < count && from[i] == kNowhere &&
               (range.chunks == 0 || range.length + wanted.chunks[i].length <= mostRange)) {
            range.length += wanted.chunks[i].length;
            ++range.chunks;
            ++i;
        }
        plan.fetchedBytes += range.length;
        plan.pieces.push_back(PatchPiece{false, 0, range.length, plan.ranges.size()});
        plan.ranges.push_back(range);
    }
    return plan;
}
