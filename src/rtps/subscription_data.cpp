/*
 * Serializes a subscription record as a little-endian parameter list and parses one back from
 * either byte order. to_pl_cdr_le hands each encoded value to a RecordBuilder. It always writes
 * names and core QoS, writes optional fields only when they are set, and appends the locators
 * last. finish() then produces the result. from_pl_cdr_le decodes the parameter list and fails
 * only on the endpoint GUID, topic name or type name; for any other absent or unreadable parameter
 * it substitutes a default or leaves the field unset. The content filter helpers define the
 * property layout: four padded CDR strings, then a string sequence.
 */
#include "rtps/subscription_data.hpp"

#include "rtps/parameter_list.hpp"

namespace kaldrin::rtps::records {

WireResult<Octets> encode_content_filter_property_le(const ContentFilterProperty& property) {
    Octets out;
    for (const std::string* text : {&property.content_filtered_topic_name, &property.related_topic_name,
                                    &property.filter_class_name, &property.filter_expression}) {
        auto s = encode_cdr_string_le(*text);
        if (!s) return std::unexpected(s.error());
        out.insert(out.end(), s->begin(), s->end());
    }
    auto params = encode_partition_le(property.expression_parameters);
    if (!params) return std::unexpected(params.error());
    out.insert(out.end(), params->begin(), params->end());
    return out;
}

std::optional<ContentFilterProperty> decode_content_filter_property(OctetSpan value, bool little_endian) {
    ContentFilterProperty property;
    OctetSpan rest = value;
    for (std::string* text : {&property.content_filtered_topic_name, &property.related_topic_name,
                              &property.filter_class_name, &property.filter_expression}) {
        if (rest.size() < 4) return std::nullopt;
        const std::size_t n = load_u32(rest, 0, little_endian);
        // The claimed length is checked against what remains before slicing, so a length past the
        // value's end gives nothing.
        if (rest.size() < n + 4) return std::nullopt;
        auto s = decode_cdr_string(rest.first(n + 4), little_endian);
        if (!s) return std::nullopt;
        *text = std::move(*s);
        // Even n = 0 consumes 4 octets: (0 + 4 + 3) rounded down to a multiple of 4 is 4.
        const std::size_t consumed = (n + 4 + 3) & ~std::size_t{3};
        rest = consumed >= rest.size() ? OctetSpan{} : rest.subspan(consumed);
    }
    // Any octets after the parameter sequence are not checked.
    auto params = decode_partition(rest, little_endian);
    if (!params) return std::nullopt;
    property.expression_parameters = std::move(*params);
    return property;
}

WireResult<Octets> SubscriptionBuiltinTopicData::to_pl_cdr_le() const {
    RecordBuilder b(24 + unicast_locators.size() + multicast_locators.size());
    b.put(pid::PID_PARTICIPANT_GUID, guid_to_param(participant_guid));
    b.put(pid::PID_ENDPOINT_GUID, guid_to_param(endpoint_guid));
    b.put(pid::PID_TOPIC_NAME, encode_cdr_string_le(topic_name));
    b.put(pid::PID_TYPE_NAME, encode_cdr_string_le(type_name));
    // Durability, reliability, ownership, liveliness and deadline are written even at their
    // defaults. The parser falls back to best effort when reliability is absent, so writing it
    // makes the kind explicit.
    b.put(pid::PID_DURABILITY, u32_value_le(static_cast<std::uint32_t>(durability)));
    b.put(pid::PID_RELIABILITY,
          kind_duration_value_le(static_cast<std::uint32_t>(reliability.kind), reliability.max_blocking_time));
    b.put(pid::PID_OWNERSHIP, u32_value_le(static_cast<std::uint32_t>(ownership)));
    b.put(pid::PID_LIVELINESS,
          kind_duration_value_le(static_cast<std::uint32_t>(liveliness.kind), liveliness.lease_duration));
    b.put(pid::PID_DEADLINE, duration_value_le(deadline));
    // The parser leaves partition empty when the parameter is absent, so omitting an empty
    // partition keeps the round trip intact.
    if (!partition.empty()) b.put(pid::PID_PARTITION, encode_partition_le(partition));
    if (!user_data.empty()) b.put(pid::PID_USER_DATA, encode_octet_seq_le(user_data));
    if (!topic_data.empty()) b.put(pid::PID_TOPIC_DATA, encode_octet_seq_le(topic_data));
    if (!group_data.empty()) b.put(pid::PID_GROUP_DATA, encode_octet_seq_le(group_data));
    // The stored octets are written as they are. The parser likewise keeps the raw parameter
    // value.
    if (type_information) b.put(pid::PID_TYPE_INFORMATION, *type_information);
    if (content_filter) b.put(pid::PID_CONTENT_FILTER_PROPERTY, encode_content_filter_property_le(*content_filter));
    if (security_info) b.put(pid::PID_ENDPOINT_SECURITY_INFO, security_info_value_le(*security_info));
    if (service_instance_name) b.put(pid::PID_SERVICE_INSTANCE_NAME, encode_cdr_string_le(*service_instance_name));
    if (related_entity_guid) b.put(pid::PID_RELATED_ENTITY_GUID, guid_to_param(*related_entity_guid));
    if (topic_aliases) b.put(pid::PID_TOPIC_ALIASES, encode_partition_le(*topic_aliases));
    // A default identifier writes no vendor parameter; clear_vendor_specific_fields resets the
    // field to this state.
    if (!type_identifier.is_none()) {
        b.put(pid::PID_VENDOR_TYPE_IDENTIFIER, encode_type_identifier_value(type_identifier));
    }
    if (!data_representation.empty()) {
        b.put(pid::PID_DATA_REPRESENTATION, encode_data_representation_le(data_representation));
    }
    // Locators go straight into the builder's list, after every other parameter.
    encode_locator_params(b.list(), pid::PID_UNICAST_LOCATOR, unicast_locators);
    encode_locator_params(b.list(), pid::PID_MULTICAST_LOCATOR, multicast_locators);
    return b.finish();
}

WireResult<SubscriptionBuiltinTopicData> SubscriptionBuiltinTopicData::from_pl_cdr_le(OctetSpan payload) {
    // The byte order reported here governs every value read below.
    auto record = decode_pl_cdr_record(payload);
    if (!record) return std::unexpected(record.error());
    const ParameterList& list = record->parameters;
    const bool le = record->little_endian;

    SubscriptionBuiltinTopicData d;
    // Only the endpoint GUID, topic name and type name fail the whole record. They are read in
    // this order, so the first missing one supplies the error.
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

    d.durability = durability_from_value(u32_from_param(list.find(pid::PID_DURABILITY), le));
    // A reader that does not state its reliability is a DDS default reader:
    // best effort.
    d.reliability = reliability_from_param(list.find(pid::PID_RELIABILITY), le)
                        .value_or(ReliabilityQos{ReliabilityKind::BestEffort, DEFAULT_MAX_BLOCKING_TIME});
    d.ownership = ownership_from_value(u32_from_param(list.find(pid::PID_OWNERSHIP), le));
    // An unreadable liveliness or deadline falls back to its default instead of failing the
    // record.
    d.liveliness = liveliness_from_param(list.find(pid::PID_LIVELINESS), le).value_or(LivelinessQos{});
    d.deadline = duration_from_param(list.find(pid::PID_DEADLINE), le).value_or(DURATION_INFINITE);
    if (const Parameter* p = list.find(pid::PID_PARTITION)) {
        // A malformed partition becomes an empty list, not an error.
        d.partition = decode_partition(p->value, le).value_or(std::vector<std::string>{});
    }
    d.user_data = octet_seq_from_param(list.find(pid::PID_USER_DATA), le);
    d.topic_data = octet_seq_from_param(list.find(pid::PID_TOPIC_DATA), le);
    d.group_data = octet_seq_from_param(list.find(pid::PID_GROUP_DATA), le);
    if (const Parameter* p = list.find(pid::PID_TYPE_INFORMATION)) d.type_information = p->value;
    if (const Parameter* p = list.find(pid::PID_CONTENT_FILTER_PROPERTY)) {
        // A malformed filter leaves content_filter empty, and the rest of the record is kept.
        d.content_filter = decode_content_filter_property(p->value, le);
    }
    d.security_info = security_info_from_param(list.find(pid::PID_ENDPOINT_SECURITY_INFO), le);
    if (const Parameter* p = list.find(pid::PID_SERVICE_INSTANCE_NAME)) {
        // An unreadable service name leaves the field unset.
        if (auto name = decode_cdr_string(p->value, le)) d.service_instance_name = std::move(*name);
    }
    if (const Parameter* p = list.find(pid::PID_RELATED_ENTITY_GUID)) d.related_entity_guid = guid_from_param(p->value);
    // The optional from decode_partition is stored as it is, so malformed aliases read as absent.
    if (const Parameter* p = list.find(pid::PID_TOPIC_ALIASES)) d.topic_aliases = decode_partition(p->value, le);
    if (const Parameter* p = list.find(pid::PID_VENDOR_TYPE_IDENTIFIER)) {
        // No byte order is passed here, so the record's le flag does not affect the type
        // identifier.
        d.type_identifier = decode_type_identifier_value(p->value);
    }
    if (const Parameter* p = list.find(pid::PID_DATA_REPRESENTATION)) {
        d.data_representation = decode_data_representation(p->value, le);
    }
    // Every parameter with this id is gathered, not just the first.
    d.unicast_locators = collect_locator_params(list, pid::PID_UNICAST_LOCATOR, le);
    d.multicast_locators = collect_locator_params(list, pid::PID_MULTICAST_LOCATOR, le);
    return d;
}

void clear_vendor_specific_fields(SubscriptionBuiltinTopicData& record) {
    // 0x8002: the type identifier.
    record.type_identifier = types::TypeIdentifier{};
}

}  // namespace kaldrin::rtps::records
