/*
 * Computes SHA-256 over data that arrives in pieces, and converts digests to and from hexadecimal.
 * Add passes whole 64-byte blocks to the active compress function and holds the remainder in the
 * hasher; Final pads a copy, so more data can be added afterwards. AddMarked saves the state at
 * regular offsets, and HasherAtMark makes a hasher that goes on from one of them. The compress
 * function is a single atomic pointer shared by all hashers, chosen at first use unless
 * UseSha256Engine has set it.
 */
#include "filelist/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "filelist/sha256_engines.h"
#include "platform/filesystem.h"

namespace {

// n must lie between 1 and 31: for 0 the left shift would be by 32, which is undefined.
inline std::uint32_t RotateRight(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

inline std::uint32_t LoadBigEndian(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

// Fills from the last byte back, so the low end of the value lands last: 0x0102 in 4 bytes gives
// 00 00 01 02.
inline void StoreBigEndian(unsigned char* p, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

// Null until an engine is first needed or set. Relaxed order is enough because the pointer
// publishes no other data.
std::atomic<Sha256Compress> activeCompress{nullptr};

Sha256Compress BestCompress() {
    const Sha256Compress accelerated = Sha256ShaExtensionsCompress();
    return accelerated != nullptr ? accelerated : &Sha256CompressPortable;
}

Sha256Compress ActiveCompress() {
    Sha256Compress compress = activeCompress.load(std::memory_order_relaxed);
    if (compress == nullptr) {
        compress = BestCompress();
        activeCompress.store(compress, std::memory_order_relaxed);
    }
    return compress;
}

} // namespace

alignas(16) const std::uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Updates hash in place, so consecutive calls chain; zero blocks leave it as it was. The data is
// loaded byte by byte and needs no alignment.
void Sha256CompressPortable(std::uint32_t hash[8], const unsigned char* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) {
            w[t] = LoadBigEndian(data + 4 * t);
        }
        // Each word builds on words 2, 7, 15 and 16 places back, so the schedule has to be filled
        // in ascending order.
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 =
                RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 =
                RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
        std::uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
            const std::uint32_t choose = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choose + kSha256RoundConstants[t] + w[t];
            const std::uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            // The shift runs from h up to a so that each variable takes its neighbour's old value.
            // t1 and t2 are computed before it for the same reason.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The state from before the block is added back in, and the sum is what the next block
        // starts from.
        hash[0] += a;
        hash[1] += b;
        hash[2] += c;
        hash[3] += d;
        hash[4] += e;
        hash[5] += f;
        hash[6] += g;
        hash[7] += h;
    }
}

bool Sha256EngineAvailable(Sha256Engine engine) {
    return engine == Sha256Engine::Portable || Sha256ShaExtensionsCompress() != nullptr;
}

// Takes effect for hashers already under way too: they look the engine up at each Add and Final
// and keep their state outside it. A refused engine leaves the current choice alone.
bool UseSha256Engine(Sha256Engine engine) {
    if (!Sha256EngineAvailable(engine)) {
        return false;
    }
    activeCompress.store(engine == Sha256Engine::Portable ? &Sha256CompressPortable
                                                          : Sha256ShaExtensionsCompress(),
                         std::memory_order_relaxed);
    return true;
}

// Asking settles the choice if none has been made yet.
Sha256Engine CurrentSha256Engine() {
    return ActiveCompress() == &Sha256CompressPortable ? Sha256Engine::Portable
                                                       : Sha256Engine::ShaExtensions;
}

// On return fewer than 64 bytes wait in block, and totalLength counts compressed bytes only,
// without the waiting ones. Adding 100 bytes compresses 64 and leaves 36; adding 50 more fills the
// block with 28, compresses it and leaves 22, with totalLength at 128.
void Sha256::Add(const void* data, std::uint64_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const Sha256Compress compress = ActiveCompress();
    if (blockLength != 0) {
        const std::uint64_t taken = std::min<std::uint64_t>(64 - blockLength, length);
        std::memcpy(block + blockLength, bytes, taken);
        blockLength += taken;
        bytes += taken;
        length -= taken;
        // The block is still short. Going on would reach the end of the method, which restarts the
        // block and would lose the waiting bytes.
        if (blockLength < 64) {
            return;
        }
        compress(hash, block, 1);
        totalLength += 64;
        blockLength = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, without a copy through block.
    const std::uint64_t blocks = length / 64;
    if (blocks != 0) {
        compress(hash, bytes, blocks);
        totalLength += blocks * 64;
        bytes += blocks * 64;
        length -= blocks * 64;
    }
    std::memcpy(block, bytes, length);
    blockLength = length;
}

void Sha256::Final(unsigned char digest[32]) const {
    unsigned char padded[128] = {};
    std::memcpy(padded, block, blockLength);
    padded[blockLength] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes after the data. With 55 waiting bytes they
    // just fill one block; with 56 a second one is needed.
    const std::size_t paddedLength = blockLength < 56 ? 64 : 128;
    // The length is in bits and includes the bytes still waiting.
    StoreBigEndian(padded + paddedLength - 8, (totalLength + blockLength) * 8, 8);
    // Works on a copy of the state, which keeps the hasher usable after the digest is taken.
    std::uint32_t state[8];
    std::memcpy(state, hash, sizeof state);
    ActiveCompress()(state, padded, paddedLength / 64);
    for (int i = 0; i < 8; ++i) {
        StoreBigEndian(digest + 4 * i, state[i], 4);
    }
}

// Splits the data so that no single Add runs across a mark. With a mark at each MiB, 1 MiB added
// at offset 1.5 MiB goes in as two halves, and the second mark is taken between them.
void AddMarked(Sha256& hash, const void* data, std::uint64_t length,
               std::vector<DigestMark>& marks) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const std::uint64_t at = hash.totalLength + hash.blockLength;
        // On a boundary this is a whole interval, never 0, so the loop always moves forward.
        const std::uint64_t toMark = kDigestMarkBytes - at % kDigestMarkBytes;
        const std::uint64_t taken = std::min(length, toMark);
        hash.Add(bytes, taken);
        bytes += taken;
        length -= taken;
        // At a multiple of 64 bytes nothing waits in the block: the eight
        // words are the whole state.
        if (taken == toMark && marks.size() + 1 == (at + taken) / kDigestMarkBytes) {
            // Only the mark next in line is pushed, so a new marks[i] is the state after i + 1
            // intervals. A stretch hashed again adds no duplicate, and once a mark has been missed
            // no later one is added out of place.
            DigestMark mark;
            std::memcpy(mark.data(), hash.hash, sizeof hash.hash);
            marks.push_back(mark);
        }
    }
}

