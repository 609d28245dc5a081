// The launcher's own binary files: numbers least significant byte first,
// whatever the machine, and a SHA-256 of every byte before it at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "filelist/sha256.h"

inline void PutLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}
inline void PutU32(std::string& out, std::uint32_t value) {
    PutLittle(out, value, 4);
}
inline void PutU64(std::string& out, std::uint64_t value) {
    PutLittle(out, value, 8);
}

// `count` bytes from `at`, which the caller has checked are there.
inline std::uint64_t GetLittle(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}
inline std::uint32_t GetU32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(GetLittle(bytes, at, 4));
}
inline std::uint64_t GetU64(std::string_view bytes, std::size_t at) {
    return GetLittle(bytes, at, 8);
}

inline constexpr std::size_t kFileSumBytes = 32;

// Appends the SHA-256 of everything `out` holds.
inline void AppendSum(std::string& out) {
    Sha256 sum;
    sum.Add(out.data(), out.size());
    const Digest digest = sum.FinalDigest();
    out.append(reinterpret_cast<const char*>(digest.bytes.data()), kFileSumBytes);
}

// The text ends with the SHA-256 of everything before it.
inline bool HoldsItsSum(std::string_view text) {
    if (text.size() < kFileSumBytes) {
        return false;
    }
    const std::size_t body = text.size() - kFileSumBytes;
    Sha256 sum;
    sum.Add(text.data(), body);
    return std::memcmp(sum.FinalDigest().bytes.data(), text.data() + body, kFileSumBytes) == 0;
}
