#pragma once
// Plain CDR buffers: the primitives every XTypes codec of the system is built on.
//
//   BufferWriter w(/*little_endian=*/true, /*max_align=*/8, /*origin=*/0);
//   w.write_u8(1); w.write_u32(7); w.write_u64(9);          // pads to min(width, max_align)
//   if (auto r = w.write_string("abc"); !r) return std::unexpected(r.error());
//   std::vector<std::uint8_t> out = std::move(w).into_bytes();
//
//   BufferReader r(bytes, /*little_endian=*/true, /*max_align=*/8, /*origin=*/0);
//   auto v = r.read_u32();            // std::expected<uint32_t, CdrDecodeError>
//   auto s = r.read_string();         // std::expected<std::string, CdrDecodeError>
//   auto b = r.read_bytes(n);         // borrowed std::span, no copy
//
// Alignment: a value of width w (2, 4, 8) starts at a stream offset that is a
// multiple of min(w, max_align); the stream offset is origin + position.
// max_align is 8 for XCDR1 streams and 4 for XCDR2 streams (1 disables padding).
// 1-byte values and raw byte runs are never padded.
//
// Errors: CdrEncodeError { const char* message } (static text);
// CdrDecodeError holds one of UnexpectedEof{needed, offset}, InvalidUtf8{offset},
// ValueOutOfRange{value, optional offset}, Invalid{offset, message},
// UnknownKind{octet}; test with kind() / as<T>(), print with to_string().
// A reader must not be used after its first fault.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kaldrin::cdr {

// An encoder failure: a value did not fit its length field. The message is a
// static text naming the value.
struct CdrEncodeError {
    const char* message;

    bool operator==(const CdrEncodeError& other) const noexcept;
};

inline constexpr const char* STRING_TOO_LONG = "CDR string length exceeds u32::MAX";
inline constexpr const char* STRING_LENGTH_ZERO = "length must be > 0 (null terminator required)";
inline constexpr const char* MISSING_NUL = "missing null terminator";

// A decoder failure. Exactly one kind; a decoder reports its first fault only.
class CdrDecodeError {
public:
    // Fewer than `needed` bytes remain at read position `offset` (for padding,
    // `needed` is the number of padding bytes).
    struct UnexpectedEof {
        std::uint64_t needed;
        std::uint64_t offset;
        bool operator==(const UnexpectedEof&) const = default;
    };
    // The bytes of a string are not valid UTF-8.
    struct InvalidUtf8 {
        std::uint64_t offset;
        bool operator==(const InvalidUtf8&) const = default;
    };
    // A decoded number lies outside what the format allows.
    struct ValueOutOfRange {
        std::uint64_t value;
        std::optional<std::uint64_t> offset;
        bool operator==(const ValueOutOfRange&) const = default;
    };
    // A structurally impossible value; `message` (static text) names it.
    struct Invalid {
        std::uint64_t offset;
        const char* message;
        bool operator==(const Invalid& other) const noexcept;
    };
    // A type-object decoder met a kind octet it does not know.
    struct UnknownKind {
        std::uint8_t octet;
        bool operator==(const UnknownKind&) const = default;
    };

    // Order of declaration of the kinds.
    enum class Kind : std::uint8_t { UnexpectedEof, InvalidUtf8, ValueOutOfRange, Invalid, UnknownKind };

    using Variant = std::variant<UnexpectedEof, InvalidUtf8, ValueOutOfRange, Invalid, UnknownKind>;

    CdrDecodeError(UnexpectedEof e) : v_(e) {}
    CdrDecodeError(InvalidUtf8 e) : v_(e) {}
    CdrDecodeError(ValueOutOfRange e) : v_(e) {}
    CdrDecodeError(Invalid e) : v_(e) {}
    CdrDecodeError(UnknownKind e) : v_(e) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&v_);
    }
    const Variant& variant() const noexcept { return v_; }

    // Diagnostic text, e.g. "unexpected end of input: needed 4 bytes at offset 8".
    std::string to_string() const;

    bool operator==(const CdrDecodeError& other) const noexcept { return v_ == other.v_; }

private:
    Variant v_;
};

template <class T>
using DecodeResult = std::expected<T, CdrDecodeError>;
using EncodeResult = std::expected<void, CdrEncodeError>;

// Number of zero bytes that bring stream offset `origin + position` to a
// multiple of min(width, max_align).
constexpr std::uint64_t cdr_padding(std::uint64_t width, std::uint64_t max_align, std::uint64_t origin,
                                    std::uint64_t position) noexcept {
    std::uint64_t a = width < max_align ? width : max_align;
    if (a <= 1) return 0;
    std::uint64_t off = (origin + position) % a;
    return off == 0 ? 0 : a - off;
}

