#include "filelist/chunker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "platform/filesystem.h"

namespace {

// splitmix64 from a fixed seed: a table that any system rebuilds bit for
// bit, with no 2 KiB of digits in the source.
std::array<std::uint64_t, 256> MakeGearTable() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x746f7276616e6965ULL;
    for (std::uint64_t& value : table) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        value = z ^ (z >> 31);
    }
    return table;
}

const std::array<std::uint64_t, 256> kGear = MakeGearTable();

int Log2(std::uint32_t power) {
    int bits = 0;
    while ((1u << bits) < power) {
        ++bits;
    }
    return bits;
}

// A mask of `bits` ones at the top of the hash: the gear hash's high bits
// are the ones that every one of the last 64 bytes has moved.
std::uint64_t TopMask(int bits) {
    return bits <= 0 ? 0 : ~0ULL << (64 - bits);
}

constexpr std::size_t kReadBytes = 8 << 20;

} // namespace

bool AreUsableChunkSizes(const ChunkSizes& sizes) {
    return sizes.least >= kLeastUsableChunk && sizes.least < sizes.average &&
           sizes.average < sizes.most && sizes.most <= 16u * 1024 * 1024 &&
           (sizes.average & (sizes.average - 1)) == 0;
}

const std::uint64_t* GearTable() {
    return kGear.data();
}

Chunker::Chunker(const ChunkSizes& sizes)
    : sizes_(sizes), hardMask_(TopMask(Log2(sizes.average) + 2)),
      easyMask_(TopMask(Log2(sizes.average) - 2)) {}

namespace {

constexpr int kWindow = 64; // bytes a gear hash remembers

// The hash of the window that ends just before data[at].
std::uint64_t WarmHash(const unsigned char* data, std::size_t at) {
    std::uint64_t hash = 0;
    for (std::size_t i = at - kWindow; i < at; ++i) {
        hash = (hash << 1) + kGear[data[i]];
    }
    return hash;
}

// The first p in [from, to) whose window (data[p-63..p]) hashes to no bit
// under mask, or `to`; from >= 64.
std::size_t FirstHitSerial(const unsigned char* data, std::size_t from, std::size_t to,
                           std::uint64_t mask) {
    std::uint64_t hash = WarmHash(data, from);
    for (std::size_t p = from; p < to; ++p) {
        hash = (hash << 1) + kGear[data[p]];
        if ((hash & mask) == 0) {
            return p;
        }
    }
    return to;
}

// The same, in lanes: one hash is a chain of dependent steps, which leaves
// most of a core idle; several blocks side by side fill it. Each block warms
// its own hash on the 64 bytes before it, so every position sees the hash
// the serial scan gives it. A position hits when its hash is below the
// mask's lowest bit; two positions of four lanes are checked at once, by
// their least hash, and a hit is then found exactly, lane by lane.
std::size_t FirstHit(const unsigned char* data, std::size_t from, std::size_t to,
                     std::uint64_t mask) {
    constexpr std::size_t kLanes = 4; // more were no faster here: the loads bind it
    constexpr std::size_t kBlock = 4096;
    const std::uint64_t* gear = kGear.data();
    const std::uint64_t below = ~mask + 1; // (mask & h) == 0 exactly when h < below
    std::size_t group = from;
    for (; to - group >= kLanes * kBlock; group += kLanes * kBlock) {
        const unsigned char* a = data + group;
        std::uint64_t h0 = WarmHash(data, group);
        std::uint64_t h1 = WarmHash(data, group + kBlock);
        std::uint64_t h2 = WarmHash(data, group + 2 * kBlock);
        std::uint64_t h3 = WarmHash(data, group + 3 * kBlock);
        std::size_t i = 0;
        for (; i < kBlock; i += 2) {
            h0 = (h0 << 1) + gear[a[i]];
            h1 = (h1 << 1) + gear[a[i + kBlock]];
            h2 = (h2 << 1) + gear[a[i + 2 * kBlock]];
            h3 = (h3 << 1) + gear[a[i + 3 * kBlock]];
            std::uint64_t least = std::min(std::min(h0, h1), std::min(h2, h3));
            h0 = (h0 << 1) + gear[a[i + 1]];
            h1 = (h1 << 1) + gear[a[i + 1 + kBlock]];
            h2 = (h2 << 1) + gear[a[i + 1 + 2 * kBlock]];
            h3 = (h3 << 1) + gear[a[i + 1 + 3 * kBlock]];
            least = std::min(least, std::min(std::min(h0, h1), std::min(h2, h3)));
            if (least < below) {
                break;
            }
        }
        if (i == kBlock) {
            continue;
        }
        // The earliest position wins: a lane that has not hit yet may still
        // hit later in its block, before the next lane's block begins.
        for (std::size_t l = 0; l < kLanes; ++l) {
            const std::size_t start = group + l * kBlock;
            const std::size_t hit = FirstHitSerial(data, start + i, start + kBlock, mask);
            if (hit < start + kBlock) {
                return hit;
            }
        }
    }
    return group < to ? FirstHitSerial(data, group, to, mask) : to;
}

} // namespace

