/*
 * Builds one SPDP announcement per call. It encodes the participant record, claims the beacon's
 * next sequence number, and wraps the record in a single DATA. The message header carries the
 * participant's own GUID prefix.
 */
#include "discovery/spdp_beacon.hpp"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "discovery/metrics.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/submessages.hpp"

namespace kaldrin::discovery {

rtps::WireResult<std::vector<std::uint8_t>> SpdpBeacon::serialize() {
    // Counted before anything can fail.
    discovery_metrics().spdp_announcements_sent->inc();

    auto record = participant_data.to_pl_cdr_le();
    // A record that fails to encode returns before the sequence number is touched, so no number is
    // used up.
    if (!record) return std::unexpected(record.error());

    const rtps::SequenceNumber sn = next_sn;
    // Checking against the maximum before incrementing keeps next_sn from wrapping. For example,
    // next_sn 1 gives sn 1 and leaves next_sn at 2.
    if (sn == std::numeric_limits<rtps::SequenceNumber>::max()) {
        return std::unexpected(rtps::WireCodecError::invalid(ERR_SPDP_BEACON_SEQUENCE_OVERFLOW));
    }
    next_sn = sn + 1;

    rtps::DataSubmessage data;
    data.reader_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER;
    data.writer_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
    data.writer_sn = sn;
    data.serialized_payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*record));
    // The message carries exactly one DATA submessage.
    const std::array<rtps::DataSubmessage, 1> submessages{std::move(data)};
    return rtps::encode_data_datagram(participant_data.participant_guid.prefix, rtps::PROTOCOLVERSION_2_5, vendor_id,
                                      submessages);
}

}  // namespace kaldrin::discovery
