#pragma once
// The RTPS 2.5 header extension (submessage 0x80), decoded only. It is
// accepted only as the first submessage of a version >= 2.5 message; nothing
// in the receive paths consults it (its checksum and message length are
// carried, never compared).
//
// API summary
//   HeaderExtension::decode_body(body, flags) -> WireResult<HeaderExtension>
//   MAX_HE_LENGTH = 16384
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rtps/wire/parameter_list.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

inline constexpr std::size_t MAX_HE_LENGTH = 16384;

namespace header_extension_flag {
inline constexpr std::uint8_t E = 0x01;
inline constexpr std::uint8_t L = 0x02;       // message length
inline constexpr std::uint8_t T = 0x04;       // timestamp
inline constexpr std::uint8_t U = 0x08;       // uExtension4
inline constexpr std::uint8_t W = 0x10;       // wExtension8
inline constexpr std::uint8_t C_MASK = 0x60;  // checksum kind = (flags >> 5) & 3
inline constexpr std::uint8_t P = 0x80;       // parameters
}  // namespace header_extension_flag

struct HeChecksum {
    enum class Kind : std::uint8_t { None = 0, Crc32 = 1, Crc64 = 2, Md5 = 3 };
    Kind kind = Kind::None;
    std::uint32_t crc32 = 0;             // Crc32
    std::uint64_t crc64 = 0;             // Crc64
    std::array<std::uint8_t, 16> md5{};  // Md5, octets as they are

    friend bool operator==(const HeChecksum&, const HeChecksum&) = default;
};

struct HeaderExtension {
    std::optional<std::uint32_t> message_length;              // flag L
    std::optional<WireTime> timestamp;                        // flag T
    std::optional<std::array<std::uint8_t, 4>> u_extension4;  // flag U, as read
    std::optional<std::array<std::uint8_t, 8>> w_extension8;  // flag W, as read
    HeChecksum checksum;                                      // flags C
    std::optional<ParameterList> parameters;                  // flag P
    bool little_endian = false;                               // the E flag it was read with

    // Reads the fields whose flags are set, in order; with P the rest is a
    // parameter list (sentinel required, octets after it ignored), without P
    // any octet left is an error. Offsets count from the start of the body
    // (parameter-list errors: from the start of the list).
    static WireResult<HeaderExtension> decode_body(std::span<const std::uint8_t> body, std::uint8_t flags);

    friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

}  // namespace kaldrin::rtps