std::size_t Chunker::Cut(const unsigned char* data, std::size_t available) const {
    if (available <= sizes_.least) {
        return available;
    }
    // A cut after data[p] makes the chunk p + 1 bytes long: hard to make up
    // to the average length, easy beyond it, and forced at the most.
    const std::size_t end = std::min<std::size_t>(available, sizes_.most);
    const std::size_t hardTo = std::min<std::size_t>(end, sizes_.average);
    std::size_t p = FirstHit(data, sizes_.least, hardTo, hardMask_);
    if (p < hardTo) {
        return p + 1;
    }
    p = FirstHit(data, hardTo, end, easyMask_);
    return p < end ? p + 1 : end;
}

bool CutFile(const std::string& path, const ChunkSizes& sizes, bool wholeDigest, FileChunks& out,
             const std::function<bool()>& stop, FileStamp* after, bool* opened) {
    out = FileChunks();
    const FileReader file(path);
    if (opened != nullptr) {
        *opened = file.IsOpen();
    }
    if (!file.IsOpen()) {
        return false;
    }
    const std::uint64_t size = file.Size();
    // Room for a whole chunk past any cut, so that each is cut in one piece.
    const std::size_t capacity = std::max<std::size_t>(kReadBytes, 2 * std::size_t{sizes.most});
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
    unsigned char* const data = buffer.get();
    const Chunker chunker(sizes);
    Sha256 whole;
    std::uint64_t read = 0;
    std::size_t filled = 0;
    std::size_t at = 0;
    std::vector<std::pair<std::size_t, std::size_t>> cuts; // in the buffer: start, length
    while (at < filled || read < size) {
        if (stop && stop()) {
            return false;
        }
        std::memmove(data, data + at, filled - at);
        filled -= at;
        at = 0;
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity - filled, size - read));
        if (!file.ReadAt(read, data + filled, length)) {
            return false;
        }
        // The whole file's digest, the cuts and the chunks' digests are
        // independent: they share the cores.
        std::future<void> wholeHashed;
        if (wholeDigest) {
            wholeHashed = std::async(std::launch::async, [&whole, &out, data, filled, length] {
                AddMarked(whole, data + filled, length, out.marks);
            });
        }
        filled += length;
        read += length;
        cuts.clear();
        while (at < filled && (filled - at >= sizes.most || read == size)) {
            const std::size_t chunk = chunker.Cut(data + at, filled - at);
            cuts.emplace_back(at, chunk);
            at += chunk;
        }
        const std::size_t first = out.chunks.size();
        out.chunks.resize(first + cuts.size());
        const auto hash = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                Sha256 chunk;
                chunk.Add(data + cuts[k].first, cuts[k].second);
                out.chunks[first + k] =
                    ChunkEntry{static_cast<std::uint32_t>(cuts[k].second), chunk.FinalDigest()};
            }
        };
        const std::size_t half = cuts.size() / 2;
        std::future<void> firstHalf = std::async(std::launch::async, hash, 0, half);
        hash(half, cuts.size());
        firstHalf.get();
        if (wholeHashed.valid()) {
            wholeHashed.get();
        }
    }
    if (after != nullptr && !file.Stamp(*after)) {
        return false;
    }
    out.size = size;
    if (wholeDigest) {
        out.digest = whole.FinalDigest();
    }
    return true;
}
