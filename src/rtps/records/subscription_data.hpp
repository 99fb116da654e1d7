#pragma once
// The SEDP subscription record: what discovery says about one data reader.
// The reader-side twin of the publication record: no ownership strength and no
// lifespan, plus an optional content filter (PID 0x0035). PL_CDR_LE when
// written, either byte order when read (locators only from little-endian
// records, the type identifier always little-endian).
//
// Not the DCPS built-in topic sample of the same bare name: this one lives in
// kaldrin::rtps::records.
//
// API
//   SubscriptionBuiltinTopicData::to_pl_cdr_le()         -> WireResult<octets>
//   SubscriptionBuiltinTopicData::from_pl_cdr_le(octets) -> WireResult<record>
//   encode_content_filter_property_le(property)          -> WireResult<octets>
//   decode_content_filter_property(value, le)            -> optional<property>
//   clear_vendor_specific_fields(record)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtps/records/publication_data.hpp"
#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/type_identifier.hpp"

namespace kaldrin::rtps::records {

// The standard RTPS content filter property.
struct ContentFilterProperty {
    std::string content_filtered_topic_name;
    std::string related_topic_name;
    std::string filter_class_name;
    std::string filter_expression;
    std::vector<std::string> expression_parameters;

    friend bool operator==(const ContentFilterProperty&, const ContentFilterProperty&) = default;
};

struct SubscriptionBuiltinTopicData {
    Guid endpoint_guid{};
    // Absent on the wire: the endpoint's prefix with entity id 00 00 01 C1.
    Guid participant_guid{};
    std::string topic_name;
    std::string type_name;
    DurabilityKind durability = DurabilityKind::Volatile;
    // Absent on the wire: BEST_EFFORT (the DDS reader default), 100 ms.
    ReliabilityQos reliability{ReliabilityKind::BestEffort, DEFAULT_MAX_BLOCKING_TIME};
    OwnershipKind ownership = OwnershipKind::Shared;
    LivelinessQos liveliness{};
    Duration deadline = DURATION_INFINITE;
    std::vector<std::string> partition;
    Octets user_data;
    Octets topic_data;
    Octets group_data;
    std::optional<Octets> type_information;
    // Accepted representations; empty counts as [XCDR1] in negotiation.
    std::vector<std::int16_t> data_representation;
    std::optional<ContentFilterProperty> content_filter;
    std::optional<EndpointSecurityInfo> security_info;
    // DDS-RPC
    std::optional<std::string> service_instance_name;
    std::optional<Guid> related_entity_guid;
    std::optional<std::vector<std::string>> topic_aliases;
    // NoType means none.
    types::TypeIdentifier type_identifier{};
    std::vector<Locator> unicast_locators;
    std::vector<Locator> multicast_locators;

    // Fails with the first value that cannot be written (the texts of the
    // publication record; "partition count exceeds u32::MAX" also for topic
    // aliases and expression parameters); no partial output.
    WireResult<Octets> to_pl_cdr_le() const;
    // Fails only for a short input, an unsupported encapsulation, a malformed
    // parameter list, the endpoint GUID, the topic name or the type name; a
    // malformed content filter is dropped and the record still accepted.
    static WireResult<SubscriptionBuiltinTopicData> from_pl_cdr_le(OctetSpan payload);

    friend bool operator==(const SubscriptionBuiltinTopicData&, const SubscriptionBuiltinTopicData&) = default;
};

// The four texts as CDR strings (each padded to a multiple of 4), then the
// expression parameters as a string sequence.
WireResult<Octets> encode_content_filter_property_le(const ContentFilterProperty& property);
// Any fault gives nothing; octets after the parameters are ignored.
std::optional<ContentFilterProperty> decode_content_filter_property(OctetSpan value, bool little_endian);

// Resets every field read from a vendor-specific parameter (0x8000 and up) to
// its absent value: the type identifier becomes NoType.
void clear_vendor_specific_fields(SubscriptionBuiltinTopicData& record);

}  // namespace kaldrin::rtps::records
