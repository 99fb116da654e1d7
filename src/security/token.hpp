#pragma once
// DataHolder: the token of DDS Security (identity, permissions, handshake
// tokens), with its CDR codec.
//
//   std::vector<std::uint8_t> bytes = holder.to_cdr_le();
//   auto got = token::decode_consumed(bytes, /*little_endian=*/true);   // {holder, bytes used}
//
// Encoding of one holder (offsets from its first byte, which always lies at a
// multiple of 4 of the enclosing body): class_id as a text; the property
// count (u32) and per property name and value as texts; the binary property
// count (u32) and per binary property its name as a text, the octet count
// (u32) and the octets. Every text and every u32 starts at a multiple of 4;
// a text is its byte length plus one (u32), the bytes and a NUL.
//
// Decoding is bounded: a holder occupies at most 65536 bytes, at most 256
// properties and 256 binary properties, texts of at most 8192 bytes (length
// field included the NUL) and octet values of at most 8192 bytes. Every count
// and length is checked against its cap and the remaining bytes before
// anything is reserved or copied.
//
// The rtps participant record has a property type of the same bare name, so
// the token's lives in its own namespace: `token::WireProperty`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cdr/buffer.hpp"
#include "security/security_error.hpp"

namespace kaldrin::security {

namespace token {

struct WireProperty {
    std::string name;
    std::string value;
    friend bool operator==(const WireProperty&, const WireProperty&) = default;
};

}  // namespace token

struct BinaryProperty {
    std::string name;
    std::vector<std::uint8_t> value;
    friend bool operator==(const BinaryProperty&, const BinaryProperty&) = default;
};

struct DataHolder {
    std::string class_id;
    std::vector<token::WireProperty> properties;
    std::vector<BinaryProperty> binary_properties;

    // Appends the holder to `w`, which must be little- or big-endian CDR with
    // its position at a multiple of 4 (the caps of the decoder are not
    // applied). Texts and octet values must be shorter than 4 GiB.
    void encode_into(cdr::BufferWriter& w) const;
    // The holder alone, little-endian.
    std::vector<std::uint8_t> to_cdr_le() const;

    friend bool operator==(const DataHolder&, const DataHolder&) = default;
};

namespace token {

inline constexpr std::size_t MAX_HOLDER_BYTES = 65536;
inline constexpr std::uint32_t MAX_STRING_LENGTH = 8192;  // length field, NUL included
inline constexpr std::uint32_t MAX_PROPERTIES = 256;
inline constexpr std::uint32_t MAX_BINARY_PROPERTIES = 256;
inline constexpr std::uint32_t MAX_BINARY_VALUE = 8192;

// Reads the items of one holder. Positions count from the holder's first
// byte; reads stay within the first MAX_HOLDER_BYTES of the input, and a read
// cut short by that window (while the input goes on) fails with
// "token: payload exceeds DoS cap".
class Cursor {
public:
    Cursor(std::span<const std::uint8_t> input, bool little_endian) noexcept;

    // Filling to 4, then a u32 ("token: truncated u32").
    std::expected<std::uint32_t, SecurityError> read_u32();
    // A text: length (read_u32), at most 8192; 0 gives the empty text.
    std::expected<std::string, SecurityError> read_string();
    // `count` octets as they stand ("token: truncated binary").
    std::expected<std::vector<std::uint8_t>, SecurityError> read_octets(std::uint32_t count);

    std::size_t pos() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return window_.size() - pos_; }

private:
    SecurityError short_input(std::string_view truncation_text) const noexcept;

    std::span<const std::uint8_t> window_;
    bool cut_;  // the input goes on past the window
    bool little_endian_;
    std::size_t pos_ = 0;
};

// Decodes the holder at the start of `input`; returns it with the number of
// bytes it occupies (just past its last item, no trailing filling). Bytes
// after it are not looked at. The first fault is returned; nothing of a
// partly decoded holder is kept.
std::expected<std::pair<DataHolder, std::size_t>, SecurityError> decode_consumed(std::span<const std::uint8_t> input,
                                                                                 bool little_endian);

}  // namespace token

}  // namespace kaldrin::security
