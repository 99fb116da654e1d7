#include "rtps/records/publication_data.hpp"

#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::rtps::records {

WireResult<Octets> PublicationBuiltinTopicData::to_pl_cdr_le() const { return encode_endpoint_record(*this); }

WireResult<PublicationBuiltinTopicData> PublicationBuiltinTopicData::from_pl_cdr_le(OctetSpan payload) {
    // A writer that does not state its reliability is a DDS default writer:
    // reliable, 100 ms max blocking time (the field's initial value).
    PublicationBuiltinTopicData d;
    auto record = decode_endpoint_fields(payload, d);
    if (!record) return std::unexpected(record.error());
    const ParameterList& list = record->parameters;
    const bool le = record->little_endian;
    d.ownership_strength =
        static_cast<std::int32_t>(u32_from_param(list.find(pid::PID_OWNERSHIP_STRENGTH), le).value_or(0));
    d.lifespan = duration_from_param(list.find(pid::PID_LIFESPAN), le).value_or(DURATION_INFINITE);
    return d;
}

void clear_vendor_specific_fields(PublicationBuiltinTopicData& record) {
    // 0x8002: the type identifier.
    record.type_identifier = types::TypeIdentifier{};
}

}  // namespace kaldrin::rtps::records
