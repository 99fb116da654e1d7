#pragma once
// The SPDP participant record: what a participant announces about itself and
// what we learn about a remote participant. PL_CDR_LE (encapsulation header
// 00 03 00 00 and a parameter list) when written; either byte order when read,
// except that locators are taken only from little-endian records.
//
// Not the DCPS built-in topic sample of the same bare name: this one lives in
// kaldrin::rtps::records.
//
// API
//   ParticipantBuiltinTopicData::to_pl_cdr_le()         -> WireResult<octets>
//   ParticipantBuiltinTopicData::from_pl_cdr_le(octets) -> WireResult<record>
//   clear_vendor_specific_fields(record)
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "rtps/records/property_list.hpp"
#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps::records {

// DDS Security participant security info, carried unchanged.
struct ParticipantSecurityInfo {
    std::uint32_t participant_security_attributes = 0;
    std::uint32_t plugin_participant_security_attributes = 0;

    friend constexpr bool operator==(const ParticipantSecurityInfo&, const ParticipantSecurityInfo&) = default;
};

// How long a participant counts as alive without a new announcement when its
// record does not say.
inline constexpr Duration DEFAULT_PARTICIPANT_LEASE_DURATION{100, 0};

struct ParticipantBuiltinTopicData {
    ProtocolVersion protocol_version = PROTOCOLVERSION_2_5;
    VendorId vendor_id{};
    Guid participant_guid{};
    // At most one locator of each kind.
    std::optional<Locator> default_unicast_locator;
    std::optional<Locator> default_multicast_locator;
    std::optional<Locator> metatraffic_unicast_locator;
    std::optional<Locator> metatraffic_multicast_locator;
    std::optional<std::uint32_t> domain_id;
    std::uint32_t builtin_endpoint_set = 0;
    Duration lease_duration = DEFAULT_PARTICIPANT_LEASE_DURATION;
    Octets user_data;
    // DDS Security tokens and infos, carried unchanged. Decoded tokens keep
    // the padding octets of their parameter.
    std::optional<Octets> identity_token;
    std::optional<Octets> permissions_token;
    std::optional<Octets> identity_status_token;
    std::optional<ParticipantSecurityInfo> participant_security_info;
    std::optional<std::array<std::uint32_t, 4>> digital_signature_algo_info;
    std::optional<std::array<std::uint32_t, 2>> key_establishment_algo_info;
    std::optional<std::array<std::uint32_t, 4>> symmetric_cipher_algo_info;
    property_list::WirePropertyList property_list;

    // Where the participant's built-in endpoints are reached: its metatraffic
    // unicast locator, else its default unicast locator (none or one).
    std::vector<Locator> metatraffic_targets() const {
        if (metatraffic_unicast_locator) return {*metatraffic_unicast_locator};
        if (default_unicast_locator) return {*default_unicast_locator};
        return {};
    }

    // A user data or property list that cannot be encoded at all (a property
    // text with a NUL, too many properties, ...) is left out and the rest of
    // the record is still written. A value too long for the 16-bit parameter
    // length fails the whole record with "parameter value exceeds 16-bit
    // parameter length": a participant must not announce itself with its user
    // data or tokens silently cut.
    WireResult<Octets> to_pl_cdr_le() const;
    // Fails only for a short input, an unsupported encapsulation, a malformed
    // parameter list or a missing or malformed PARTICIPANT_GUID; every other
    // parameter falls back to its default.
    static WireResult<ParticipantBuiltinTopicData> from_pl_cdr_le(OctetSpan payload);

    friend bool operator==(const ParticipantBuiltinTopicData&, const ParticipantBuiltinTopicData&) = default;
};

// The participant record reads no vendor-specific parameter (0x8000 and up),
// so there is nothing to reset; it exists so that the discovery layer can treat
// all three records alike, and keeps that promise should one be added.
void clear_vendor_specific_fields(ParticipantBuiltinTopicData& record);

}  // namespace kaldrin::rtps::records
