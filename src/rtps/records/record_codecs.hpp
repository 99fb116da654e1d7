#pragma once
// Value codecs shared by the three discovery records (participant, publication,
// subscription): CDR strings, octet sequences, string sequences, GUID and
// locator parameters, the data-representation list; data-representation
// negotiation; and the injection of our shared-memory locator parameter into
// an encoded record.
//
// Encoders write little-endian (everything we send is PL_CDR_LE); decoders take
// the byte order of the record they serve. Decoders other than
// decode_cdr_string answer "nothing" instead of failing: the records turn that
// into the field's absent value.
//
// API (namespace kaldrin::rtps::records unless noted)
//   Duration{seconds, fraction}; DURATION_INFINITE
//   encode_cdr_string_le(text) / decode_cdr_string(value, le)
//   encode_octet_seq_le(octets) / decode_octet_seq(value, le)
//   encode_partition_le(names)  / decode_partition(value, le)   (every string sequence)
//   guid_to_param(guid) / guid_from_param(value)
//   locator_to_param(locator) / locator_from_param(value);
//   encode_locator_params(list, pid, locators);
//   collect_locator_params(list, pid, le)
//   encode_data_representation_le(ids) / decode_data_representation(value, le)
//   push_value(list, pid, value): appends, refusing a value too long for the
//     16-bit parameter length
//   inject_pid_shm_locator(record, locator)
//   QoS kinds and policies of the endpoint records (DurabilityKind,
//     ReliabilityKind, OwnershipKind, LivelinessKind, ReliabilityQos,
//     LivelinessQos, EndpointSecurityInfo) with their value codecs
//   decode_pl_cdr_record(payload) / encode_pl_cdr_le_record(list): the
//     encapsulation header and parameter list every record starts from
//   encode_type_identifier_value(id) / decode_type_identifier_value(value)
//   decode_type_information_value(value): the standard type information
//     (PID_TYPE_INFORMATION) of an endpoint record of any vendor
//   encode_endpoint_record(record) / decode_endpoint_fields(payload, record):
//     the codec the publication and subscription records share
//   rtps::data_representation::negotiate(offered, accepted, all_offers)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtps/wire/parameter_list.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/type_identifier.hpp"
#include "types/type_information.hpp"

namespace kaldrin::rtps {

namespace data_representation {

inline constexpr std::int16_t XCDR = 0;  // XCDR1
inline constexpr std::int16_t XML = 1;
inline constexpr std::int16_t XCDR2 = 2;

// The representation a writer offering `offered` uses towards a reader that
// accepts `accepted`. An empty list on either side counts as [XCDR]. With
// `all_offers` false only the first offered id is considered; with it true the
// offered ids are tried in order. Nothing when no offered id is accepted.
std::optional<std::int16_t> negotiate(std::span<const std::int16_t> offered, std::span<const std::int16_t> accepted,
                                      bool all_offers);

}  // namespace data_representation

namespace records {

using Octets = std::vector<std::uint8_t>;
using OctetSpan = std::span<const std::uint8_t>;

// A QoS duration exactly as it travels: seconds, then a fraction in units of
// 2^-32 s. No conversion happens in the records.
struct Duration {
    std::int32_t seconds = 0;
    std::uint32_t fraction = 0;

