/*
 * Encodes and decodes the participant record's parameter list, with helpers for the pieces that
 * need more than a plain copy. Fixed groups of security words go out as consecutive little-endian
 * 32-bit values and are read back only when the parameter holds at least that many octets. On
 * reading, each unicast locator field prefers the first routable UDPv4 candidate, and multicast
 * locators are taken only from little-endian records. The domain id and endpoint set must be
 * exactly four octets. Every field except the participant GUID falls back to its default when
 * missing or malformed.
 */
#include "rtps/records/participant_data.hpp"

#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::rtps::records {

namespace {

// Packs N words as 4N little-endian octets; for example, the two security info words become an
// 8-octet value.
template <std::size_t N>
Octets words_value_le(const std::array<std::uint32_t, N>& words) {
    Octets out;
    out.reserve(4 * N);
    for (const std::uint32_t w : words) append_u32_le(out, w);
    return out;
}

template <std::size_t N>
std::optional<std::array<std::uint32_t, N>> words_from_param(const Parameter* p, bool le) {
    // A value needs at least 4N octets, and only the first 4N are read, in the record's byte
    // order. With N = 4, a 12-octet value gives none and octets past the 16th are ignored.
    if (p == nullptr || p->value.size() < 4 * N) return std::nullopt;
    std::array<std::uint32_t, N> words{};
    for (std::size_t i = 0; i < N; ++i) words[i] = load_u32(p->value, 4 * i, le);
    return words;
}

// A UDPv4 locator that cannot be reached from another host: the unspecified
// address or a link-local one.
bool is_unroutable_udpv4(const Locator& l) {
    // Locator kinds other than UDPv4 always count as reachable.
    if (l.kind != LocatorKind::UdpV4) return false;
    const auto ip = l.ipv4();
    return (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) || (ip[0] == 169 && ip[1] == 254);
}

std::optional<Locator> unicast_locator_from(const ParameterList& list, std::uint16_t pid, bool le) {
    const auto candidates = collect_locator_params(list, pid, le);
    if (candidates.empty()) return std::nullopt;
    for (const auto& l : candidates) {
        if (!is_unroutable_udpv4(l)) return l;
    }
    return candidates.front();
}

std::optional<Locator> multicast_locator_from(const ParameterList& list, std::uint16_t pid, bool le) {
    // Big-endian records yield no multicast locator at all; otherwise the single parameter found
    // by list.find is read, and one that locator_from_param rejects gives none.
    if (!le) return std::nullopt;
    const Parameter* p = list.find(pid);
    if (p == nullptr) return std::nullopt;
    return locator_from_param(p->value);
}

std::optional<std::uint32_t> exact_u32_from(const Parameter* p, bool le) {
    // Any length other than exactly four octets reads as absent; an 8-octet DOMAIN_ID leaves
    // domain_id unset, and an 8-octet endpoint set reads as 0.
    if (p == nullptr || p->value.size() != 4) return std::nullopt;
    return load_u32(p->value, 0, le);
}

}  // namespace

WireResult<Octets> ParticipantBuiltinTopicData::to_pl_cdr_le() const {
    RecordBuilder b(32);
    // Protocol version and vendor id take two octets each, padded with two zeros to a 4-octet
    // value; decoding reads only the first two.
    b.put(pid::PID_PROTOCOL_VERSION, Octets{protocol_version.major, protocol_version.minor, 0, 0});
    b.put(pid::PID_VENDORID, Octets{vendor_id.bytes[0], vendor_id.bytes[1], 0, 0});
    b.put(pid::PID_PARTICIPANT_GUID, guid_to_param(participant_guid));
    if (default_unicast_locator) b.put(pid::PID_DEFAULT_UNICAST_LOCATOR, locator_to_param(*default_unicast_locator));
    if (default_multicast_locator) {
        b.put(pid::PID_DEFAULT_MULTICAST_LOCATOR, locator_to_param(*default_multicast_locator));
    }
    if (metatraffic_unicast_locator) {
        b.put(pid::PID_METATRAFFIC_UNICAST_LOCATOR, locator_to_param(*metatraffic_unicast_locator));
    }
    if (metatraffic_multicast_locator) {
        b.put(pid::PID_METATRAFFIC_MULTICAST_LOCATOR, locator_to_param(*metatraffic_multicast_locator));
    }
    // The domain id is written only when known, while the endpoint set and lease duration are
    // always written.
    if (domain_id) b.put(pid::PID_DOMAIN_ID, u32_value_le(*domain_id));
    b.put(pid::PID_BUILTIN_ENDPOINT_SET, u32_value_le(builtin_endpoint_set));
    b.put(pid::PID_PARTICIPANT_LEASE_DURATION, duration_value_le(lease_duration));
    if (!user_data.empty()) {
        // An octet sequence that cannot be encoded is left out.
        if (auto seq = encode_octet_seq_le(user_data)) b.put(pid::PID_USER_DATA, std::move(*seq));
    }
    // Tokens are held as already-encoded octets and written unchanged.
    if (identity_token) b.put(pid::PID_IDENTITY_TOKEN, *identity_token);
    if (permissions_token) b.put(pid::PID_PERMISSIONS_TOKEN, *permissions_token);
    if (identity_status_token) b.put(pid::PID_IDENTITY_STATUS_TOKEN, *identity_status_token);
    if (participant_security_info) {
        // The two attribute words are packed in field order, matching the (*w)[0], (*w)[1]
        // unpacking in from_pl_cdr_le.
        b.put(pid::PID_PARTICIPANT_SECURITY_INFO,
              words_value_le(
                  std::array<std::uint32_t, 2>{participant_security_info->participant_security_attributes,
                                               participant_security_info->plugin_participant_security_attributes}));
    }
    if (digital_signature_algo_info) {
        b.put(pid::PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO, words_value_le(*digital_signature_algo_info));
    }
    if (key_establishment_algo_info) {
        b.put(pid::PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO, words_value_le(*key_establishment_algo_info));
    }
    if (symmetric_cipher_algo_info) {
        b.put(pid::PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO, words_value_le(*symmetric_cipher_algo_info));
    }
    if (!property_list.properties.empty()) {
        // A property list that cannot be encoded (too many properties, an
        // over-long text, a NUL inside a text) is left out; the rest of the
        // record is still sent.
        if (auto encoded = property_list.encode(true)) b.put(pid::PID_PROPERTY_LIST, std::move(*encoded));
    }
    return b.finish();
}

