#pragma once
// Checksums and digests owned by the system.
//
//   std::array<uint8_t,16> d = kaldrin::foundation::md5(bytes);     // RFC 1321
//   uint64_t h = kaldrin::foundation::fnv1a_64(bytes);              // FNV-1a 64
//   uint32_t h = kaldrin::foundation::fnv1a_32(bytes);              // FNV-1a 32
//   Fnv1a64 h; h.add(octet); h.add(bytes); h.value();              // fed in parts
//   std::size_t h = kaldrin::foundation::hash_combine(h0, v);       // hash-table mixing
//   std::string hex = kaldrin::foundation::to_hex(d);               // lower-case
//
// All functions are pure and allocation-free (except to_hex).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kaldrin::foundation {

using Md5Digest = std::array<std::uint8_t, 16>;

// MD5 digest of `data` (state A, B, C, D written little-endian).
Md5Digest md5(std::span<const std::uint8_t> data) noexcept;
Md5Digest md5(std::string_view text) noexcept;

inline constexpr std::uint64_t FNV1A_64_OFFSET = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t FNV1A_64_PRIME = 0x100000001b3ull;
inline constexpr std::uint32_t FNV1A_32_OFFSET = 0x811c9dc5u;
inline constexpr std::uint32_t FNV1A_32_PRIME = 0x01000193u;

// FNV-1a over octets fed one at a time or in runs (the one implementation of
// both widths: Fnv1a<std::uint64_t>, Fnv1a<std::uint32_t>).
//   Fnv1a64 h; h.add(std::uint8_t{4}); h.add(bytes); h.value();
template <typename Word>
class Fnv1a {
public:
    static constexpr Word OFFSET =
        sizeof(Word) == 8 ? static_cast<Word>(FNV1A_64_OFFSET) : static_cast<Word>(FNV1A_32_OFFSET);
    static constexpr Word PRIME =
        sizeof(Word) == 8 ? static_cast<Word>(FNV1A_64_PRIME) : static_cast<Word>(FNV1A_32_PRIME);

    constexpr Fnv1a() noexcept = default;
    // Continues a hash from an earlier value (the hash of what came before).
    explicit constexpr Fnv1a(Word value) noexcept : h_(value) {}

    constexpr void add(std::uint8_t octet) noexcept {
        h_ ^= octet;
        h_ *= PRIME;
    }
    constexpr void add(std::span<const std::uint8_t> octets) noexcept {
        for (std::uint8_t b : octets) add(b);
    }
    constexpr void add(std::string_view text) noexcept {
        for (char c : text) add(static_cast<std::uint8_t>(c));
    }
    constexpr Word value() const noexcept { return h_; }

private:
    Word h_ = OFFSET;
};
using Fnv1a64 = Fnv1a<std::uint64_t>;
using Fnv1a32 = Fnv1a<std::uint32_t>;

template <typename Word, typename Octets>
constexpr Word fnv1a(const Octets& octets) noexcept {
    Fnv1a<Word> h;
    h.add(octets);
    return h.value();
}
constexpr std::uint64_t fnv1a_64(std::span<const std::uint8_t> data) noexcept { return fnv1a<std::uint64_t>(data); }
constexpr std::uint64_t fnv1a_64(std::string_view text) noexcept { return fnv1a<std::uint64_t>(text); }
constexpr std::uint32_t fnv1a_32(std::span<const std::uint8_t> data) noexcept { return fnv1a<std::uint32_t>(data); }
constexpr std::uint32_t fnv1a_32(std::string_view text) noexcept { return fnv1a<std::uint32_t>(text); }

// Folds v into the hash h (the boost hash_combine step): for in-memory hash
// tables keyed by several fields, never for anything that leaves the process.
constexpr std::size_t hash_combine(std::size_t h, std::uint64_t v) noexcept {
    return h ^ static_cast<std::size_t>(v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kaldrin::foundation
