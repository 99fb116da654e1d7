/*
 * Implements the property list codec and the unaligned CDR string helpers it is built on. Encoding
 * checks every name and value against the length cap and for inner NULs before writing anything.
 * It then writes the count, the padded name and value strings and a zero binary count. Decoding
 * walks the same layout with a position that align4 may push past the end; remaining_at turns that
 * into zero octets left. Binary properties are length-checked and skipped, and any error fails the
 * whole list. The two public decoders differ only in whether a value may end right after the text
 * properties.
 */
#include "rtps/records/property_list.hpp"

#include <algorithm>
#include <limits>

#include "cdr/buffer.hpp"
#include "foundation/utf8.hpp"
#include "rtps/records/record_codecs.hpp"

namespace kaldrin::rtps::property_list {

namespace {

using records::load_u32;

// Writes v in the chosen byte order; 3 becomes 03 00 00 00 little-endian and 00 00 00 03
// big-endian.
void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v, bool le) {
    if (le) {
        out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
    } else {
        out.insert(out.end(), {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }
}

// Appends zeros up to the next multiple of 4: a 13-octet buffer grows to 16, and a 16-octet one
// stays as it is.
void pad_to_4(std::vector<std::uint8_t>& out) { out.resize((out.size() + 3) & ~std::size_t{3}, 0); }

// Octets left at `pos`, 0 when alignment has carried `pos` past the end.
std::size_t remaining_at(std::span<const std::uint8_t> in, std::size_t pos) noexcept {
    return pos >= in.size() ? 0 : in.size() - pos;
}

// Rounds a position up to a multiple of 4 without checking it against the input; 13 becomes 16.
std::size_t align4(std::size_t pos) noexcept { return (pos + 3) & ~std::size_t{3}; }

// Embedded NULs are rejected because the reader takes the NUL at the end as the terminator.
WireResult<void> check_text(std::string_view text) {
    if (text.size() > MAX_PROPERTY_STRING_LEN) {
        return std::unexpected(WireCodecError::invalid("PropertyList: string exceeds MAX_PROPERTY_STRING_LEN"));
    }
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected(WireCodecError::invalid("PropertyList: string contains inner null byte"));
    }
    return {};
}

}  // namespace

WireResult<void> write_cdr_string(std::vector<std::uint8_t>& out, std::string_view text, bool little_endian) {
    // The written length is size + 1 for the NUL, so a size of u32 max or more cannot be
    // represented.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(WireCodecError::invalid("CDR string length exceeds u32::MAX"));
    }
    // For example, "ab" little-endian gives 03 00 00 00 61 62 00, seven octets with no padding;
    // callers pad.
    append_u32(out, static_cast<std::uint32_t>(text.size() + 1), little_endian);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return {};
}

WireResult<std::string> read_cdr_string(std::span<const std::uint8_t> input, std::size_t& position,
                                        bool little_endian) {
    // Works on a copy, so position moves only when the whole string has been read successfully.
    std::size_t p = position;
    if (remaining_at(input, p) < 4) return std::unexpected(WireCodecError::unexpected_eof(4, p));
    const std::uint32_t n = load_u32(input, p, little_endian);
    p += 4;
    // A length counts the NUL, so 0 is never a valid string, and 1 is the empty string.
    if (n == 0) return std::unexpected(WireCodecError::invalid("CDR string length 0 (missing null terminator)"));
    if (n > MAX_PROPERTY_STRING_LEN) {
        return std::unexpected(WireCodecError::invalid("CDR string exceeds MAX_PROPERTY_STRING_LEN"));
    }
    if (remaining_at(input, p) < n) return std::unexpected(WireCodecError::unexpected_eof(n, p));
    // Only the last octet must be NUL; the UTF-8 check then covers the text before it.
    if (input[p + n - 1] != 0) return std::unexpected(WireCodecError::invalid("CDR string missing null terminator"));
    const auto text = input.subspan(p, n - 1);
    if (!foundation::is_valid_utf8(text))
        return std::unexpected(WireCodecError::invalid("CDR string is not valid UTF-8"));
    position = p + n;
    return std::string(text.begin(), text.end());
}

