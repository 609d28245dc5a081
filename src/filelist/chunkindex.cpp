/*
 * Turns a chunk index into bytes and back, with each field at a fixed offset, so the writer's
 * order of appends and the parser's offsets must change together. The parser fills a local index
 * and hands it over only after the last check, so refused bytes leave the caller's index empty.
 * Nothing here compares the bytes with a digest.
 */
#include "filelist/chunkindex.h"

#include <cstring>

#include "filelist/binaryfile.h"

namespace {

constexpr char kMagic[4] = {'T', 'L', 'C', 'I'};
constexpr std::uint32_t kVersion = 1;

} // namespace

std::string ChunkIndexPath(const Digest& indexDigest) {
    return std::string(kChunkIndexFolder) + "\\" + indexDigest.Hex();
}

std::string WriteChunkIndex(const ChunkIndex& index) {
    std::string out;
    out.reserve(kChunkIndexHeaderBytes + index.chunks.size() * kChunkIndexEntryBytes);
    out.append(kMagic, sizeof kMagic);
    PutLittle(out, kVersion, 4);
    PutLittle(out, index.size, 8);
    out.append(reinterpret_cast<const char*>(index.digest.bytes.data()), 32);
    PutLittle(out, index.sizes.least, 4);
    PutLittle(out, index.sizes.average, 4);
    PutLittle(out, index.sizes.most, 4);
    PutLittle(out, index.chunks.size(), 4);
    for (const ChunkEntry& chunk : index.chunks) {
        PutLittle(out, chunk.length, 4);
        out.append(reinterpret_cast<const char*>(chunk.digest.bytes.data()), 32);
    }
    return out;
}

std::uint64_t MostChunkIndexBytes(std::uint64_t fileSize) {
    const std::uint64_t chunks = fileSize / kLeastUsableChunk + 1;
    // Dividing the room after the header, rather than multiplying the count, keeps a huge fileSize
    // from overflowing before the cap applies. A file of 10000 bytes gives 10000 / 4096 + 1 = 3
    // chunks, so 64 + 3 * 36 = 172 bytes.
    if (chunks > (kMostChunkIndexBytes - kChunkIndexHeaderBytes) / kChunkIndexEntryBytes) {
        return kMostChunkIndexBytes;
    }
    return kChunkIndexHeaderBytes + chunks * kChunkIndexEntryBytes;
}

const char* ParseChunkIndex(std::string_view bytes, ChunkIndex& index) {
    index = ChunkIndex();
    // The length is tested first, so that the header reads below stay inside the bytes.
    if (bytes.size() < kChunkIndexHeaderBytes || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return "not a chunk index";
    }
    if (GetLittle(bytes, 4, 4) != kVersion) {
        return "a chunk index of another version";
    }
    if (bytes.size() > kMostChunkIndexBytes) {
        return "a chunk index larger than any file needs";
    }
    const std::uint64_t count = GetLittle(bytes, 60, 4);
    // The count must match the bytes present before it sizes the vector: 136 bytes hold exactly
    // (136 - 64) / 36 = 2 entries. A false count thus causes neither a huge allocation nor a read
    // past the end.
    if ((bytes.size() - kChunkIndexHeaderBytes) % kChunkIndexEntryBytes != 0 ||
        (bytes.size() - kChunkIndexHeaderBytes) / kChunkIndexEntryBytes != count) {
        return "a chunk index cut short or with bytes after its end";
    }
    ChunkIndex read;
    read.size = GetLittle(bytes, 8, 8);
    std::memcpy(read.digest.bytes.data(), bytes.data() + 16, 32);
    read.sizes.least = static_cast<std::uint32_t>(GetLittle(bytes, 48, 4));
    read.sizes.average = static_cast<std::uint32_t>(GetLittle(bytes, 52, 4));
    read.sizes.most = static_cast<std::uint32_t>(GetLittle(bytes, 56, 4));
    if (!AreUsableChunkSizes(read.sizes)) {
        return "a chunk index with chunk sizes no chunker cuts by";
    }
    read.chunks.resize(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < read.chunks.size(); ++i) {
        const std::size_t at = kChunkIndexHeaderBytes + i * kChunkIndexEntryBytes;
        ChunkEntry& chunk = read.chunks[i];
        chunk.length = static_cast<std::uint32_t>(GetLittle(bytes, at, 4));
        std::memcpy(chunk.digest.bytes.data(), bytes.data() + at + 4, 32);
        // Only the end of the file can leave a chunk shorter than the least, so the last one is
        // excused, though not from being empty.
        const bool last = i + 1 == read.chunks.size();
        if (chunk.length == 0 || chunk.length > read.sizes.most ||
            (!last && chunk.length < read.sizes.least)) {
            return "a chunk index with a chunk of a length no chunker cuts";
        }
        total += chunk.length;
    }
    // An index with no chunks passes when its file size is 0.
    if (total != read.size) {
        return "a chunk index whose chunks are not its file";
    }
    index = std::move(read);
    return nullptr;
}
