#include "filelist/chunkindex.h"

#include <cstring>

namespace {

constexpr char kMagic[4] = {'T', 'L', 'C', 'I'};
constexpr std::uint32_t kVersion = 1;

void Put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint64_t Get(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

} // namespace

std::string ChunkIndexPath(const Digest& indexDigest) {
    return std::string(kChunkIndexFolder) + "\\" + indexDigest.Hex();
}

std::string WriteChunkIndex(const ChunkIndex& index) {
    std::string out;
    out.reserve(kChunkIndexHeaderBytes + index.chunks.size() * kChunkIndexEntryBytes);
    out.append(kMagic, sizeof kMagic);
    Put(out, kVersion, 4);
    Put(out, index.size, 8);
    out.append(reinterpret_cast<const char*>(index.digest.bytes.data()), 32);
    Put(out, index.sizes.least, 4);
    Put(out, index.sizes.average, 4);
    Put(out, index.sizes.most, 4);
    Put(out, index.chunks.size(), 4);
    for (const ChunkEntry& chunk : index.chunks) {
        Put(out, chunk.length, 4);
        out.append(reinterpret_cast<const char*>(chunk.digest.bytes.data()), 32);
    }
    return out;
}

std::uint64_t MostChunkIndexBytes(std::uint64_t fileSize) {
    const std::uint64_t chunks = fileSize / kLeastUsableChunk + 1;
    if (chunks > (kMostChunkIndexBytes - kChunkIndexHeaderBytes) / kChunkIndexEntryBytes) {
        return kMostChunkIndexBytes;
    }
    return kChunkIndexHeaderBytes + chunks * kChunkIndexEntryBytes;
}

const char* ParseChunkIndex(std::string_view bytes, ChunkIndex& index) {
    index = ChunkIndex();
    if (bytes.size() < kChunkIndexHeaderBytes || std::memcmp(bytes.data(), kMagic, 4) != 0) {
        return "not a chunk index";
    }
    if (Get(bytes, 4, 4) != kVersion) {
        return "a chunk index of another version";
    }
    if (bytes.size() > kMostChunkIndexBytes) {
        return "a chunk index larger than any file needs";
    }
    const std::uint64_t count = Get(bytes, 60, 4);
    if ((bytes.size() - kChunkIndexHeaderBytes) % kChunkIndexEntryBytes != 0 ||
        (bytes.size() - kChunkIndexHeaderBytes) / kChunkIndexEntryBytes != count) {
        return "a chunk index cut short or with bytes after its end";
    }
    ChunkIndex read;
    read.size = Get(bytes, 8, 8);
    std::memcpy(read.digest.bytes.data(), bytes.data() + 16, 32);
    read.sizes.least = static_cast<std::uint32_t>(Get(bytes, 48, 4));
    read.sizes.average = static_cast<std::uint32_t>(Get(bytes, 52, 4));
    read.sizes.most = static_cast<std::uint32_t>(Get(bytes, 56, 4));
    if (!AreUsableChunkSizes(read.sizes)) {
        return "a chunk index with chunk sizes no chunker cuts by";
    }
    read.chunks.resize(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < read.chunks.size(); ++i) {
        const std::size_t at = kChunkIndexHeaderBytes + i * kChunkIndexEntryBytes;
        ChunkEntry& chunk = read.chunks[i];
        chunk.length = static_cast<std::uint32_t>(Get(bytes, at, 4));
        std::memcpy(chunk.digest.bytes.data(), bytes.data() + at + 4, 32);
        const bool last = i + 1 == read.chunks.size();
        if (chunk.length == 0 || chunk.length > read.sizes.most ||
            (!last && chunk.length < read.sizes.least)) {
            return "a chunk index with a chunk of a length no chunker cuts";
        }
        total += chunk.length;
    }
    if (total != read.size) {
        return "a chunk index whose chunks are not its file";
    }
    index = std::move(read);
    return nullptr;
}
