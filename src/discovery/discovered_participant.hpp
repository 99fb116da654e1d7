#pragma once
// DiscoveredParticipant: a remote participant's SPDP record together with the
// GUID prefix and vendor id of its sender (the RTPS header of the message that
// carried it, or an INFO_SRC before the record). The SPDP reader keeps only
// records whose participant is their sender, so both prefixes are equal for
// every received record. The runtime compares `sender_prefix` with its own prefix to drop its
// own announcements; the SEDP stack builds the remote SEDP endpoint GUIDs from
// it; the secure built-in endpoints record `sender_vendor_id` per peer.
#include "rtps/records/participant_data.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

struct DiscoveredParticipant {
    rtps::records::ParticipantBuiltinTopicData data;
    rtps::GuidPrefix sender_prefix;
    rtps::VendorId sender_vendor_id;

    // The participant's own prefix, as its record names it (the cache key).
    const rtps::GuidPrefix& prefix() const noexcept { return data.participant_guid.prefix; }

    friend bool operator==(const DiscoveredParticipant&, const DiscoveredParticipant&) = default;
};

}  // namespace kaldrin::discovery
