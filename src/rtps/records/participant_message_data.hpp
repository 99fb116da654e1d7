#pragma once
// The liveliness payload (writer liveliness protocol): the sending
// participant's GUID, a kind chosen by the liveliness endpoint and free data.
// Written with the full 16-octet GUID (its entity id 00 00 01 C1 follows the
// prefix). Read in that form when the four octets after the prefix are that
// entity id, otherwise in the RTPS form other implementations send: the
// 12-octet GUID prefix, the kind as four octets (00 00 00 01 automatic,
// 00 00 00 02 manual liveliness update), the data.
//
// API
//   ParticipantMessageData::to_cdr(little_endian) -> WireResult<octets> (28 + data size)
//   ParticipantMessageData::from_cdr(octets)      -> WireResult<ParticipantMessageData>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

struct ParticipantMessageData {
    static constexpr std::size_t MAX_DATA_LEN = 4096;

    Guid participant_guid{};
    // Full form: a number in the encapsulation's byte order. Prefix form: the
    // four kind octets read in their order (big-endian), so the RTPS kinds
    // read as 1 (automatic) and 2 (manual).
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> data;
    // Read from (and written in) the prefix form; this system's own
    // messages use the full form.
    bool prefix_form = false;

    // Encapsulation 00 01 (CDR LE) or 00 00 (CDR BE), options 0, the GUID (the
    // prefix alone in the prefix form), the kind, the data length and the
    // data; no trailing alignment.
    WireResult<std::vector<std::uint8_t>> to_cdr(bool little_endian) const;
    // Accepts CDR and XCDR2 in either byte order (00 00, 00 01, 00 06, 00 07).
    static WireResult<ParticipantMessageData> from_cdr(std::span<const std::uint8_t> octets);

    friend bool operator==(const ParticipantMessageData&, const ParticipantMessageData&) = default;
};

}  // namespace kaldrin::rtps
