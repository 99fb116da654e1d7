#pragma once
// ParticipantGenericMessage: the sample type of the participant stateless and
// volatile-secure built-in topics (authentication and key exchange), with its
// CDR little-endian codec.
//
//   std::vector<std::uint8_t> payload = encode_generic_message(msg);  // 00 01 00 00 + body
//   auto got = decode_generic_message(payload);                      // the one decoder of received samples
//
// Body layout (offsets from its first byte):
//     0  message_identity (GUID 16, sequence number i64)
//    24  related_message_identity
//    48  destination_participant_guid, 64 destination_endpoint_guid, 80 source_endpoint_guid
//    96  message_class_id as a text (u32 length incl. NUL, bytes, NUL)
//        holder count (u32, at a multiple of 4), then the holders (token.hpp),
//        each at the next multiple of 4.
// Decoding is bounded: a body of at most 262144 bytes, a class id of at most
// 256 bytes, at most 64 holders (each bounded as token.hpp says). Bytes after
// the last holder are ignored. Every decoder returns the first fault with a
// fixed text (kind 4) and keeps nothing of a partly decoded message.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cdr/buffer.hpp"
#include "rtps/wire/wire_types.hpp"
#include "security/security_error.hpp"
#include "security/token.hpp"

namespace kaldrin::security {

struct MessageIdentity {
    rtps::Guid source_guid{};
    std::int64_t sequence_number = 0;
    friend bool operator==(const MessageIdentity&, const MessageIdentity&) = default;
};

// The class id of authentication handshake messages.
inline constexpr std::string_view AUTH_HANDSHAKE_CLASS_ID = "dds.sec.auth";

namespace generic_message {

inline constexpr std::size_t MAX_BODY_BYTES = 262144;
inline constexpr std::uint32_t MAX_CLASS_ID_LENGTH = 257;  // length field, NUL included
inline constexpr std::uint32_t MAX_DATA_HOLDERS = 64;

// Reads the items of a message body, little-endian (or big-endian when asked).
// Every fault is "generic_message: ..." with kind 4.
class Cursor {
public:
    Cursor(std::span<const std::uint8_t> body, bool little_endian) noexcept
        : bytes_(body), little_endian_(little_endian) {}

    // Filling to 4, then a u32.
    std::expected<std::uint32_t, SecurityError> read_u32();
    // Filling to 8, then an i64.
    std::expected<std::int64_t, SecurityError> read_i64();
    // 16 GUID bytes as they stand.
    std::expected<rtps::Guid, SecurityError> read_guid();
    // The class-id text: length 1..257, final NUL, UTF-8 before it (an earlier
    // NUL stays part of the text).
    std::expected<std::string, SecurityError> decode_string();
    // Moves to the next multiple of 4; fails when that lies past the end.
    std::expected<void, SecurityError> align4();

    std::size_t pos() const noexcept { return pos_; }
    void advance(std::size_t n) noexcept { pos_ += n; }
    std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }
    bool little_endian() const noexcept { return little_endian_; }

private:
    std::span<const std::uint8_t> bytes_;
    bool little_endian_;
    std::size_t pos_ = 0;
};

}  // namespace generic_message

struct ParticipantGenericMessage {
    MessageIdentity message_identity;
    MessageIdentity related_message_identity;
    rtps::Guid destination_participant_guid{};
    rtps::Guid destination_endpoint_guid{};
    rtps::Guid source_endpoint_guid{};
    std::string message_class_id;
    std::vector<DataHolder> message_data;

    // The body, little-endian; never fails (the decoder's caps are not
    // applied). Texts and octet values must be shorter than 4 GiB.
    std::vector<std::uint8_t> to_cdr_le() const;
    // Appends the body to `w`, whose alignment origin must be the body's
    // first byte.
    void encode_into(cdr::BufferWriter& w) const;
    // A body (no encapsulation header) to a message.
    static std::expected<ParticipantGenericMessage, SecurityError> from_cdr_le(std::span<const std::uint8_t> body);

    friend bool operator==(const ParticipantGenericMessage&, const ParticipantGenericMessage&) = default;
};

// One identity at the writer's or cursor's position: GUID, filling to 8,
// sequence number.
void encode_message_identity(cdr::BufferWriter& w, const MessageIdentity& id);
std::expected<MessageIdentity, SecurityError> decode_message_identity(generic_message::Cursor& c);

// Sample payload: encapsulation header 00 01 00 00 (CDR little-endian), then
// the body.
std::vector<std::uint8_t> encode_generic_message(const ParticipantGenericMessage& msg);
// A received sample payload: the first two bytes must be 00 01 (the option
// bytes are not examined); the rest is the body.
std::expected<ParticipantGenericMessage, SecurityError> decode_generic_message(std::span<const std::uint8_t> payload);

}  // namespace kaldrin::security