    friend constexpr bool operator==(const Duration&, const Duration&) = default;
};
inline constexpr Duration DURATION_INFINITE{0x7FFFFFFF, 0xFFFFFFFFu};
inline constexpr Duration DURATION_ZERO{0, 0};

// Reads a number at `at` in the given order; the caller has checked the size.
std::uint16_t load_u16(OctetSpan in, std::size_t at, bool little_endian) noexcept;
std::uint32_t load_u32(OctetSpan in, std::size_t at, bool little_endian) noexcept;
inline std::int32_t load_i32(OctetSpan in, std::size_t at, bool little_endian) noexcept {
    return static_cast<std::int32_t>(load_u32(in, at, little_endian));
}
void append_u32_le(Octets& out, std::uint32_t v);

// u32 length + 1, the text, a NUL, zero octets up to a multiple of 4.
// Fails with "CDR string length exceeds u32::MAX".
WireResult<Octets> encode_cdr_string_le(std::string_view text);

// Longest text, in octets, that a parameter holding one CDR string (the topic
// and type names of the endpoint records) can carry: the 4 length octets, the
// text and its NUL must fit ParameterList::MAX_VALUE_LENGTH (65532), so
// 65527 octets.
inline constexpr std::size_t MAX_CDR_STRING_PARAMETER_TEXT = ParameterList::MAX_VALUE_LENGTH - 4 - 1;
// The text of a CDR string at the start of `value`; octets after its NUL are
// ignored and a NUL inside the text is kept.
WireResult<std::string> decode_cdr_string(OctetSpan value, bool little_endian);

// u32 n, n octets, zero octets up to a multiple of 4.
// Fails with "octet sequence length exceeds u32::MAX".
WireResult<Octets> encode_octet_seq_le(OctetSpan octets);
std::optional<Octets> decode_octet_seq(OctetSpan value, bool little_endian);
// The octet sequence of the first parameter of an id (`p` may be null); empty
// when it is missing or malformed.
Octets octet_seq_from_param(const Parameter* p, bool little_endian);

// u32 count, then each name as a CDR string starting at a multiple of 4.
// Fails with "partition count exceeds u32::MAX" or a string's error.
WireResult<Octets> encode_partition_le(std::span<const std::string> names);
// Any fault gives nothing; names read before it are discarded.
std::optional<std::vector<std::string>> decode_partition(OctetSpan value, bool little_endian);

Octets guid_to_param(const Guid& guid);
// Exactly 16 octets give a GUID (an unknown kind octet reads as Unknown).
std::optional<Guid> guid_from_param(OctetSpan value);

// 24 octets, little-endian: kind, port, address.
Octets locator_to_param(const Locator& locator);
// A little-endian locator value of exactly 24 octets with a LocatorKind kind.
std::optional<Locator> locator_from_param(OctetSpan value);
// One parameter of `pid` per locator, in order.
void encode_locator_params(ParameterList& list, std::uint16_t pid, std::span<const Locator> locators);
// Every parameter of `pid`, in order, whose value is exactly 24 octets with a
// LocatorKind kind; others are skipped. Locators are taken only from
// little-endian records: a big-endian record gives the empty list.
std::vector<Locator> collect_locator_params(const ParameterList& list, std::uint16_t pid, bool little_endian);

// u32 count, then the ids as 2 octets each (the parameter list pads).
// Fails with "data_representation length exceeds u32::MAX".
WireResult<Octets> encode_data_representation_le(std::span<const std::int16_t> ids);
// Fewer than 4 octets give the empty list; otherwise up to count ids, as many
// as lie wholly inside the value.
std::vector<std::int16_t> decode_data_representation(OctetSpan value, bool little_endian);

// Appends (pid, value) unless the value is longer than the 16-bit parameter
// length can describe (ParameterList::MAX_VALUE_LENGTH); such a value is
// refused with "parameter value exceeds 16-bit parameter length" rather than
// being sent with a length that disagrees with its octets.
WireResult<void> push_value(ParameterList& list, std::uint16_t pid, Octets value);

// Collects the parameters of a record being encoded and keeps the first
// failure: once a value has failed (its encoder's error, or a value too long
// for the 16-bit parameter length), later values are ignored and finish()
// returns that error, so no partial record ever leaves the encoder.
class RecordBuilder {
public:
    explicit RecordBuilder(std::size_t expected_parameters = 0) { list_.parameters.reserve(expected_parameters); }

    void put(std::uint16_t pid, Octets value) {
        if (error_) return;
        if (auto r = push_value(list_, pid, std::move(value)); !r) error_ = r.error();
    }
    void put(std::uint16_t pid, WireResult<Octets> encoded) {
        if (error_) return;
        if (!encoded) {
            error_ = encoded.error();
            return;
        }
        put(pid, std::move(*encoded));
    }
    bool failed() const noexcept { return error_.has_value(); }
    ParameterList& list() noexcept { return list_; }
    // The PL_CDR_LE payload, or the first failure.
    WireResult<Octets> finish() const;

private:
    ParameterList list_;
    std::optional<WireCodecError> error_;
};

// Replaces the trailing little-endian sentinel of an encoded parameter-list
// payload by a PID 0x8001 parameter holding `locator` (zero-padded to a
// multiple of 4) and the sentinel again. Nothing else of `record` is looked at;
// on error it is left unchanged.
WireResult<void> inject_pid_shm_locator(Octets& record, OctetSpan locator);

// ---------------------------------------------------------------------------
// QoS policies as the endpoint records carry them (standard DDS values).

enum class DurabilityKind : std::uint32_t { Volatile = 0, TransientLocal = 1, Transient = 2, Persistent = 3 };
using rtps::ReliabilityKind;
enum class OwnershipKind : std::uint32_t { Shared = 0, Exclusive = 1 };
enum class LivelinessKind : std::uint32_t { Automatic = 0, ManualByParticipant = 1, ManualByTopic = 2 };

// 0 s and 0x19999999 / 2^32 s: 100 ms.
inline constexpr Duration DEFAULT_MAX_BLOCKING_TIME{0, 0x19999999u};

struct ReliabilityQos {
    ReliabilityKind kind = ReliabilityKind::BestEffort;
    Duration max_blocking_time = DEFAULT_MAX_BLOCKING_TIME;

