// Compression functions behind Sha256; each takes whole 64-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>

// FIPS 180-4, 4.2.2; 16-byte aligned for vector loads.
extern const std::uint32_t kSha256RoundConstants[64];

using Sha256Compress = void (*)(std::uint32_t hash[8], const unsigned char* data,
                                std::size_t blocks);

void Sha256CompressPortable(std::uint32_t hash[8], const unsigned char* data, std::size_t blocks);

// Null when this build or this processor has no SHA extensions.
Sha256Compress Sha256ShaExtensionsCompress();
