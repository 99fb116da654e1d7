/*
 * Converts the publication discovery record to and from a parameter list. Encoding always writes
 * the two GUIDs, the topic and type names and the QoS parameters, then each optional field only
 * when it is set or non-empty, then the locators, and leaves it to the builder's finish to produce
 * the octets or the error. Decoding takes its byte order from the record's encapsulation. It fails
 * when the record cannot be decoded or when the endpoint GUID, topic name or type name cannot be
 * read; every other field gets a default when its parameter is absent.
 * clear_vendor_specific_fields resets the type identifier and leaves the rest.
 */
#include "rtps/publication_data.hpp"

#include "rtps/parameter_list.hpp"

namespace kaldrin::rtps::records {

WireResult<Octets> PublicationBuiltinTopicData::to_pl_cdr_le() const {
    // The argument is 24 plus the total number of locators, so it grows with the locator lists
    // added at the end.
    RecordBuilder b(24 + unicast_locators.size() + multicast_locators.size());
    b.put(pid::PID_PARTICIPANT_GUID, guid_to_param(participant_guid));
    b.put(pid::PID_ENDPOINT_GUID, guid_to_param(endpoint_guid));
    b.put(pid::PID_TOPIC_NAME, encode_cdr_string_le(topic_name));
    b.put(pid::PID_TYPE_NAME, encode_cdr_string_le(type_name));
    // Enum QoS kinds go out as their underlying number in a 4-octet value; decoding maps the
    // number back through durability_from_value and ownership_from_value.
    b.put(pid::PID_DURABILITY, u32_value_le(static_cast<std::uint32_t>(durability)));
    b.put(pid::PID_RELIABILITY,
          kind_duration_value_le(static_cast<std::uint32_t>(reliability.kind), reliability.max_blocking_time));
    b.put(pid::PID_OWNERSHIP, u32_value_le(static_cast<std::uint32_t>(ownership)));
    // The signed strength is written as 32 bits and read back as unsigned, then cast, so -1
    // travels as FF FF FF FF and returns as -1; an absent strength reads as 0.
    b.put(pid::PID_OWNERSHIP_STRENGTH, i32_value_le(ownership_strength));
    b.put(pid::PID_LIVELINESS,
          kind_duration_value_le(static_cast<std::uint32_t>(liveliness.kind), liveliness.lease_duration));
    b.put(pid::PID_DEADLINE, duration_value_le(deadline));
    b.put(pid::PID_LIFESPAN, duration_value_le(lifespan));
    // Empty partitions and data sequences are left out rather than sent as empty sequences.
    if (!partition.empty()) b.put(pid::PID_PARTITION, encode_partition_le(partition));
    if (!user_data.empty()) b.put(pid::PID_USER_DATA, encode_octet_seq_le(user_data));
    if (!topic_data.empty()) b.put(pid::PID_TOPIC_DATA, encode_octet_seq_le(topic_data));
    if (!group_data.empty()) b.put(pid::PID_GROUP_DATA, encode_octet_seq_le(group_data));
    // Type information is held as already-encoded octets and goes out unchanged; decoding stores
    // the raw parameter value back, with whatever padding the parameter carried.
    if (type_information) b.put(pid::PID_TYPE_INFORMATION, *type_information);
    if (security_info) b.put(pid::PID_ENDPOINT_SECURITY_INFO, security_info_value_le(*security_info));
    if (service_instance_name) b.put(pid::PID_SERVICE_INSTANCE_NAME, encode_cdr_string_le(*service_instance_name));
    if (related_entity_guid) b.put(pid::PID_RELATED_ENTITY_GUID, guid_to_param(*related_entity_guid));
    if (topic_aliases) b.put(pid::PID_TOPIC_ALIASES, encode_partition_le(*topic_aliases));
    if (!type_identifier.is_none()) {
        b.put(pid::PID_VENDOR_TYPE_IDENTIFIER, encode_type_identifier_value(type_identifier));
    }
    if (!data_representation.empty()) {
        b.put(pid::PID_DATA_REPRESENTATION, encode_data_representation_le(data_representation));
    }
    // Unicast locators are written before multicast ones, and this record keeps whole lists of
    // both rather than one of each kind.
    encode_locator_params(b.list(), pid::PID_UNICAST_LOCATOR, unicast_locators);
    encode_locator_params(b.list(), pid::PID_MULTICAST_LOCATOR, multicast_locators);
    return b.finish();
}

WireResult<PublicationBuiltinTopicData> PublicationBuiltinTopicData::from_pl_cdr_le(OctetSpan payload) {
    auto record = decode_pl_cdr_record(payload);
    if (!record) return std::unexpected(record.error());
    const ParameterList& list = record->parameters;
    const bool le = record->little_endian;

    PublicationBuiltinTopicData d;
    // The endpoint GUID is required and read first; participant_guid_from receives it, so these
    // two steps must stay in this order.
    auto endpoint = endpoint_guid_from(list);
    if (!endpoint) return std::unexpected(endpoint.error());
    d.endpoint_guid = *endpoint;
    d.participant_guid = participant_guid_from(list, d.endpoint_guid);
    auto topic = required_text_from(list, pid::PID_TOPIC_NAME, "TOPIC_NAME missing", le);
    if (!topic) return std::unexpected(topic.error());
    d.topic_name = std::move(*topic);
    auto type = required_text_from(list, pid::PID_TYPE_NAME, "TYPE_NAME missing", le);
    if (!type) return std::unexpected(type.error());
    d.type_name = std::move(*type);

    // durability_from_value receives the optional result of the read, so a missing or unreadable
    // value is mapped there rather than failing the record.
    d.durability = durability_from_value(u32_from_param(list.find(pid::PID_DURABILITY), le));
    // A writer that does not state its reliability is a DDS default writer:
    // reliable, 100 ms max blocking time.
    d.reliability = reliability_from_param(list.find(pid::PID_RELIABILITY), le)
                        .value_or(ReliabilityQos{ReliabilityKind::Reliable, DEFAULT_MAX_BLOCKING_TIME});
    d.ownership = ownership_from_value(u32_from_param(list.find(pid::PID_OWNERSHIP), le));
    d.ownership_strength =
        static_cast<std::int32_t>(u32_from_param(list.find(pid::PID_OWNERSHIP_STRENGTH), le).value_or(0));
    d.liveliness = liveliness_from_param(list.find(pid::PID_LIVELINESS), le).value_or(LivelinessQos{});
    d.deadline = duration_from_param(list.find(pid::PID_DEADLINE), le).value_or(DURATION_INFINITE);
    d.lifespan = duration_from_param(list.find(pid::PID_LIFESPAN), le).value_or(DURATION_INFINITE);
    if (const Parameter* p = list.find(pid::PID_PARTITION)) {
        // A partition that is present but does not decode becomes an empty list instead of failing
        // the record; topic_aliases below instead stays unset when its value does not decode.
        d.partition = decode_partition(p->value, le).value_or(std::vector<std::string>{});
    }
    d.user_data = octet_seq_from_param(list.find(pid::PID_USER_DATA), le);
    d.topic_data = octet_seq_from_param(list.find(pid::PID_TOPIC_DATA), le);
    d.group_data = octet_seq_from_param(list.find(pid::PID_GROUP_DATA), le);
    if (const Parameter* p = list.find(pid::PID_TYPE_INFORMATION)) d.type_information = p->value;
    d.security_info = security_info_from_param(list.find(pid::PID_ENDPOINT_SECURITY_INFO), le);
    if (const Parameter* p = list.find(pid::PID_SERVICE_INSTANCE_NAME)) {
        // A service instance name that does not decode is left unset instead of failing the
        // record.
        if (auto name = decode_cdr_string(p->value, le)) d.service_instance_name = std::move(*name);
    }
    if (const Parameter* p = list.find(pid::PID_RELATED_ENTITY_GUID)) d.related_entity_guid = guid_from_param(p->value);
    if (const Parameter* p = list.find(pid::PID_TOPIC_ALIASES)) d.topic_aliases = decode_partition(p->value, le);
    if (const Parameter* p = list.find(pid::PID_VENDOR_TYPE_IDENTIFIER)) {
        d.type_identifier = decode_type_identifier_value(p->value);
    }
    if (const Parameter* p = list.find(pid::PID_DATA_REPRESENTATION)) {
        d.data_representation = decode_data_representation(p->value, le);
    }
    d.unicast_locators = collect_locator_params(list, pid::PID_UNICAST_LOCATOR, le);
    d.multicast_locators = collect_locator_params(list, pid::PID_MULTICAST_LOCATOR, le);
    return d;
}

// Only the type identifier is reset; every other field keeps its decoded value.
void clear_vendor_specific_fields(PublicationBuiltinTopicData& record) {
    // 0x8002: the type identifier.
    record.type_identifier = types::TypeIdentifier{};
}

}  // namespace kaldrin::rtps::records
