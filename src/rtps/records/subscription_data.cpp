/*
 * Encodes and decodes the content filter property of a subscription record, and adapts the shared
 * endpoint codec to the subscription record. The property is four CDR strings, each padded to a
 * 4-octet boundary, followed by a string sequence of parameters. The decoder walks the same order
 * while shrinking a span over the value. from_pl_cdr_le lets decode_endpoint_fields fill the
 * common fields, then reads the content filter from the parameter list that call returned.
 */
#include "rtps/records/subscription_data.hpp"

#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::rtps::records {

WireResult<Octets> encode_content_filter_property_le(const ContentFilterProperty& property) {
    Octets out;
    // This is the wire order and must match the decoder's loop. The first string that fails to
    // encode ends the call with its error, and no partial output is returned.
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
        if (rest.size() < n + 4) return std::nullopt;
        auto s = decode_cdr_string(rest.first(n + 4), little_endian);
        if (!s) return std::nullopt;
        *text = std::move(*s);
        // The u32 length n counts the text and its terminator. The 4-octet prefix plus n is
        // rounded up to a multiple of 4. For example, n = 5 gives 9, rounded to 12; n = 8 gives
        // exactly 12.
        const std::size_t consumed = (n + 4 + 3) & ~std::size_t{3};
        // The last string may end without padding, so running past the end leaves an empty span
        // rather than failing here.
        rest = consumed >= rest.size() ? OctetSpan{} : rest.subspan(consumed);
    }
    auto params = decode_partition(rest, little_endian);
    if (!params) return std::nullopt;
    property.expression_parameters = std::move(*params);
    return property;
}

WireResult<Octets> SubscriptionBuiltinTopicData::to_pl_cdr_le() const { return encode_endpoint_record(*this); }

WireResult<SubscriptionBuiltinTopicData> SubscriptionBuiltinTopicData::from_pl_cdr_le(OctetSpan payload) {
    // A reader that does not state its reliability is a DDS default reader:
    // best effort (the field's initial value).
    SubscriptionBuiltinTopicData d;
    auto record = decode_endpoint_fields(payload, d);
    if (!record) return std::unexpected(record.error());
    // A malformed property gives an empty optional, and the record is still returned.
    if (const Parameter* p = record->parameters.find(pid::PID_CONTENT_FILTER_PROPERTY)) {
        d.content_filter = decode_content_filter_property(p->value, record->little_endian);
    }
    return d;
}

void clear_vendor_specific_fields(SubscriptionBuiltinTopicData& record) {
    // 0x8002: the type identifier.
    record.type_identifier = types::TypeIdentifier{};
}

}  // namespace kaldrin::rtps::records