// i must be below marks.size(). The caller goes on with the byte at (i + 1) * kDigestMarkBytes;
// totalLength has to say so, or Final would pad with the wrong length.
Sha256 HasherAtMark(const std::vector<DigestMark>& marks, std::size_t i) {
    Sha256 hash;
    std::memcpy(hash.hash, marks[i].data(), sizeof hash.hash);
    hash.totalLength = (i + 1) * kDigestMarkBytes;
    return hash;
}

std::string Sha256::FinalHex() const {
    return FinalDigest().Hex();
}

Digest Sha256::FinalDigest() const {
    Digest digest;
    Final(digest.bytes.data());
    return digest;
}

namespace {

// The value of a hexadecimal digit of either case, or -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool ReadHexBytes(std::string_view text, unsigned char* bytes, std::size_t count) {
    if (text.size() != count * 2) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (HexValue(text[2 * i]) < 0 || HexValue(text[2 * i + 1]) < 0) {
            return false; // nothing is changed
        }
    }
    // Both digits were checked above, so HexValue cannot give -1 here. "1f" becomes 1 << 4 | 15,
    // which is 31.
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] =
            static_cast<unsigned char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
    }
    return true;
}

void AppendHexBytes(const unsigned char* bytes, std::size_t count, std::string& text) {
    static const char kHexDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
}

// Takes exactly 64 digits of either case; on false the digest keeps its bytes.
bool Digest::FromHex(std::string_view text, Digest& digest) {
    return ReadHexBytes(text, digest.bytes.data(), digest.bytes.size());
}

void Digest::AppendHex(std::string& text) const {
    AppendHexBytes(bytes.data(), bytes.size(), text);
}

std::string Digest::Hex() const {
    std::string text;
    text.reserve(64);
    AppendHex(text);
    return text;
}

// Compares bytes rather than text, so upper-case digits match too; text that is no digest is
// simply unequal.
bool Digest::IsHex(std::string_view text) const {
    Digest read;
    return FromHex(text, read) && read == *this;
}

// Hashes the file piece by piece, without holding it whole. If the read fails, the digest is left
// unset, while size still counts the bytes that arrived.
FileDigestResult DigestFile(const std::string& path, FileStamp* after, bool* stamped) {
    FileDigestResult result;
    Sha256 hasher;
    const bool read = ReadFileChunks(
        path,
        [&](const unsigned char* data, std::size_t length) {
            hasher.Add(data, length);
            result.size += static_cast<std::int64_t>(length);
        },
        &result.opened, after);
    if (read) {
        result.digest = hasher.FinalHex();
    }
    if (stamped != nullptr) {
        *stamped = read && after != nullptr;
    }
    return result;
}

std::string FileDigest(const std::string& path) {
    return DigestFile(path).digest;
}

std::string Sha256Hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.Add(bytes.data(), bytes.size());
    return hasher.FinalHex();
}

// Accepts lower-case digits only, unlike ReadHexBytes, which takes both cases.
bool IsDigestText(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    bool hex = true;
    for (const char c : text) { // no early exit: the loop vectorizes
        const unsigned u = static_cast<unsigned char>(c);
        // The unsigned subtraction wraps for characters below the range, so one comparison checks
        // both ends: "/" is 47, and 47 - 48 becomes a huge number, not one below 10. The plain &
        // and | avoid branches.
        hex &= (u - '0' < 10u) | (u - 'a' < 6u);
    }
    return hex;
}
