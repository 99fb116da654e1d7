/*
 * Writes and reads the liveliness message payload. to_cdr writes the form recorded in prefix_form.
 * from_cdr decides the form from the four octets after the GUID prefix and sets prefix_form to
 * match, so a decoded prefix-form message re-encodes in that form. Both directions reject data
 * longer than MAX_DATA_LEN.
 */
#include "rtps/records/participant_message_data.hpp"

#include <algorithm>
#include <array>

namespace kaldrin::rtps {

namespace {

// The encapsulation header: two identifier octets and two option octets.
constexpr std::size_t HEADER = 4;
// This is the smallest body accepted, the prefix-form layout with empty data; the full form needs
// four more octets for the entity id.
constexpr std::size_t PREFIX_BODY = 12 + 8;  // prefix, kind, length
constexpr std::size_t FULL_BODY = 16 + 8;    // GUID, kind, length

}  // namespace

WireResult<std::vector<std::uint8_t>> ParticipantMessageData::to_cdr(bool little_endian) const {
    if (data.size() > MAX_DATA_LEN) {
        return std::unexpected(WireCodecError::invalid("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
    }
    std::vector<std::uint8_t> out;
    out.reserve(HEADER + FULL_BODY + data.size());
    // The identifier is 00 01 for little-endian and 00 00 for big-endian, and the options are
    // zero.
    out.insert(out.end(), {0x00, static_cast<std::uint8_t>(little_endian ? 0x01 : 0x00), 0x00, 0x00});
    WireWriter w(out, little_endian);
    if (prefix_form) {
        w.bytes(participant_guid.prefix.bytes);
        // The prefix form always writes the kind's most significant octet first, whatever the byte
        // order. Kind 2 becomes 00 00 00 02, while the full form in little-endian writes 02 00 00
        // 00.
        const std::array<std::uint8_t, 4> octets{static_cast<std::uint8_t>(kind >> 24),
                                                 static_cast<std::uint8_t>(kind >> 16),
                                                 static_cast<std::uint8_t>(kind >> 8), static_cast<std::uint8_t>(kind)};
        w.bytes(octets);
    } else {
        w.guid(participant_guid);
        w.u32(kind);
    }
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.bytes(data);
    return out;
}

WireResult<ParticipantMessageData> ParticipantMessageData::from_cdr(std::span<const std::uint8_t> octets) {
    if (octets.size() < HEADER) return std::unexpected(WireCodecError::unexpected_eof(4, 0));
    const std::uint8_t b0 = octets[0], b1 = octets[1];
    if (b0 != 0x00 || (b1 != 0x00 && b1 != 0x01 && b1 != 0x06 && b1 != 0x07)) {
        return std::unexpected(WireCodecError::unsupported_encapsulation(b0, b1));
    }
    // Identifiers 00 01 and 00 07 are little-endian; 00 00 and 00 06 are big-endian.
    const bool le = b1 == 0x01 || b1 == 0x07;
    const auto body = octets.subspan(HEADER);
    if (body.size() < PREFIX_BODY) return std::unexpected(WireCodecError::unexpected_eof(24, 4));

    // The full form names the participant's entity id after the prefix; the
    // prefix form has its kind octets there (and is all a short body holds).
    const auto participant_id = ENTITYID_PARTICIPANT.to_bytes();
    const bool full = body.size() >= FULL_BODY && std::equal(participant_id.begin(), participant_id.end(),
                                                             body.begin() + 12);
    WireReader r(body, le, HEADER);
    ParticipantMessageData msg;
    if (full) {
        // The size checks above ensure these reads have their octets, at least 20 for the prefix
        // form and 24 for the full form, which is why the results are dereferenced without a
        // check.
        msg.participant_guid = *r.guid();
        msg.kind = *r.u32();
    } else {
        msg.participant_guid = Guid{*r.guid_prefix(), ENTITYID_PARTICIPANT};
        const auto kind = *r.array<4>();
        msg.kind = std::uint32_t{kind[0]} << 24 | std::uint32_t{kind[1]} << 16 | std::uint32_t{kind[2]} << 8 | kind[3];
        msg.prefix_form = true;
    }
    const std::uint32_t len = *r.u32();
    if (len > MAX_DATA_LEN) {
        return std::unexpected(WireCodecError::invalid("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
    }
    const std::size_t guid_size = full ? 16 : 12;
    // The error reports the body size the message needs, at offset 4; a full-form body declaring
    // 10 data octets needs 16 + 8 + 10 = 34.
    if (r.remaining() < len) return std::unexpected(WireCodecError::unexpected_eof(guid_size + 8 + len, 4));
    const auto d = *r.bytes(len);
    msg.data.assign(d.begin(), d.end());
    return msg;
}

}  // namespace kaldrin::rtps
