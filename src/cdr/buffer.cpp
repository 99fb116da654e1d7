/*
 * Encodes and decodes CDR data in either byte order. BufferWriter appends to a growing byte
 * vector; BufferReader walks a borrowed span with a cursor. Both get their padding from
 * cdr_padding, which works from max_align, origin and the current position. Both build each
 * integer byte by byte from shifts, so the host's byte order never enters the result. Reader
 * failures carry an error kind with the offset where they arose, and to_string turns them into
 * text.
 */
#include "cdr/buffer.hpp"

#include "foundation/utf8.hpp"

#include <bit>
#include <cstring>

namespace kaldrin::cdr {

// The same pointer, including both null, is equal. A single null is not. Otherwise the texts are
// compared, so equal messages in different storage match.
bool CdrEncodeError::operator==(const CdrEncodeError& other) const noexcept {
    if (message == other.message) return true;
    if (message == nullptr || other.message == nullptr) return false;
    return std::strcmp(message, other.message) == 0;
}

// Offsets must match before the messages are compared the same way as in CdrEncodeError.
bool CdrDecodeError::Invalid::operator==(const Invalid& other) const noexcept {
    if (offset != other.offset) return false;
    if (message == other.message) return true;
    if (message == nullptr || other.message == nullptr) return false;
    return std::strcmp(message, other.message) == 0;
}

// There is one overload per error alternative. For example, UnexpectedEof with needed 4 at offset
// 10 gives "unexpected end of input: needed 4 bytes at offset 10".
std::string CdrDecodeError::to_string() const {
    struct Visitor {
        std::string operator()(const UnexpectedEof& e) const {
            return "unexpected end of input: needed " + std::to_string(e.needed) + " bytes at offset " +
                   std::to_string(e.offset);
        }
        std::string operator()(const InvalidUtf8& e) const {
            return "invalid UTF-8 at offset " + std::to_string(e.offset);
        }
        std::string operator()(const ValueOutOfRange& e) const {
            std::string s = "value out of range: " + std::to_string(e.value);
            // The offset is optional and is appended only when present.
            if (e.offset) s += " at offset " + std::to_string(*e.offset);
            return s;
        }
        std::string operator()(const Invalid& e) const {
            // A null message prints as empty text.
            return std::string("invalid data at offset ") + std::to_string(e.offset) + ": " +
                   (e.message ? e.message : "");
        }
        std::string operator()(const UnknownKind& e) const {
            return "unknown type kind octet " + std::to_string(static_cast<unsigned>(e.octet));
        }
    };
    return std::visit(Visitor{}, v_);
}

// ---------------------------------------------------------------------------
// BufferWriter

BufferWriter::BufferWriter(bool little_endian, std::uint64_t max_align, std::uint64_t origin)
    : max_align_(max_align == 0 ? 1 : max_align), origin_(origin), little_endian_(little_endian) {}

// Padding is written as zero bytes; nothing is added when cdr_padding returns 0.
void BufferWriter::align(std::uint64_t width) {
    std::uint64_t p = cdr_padding(width, max_align_, origin_, bytes_.size());
    if (p != 0) bytes_.insert(bytes_.end(), static_cast<std::size_t>(p), std::uint8_t{0});
}

// Only the low width bytes of v are kept. For example, 0x1234 at width 2 gives 12 34 big-endian
// and 34 12 little-endian.
void BufferWriter::put_raw(std::uint64_t v, unsigned width) {
    align(width);
    std::uint8_t tmp[8];
    for (unsigned i = 0; i < width; ++i) {
        unsigned shift = little_endian_ ? 8 * i : 8 * (width - 1 - i);
        tmp[i] = static_cast<std::uint8_t>(v >> shift);
    }
    bytes_.insert(bytes_.end(), tmp, tmp + width);
}

void BufferWriter::write_u16(std::uint16_t v) { put_raw(v, 2); }
void BufferWriter::write_u32(std::uint32_t v) { put_raw(v, 4); }
// bit_cast keeps the float's exact bit pattern, which is then ordered like a u32.
void BufferWriter::write_f32(float v) { put_raw(std::bit_cast<std::uint32_t>(v), 4); }
void BufferWriter::write_u64(std::uint64_t v) { put_raw(v, 8); }
void BufferWriter::write_f64(double v) { put_raw(std::bit_cast<std::uint64_t>(v), 8); }

// Appended as is, with no alignment and no length prefix.
void BufferWriter::write_bytes(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

// The length written counts the terminating NUL. For example, "hi" becomes u32 3, then 'h', 'i',
// 0.
EncodeResult BufferWriter::write_string(std::string_view text) {
    const std::uint64_t n = text.size();
    // Checked before anything is written, so a failed call leaves no trace.
    if (n >= 0xFFFFFFFFull) return std::unexpected(CdrEncodeError{STRING_TOO_LONG});
    write_u32(static_cast<std::uint32_t>(n + 1));
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    bytes_.insert(bytes_.end(), p, p + n);
    bytes_.push_back(0);
    return {};
}

// ---------------------------------------------------------------------------
// BufferReader

BufferReader::BufferReader(std::span<const std::uint8_t> data, bool little_endian, std::uint64_t max_align,
                           std::uint64_t origin)
    : data_(data), max_align_(max_align == 0 ? 1 : max_align), origin_(origin), little_endian_(little_endian) {}

// Fails without moving the cursor when the padding would run past the end.
DecodeResult<void> BufferReader::align(std::uint64_t width) {
    std::uint64_t p = cdr_padding(width, max_align_, origin_, pos_);
    if (p == 0) return {};
    if (remaining() < p) return std::unexpected(CdrDecodeError::UnexpectedEof{p, pos_});
    pos_ += p;
    return {};
}

// The reverse of put_raw. If alignment succeeds but the value is cut short, the cursor has already
// passed the padding.
DecodeResult<std::uint64_t> BufferReader::get_raw(unsigned width) {
    if (auto a = align(width); !a) return std::unexpected(a.error());
    if (remaining() < width) return std::unexpected(CdrDecodeError::UnexpectedEof{width, pos_});
    const std::uint8_t* p = data_.data() + pos_;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
        unsigned shift = little_endian_ ? 8 * i : 8 * (width - 1 - i);
        v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    pos_ += width;
    return v;
}

// Single bytes need no alignment.
DecodeResult<std::uint8_t> BufferReader::read_u8() {
    if (remaining() < 1) return std::unexpected(CdrDecodeError::UnexpectedEof{1, pos_});
    return data_[pos_++];
}

namespace {
// Maps a successful raw read to the caller's type; g++ 12 has no
// std::expected::transform yet.
template <class T, class F>
DecodeResult<T> map_raw(DecodeResult<std::uint64_t>&& r, F f) {
    // Errors pass through unchanged; f runs only on a value.
    if (!r) return std::unexpected(r.error());
    return f(*r);
}
}  // namespace

DecodeResult<std::int8_t> BufferReader::read_i8() {
    auto r = read_u8();
    if (!r) return std::unexpected(r.error());
    return static_cast<std::int8_t>(*r);
}

DecodeResult<std::uint16_t> BufferReader::read_u16() {
    return map_raw<std::uint16_t>(get_raw(2), [](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
}
DecodeResult<std::int16_t> BufferReader::read_i16() {
    // Narrowing to u16 first keeps the two's-complement bits, so 0xFFFF becomes -1.
    return map_raw<std::int16_t>(
        get_raw(2), [](std::uint64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); });
}
DecodeResult<std::uint32_t> BufferReader::read_u32() {
    return map_raw<std::uint32_t>(get_raw(4), [](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}
DecodeResult<std::int32_t> BufferReader::read_i32() {
    return map_raw<std::int32_t>(
        get_raw(4), [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); });
}
DecodeResult<float> BufferReader::read_f32() {
    return map_raw<float>(get_raw(4),
                          [](std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); });
}
DecodeResult<std::uint64_t> BufferReader::read_u64() { return get_raw(8); }
DecodeResult<std::int64_t> BufferReader::read_i64() {
    return map_raw<std::int64_t>(get_raw(8), [](std::uint64_t v) { return static_cast<std::int64_t>(v); });
}
DecodeResult<double> BufferReader::read_f64() {
    return map_raw<double>(get_raw(8), [](std::uint64_t v) { return std::bit_cast<double>(v); });
}

// The result is a view into the reader's input, not a copy.
DecodeResult<std::span<const std::uint8_t>> BufferReader::read_bytes(std::uint64_t n) {
    if (remaining() < n) return std::unexpected(CdrDecodeError::UnexpectedEof{n, pos_});
    // pos_ <= size here (remaining() >= n >= 0 and pos_ beyond the end only
    // when n == 0, which yields an empty view).
    if (n == 0) return std::span<const std::uint8_t>{};
    auto view = data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return view;
}

DecodeResult<std::string> BufferReader::read_string() {
    // Kept for error offsets, since read_u32 moves the cursor.
    const std::uint64_t start = pos_;
    auto len = read_u32();
    if (!len) return std::unexpected(len.error());
    const std::uint64_t l = *len;
    // Even an empty string carries its NUL, so a length of 0 cannot be valid.
    if (l == 0) return std::unexpected(CdrDecodeError::Invalid{start, STRING_LENGTH_ZERO});
    // The length comes from the input: compare it with what is there before
    // touching memory for it.
    if (remaining() < l) return std::unexpected(CdrDecodeError::UnexpectedEof{l, pos_});
    const std::uint8_t* p = data_.data() + pos_;
    // The cursor is advanced before the checks, so after a NUL or UTF-8 failure it already stands
    // past the string.
    pos_ += l;
    if (p[l - 1] != 0) return std::unexpected(CdrDecodeError::Invalid{start, MISSING_NUL});
    std::span<const std::uint8_t> body(p, static_cast<std::size_t>(l - 1));
    if (!foundation::is_valid_utf8(body)) return std::unexpected(CdrDecodeError::InvalidUtf8{start + 4});
    // The copy leaves out the terminating NUL.
    return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace kaldrin::cdr
