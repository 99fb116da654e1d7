#pragma once
// Instance key holder and key hash.
//
//   PlainCdr2BeKeyHolder h;
//   h.write_string(color);                    // big-endian XCDR2 string, 4-aligned from byte 0
//   KeyHash kh = key_hash(h.bytes());         // MD5 of the holder bytes, always
//
//   auto [hash, holder] = string_key_hash_and_holder("RED");   // one string key (the shape type)
//   UNKEYED_KEY_HASH                           // 16 zero octets for unkeyed types
//
// The holder is a fixed big-endian buffer, separate from BufferWriter: it has
// no byte-order, alignment or origin settings. Its hash is the MD5 digest even
// when the holder is 16 bytes or shorter.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kaldrin::cdr {

using KeyHash = std::array<std::uint8_t, 16>;

inline constexpr KeyHash UNKEYED_KEY_HASH{};

class PlainCdr2BeKeyHolder {
public:
    PlainCdr2BeKeyHolder() = default;

    // Pads to 4, appends n + 1 (u32 big-endian, capped at 4294967295), the
    // text bytes and one NUL. Never fails.
    void write_string(std::string_view text);

    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    std::vector<std::uint8_t> into_bytes() && noexcept { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// MD5 digest of the holder bytes.
KeyHash key_hash(std::span<const std::uint8_t> holder_bytes) noexcept;

struct KeyHashAndHolder {
    KeyHash hash;
    std::vector<std::uint8_t> holder;
};

// Key hash and holder of a sample whose only key member is one string.
KeyHashAndHolder string_key_hash_and_holder(std::string_view key);

}  // namespace kaldrin::cdr
