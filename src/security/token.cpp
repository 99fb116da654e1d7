/*
 * Writes and reads the CDR form of a DataHolder. Encoding appends the class id, the properties and
 * the binary properties to a BufferWriter, with no caps applied. Decoding runs a Cursor over at
 * most MAX_HOLDER_BYTES of the input: read_u32 pads to 4 first, read_string checks the length, the
 * trailing NUL and UTF-8, and read_octets copies raw bytes. decode_consumed calls them in the
 * order of the encoding, checks each count against its cap and returns the holder with the
 * cursor's final position.
 */
#include "security/token.hpp"

#include <algorithm>

#include "foundation/utf8.hpp"

namespace kaldrin::security {

namespace {

void write_text(cdr::BufferWriter& w, const std::string& text) {
    // Texts of 4 GiB and more cannot be written; callers never hold such.
    (void)w.write_string(text);
}

// Smallest encodings, used to bound reservations by the bytes left: a
// property is two empty texts (two length words), a binary property an empty
// name and an octet count.
constexpr std::size_t MIN_PROPERTY_BYTES = 8;
// A binary property is at least an empty name (a 4-byte length) plus a 4-byte octet count.
constexpr std::size_t MIN_BINARY_PROPERTY_BYTES = 8;

}  // namespace

void DataHolder::encode_into(cdr::BufferWriter& w) const {
    write_text(w, class_id);
    // Each count precedes its items, which is the order decode_consumed reads them back.
    w.write_u32(static_cast<std::uint32_t>(properties.size()));
    for (const auto& p : properties) {
        write_text(w, p.name);
        write_text(w, p.value);
    }
    w.write_u32(static_cast<std::uint32_t>(binary_properties.size()));
    for (const auto& b : binary_properties) {
        write_text(w, b.name);
        w.write_u32(static_cast<std::uint32_t>(b.value.size()));
        w.write_bytes(b.value);
    }
}

std::vector<std::uint8_t> DataHolder::to_cdr_le() const {
    // The writer is little-endian, as the name to_cdr_le says.
    cdr::BufferWriter w(true, 8, 0);
    encode_into(w);
    return std::move(w).into_bytes();
}

namespace token {

// The window is cut at MAX_HOLDER_BYTES. cut_ records whether input went on past it, so that short
// reads can report the cap rather than truncation.
Cursor::Cursor(std::span<const std::uint8_t> input, bool little_endian) noexcept
    : window_(input.first(std::min(input.size(), MAX_HOLDER_BYTES))),
      cut_(input.size() > MAX_HOLDER_BYTES),
      little_endian_(little_endian) {}

SecurityError Cursor::short_input(std::string_view truncation_text) const noexcept {
    // Suppose the input is 70000 bytes: a read that runs past byte 65536 reports the DoS cap, not
    // the truncation text.
    return SecurityError::codec(cut_ ? "token: payload exceeds DoS cap" : truncation_text);
}

std::expected<std::uint32_t, SecurityError> Cursor::read_u32() {
    // The position is rounded up to a multiple of 4. For example, pos_ 5 reads at 8, and pos_ 8
    // stays at 8.
    const std::size_t at = (pos_ + 3) & ~std::size_t{3};
    // The first test keeps the padded position from passing the window's end, so the subtraction
    // in the second test cannot wrap.
    if (at > window_.size() || window_.size() - at < 4) return std::unexpected(short_input("token: truncated u32"));
    const std::uint8_t* p = window_.data() + at;
    const std::uint32_t v =
        little_endian_
            ? (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24)
            : (std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 24);
    pos_ = at + 4;
    return v;
}

std::expected<std::string, SecurityError> Cursor::read_string() {
    auto len = read_u32();
    if (!len) return std::unexpected(len.error());
    if (*len > MAX_STRING_LENGTH) return std::unexpected(SecurityError::codec("token: string exceeds cap"));
    // A zero length is taken as the empty text, with no NUL expected. The 4 length bytes are
    // already consumed.
    if (*len == 0) return std::string();
    if (remaining() < *len) return std::unexpected(short_input("token: truncated string"));
    const auto bytes = window_.subspan(pos_, *len);
    // The length counts the NUL, so a length of 3 holds two bytes of text and then a 0. The NUL is
    // checked and dropped, and is not part of the returned string.
    if (bytes.back() != 0) return std::unexpected(SecurityError::codec("token: string missing trailing NUL"));
    const auto text = bytes.first(bytes.size() - 1);
    if (!foundation::is_valid_utf8(text)) return std::unexpected(SecurityError::codec("token: string not UTF-8"));
    // pos_ advances only once every check has passed.
    pos_ += *len;
    return std::string(text.begin(), text.end());
}

// Octets are not padded or aligned. The next read_u32 realigns.
std::expected<std::vector<std::uint8_t>, SecurityError> Cursor::read_octets(std::uint32_t count) {
    if (remaining() < count) return std::unexpected(short_input("token: truncated binary"));
    const auto bytes = window_.subspan(pos_, count);
    pos_ += count;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::expected<std::pair<DataHolder, std::size_t>, SecurityError> decode_consumed(std::span<const std::uint8_t> input,
                                                                                 bool little_endian) {
    Cursor c(input, little_endian);
    DataHolder h;
    auto class_id = c.read_string();
    if (!class_id) return std::unexpected(class_id.error());
    h.class_id = std::move(*class_id);

    auto count = c.read_u32();
    if (!count) return std::unexpected(count.error());
    if (*count > MAX_PROPERTIES) return std::unexpected(SecurityError::codec("token: property count exceeds cap"));
    // The reservation is capped by the bytes left, so a claimed count of 256 with only 40 bytes
    // remaining reserves just 5 entries, and the loop fails on truncation before allocating more.
    h.properties.reserve(std::min<std::size_t>(*count, c.remaining() / MIN_PROPERTY_BYTES));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto name = c.read_string();
        if (!name) return std::unexpected(name.error());
        auto value = c.read_string();
        if (!value) return std::unexpected(value.error());
        h.properties.push_back({std::move(*name), std::move(*value)});
    }

    auto binary_count = c.read_u32();
    if (!binary_count) return std::unexpected(binary_count.error());
    if (*binary_count > MAX_BINARY_PROPERTIES) {
        return std::unexpected(SecurityError::codec("token: binary_property count exceeds cap"));
    }
    h.binary_properties.reserve(std::min<std::size_t>(*binary_count, c.remaining() / MIN_BINARY_PROPERTY_BYTES));
    for (std::uint32_t i = 0; i < *binary_count; ++i) {
        auto name = c.read_string();
        if (!name) return std::unexpected(name.error());
        auto octet_count = c.read_u32();
        if (!octet_count) return std::unexpected(octet_count.error());
        // This cap check comes before read_octets, so an oversized count fails without a copy even
        // when the bytes are present.
        if (*octet_count > MAX_BINARY_VALUE) {
            return std::unexpected(SecurityError::codec("token: binary value exceeds cap"));
        }
        auto octets = c.read_octets(*octet_count);
        if (!octets) return std::unexpected(octets.error());
        h.binary_properties.push_back({std::move(*name), std::move(*octets)});
    }
    // The returned size is the cursor position just past the last item, including padding before
    // u32s but none after the final octets.
    return std::pair<DataHolder, std::size_t>(std::move(h), c.pos());
}

}  // namespace token

}  // namespace kaldrin::security
