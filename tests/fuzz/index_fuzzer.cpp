// A chunk index as a hostile server may send it (before its digest is
// checked against the list, the parser must hold): an index that reads is
// the one its bytes write, and its chunks are a cut a chunker could make.
#include <cstddef>
#include <cstdint>
#include <string>

#include "filelist/chunkindex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ChunkIndex index;
    if (ParseChunkIndex(bytes, index) != nullptr) {
        if (!index.chunks.empty()) {
            __builtin_trap(); // nothing is kept of what does not read
        }
        return 0;
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const std::uint32_t length = index.chunks[i].length;
        if (length == 0 || length > index.sizes.most ||
            (i + 1 < index.chunks.size() && length < index.sizes.least)) {
            __builtin_trap();
        }
        total += length;
    }
    if (total != index.size || WriteChunkIndex(index) != bytes ||
        !AreUsableChunkSizes(index.sizes)) {
        __builtin_trap();
    }
    return 0;
}
