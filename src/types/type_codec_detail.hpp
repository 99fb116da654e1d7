#pragma once
// Internal helpers of the type-system codecs (identifiers, type objects,
// TypeLookup bodies). Not part of any public interface: include only from
// src/types/*.cpp.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <utility>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_object_common.hpp"

// Evaluates an expression yielding std::expected; on error returns that error
// from the enclosing function, otherwise moves the value into `lhs`.
#define KTYPES_TRY_ASSIGN(lhs, expr)                                   \
    do {                                                               \
        auto ktypes_r_ = (expr);                                       \
        if (!ktypes_r_) return std::unexpected(std::move(ktypes_r_).error()); \
        lhs = std::move(*ktypes_r_);                                   \
    } while (0)

// Same for std::expected<void, E>.
#define KTYPES_TRY(expr)                                               \
    do {                                                               \
        auto ktypes_r_ = (expr);                                       \
        if (!ktypes_r_) return std::unexpected(std::move(ktypes_r_).error()); \
    } while (0)

namespace kaldrin::types::detail {

// Room to reserve for a list of `count` elements with `remaining` input bytes
// left, each element needing at least `min_wire_size` bytes: a forged count
// alone never reserves more than the input could hold, nor more than 4096.
inline std::size_t reserve_hint(std::uint64_t count, std::uint64_t remaining, std::uint64_t min_wire_size = 1) {
    std::uint64_t by_input = remaining / (min_wire_size == 0 ? 1 : min_wire_size);
    return static_cast<std::size_t>(std::min({count, by_input, kMaxListReserve}));
}

inline bool fits_u32(std::size_t n) { return static_cast<std::uint64_t>(n) <= std::numeric_limits<std::uint32_t>::max(); }

// Writes a list count, failing with `text` when it does not fit 32 bits.
inline cdr::EncodeResult write_count(cdr::BufferWriter& w, std::size_t n, const char* text = kSequenceTooLong) {
    if (!fits_u32(n)) return std::unexpected(cdr::CdrEncodeError{text});
    w.write_u32(static_cast<std::uint32_t>(n));
    return {};
}

// A length-prefixed opaque byte string: u32 length then the bytes raw.
inline cdr::EncodeResult write_byte_string(cdr::BufferWriter& w, const std::vector<std::uint8_t>& bytes,
                                           const char* text) {
    if (!fits_u32(bytes.size())) return std::unexpected(cdr::CdrEncodeError{text});
    w.write_u32(static_cast<std::uint32_t>(bytes.size()));
    w.write_bytes(bytes);
    return {};
}

// Reads u32 length L, then L raw bytes; fewer than L left fails with
// UnexpectedEof{L, position after the length}. Nothing is allocated first.
inline cdr::DecodeResult<std::vector<std::uint8_t>> read_byte_string(cdr::BufferReader& r) {
    auto len = r.read_u32();
    if (!len) return std::unexpected(len.error());
    auto bytes = r.read_bytes(*len);
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Reads n raw octets into a fixed array (UnexpectedEof{n, pos} when short).
template <std::size_t N>
cdr::DecodeResult<std::array<std::uint8_t, N>> read_array(cdr::BufferReader& r) {
    auto bytes = r.read_bytes(N);
    if (!bytes) return std::unexpected(bytes.error());
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace kaldrin::types::detail
