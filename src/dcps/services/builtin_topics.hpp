#pragma once
// The DCPS built-in topic samples: flat local summaries of what discovery
// learns, one record per discovery event, encoded for the built-in readers.
// Not the RTPS discovery records of the same bare names
// (rtps::records::ParticipantBuiltinTopicData, ...): these never go to the
// network and have a compact encoding of their own.
//
//   auto p = builtin_topics::ParticipantBuiltinTopicData::from_discovery(spdp_record);
//   auto w = builtin_topics::PublicationBuiltinTopicData::from_discovery(sedp_record);
//   auto t = builtin_topics::TopicBuiltinTopicData::from_publication(sedp_record);
//   std::vector<uint8_t> bytes;
//   builtin_topics::PublicationBuiltinTopicData::encode(w, bytes);
//   InstanceHandle h = w.instance_handle();          // what the ignore filter is asked with
//
// Encoding: little-endian, no encapsulation header, no alignment, no padding.
// A GUID is its 16 wire bytes; a text or byte list a u32 length and the bytes
// (no terminator); a kind one byte (the low 8 bits); other numbers 4 bytes; a
// list of texts a u32 count and each text. A length or count above
// 4294967295 fails with "builtin-topic bytes > 4 GiB", "builtin-topic string
// > 4 GiB" or "builtin-topic seq len > 4 GiB"; what was appended before the
// failing field stays in the output.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dcps/services/dds_type.hpp"
#include "dcps/services/instance_handle.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps::builtin_topics {

using rtps::ReliabilityKind;
using rtps::records::DurabilityKind;
using rtps::records::OwnershipKind;

// Topic "DCPSParticipant".
struct ParticipantBuiltinTopicData {
    rtps::Guid key;
    std::vector<std::uint8_t> user_data;

    static constexpr std::string_view TYPE_NAME = "DDS::ParticipantBuiltinTopicData";
    static constexpr std::string_view TOPIC_NAME = "DCPSParticipant";

    // key (16), user_data length (4) and bytes.
    static EncodeResult encode(const ParticipantBuiltinTopicData& sample, std::vector<std::uint8_t>& out);
    // From a received SPDP record: its participant GUID and USER_DATA.
    static ParticipantBuiltinTopicData from_discovery(const rtps::records::ParticipantBuiltinTopicData& record);

    InstanceHandle instance_handle() const noexcept { return handle_of_guid(key); }
    friend bool operator==(const ParticipantBuiltinTopicData&, const ParticipantBuiltinTopicData&) = default;
};

// Topic "DCPSTopic": one record per publication or subscription record
// derived, keyed by the topic and type names.
struct TopicBuiltinTopicData {
    rtps::Guid key;
    std::string name;
    std::string type_name;
    DurabilityKind durability_kind = DurabilityKind::Volatile;
    ReliabilityKind reliability_kind = ReliabilityKind::BestEffort;

    static constexpr std::string_view TYPE_NAME = "DDS::TopicBuiltinTopicData";
    static constexpr std::string_view TOPIC_NAME = "DCPSTopic";

    // key (16), name, type_name, durability_kind (1), reliability_kind (1).
    static EncodeResult encode(const TopicBuiltinTopicData& sample, std::vector<std::uint8_t>& out);
    static TopicBuiltinTopicData from_publication(const rtps::records::PublicationBuiltinTopicData& record);
    static TopicBuiltinTopicData from_subscription(const rtps::records::SubscriptionBuiltinTopicData& record);

    InstanceHandle instance_handle() const noexcept { return handle_of_guid(key); }
    friend bool operator==(const TopicBuiltinTopicData&, const TopicBuiltinTopicData&) = default;
};

// The key of a topic record: bytes 0-7 FNV-1a 64 of the topic name, bytes
// 8-15 FNV-1a 64 continued over the type name, both little-endian; byte 15
// (the entity-kind position) becomes 0 unless it is a known entity kind.
rtps::Guid topic_key(std::string_view topic_name, std::string_view type_name) noexcept;

// Topic "DCPSPublication".
struct PublicationBuiltinTopicData {
    rtps::Guid key;
    rtps::Guid participant_key;
    std::string topic_name;
    std::string type_name;
    DurabilityKind durability_kind = DurabilityKind::Volatile;
    ReliabilityKind reliability_kind = ReliabilityKind::Reliable;
    OwnershipKind ownership_kind = OwnershipKind::Shared;
    std::int32_t ownership_strength = 0;
    // Whole seconds of the durations (the fraction dropped; infinite gives
    // 2147483647).
    std::int32_t liveliness_lease_secs = 0;
    std::int32_t deadline_secs = 0;
    std::int32_t lifespan_secs = 0;
    std::vector<std::string> partition;

    static constexpr std::string_view TYPE_NAME = "DDS::PublicationBuiltinTopicData";
    static constexpr std::string_view TOPIC_NAME = "DCPSPublication";

    // key (16), participant_key (16), topic_name, type_name, the three kinds
    // (1 each), ownership_strength, liveliness_lease_secs, deadline_secs,
    // lifespan_secs (4 each), partition.
    static EncodeResult encode(const PublicationBuiltinTopicData& sample, std::vector<std::uint8_t>& out);
    static PublicationBuiltinTopicData from_discovery(const rtps::records::PublicationBuiltinTopicData& record);

    InstanceHandle instance_handle() const noexcept { return handle_of_guid(key); }
    friend bool operator==(const PublicationBuiltinTopicData&, const PublicationBuiltinTopicData&) = default;
};

// Topic "DCPSSubscription": the publication record without ownership
// strength and lifespan.
struct SubscriptionBuiltinTopicData {
    rtps::Guid key;
    rtps::Guid participant_key;
    std::string topic_name;
    std::string type_name;
    DurabilityKind durability_kind = DurabilityKind::Volatile;
    ReliabilityKind reliability_kind = ReliabilityKind::BestEffort;
    OwnershipKind ownership_kind = OwnershipKind::Shared;
    std::int32_t liveliness_lease_secs = 0;
    std::int32_t deadline_secs = 0;
    std::vector<std::string> partition;

    static constexpr std::string_view TYPE_NAME = "DDS::SubscriptionBuiltinTopicData";
    static constexpr std::string_view TOPIC_NAME = "DCPSSubscription";

    static EncodeResult encode(const SubscriptionBuiltinTopicData& sample, std::vector<std::uint8_t>& out);
    static SubscriptionBuiltinTopicData from_discovery(const rtps::records::SubscriptionBuiltinTopicData& record);

    InstanceHandle instance_handle() const noexcept { return handle_of_guid(key); }
    friend bool operator==(const SubscriptionBuiltinTopicData&, const SubscriptionBuiltinTopicData&) = default;
};

// The partition writer: u32 count, then each text as u32 length and bytes.
EncodeResult encode_string_seq_le(const std::vector<std::string>& texts, std::vector<std::uint8_t>& out);

// Appends `length` as a u32 when it fits, else fails with `too_long` (a
// static text) and appends nothing.
EncodeResult append_length_le(std::uint64_t length, std::string_view too_long, std::vector<std::uint8_t>& out);

static_assert(EncodableDdsType<ParticipantBuiltinTopicData>);
static_assert(EncodableDdsType<TopicBuiltinTopicData>);
static_assert(EncodableDdsType<PublicationBuiltinTopicData>);
static_assert(EncodableDdsType<SubscriptionBuiltinTopicData>);

}  // namespace kaldrin::dcps::builtin_topics
