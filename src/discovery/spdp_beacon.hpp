#pragma once
// SpdpBeacon: turns the local participant record into the next SPDP
// announcement, one complete RTPS message holding one DATA from the SPDP
// writer {00,01,00,c2} to the SPDP reader {00,01,00,c7}.
//
//   SpdpBeacon beacon{.participant_data = record};   // next_sn 1, our vendor id
//   auto bytes = beacon.serialize();                 // sn 1, then 2, ...
//
// It sends nothing, reads no clock and takes no lock: the runtime owns one
// beacon behind a mutex, decides when to announce and sends the same bytes to
// every destination of an announcement. Each call counts one announcement in
// "dds_discovery_spdp_announcements_sent_total", failed calls included.
#include <cstdint>
#include <string_view>
#include <vector>

#include "rtps/records/participant_data.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

inline constexpr std::string_view ERR_SPDP_BEACON_SEQUENCE_OVERFLOW = "spdp beacon sequence overflow";

struct SpdpBeacon {
    // Announced in every beacon; its participant GUID prefix is also the
    // prefix of the message header. The beacon never changes it.
    rtps::records::ParticipantBuiltinTopicData participant_data;
    // Writer sequence number of the next announcement.
    rtps::SequenceNumber next_sn = 1;
    rtps::VendorId vendor_id = rtps::VENDORID_KALDRIN;

    // The next announcement, protocol version 2.5. Advances next_sn on
    // success. Fails with the record's encoding error, or with Invalid
    // "spdp beacon sequence overflow" when next_sn cannot advance (next_sn
    // then stays as it was).
    rtps::WireResult<std::vector<std::uint8_t>> serialize();
};

}  // namespace kaldrin::discovery
