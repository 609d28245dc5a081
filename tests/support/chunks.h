// Bytes in memory as the chunker cuts them, and the index of them that
// release-publish would write: what the tests compare the launcher with.
#pragma once

#include <string>
#include <vector>

#include "filelist/chunkindex.h"
#include "support/testdata.h"

inline std::vector<ChunkEntry> CutBytes(const std::string& bytes,
                                        const ChunkSizes& sizes = ChunkSizes()) {
    const Chunker chunker(sizes);
    std::vector<ChunkEntry> chunks;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = chunker.Cut(data + at, bytes.size() - at);
        Sha256 hash;
        hash.Add(data + at, length);
        chunks.push_back(ChunkEntry{static_cast<std::uint32_t>(length), hash.FinalDigest()});
        at += length;
    }
    return chunks;
}

inline ChunkIndex IndexOf(const std::string& bytes) {
    ChunkIndex index;
    index.chunks = CutBytes(bytes, index.sizes);
    index.size = bytes.size();
    Digest::FromHex(DigestOf(bytes), index.digest);
    return index;
}