    friend constexpr bool operator==(const ReliabilityQos&, const ReliabilityQos&) = default;
};

struct LivelinessQos {
    LivelinessKind kind = LivelinessKind::Automatic;
    Duration lease_duration = DURATION_INFINITE;

    friend constexpr bool operator==(const LivelinessQos&, const LivelinessQos&) = default;
};

// DDS Security endpoint security info, carried unchanged.
struct EndpointSecurityInfo {
    std::uint32_t endpoint_security_attributes = 0;
    std::uint32_t plugin_endpoint_security_attributes = 0;

    friend constexpr bool operator==(const EndpointSecurityInfo&, const EndpointSecurityInfo&) = default;
};

// Value encoders (little-endian).
Octets u32_value_le(std::uint32_t v);
Octets i32_value_le(std::int32_t v);
Octets duration_value_le(Duration d);
Octets kind_duration_value_le(std::uint32_t kind, Duration d);
Octets security_info_value_le(const EndpointSecurityInfo& info);

// Value decoders for the first parameter of an id (`p` may be null). A value
// that is missing or too short gives nothing; longer values are read from
// their first octets.
std::optional<std::uint32_t> u32_from_param(const Parameter* p, bool little_endian);
std::optional<Duration> duration_from_param(const Parameter* p, bool little_endian);
std::optional<ReliabilityQos> reliability_from_param(const Parameter* p, bool little_endian);
std::optional<LivelinessQos> liveliness_from_param(const Parameter* p, bool little_endian);
std::optional<EndpointSecurityInfo> security_info_from_param(const Parameter* p, bool little_endian);
// 1, 2 or 3 as read; anything else (or nothing) is Volatile.
DurabilityKind durability_from_value(std::optional<std::uint32_t> v);
// 1 is Exclusive; anything else (or nothing) is Shared.
OwnershipKind ownership_from_value(std::optional<std::uint32_t> v);

// ---------------------------------------------------------------------------
// Record framing

// A record payload: encapsulation header, then one parameter list.
struct PlCdrRecord {
    ParameterList parameters;
    bool little_endian = true;
};
// Accepts 00 03 (PL_CDR_LE) and 00 02 (PL_CDR_BE); the options octets are not
// looked at. Fails with UnexpectedEof(4, 0) below 4 octets, with
// UnsupportedEncapsulation for any other identifier, or with the parameter
// list's own error.
WireResult<PlCdrRecord> decode_pl_cdr_record(OctetSpan payload);
// 00 03 00 00, then the list little-endian with its sentinel.
Octets encode_pl_cdr_le_record(const ParameterList& list);

// The endpoint GUID of an endpoint record: the first 0x005A parameter must be
// exactly 16 octets, else "ENDPOINT_GUID missing or wrong length".
WireResult<Guid> endpoint_guid_from(const ParameterList& list);
// The first 0x0050 parameter when it is exactly 16 octets, else the endpoint's
// prefix with the participant entity id 00 00 01 C1.
Guid participant_guid_from(const ParameterList& list, const Guid& endpoint_guid);
// A required text parameter: `missing_text` (a static text) when there is no
// parameter of `pid`, decode_cdr_string's error when its value is malformed.
WireResult<std::string> required_text_from(const ParameterList& list, std::uint16_t pid, std::string_view missing_text,
                                           bool little_endian);

// The 0x8002 value: the identifier written into a fresh little-endian CDR
// writer (max_align 8, origin 0 at the start of the value). Fails with
// "type_identifier encoding failed".
WireResult<Octets> encode_type_identifier_value(const types::TypeIdentifier& id);
// The identifier read little-endian whatever the record's order (max_align 8,
// origin 0); a value that does not decode gives NoType.
types::TypeIdentifier decode_type_identifier_value(OctetSpan value);

// The XTypes type information of an endpoint record's PID_TYPE_INFORMATION
// value (standard, so read from every vendor; XCDR2 little-endian whatever
// the record's order): nothing when the record has none or the value does
// not decode (the endpoint is then matched by type name alone).
std::optional<types::TypeInformation> decode_type_information_value(const std::optional<Octets>& value);

// ---------------------------------------------------------------------------
// Endpoint records
//
// The publication and subscription records carry the same parameters in the
// same order but for three: the publication record adds the ownership strength
// (after the ownership) and the lifespan (after the deadline), the
// subscription record the content filter (after the type information). One
// encoder and one decoder of the shared fields serve both records; the
// encoder writes a record-specific parameter where the record has that field.

// The PL_CDR_LE payload of a publication or subscription record, or the first
// value that cannot be written; no partial output.
template <class Record>
WireResult<Octets> encode_endpoint_record(const Record& r) {
    RecordBuilder b(24 + r.unicast_locators.size() + r.multicast_locators.size());
    b.put(pid::PID_PARTICIPANT_GUID, guid_to_param(r.participant_guid));
    b.put(pid::PID_ENDPOINT_GUID, guid_to_param(r.endpoint_guid));
    b.put(pid::PID_TOPIC_NAME, encode_cdr_string_le(r.topic_name));
    b.put(pid::PID_TYPE_NAME, encode_cdr_string_le(r.type_name));
    b.put(pid::PID_DURABILITY, u32_value_le(static_cast<std::uint32_t>(r.durability)));
    b.put(pid::PID_RELIABILITY,
          kind_duration_value_le(static_cast<std::uint32_t>(r.reliability.kind), r.reliability.max_blocking_time));
    b.put(pid::PID_OWNERSHIP, u32_value_le(static_cast<std::uint32_t>(r.ownership)));
    if constexpr (requires { r.ownership_strength; }) {
        b.put(pid::PID_OWNERSHIP_STRENGTH, i32_value_le(r.ownership_strength));
    }
    b.put(pid::PID_LIVELINESS,
          kind_duration_value_le(static_cast<std::uint32_t>(r.liveliness.kind), r.liveliness.lease_duration));
    b.put(pid::PID_DEADLINE, duration_value_le(r.deadline));
    if constexpr (requires { r.lifespan; }) b.put(pid::PID_LIFESPAN, duration_value_le(r.lifespan));
    if (!r.partition.empty()) b.put(pid::PID_PARTITION, encode_partition_le(r.partition));
    if (!r.user_data.empty()) b.put(pid::PID_USER_DATA, encode_octet_seq_le(r.user_data));
    if (!r.topic_data.empty()) b.put(pid::PID_TOPIC_DATA, encode_octet_seq_le(r.topic_data));
    if (!r.group_data.empty()) b.put(pid::PID_GROUP_DATA, encode_octet_seq_le(r.group_data));
    if (r.type_information) b.put(pid::PID_TYPE_INFORMATION, *r.type_information);
    if constexpr (requires { r.content_filter; }) {
        // Found next to ContentFilterProperty (subscription_data.hpp).
        if (r.content_filter) {
            b.put(pid::PID_CONTENT_FILTER_PROPERTY, encode_content_filter_property_le(*r.content_filter));
        }
    }
    if (r.security_info) b.put(pid::PID_ENDPOINT_SECURITY_INFO, security_info_value_le(*r.security_info));
    if (r.service_instance_name) {
        b.put(pid::PID_SERVICE_INSTANCE_NAME, encode_cdr_string_le(*r.service_instance_name));
    }
    if (r.related_entity_guid) b.put(pid::PID_RELATED_ENTITY_GUID, guid_to_param(*r.related_entity_guid));
    if (r.topic_aliases) b.put(pid::PID_TOPIC_ALIASES, encode_partition_le(*r.topic_aliases));
    if (!r.type_identifier.is_none()) {
        b.put(pid::PID_VENDOR_TYPE_IDENTIFIER, encode_type_identifier_value(r.type_identifier));
    }
    if (!r.data_representation.empty()) {
        b.put(pid::PID_DATA_REPRESENTATION, encode_data_representation_le(r.data_representation));
    }
    encode_locator_params(b.list(), pid::PID_UNICAST_LOCATOR, r.unicast_locators);
    encode_locator_params(b.list(), pid::PID_MULTICAST_LOCATOR, r.multicast_locators);
    return b.finish();
}

// Decodes a record payload and fills the fields both endpoint records have.
// Only the framing (size, encapsulation, parameter list), the endpoint GUID,
// the topic name and the type name can fail, in that order; `r` is then left
// as it was. Every other field keeps the value `r` starts with (the record's
// absent value) when its first parameter is missing or unusable; this is
// where the two records differ for a missing PID_RELIABILITY (a writer
// defaults to RELIABLE, a reader to BEST_EFFORT). Returns the decoded list,
// from which the caller reads the record-specific fields.
template <class Record>
WireResult<PlCdrRecord> decode_endpoint_fields(OctetSpan payload, Record& r) {
    auto decoded = decode_pl_cdr_record(payload);
    if (!decoded) return std::unexpected(decoded.error());
    const ParameterList& list = decoded->parameters;
    const bool le = decoded->little_endian;
    auto endpoint = endpoint_guid_from(list);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto topic = required_text_from(list, pid::PID_TOPIC_NAME, "TOPIC_NAME missing", le);
    if (!topic) return std::unexpected(topic.error());
    auto type = required_text_from(list, pid::PID_TYPE_NAME, "TYPE_NAME missing", le);
    if (!type) return std::unexpected(type.error());
    r.endpoint_guid = *endpoint;
    r.participant_guid = participant_guid_from(list, r.endpoint_guid);
    r.topic_name = std::move(*topic);
    r.type_name = std::move(*type);

    r.durability = durability_from_value(u32_from_param(list.find(pid::PID_DURABILITY), le));
    if (auto v = reliability_from_param(list.find(pid::PID_RELIABILITY), le)) r.reliability = *v;
    r.ownership = ownership_from_value(u32_from_param(list.find(pid::PID_OWNERSHIP), le));
    if (auto v = liveliness_from_param(list.find(pid::PID_LIVELINESS), le)) r.liveliness = *v;
    if (auto v = duration_from_param(list.find(pid::PID_DEADLINE), le)) r.deadline = *v;
    if (const Parameter* p = list.find(pid::PID_PARTITION)) {
        if (auto names = decode_partition(p->value, le)) r.partition = std::move(*names);
    }
    r.user_data = octet_seq_from_param(list.find(pid::PID_USER_DATA), le);
    r.topic_data = octet_seq_from_param(list.find(pid::PID_TOPIC_DATA), le);
    r.group_data = octet_seq_from_param(list.find(pid::PID_GROUP_DATA), le);
    if (const Parameter* p = list.find(pid::PID_TYPE_INFORMATION)) r.type_information = p->value;
    r.security_info = security_info_from_param(list.find(pid::PID_ENDPOINT_SECURITY_INFO), le);
    if (const Parameter* p = list.find(pid::PID_SERVICE_INSTANCE_NAME)) {
        if (auto name = decode_cdr_string(p->value, le)) r.service_instance_name = std::move(*name);
    }
    if (const Parameter* p = list.find(pid::PID_RELATED_ENTITY_GUID)) r.related_entity_guid = guid_from_param(p->value);
    if (const Parameter* p = list.find(pid::PID_TOPIC_ALIASES)) r.topic_aliases = decode_partition(p->value, le);
    if (const Parameter* p = list.find(pid::PID_VENDOR_TYPE_IDENTIFIER)) {
        r.type_identifier = decode_type_identifier_value(p->value);
    }
    if (const Parameter* p = list.find(pid::PID_DATA_REPRESENTATION)) {
        r.data_representation = decode_data_representation(p->value, le);
    }
    r.unicast_locators = collect_locator_params(list, pid::PID_UNICAST_LOCATOR, le);
    r.multicast_locators = collect_locator_params(list, pid::PID_MULTICAST_LOCATOR, le);
    return decoded;
}

}  // namespace records
}  // namespace kaldrin::rtps
