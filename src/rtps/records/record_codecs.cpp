/*
 * Encodes and decodes the parameter values of the discovery records, frames them as PL_CDR
 * payloads, and picks a data representation. Encoders append little-endian numbers through
 * append_u32_le and zero-pad with pad_to_4, so each value they build stays 4-aligned from its own
 * start. Decoders read with load_u16/load_u32 in the record's byte order after checking sizes
 * themselves. Most decoders answer nothing on bad input, while decode_cdr_string,
 * endpoint_guid_from and required_text_from return errors that fail the whole record.
 * decode_pl_cdr_record strips the 4-octet encapsulation header and hands the rest to
 * ParameterList::from_bytes; encode_pl_cdr_le_record and RecordBuilder::finish go the other way.
 */
#include "rtps/records/record_codecs.hpp"

#include <algorithm>
#include <limits>

#include "cdr/buffer.hpp"
#include "foundation/utf8.hpp"

namespace kaldrin::rtps {

namespace data_representation {

// Example: offered [2, 0], accepted [0]. With all_offers false only 2 is tried and the result is
// nothing. With all_offers true, 2 is skipped and 0 is returned.
std::optional<std::int16_t> negotiate(std::span<const std::int16_t> offered, std::span<const std::int16_t> accepted,
                                      bool all_offers) {
    // Empty spans are rebound to this one-element array, so after the next two lines neither list
    // is empty and front() below is valid.
    static constexpr std::int16_t XCDR_ONLY[] = {XCDR};
    if (offered.empty()) offered = XCDR_ONLY;
    if (accepted.empty()) accepted = XCDR_ONLY;
    const auto is_accepted = [&](std::int16_t id) {
        return std::find(accepted.begin(), accepted.end(), id) != accepted.end();
    };
    if (!all_offers) {
        if (is_accepted(offered.front())) return offered.front();
        return std::nullopt;
    }
    for (const std::int16_t id : offered) {
        if (is_accepted(id)) return id;
    }
    return std::nullopt;
}

}  // namespace data_representation

namespace records {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Rounds up to the next multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
std::size_t align4(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

void pad_to_4(Octets& out) { out.resize(align4(out.size()), 0); }

// The CDR string of `text` appended to `out` (whose size is a multiple of 4),
// padded to a multiple of 4.
WireResult<void> append_cdr_string_le(Octets& out, std::string_view text) {
    // The length field holds size + 1 for the NUL, so a text of U32_MAX octets or more cannot be
    // described; the check uses >= for that reason.
    if (text.size() >= U32_MAX) {
        return std::unexpected(WireCodecError::invalid("CDR string length exceeds u32::MAX"));
    }
    // Example: "abcd" writes length 5, then the four letters and a NUL (9 octets), and pad_to_4
    // brings it to 12. "abc" needs 8 octets and gets no padding.
    append_u32_le(out, static_cast<std::uint32_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    pad_to_4(out);
    return {};
}

}  // namespace

// Precondition: at + 1 (at + 3 for load_u32) is inside `in`. Octets 01 02 read as 0x0201
// little-endian and 0x0102 big-endian.
std::uint16_t load_u16(OctetSpan in, std::size_t at, bool little_endian) noexcept {
    const std::uint16_t b0 = in[at], b1 = in[at + 1];
    return static_cast<std::uint16_t>(little_endian ? (b0 | (b1 << 8)) : ((b0 << 8) | b1));
}

std::uint32_t load_u32(OctetSpan in, std::size_t at, bool little_endian) noexcept {
    const std::uint32_t b0 = in[at], b1 = in[at + 1], b2 = in[at + 2], b3 = in[at + 3];
    return little_endian ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24)) : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
}

void append_u32_le(Octets& out, std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

WireResult<Octets> encode_cdr_string_le(std::string_view text) {
    Octets out;
    // Reserves only for a text that will be accepted: 4 length octets, the text and its NUL,
    // rounded up to 4.
    if (text.size() < U32_MAX) out.reserve(align4(text.size() + 5));
    if (auto r = append_cdr_string_le(out, text); !r) return std::unexpected(r.error());
    return out;
}

WireResult<std::string> decode_cdr_string(OctetSpan value, bool little_endian) {
    if (value.size() < 4) return std::unexpected(WireCodecError::unexpected_eof(4, 0));
    const std::size_t n = load_u32(value, 0, little_endian);
    // A zero length must be refused here. Otherwise n - 1 below would wrap and the NUL check would
    // read index 3.
    if (n == 0) return std::unexpected(WireCodecError::invalid("CDR string length 0 (missing null terminator)"));
    if (value.size() < n + 4) return std::unexpected(WireCodecError::unexpected_eof(n + 4, 0));
    // Example: 05 00 00 00 'a' 'b' 'c' 'd' 00 gives n = 5, needs 9 octets, finds the NUL at index
    // 8 and yields "abcd".
    if (value[4 + n - 1] != 0) return std::unexpected(WireCodecError::invalid("CDR string missing null terminator"));
    const auto text = value.subspan(4, n - 1);
    // The check covers the text without its NUL. A NUL inside the text passes and is kept.
    if (!foundation::is_valid_utf8(text))
        return std::unexpected(WireCodecError::invalid("CDR string is not valid UTF-8"));
    return std::string(text.begin(), text.end());
}

WireResult<Octets> encode_octet_seq_le(OctetSpan octets) {
    if (octets.size() > U32_MAX) {
        return std::unexpected(WireCodecError::invalid("octet sequence length exceeds u32::MAX"));
    }
    Octets out;
    out.reserve(align4(octets.size() + 4));
    append_u32_le(out, static_cast<std::uint32_t>(octets.size()));
    out.insert(out.end(), octets.begin(), octets.end());
    pad_to_4(out);
    return out;
}

std::optional<Octets> decode_octet_seq(OctetSpan value, bool little_endian) {
    if (value.size() < 4) return std::nullopt;
    const std::size_t n = load_u32(value, 0, little_endian);
    // Padding after the n octets is neither required nor checked, and trailing octets are ignored.
    if (value.size() < n + 4) return std::nullopt;
    return Octets(value.begin() + 4, value.begin() + 4 + static_cast<std::ptrdiff_t>(n));
}

Octets octet_seq_from_param(const Parameter* p, bool little_endian) {
    // A missing parameter and an empty or malformed one all give the same empty sequence.
    if (p == nullptr) return {};
    return decode_octet_seq(p->value, little_endian).value_or(Octets{});
}

WireResult<Octets> encode_partition_le(std::span<const std::string> names) {
    if (names.size() > U32_MAX) {
        return std::unexpected(WireCodecError::invalid("partition count exceeds u32::MAX"));
    }
    std::size_t total = 4;
    // Each name costs align4(size + 5). Example: names "a" and "bcd" reserve 4 + 8 + 8 = 20
    // octets.
    for (const auto& name : names) total += align4(name.size() + 5);
    Octets out;
    out.reserve(total);
    append_u32_le(out, static_cast<std::uint32_t>(names.size()));
    for (const auto& name : names) {
        // The first string that fails aborts the whole sequence, so no partial output is returned.
        if (auto r = append_cdr_string_le(out, name); !r) return std::unexpected(r.error());
    }
    return out;
}

std::optional<std::vector<std::string>> decode_partition(OctetSpan value, bool little_endian) {
    if (value.size() < 4) return std::nullopt;
    const std::uint32_t count = load_u32(value, 0, little_endian);
    std::vector<std::string> names;
    if (count == 0) return names;
    // Every name takes at least 5 octets: reserve no more than the value can hold.
    names.reserve(std::min<std::size_t>(count, (value.size() - 4) / 5));
    std::size_t p = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Both the length field and the n octets after it are checked to lie inside the value
        // before they are read or sliced.
        if (p + 4 > value.size()) return std::nullopt;
        const std::size_t n = load_u32(value, p, little_endian);
        if (p + 4 + n > value.size()) return std::nullopt;
        // Passing exactly 4 + n octets makes decode_cdr_string look for the NUL at the end of this
        // name, not further on.
        auto name = decode_cdr_string(value.subspan(p, 4 + n), little_endian);
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
        // The next name starts at a multiple of 4 counted from the start of the value. Example:
        // "a" at p = 4 has n = 2, so the next name starts at align4(10) = 12. Padding after the
        // last name is not required.
        p = align4(p + 4 + n);
    }
    return names;
}

Octets guid_to_param(const Guid& guid) {
    const auto b = guid.to_bytes();
    return Octets(b.begin(), b.end());
}

std::optional<Guid> guid_from_param(OctetSpan value) {
    // Shorter and longer values are both rejected; nothing is truncated or padded.
    if (value.size() != 16) return std::nullopt;
    std::array<std::uint8_t, 16> b{};
    std::copy(value.begin(), value.end(), b.begin());
    return Guid::from_bytes(b);
}

Octets locator_to_param(const Locator& locator) {
    Octets out;
    out.reserve(24);
    append_u32_le(out, static_cast<std::uint32_t>(locator.kind));
    append_u32_le(out, locator.port);
    out.insert(out.end(), locator.address.begin(), locator.address.end());
    return out;
}

std::optional<Locator> locator_from_param(OctetSpan value) {
    if (value.size() != 24) return std::nullopt;
    // The kind and port are read little-endian whatever the record's order. A kind that
    // locator_kind_from_i32 does not know rejects the locator.
    const auto kind = locator_kind_from_i32(load_i32(value, 0, true));
    if (!kind) return std::nullopt;
    Locator l;
    l.kind = *kind;
    l.port = load_u32(value, 4, true);
    // The 16 address octets are copied unchanged from offsets 8 to 23.
    std::copy(value.begin() + 8, value.end(), l.address.begin());
    return l;
}

void encode_locator_params(ParameterList& list, std::uint16_t pid, std::span<const Locator> locators) {
    for (const auto& l : locators) list.push(pid, locator_to_param(l));
}

std::vector<Locator> collect_locator_params(const ParameterList& list, std::uint16_t pid, bool little_endian) {
    std::vector<Locator> out;
    // A big-endian record yields no locators at all, even well-formed ones.
    if (!little_endian) return out;
    for (const auto& p : list) {
        if (p.pid != pid) continue;
        // A malformed locator is skipped rather than failing the record, and the rest are still
        // collected.
        if (auto l = locator_from_param(p.value)) out.push_back(*l);
    }
    return out;
}

WireResult<Octets> encode_data_representation_le(std::span<const std::int16_t> ids) {
    if (ids.size() > U32_MAX) {
        return std::unexpected(WireCodecError::invalid("data_representation length exceeds u32::MAX"));
    }
    Octets out;
    out.reserve(4 + 2 * ids.size());
    append_u32_le(out, static_cast<std::uint32_t>(ids.size()));
    for (const std::int16_t id : ids) {
        // A negative id goes out as its two's-complement 16 bits. The result is 4 + 2n octets and
        // is not padded here.
        const auto u = static_cast<std::uint16_t>(id);
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::vector<std::int16_t> decode_data_representation(OctetSpan value, bool little_endian) {
    std::vector<std::int16_t> ids;
    if (value.size() < 4) return ids;
    const std::size_t count = load_u32(value, 0, little_endian);
    const std::size_t fit = (value.size() - 4) / 2;
    // The count is clamped to what the value holds. Example: a 9-octet value claiming 5 ids has
    // room for (9 - 4) / 2 = 2, so 2 ids are read and no error is given.
    const std::size_t n = std::min(count, fit);
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids.push_back(static_cast<std::int16_t>(load_u16(value, 4 + 2 * i, little_endian)));
    }
    return ids;
}

WireResult<void> push_value(ParameterList& list, std::uint16_t pid, Octets value) {
    // On refusal the list is left unchanged.
    if (value.size() > ParameterList::MAX_VALUE_LENGTH) {
        return std::unexpected(WireCodecError::invalid("parameter value exceeds 16-bit parameter length"));
    }
    list.push(pid, std::move(value));
    return {};
}

WireResult<void> inject_pid_shm_locator(Octets& record, OctetSpan locator) {
    if (record.size() < 4) return std::unexpected(WireCodecError::invalid("inject_pid_shm_locator: bytes too short"));
    const std::size_t tail = record.size() - 4;
    // The trailer must be 01 00 00 00, which is PID 0x0001 with length 0 in little-endian order.
    if (record[tail] != 0x01 || record[tail + 1] != 0x00 || record[tail + 2] != 0x00 || record[tail + 3] != 0x00) {
        return std::unexpected(WireCodecError::invalid("inject_pid_shm_locator: missing PID_SENTINEL trailer"));
    }
    // The padded length must fit the 16-bit length field, and padding adds at most 3. Example:
    // 65532 octets pass, while 65533 would pad to 65536 and is refused.
    if (locator.size() + 3 >= 65536) {
        return std::unexpected(WireCodecError::invalid("inject_pid_shm_locator: locator > u16::MAX"));
    }
    const std::size_t padded = align4(locator.size());
    // Every check has passed by now, so the record is modified only from here on, and an error
    // return leaves it untouched.
    record.reserve(record.size() + 4 + padded);
    // Drops the old sentinel. The new parameter then goes where it was, and the sentinel is
    // appended again last.
    record.resize(tail);
    // PID 0x8001 and the padded length, both little-endian.
    record.insert(record.end(),
                  {0x01, 0x80, static_cast<std::uint8_t>(padded), static_cast<std::uint8_t>(padded >> 8)});
    record.insert(record.end(), locator.begin(), locator.end());
    record.resize(record.size() + (padded - locator.size()), 0);
    record.insert(record.end(), {0x01, 0x00, 0x00, 0x00});
    return {};
}

// ---------------------------------------------------------------------------
// QoS values

Octets u32_value_le(std::uint32_t v) {
    Octets out;
    out.reserve(4);
    append_u32_le(out, v);
    return out;
}

Octets i32_value_le(std::int32_t v) { return u32_value_le(static_cast<std::uint32_t>(v)); }

Octets duration_value_le(Duration d) {
    Octets out;
    out.reserve(8);
    // A negative second count goes out as its two's-complement u32.
    append_u32_le(out, static_cast<std::uint32_t>(d.seconds));
    append_u32_le(out, d.fraction);
    return out;
}

Octets kind_duration_value_le(std::uint32_t kind, Duration d) {
    Octets out;
    out.reserve(12);
    // Kind, seconds, fraction: the 12-octet layout that reliability_from_param and
    // liveliness_from_param read back.
    append_u32_le(out, kind);
    append_u32_le(out, static_cast<std::uint32_t>(d.seconds));
    append_u32_le(out, d.fraction);
    return out;
}

Octets security_info_value_le(const EndpointSecurityInfo& info) {
    Octets out;
    out.reserve(8);
    append_u32_le(out, info.endpoint_security_attributes);
    append_u32_le(out, info.plugin_endpoint_security_attributes);
    return out;
}

std::optional<std::uint32_t> u32_from_param(const Parameter* p, bool little_endian) {
    if (p == nullptr || p->value.size() < 4) return std::nullopt;
    return load_u32(p->value, 0, little_endian);
}

std::optional<Duration> duration_from_param(const Parameter* p, bool little_endian) {
    if (p == nullptr || p->value.size() < 8) return std::nullopt;
    return Duration{load_i32(p->value, 0, little_endian), load_u32(p->value, 4, little_endian)};
}

std::optional<ReliabilityQos> reliability_from_param(const Parameter* p, bool little_endian) {
    if (p == nullptr || p->value.size() < 12) return std::nullopt;
    const std::uint32_t kind = load_u32(p->value, 0, little_endian);
    // Only kind 2 is Reliable. Any other value, 1 included, reads as BestEffort.
    return ReliabilityQos{kind == 2 ? ReliabilityKind::Reliable : ReliabilityKind::BestEffort,
                          Duration{load_i32(p->value, 4, little_endian), load_u32(p->value, 8, little_endian)}};
}

std::optional<LivelinessQos> liveliness_from_param(const Parameter* p, bool little_endian) {
    if (p == nullptr || p->value.size() < 12) return std::nullopt;
    const std::uint32_t kind = load_u32(p->value, 0, little_endian);
    // Kind 0 and any value other than 1 or 2 read as Automatic.
    LivelinessKind k = LivelinessKind::Automatic;
    if (kind == 1) k = LivelinessKind::ManualByParticipant;
    if (kind == 2) k = LivelinessKind::ManualByTopic;
    return LivelinessQos{k, Duration{load_i32(p->value, 4, little_endian), load_u32(p->value, 8, little_endian)}};
}

std::optional<EndpointSecurityInfo> security_info_from_param(const Parameter* p, bool little_endian) {
    if (p == nullptr || p->value.size() < 8) return std::nullopt;
    return EndpointSecurityInfo{load_u32(p->value, 0, little_endian), load_u32(p->value, 4, little_endian)};
}

DurabilityKind durability_from_value(std::optional<std::uint32_t> v) {
    // The cast is valid because DurabilityKind's numbers are the wire values 1 to 3.
    if (v && *v >= 1 && *v <= 3) return static_cast<DurabilityKind>(*v);
    return DurabilityKind::Volatile;
}

OwnershipKind ownership_from_value(std::optional<std::uint32_t> v) {
    return v && *v == 1 ? OwnershipKind::Exclusive : OwnershipKind::Shared;
}

// ---------------------------------------------------------------------------
// Record framing

WireResult<PlCdrRecord> decode_pl_cdr_record(OctetSpan payload) {
    // The size is checked before the first two octets are read. Octets 2 and 3 (the options) are
    // never looked at.
    if (payload.size() < 4) return std::unexpected(WireCodecError::unexpected_eof(4, 0));
    const std::uint8_t b0 = payload[0], b1 = payload[1];
    if (b0 != 0x00 || (b1 != 0x03 && b1 != 0x02)) {
        return std::unexpected(WireCodecError::unsupported_encapsulation(b0, b1));
    }
    // 00 03 is little-endian and 00 02 is big-endian. The order found here is used for the whole
    // parameter list and is returned with it.
    const bool le = b1 == 0x03;
    auto list = ParameterList::from_bytes(payload.subspan(4), le);
    if (!list) return std::unexpected(list.error());
    return PlCdrRecord{std::move(*list), le};
}

Octets encode_pl_cdr_le_record(const ParameterList& list) {
    Octets out;
    out.reserve(4 + list.encoded_size());
    // The header states little-endian, so the list must be written little-endian too, as the next
    // line does.
    out.insert(out.end(), {0x00, 0x03, 0x00, 0x00});
    list.write_to(out, true);
    return out;
}

WireResult<Octets> RecordBuilder::finish() const {
    // Only the first error kept by put() is reported. finish() is const, so calling it again gives
    // the same result.
    if (error_) return std::unexpected(*error_);
    return encode_pl_cdr_le_record(list_);
}

WireResult<Guid> endpoint_guid_from(const ParameterList& list) {
    const Parameter* p = list.find(pid::PID_ENDPOINT_GUID);
    // Only the first ENDPOINT_GUID parameter counts. A wrong length fails the record, unlike a bad
    // participant GUID.
    std::optional<Guid> guid = p ? guid_from_param(p->value) : std::nullopt;
    if (!guid) return std::unexpected(WireCodecError::invalid("ENDPOINT_GUID missing or wrong length"));
    return *guid;
}

Guid participant_guid_from(const ParameterList& list, const Guid& endpoint_guid) {
    const Parameter* p = list.find(pid::PID_PARTICIPANT_GUID);
    if (p) {
        if (auto g = guid_from_param(p->value)) return *g;
    }
    // Example: an endpoint GUID with prefix P gives the participant GUID P followed by 00 00 01
    // C1.
    return Guid{endpoint_guid.prefix, ENTITYID_PARTICIPANT};
}

WireResult<std::string> required_text_from(const ParameterList& list, std::uint16_t pid, std::string_view missing_text,
                                           bool little_endian) {
    const Parameter* p = list.find(pid);
    if (p == nullptr) return std::unexpected(WireCodecError::invalid(missing_text));
    // A present but malformed value fails with decode_cdr_string's own error rather than with
    // `missing_text`.
    return decode_cdr_string(p->value, little_endian);
}

WireResult<Octets> encode_type_identifier_value(const types::TypeIdentifier& id) {
    // With origin 0, alignment inside the identifier is counted from the start of the parameter
    // value.
    cdr::BufferWriter w(/*little_endian=*/true, /*max_align=*/8, /*origin=*/0);
    if (!id.encode_into(w)) return std::unexpected(WireCodecError::invalid("type_identifier encoding failed"));
    return std::move(w).into_bytes();
}

types::TypeIdentifier decode_type_identifier_value(OctetSpan value) {
    cdr::BufferReader r(value, /*little_endian=*/true, /*max_align=*/8, /*origin=*/0);
    auto id = types::TypeIdentifier::decode_with_depth(r, 0);
    // Any decode failure gives a default TypeIdentifier rather than an error, so a bad 0x8002
    // value never fails the record.
    if (!id) return types::TypeIdentifier{};
    return std::move(*id);
}

std::optional<types::TypeInformation> decode_type_information_value(const std::optional<Octets>& value) {
    if (!value) return std::nullopt;
    // The value is read regardless of the record's byte order. A decode failure gives nothing, the
    // same as absence.
    auto info = types::TypeInformation::decode(*value);
    if (!info) return std::nullopt;
    return std::move(*info);
}

}  // namespace records
}  // namespace kaldrin::rtps