WireResult<ParticipantBuiltinTopicData> ParticipantBuiltinTopicData::from_pl_cdr_le(OctetSpan payload) {
    auto record = decode_pl_cdr_record(payload);
    if (!record) return std::unexpected(record.error());
    const ParameterList& list = record->parameters;
    const bool le = record->little_endian;

    ParticipantBuiltinTopicData d;
    const Parameter* guid_param = list.find(pid::PID_PARTICIPANT_GUID);
    // A missing parameter and a value that guid_from_param rejects end in the same error, the only
    // per-field failure of this decoder.
    std::optional<Guid> guid = guid_param ? guid_from_param(guid_param->value) : std::nullopt;
    if (!guid) return std::unexpected(WireCodecError::invalid("PARTICIPANT_GUID missing or wrong length"));
    d.participant_guid = *guid;

    // Fewer than two octets keeps PROTOCOLVERSION_2_5; extra octets, such as the two padding
    // zeros, are ignored.
    if (const Parameter* p = list.find(pid::PID_PROTOCOL_VERSION); p && p->value.size() >= 2) {
        d.protocol_version = ProtocolVersion{p->value[0], p->value[1]};
    }
    if (const Parameter* p = list.find(pid::PID_VENDORID); p && p->value.size() >= 2) {
        d.vendor_id = VendorId{{p->value[0], p->value[1]}};
    }
    // Each locator field ends up with at most one locator, chosen by the helpers above.
    d.default_unicast_locator = unicast_locator_from(list, pid::PID_DEFAULT_UNICAST_LOCATOR, le);
    d.default_multicast_locator = multicast_locator_from(list, pid::PID_DEFAULT_MULTICAST_LOCATOR, le);
    d.metatraffic_unicast_locator = unicast_locator_from(list, pid::PID_METATRAFFIC_UNICAST_LOCATOR, le);
    d.metatraffic_multicast_locator = multicast_locator_from(list, pid::PID_METATRAFFIC_MULTICAST_LOCATOR, le);
    d.domain_id = exact_u32_from(list.find(pid::PID_DOMAIN_ID), le);
    d.builtin_endpoint_set = exact_u32_from(list.find(pid::PID_BUILTIN_ENDPOINT_SET), le).value_or(0);
    if (const Parameter* p = list.find(pid::PID_PARTICIPANT_LEASE_DURATION); p && p->value.size() == 8) {
        // Only an exactly 8-octet value is used: signed seconds, then the unsigned fraction, in
        // the record's byte order. Any other length keeps the 100-second default.
        d.lease_duration = Duration{load_i32(p->value, 0, le), load_u32(p->value, 4, le)};
    }
    d.user_data = octet_seq_from_param(list.find(pid::PID_USER_DATA), le);
    // Tokens keep the whole parameter value, padding included, so re-encoding sends the same
    // octets.
    if (const Parameter* p = list.find(pid::PID_IDENTITY_TOKEN)) d.identity_token = p->value;
    if (const Parameter* p = list.find(pid::PID_PERMISSIONS_TOKEN)) d.permissions_token = p->value;
    if (const Parameter* p = list.find(pid::PID_IDENTITY_STATUS_TOKEN)) d.identity_status_token = p->value;
    if (auto w = words_from_param<2>(list.find(pid::PID_PARTICIPANT_SECURITY_INFO), le)) {
        d.participant_security_info = ParticipantSecurityInfo{(*w)[0], (*w)[1]};
    }
    // The word counts 4, 2 and 4 must match both the array sizes of these fields and what
    // to_pl_cdr_le writes.
    d.digital_signature_algo_info =
        words_from_param<4>(list.find(pid::PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO), le);
    d.key_establishment_algo_info =
        words_from_param<2>(list.find(pid::PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO), le);
    d.symmetric_cipher_algo_info =
        words_from_param<4>(list.find(pid::PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO), le);
    if (const Parameter* p = list.find(pid::PID_PROPERTY_LIST)) {
        // A malformed property list reads as empty without failing the record.
        // Fast DDS sends the text properties without the binary sequence;
        // those properties are kept.
        if (auto props = property_list::WirePropertyList::decode_allowing_missing_binary(p->value, le)) {
            d.property_list = std::move(*props);
        }
    }
    return d;
}

// Has nothing to reset, since no field here is read from a vendor-range parameter.
void clear_vendor_specific_fields(ParticipantBuiltinTopicData&) {}

}  // namespace kaldrin::rtps::records
