#pragma once
// The SEDP publication record: what discovery says about one data writer. It
// travels as PL_CDR_LE (encapsulation header 00 03 00 00 and a parameter list)
// and is read in either byte order, except that locators are taken only from
// little-endian records and the type identifier (0x8002) is always read
// little-endian.
//
// Not the DCPS built-in topic sample of the same bare name: this one lives in
// kaldrin::rtps::records.
//
// API
//   PublicationBuiltinTopicData::to_pl_cdr_le()         -> WireResult<octets>
//   PublicationBuiltinTopicData::from_pl_cdr_le(octets) -> WireResult<record>
//   clear_vendor_specific_fields(record): forgets what vendor-specific
//     parameters contributed (the type identifier); for records from peers
//     whose vendor id is not ours
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/type_identifier.hpp"

namespace kaldrin::rtps::records {

struct PublicationBuiltinTopicData {
    Guid endpoint_guid{};
    // Absent on the wire: the endpoint's prefix with entity id 00 00 01 C1.
    Guid participant_guid{};
    std::string topic_name;
    std::string type_name;
    DurabilityKind durability = DurabilityKind::Volatile;
    // Absent on the wire: RELIABLE with 100 ms, the DDS writer default.
    ReliabilityQos reliability{ReliabilityKind::Reliable, DEFAULT_MAX_BLOCKING_TIME};
    OwnershipKind ownership = OwnershipKind::Shared;
    std::int32_t ownership_strength = 0;
    LivelinessQos liveliness{};
    Duration deadline = DURATION_INFINITE;
    Duration lifespan = DURATION_INFINITE;
    std::vector<std::string> partition;
    Octets user_data;
    Octets topic_data;
    Octets group_data;
    // Opaque XTypes type information; present-but-empty differs from absent.
    std::optional<Octets> type_information;
    // Offered representations (XTypes ids: 0 XCDR1, 2 XCDR2).
    std::vector<std::int16_t> data_representation;
    std::optional<EndpointSecurityInfo> security_info;
    // DDS-RPC
    std::optional<std::string> service_instance_name;
    std::optional<Guid> related_entity_guid;
    std::optional<std::vector<std::string>> topic_aliases;
    // NoType means none.
    types::TypeIdentifier type_identifier{};
    std::vector<Locator> unicast_locators;
    std::vector<Locator> multicast_locators;

    // Fails with the first value that cannot be written ("CDR string length
    // exceeds u32::MAX", "partition count exceeds u32::MAX", "octet sequence
    // length exceeds u32::MAX", "type_identifier encoding failed",
    // "data_representation length exceeds u32::MAX", or a value too long for
    // the 16-bit parameter length); no partial output.
    WireResult<Octets> to_pl_cdr_le() const;
    // Only a short input, an unsupported encapsulation, a malformed parameter
    // list, the endpoint GUID, the topic name or the type name can fail a
    // record; every other field takes its absent value when its first
    // parameter is missing, short or malformed.
    static WireResult<PublicationBuiltinTopicData> from_pl_cdr_le(OctetSpan payload);

    friend bool operator==(const PublicationBuiltinTopicData&, const PublicationBuiltinTopicData&) = default;
};

// Resets every field read from a vendor-specific parameter (0x8000 and up) to
// its absent value: the type identifier becomes NoType.
void clear_vendor_specific_fields(PublicationBuiltinTopicData& record);

}  // namespace kaldrin::rtps::records
