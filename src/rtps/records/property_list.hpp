#pragma once
// The PROPERTY_LIST parameter value of the participant record: a CDR sequence
// of name/value text properties followed by a sequence of binary properties.
// We keep and send only the text properties; the binary sequence is written
// empty, and a peer's binary properties are checked against the caps and
// skipped.
//
// The security tokens carry a property type of the same bare name, so this one
// lives in its own namespace: always `property_list::WireProperty`.
//
// API
//   WirePropertyList::encode(little_endian)      -> WireResult<octets>
//   WirePropertyList::decode(octets, little_endian) -> WireResult<WirePropertyList>
//   WirePropertyList::decode_allowing_missing_binary(octets, little_endian)
//   write_cdr_string(out, text, little_endian)   -> WireResult<void>  (no alignment)
//   read_cdr_string(in, pos, little_endian)      -> WireResult<string> (no alignment,
//                                                   advances pos past the NUL)
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps::property_list {

// Number of text properties (encode and decode) and of binary properties
// (decode).
inline constexpr std::size_t MAX_PROPERTIES = 1024;
// A name or value: at most this many octets of text when encoding; a CDR
// length (text plus NUL) of at most this when decoding.
inline constexpr std::size_t MAX_PROPERTY_STRING_LEN = 65536;
// Octets of one binary property value (decode).
inline constexpr std::size_t MAX_BINARY_VALUE_LEN = 65536;

struct WireProperty {
    std::string name;
    std::string value;

    friend bool operator==(const WireProperty&, const WireProperty&) = default;
};

struct WirePropertyList {
    std::vector<WireProperty> properties;

    // Count, the text properties (each string followed by zero octets up to a
    // multiple of 4), then the binary count 0.
    WireResult<std::vector<std::uint8_t>> encode(bool little_endian) const;
    // The text properties of a value; binary properties are checked and
    // skipped, octets after the last one are ignored.
    static WireResult<WirePropertyList> decode(std::span<const std::uint8_t> octets, bool little_endian);
    // As decode, except that a value ending right after its text properties
    // (no binary sequence at all, as some peers send it) reads as having no
    // binary properties. The participant record reads peers' lists this way.
    static WireResult<WirePropertyList> decode_allowing_missing_binary(std::span<const std::uint8_t> octets,
                                                                       bool little_endian);

    friend bool operator==(const WirePropertyList&, const WirePropertyList&) = default;
};

// Appends one CDR string (u32 length + 1, the octets, a NUL) without alignment.
WireResult<void> write_cdr_string(std::vector<std::uint8_t>& out, std::string_view text, bool little_endian);
// Reads one CDR string at `position` without alignment and moves `position`
// past its NUL. A NUL before the terminator is kept in the text.
WireResult<std::string> read_cdr_string(std::span<const std::uint8_t> input, std::size_t& position, bool little_endian);

}  // namespace kaldrin::rtps::property_list
