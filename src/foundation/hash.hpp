#pragma once
// Checksums and digests owned by the system.
//
//   std::array<uint8_t,16> d = kaldrin::foundation::md5(bytes);     // RFC 1321
//   uint64_t h = kaldrin::foundation::fnv1a_64(bytes);              // FNV-1a 64
//   uint32_t h = kaldrin::foundation::fnv1a_32(bytes);              // FNV-1a 32
//   std::string hex = kaldrin::foundation::to_hex(d);               // lower-case
//
// All functions are pure and allocation-free (except to_hex).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kaldrin::foundation {

using Md5Digest = std::array<std::uint8_t, 16>;

// MD5 digest of `data` (state A, B, C, D written little-endian).
Md5Digest md5(std::span<const std::uint8_t> data) noexcept;
Md5Digest md5(std::string_view text) noexcept;

inline constexpr std::uint64_t kFnv1a64Offset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1a64Prime = 0x100000001b3ull;
inline constexpr std::uint32_t kFnv1a32Offset = 0x811c9dc5u;
inline constexpr std::uint32_t kFnv1a32Prime = 0x01000193u;

constexpr std::uint64_t fnv1a_64(std::span<const std::uint8_t> data) noexcept {
    std::uint64_t h = kFnv1a64Offset;
    for (std::uint8_t b : data) {
        h ^= b;
        h *= kFnv1a64Prime;
    }
    return h;
}

constexpr std::uint64_t fnv1a_64(std::string_view text) noexcept {
    std::uint64_t h = kFnv1a64Offset;
    for (char c : text) {
        h ^= static_cast<std::uint8_t>(c);
        h *= kFnv1a64Prime;
    }
    return h;
}

constexpr std::uint32_t fnv1a_32(std::span<const std::uint8_t> data) noexcept {
    std::uint32_t h = kFnv1a32Offset;
    for (std::uint8_t b : data) {
        h ^= b;
        h *= kFnv1a32Prime;
    }
    return h;
}

constexpr std::uint32_t fnv1a_32(std::string_view text) noexcept {
    std::uint32_t h = kFnv1a32Offset;
    for (char c : text) {
        h ^= static_cast<std::uint8_t>(c);
        h *= kFnv1a32Prime;
    }
    return h;
}

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kaldrin::foundation