// A growable byte buffer that appends CDR primitives. Owned by one codec at a
// time; the finished bytes are taken with into_bytes().
class BufferWriter {
public:
    // max_align must be 1, 2, 4 or 8 (0 is treated as 1: no padding).
    explicit BufferWriter(bool little_endian = true, std::uint64_t max_align = 8, std::uint64_t origin = 0);

    // 1-byte values: never padded.
    void write_u8(std::uint8_t v) { bytes_.push_back(v); }
    void write_i8(std::int8_t v) { bytes_.push_back(static_cast<std::uint8_t>(v)); }
    void write_bool(bool v) { bytes_.push_back(v ? 1 : 0); }

    // Multi-byte values: pad to min(width, max_align), then append in the
    // writer's byte order. Signed and floating values pass their bit pattern.
    void write_u16(std::uint16_t v);
    void write_i16(std::int16_t v) { write_u16(static_cast<std::uint16_t>(v)); }
    void write_u32(std::uint32_t v);
    void write_i32(std::int32_t v) { write_u32(static_cast<std::uint32_t>(v)); }
    void write_f32(float v);
    void write_u64(std::uint64_t v);
    void write_i64(std::int64_t v) { write_u64(static_cast<std::uint64_t>(v)); }
    void write_f64(double v);

    // Appends the bytes as they are: no padding, no length prefix.
    void write_bytes(std::span<const std::uint8_t> data);

    // Pads, then writes length n + 1 (u32), the n bytes and one NUL.
    // Fails with "CDR string length exceeds u32::MAX" having written nothing.
    EncodeResult write_string(std::string_view text);

    // Appends the zero bytes that align the next value of `width` bytes.
    void align(std::uint64_t width);

    std::size_t len() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    std::vector<std::uint8_t> into_bytes() && noexcept { return std::move(bytes_); }
    void reserve(std::size_t n) { bytes_.reserve(n); }

    bool little_endian() const noexcept { return little_endian_; }
    std::uint64_t max_align() const noexcept { return max_align_; }
    std::uint64_t origin() const noexcept { return origin_; }

private:
    void put_raw(std::uint64_t v, unsigned width);

    std::vector<std::uint8_t> bytes_;
    std::uint64_t max_align_;
    std::uint64_t origin_;
    bool little_endian_;
};

// A cursor over borrowed bytes that reads CDR primitives with bounds checks.
// The input must outlive the reader and every span it hands out.
class BufferReader {
public:
    explicit BufferReader(std::span<const std::uint8_t> data, bool little_endian = true, std::uint64_t max_align = 8,
                          std::uint64_t origin = 0);

    // 1-byte value: no padding; UnexpectedEof{1, pos} at the end.
    DecodeResult<std::uint8_t> read_u8();
    DecodeResult<std::int8_t> read_i8();
    // Booleans are read with read_u8 and judged by the caller (the formats
    // differ in how they report a value other than 0 or 1).

    // Pad to min(width, max_align), then read in the reader's byte order.
    DecodeResult<std::uint16_t> read_u16();
    DecodeResult<std::int16_t> read_i16();
    DecodeResult<std::uint32_t> read_u32();
    DecodeResult<std::int32_t> read_i32();
    DecodeResult<float> read_f32();
    DecodeResult<std::uint64_t> read_u64();
    DecodeResult<std::int64_t> read_i64();
    DecodeResult<double> read_f64();

    // The next n bytes, borrowed; no padding. On failure pos is unchanged.
    DecodeResult<std::span<const std::uint8_t>> read_bytes(std::uint64_t n);

    // A CDR string (u32 length including the NUL, the bytes, the NUL).
    // Allocates once, only after the length was checked against the input.
    DecodeResult<std::string> read_string();

    // Skips the padding before a value of `width` bytes.
    DecodeResult<void> align(std::uint64_t width);

    std::uint64_t pos() const noexcept { return pos_; }
    // Bytes left after pos (0 when pos lies beyond the end).
    std::uint64_t remaining() const noexcept { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
    bool at_end() const noexcept { return remaining() == 0; }
    std::span<const std::uint8_t> data() const noexcept { return data_; }

    bool little_endian() const noexcept { return little_endian_; }
    std::uint64_t max_align() const noexcept { return max_align_; }
    std::uint64_t origin() const noexcept { return origin_; }

private:
    DecodeResult<std::uint64_t> get_raw(unsigned width);

    std::span<const std::uint8_t> data_;
    std::uint64_t pos_ = 0;
    std::uint64_t max_align_;
    std::uint64_t origin_;
    bool little_endian_;
};

}  // namespace kaldrin::cdr
