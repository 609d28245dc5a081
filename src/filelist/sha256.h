// SHA-256 (FIPS 180-4) as a streaming hasher, and the digest of a whole file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filesystem.h"

// Bytes as hexadecimal digits, two a byte, lower case; and back, from
// digits of either case (false, and nothing changed, unless the text is
// exactly `count` bytes' worth).
void AppendHexBytes(const unsigned char* bytes, std::size_t count, std::string& text);
bool ReadHexBytes(std::string_view text, unsigned char* bytes, std::size_t count);

// A digest as its 32 bytes. What is kept of every file of a long list or of
// the record is kept this way: the text would take 64 bytes and a heap block.
struct Digest {
    std::array<unsigned char, 32> bytes{};

    // 64 hexadecimal digits of either case; false, and nothing changed, for
    // anything else.
    static bool FromHex(std::string_view text, Digest& digest);
    // 64 lower-case hexadecimal digits.
    std::string Hex() const;
    void AppendHex(std::string& text) const;
    // The text is this digest in hexadecimal, of either case.
    bool IsHex(std::string_view text) const;

    bool operator==(const Digest& other) const { return bytes == other.bytes; }
    bool operator!=(const Digest& other) const { return bytes != other.bytes; }
};

struct Sha256 {
    std::uint64_t totalLength = 0; // bytes already compressed, a multiple of 64
    std::uint64_t blockLength = 0; // bytes waiting in block
    unsigned char block[64] = {};
    std::uint32_t hash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

    // Any split of a message into successive calls gives the same digest.
    void Add(const void* data, std::uint64_t length);
    // The digest of everything fed so far; the hasher can go on after it.
    void Final(unsigned char digest[32]) const;
    // 64 lower-case hexadecimal characters.
    std::string FinalHex() const;
    Digest FinalDigest() const;
};

// A hasher's state after a whole number of kDigestMarkBytes of a file: the
// file's digest can go on from it without the bytes before it. Mark i is
// the state after (i + 1) MiB.
inline constexpr std::uint64_t kDigestMarkBytes = 1024 * 1024;
using DigestMark = std::array<std::uint32_t, 8>;
// Adds the bytes, appending to `marks` the state at each multiple of
// kDigestMarkBytes passed. Only a hasher fed from the file's first byte,
// with every mark before, gets marks: anything else gets none.
void AddMarked(Sha256& hash, const void* data, std::uint64_t length,
               std::vector<DigestMark>& marks);
// The hasher at mark `i`.
Sha256 HasherAtMark(const std::vector<DigestMark>& marks, std::size_t i);

// The digest of the bytes, as FinalHex gives it.
std::string Sha256Hex(std::string_view bytes);
// 64 lower-case hexadecimal digits: a digest as the launcher writes one.
bool IsDigestText(std::string_view text);

// The compression function in use. The processor's SHA extensions are taken
// when it has them; tests can force the portable code.
enum class Sha256Engine { Portable, ShaExtensions };
bool Sha256EngineAvailable(Sha256Engine engine);
// False, and nothing changed, when the processor lacks the engine.
bool UseSha256Engine(Sha256Engine engine);
Sha256Engine CurrentSha256Engine();

// What one read of a whole file tells: whether it could be opened (what
// CanOpenFile says), its size, and its lower-case hexadecimal SHA-256, empty
// when it could not be read to its end.
struct FileDigestResult {
    bool opened = false;
    std::int64_t size = 0;
    std::string digest;
};
// With `after`, also the stamp of the file read, taken after its last byte;
// `stamped` says whether there is one.
FileDigestResult DigestFile(const std::string& path, FileStamp* after = nullptr,
                            bool* stamped = nullptr);

// The digest alone; the empty text when the file cannot be read.
std::string FileDigest(const std::string& path);
