#pragma once
// The liveliness payload (writer liveliness protocol): the sending
// participant's GUID, a kind chosen by the liveliness endpoint and free data.
// Written with the full 16-octet GUID; a short payload is read in the older
// form that carries only the 12-octet GUID prefix.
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
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> data;

    // Encapsulation 00 01 (CDR LE) or 00 00 (CDR BE), options 0, the GUID, the
    // kind, the data length and the data; no trailing alignment.
    WireResult<std::vector<std::uint8_t>> to_cdr(bool little_endian) const;
    // Accepts CDR and XCDR2 in either byte order (00 00, 00 01, 00 06, 00 07).
    static WireResult<ParticipantMessageData> from_cdr(std::span<const std::uint8_t> octets);

    friend bool operator==(const ParticipantMessageData&, const ParticipantMessageData&) = default;
};

}  // namespace kaldrin::rtps