WireResult<std::vector<std::uint8_t>> WirePropertyList::encode(bool little_endian) const {
    if (properties.size() > MAX_PROPERTIES) {
        return std::unexpected(WireCodecError::invalid("PropertyList: exceeds MAX_PROPERTIES"));
    }
    // This is an upper bound on the output: 8 for the two counts and, per property, 16 plus the
    // text sizes. Each string takes a 4-octet length plus at most 4 octets of NUL and padding.
    std::size_t total = 8;
    for (const auto& p : properties) {
        if (auto r = check_text(p.name); !r) return std::unexpected(r.error());
        if (auto r = check_text(p.value); !r) return std::unexpected(r.error());
        total += 16 + p.name.size() + p.value.size();
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    // One property ("a", "bc") encodes to 24 octets: the count 4, the name 4 + 2 padded to 8, the
    // value 4 + 3 padded to 8, and the binary count 4.
    append_u32(out, static_cast<std::uint32_t>(properties.size()), little_endian);
    for (const auto& p : properties) {
        if (auto r = write_cdr_string(out, p.name, little_endian); !r) return std::unexpected(r.error());
        pad_to_4(out);
        if (auto r = write_cdr_string(out, p.value, little_endian); !r) return std::unexpected(r.error());
        pad_to_4(out);
    }
    append_u32(out, 0, little_endian);
    return out;
}

namespace {

WireResult<WirePropertyList> decode_list(std::span<const std::uint8_t> octets, bool little_endian,
                                         bool allow_missing_binary) {
    if (octets.size() < 4) return std::unexpected(WireCodecError::unexpected_eof(4, 0));
    const std::uint32_t count = load_u32(octets, 0, little_endian);
    // The count is checked before reserving, so a large count in a short input cannot drive a
    // large allocation.
    if (count > MAX_PROPERTIES) {
        return std::unexpected(WireCodecError::invalid("PropertyList: count exceeds MAX_PROPERTIES"));
    }
    std::size_t pos = 4;
    WirePropertyList list;
    // A property takes at least 16 octets (two padded empty strings), so the
    // input bounds what is worth reserving.
    list.properties.reserve(std::min<std::size_t>(count, (octets.size() - 4) / 16));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto name = read_cdr_string(octets, pos, little_endian);
        if (!name) return std::unexpected(name.error());
        // Alignment can move pos beyond the input; the next read then sees zero octets left and
        // fails with an end-of-input error.
        pos = align4(pos);
        auto value = read_cdr_string(octets, pos, little_endian);
        if (!value) return std::unexpected(value.error());
        pos = align4(pos);
        list.properties.push_back(WireProperty{std::move(*name), std::move(*value)});
    }
    // A missing binary sequence is accepted only when not a single octet follows the text
    // properties; one to three leftover octets still fail just below.
    if (allow_missing_binary && remaining_at(octets, pos) == 0) return list;
    if (remaining_at(octets, pos) < 4) return std::unexpected(WireCodecError::unexpected_eof(4, pos));
    const std::uint32_t binary_count = load_u32(octets, pos, little_endian);
    pos += 4;
    if (binary_count > MAX_PROPERTIES) {
        return std::unexpected(WireCodecError::invalid("PropertyList: binary count exceeds MAX_PROPERTIES"));
    }
    // Binary names are read like text names. Each value length is then capped and checked against
    // the input before the value and its padding are skipped; nothing from them is kept.
    for (std::uint32_t i = 0; i < binary_count; ++i) {
        auto name = read_cdr_string(octets, pos, little_endian);
        if (!name) return std::unexpected(name.error());
        pos = align4(pos);
        if (remaining_at(octets, pos) < 4) return std::unexpected(WireCodecError::unexpected_eof(4, pos));
        const std::uint32_t k = load_u32(octets, pos, little_endian);
        pos += 4;
        if (k > MAX_BINARY_VALUE_LEN) {
            return std::unexpected(WireCodecError::invalid("PropertyList: binary value exceeds cap"));
        }
        if (remaining_at(octets, pos) < k) return std::unexpected(WireCodecError::unexpected_eof(k, pos));
        // For example, k = 5 read at pos 20 moves pos to align4(25) = 28.
        pos = align4(pos + k);
    }
    // Octets after the last binary property are not examined.
    return list;
}

}  // namespace

WireResult<WirePropertyList> WirePropertyList::decode(std::span<const std::uint8_t> octets, bool little_endian) {
    // This variant requires the binary count to be present.
    return decode_list(octets, little_endian, false);
}

WireResult<WirePropertyList> WirePropertyList::decode_allowing_missing_binary(std::span<const std::uint8_t> octets,
                                                                              bool little_endian) {
    return decode_list(octets, little_endian, true);
}

}  // namespace kaldrin::rtps::property_list
