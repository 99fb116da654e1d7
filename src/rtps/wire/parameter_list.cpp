/*
 * Encodes and decodes RTPS parameter lists and maps parameter ids to their names. Encoding walks
 * the parameters in order. For each one it writes a 4-octet header (id, padded length) and then
 * the value, padded with zeros to a multiple of 4; the sentinel ends the output. encoded_size uses
 * the same skip rule for oversized values, so to_bytes can reserve exactly. Decoding reads headers
 * until the sentinel, keeps each value with its padding, drops PID_IGNORE entries and caps the
 * count; decode_prefix also reports the octets consumed so callers can find what follows. The
 * must-understand check runs over a decoded list and consults is_known_pid, whose literal ids have
 * to stay in step with the pid table.
 */
#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::rtps {

namespace {

// Rounds up to a multiple of 4. For example 0 stays 0, 5 becomes 8 and 65532 stays 65532, while
// 65533 would become 65536, one past what the 16-bit length field holds.
std::size_t padded(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

}  // namespace

// Each name is a string literal, so the returned view stays valid for the whole run. Ids outside
// the switch, including any id with the must-understand bit set, give an empty view.
std::string_view pid_name(std::uint16_t id) noexcept {
    using namespace pid;
    switch (id) {
        case PID_PAD: return "PID_PAD";
        case PID_SENTINEL: return "PID_SENTINEL";
        case PID_PARTICIPANT_LEASE_DURATION: return "PID_PARTICIPANT_LEASE_DURATION";
        case PID_TOPIC_NAME: return "PID_TOPIC_NAME";
        case PID_OWNERSHIP_STRENGTH: return "PID_OWNERSHIP_STRENGTH";
        case PID_TYPE_NAME: return "PID_TYPE_NAME";
        case PID_DOMAIN_ID: return "PID_DOMAIN_ID";
        case PID_PROTOCOL_VERSION: return "PID_PROTOCOL_VERSION";
        case PID_VENDORID: return "PID_VENDORID";
        case PID_RELIABILITY: return "PID_RELIABILITY";
        case PID_LIVELINESS: return "PID_LIVELINESS";
        case PID_DURABILITY: return "PID_DURABILITY";
        case PID_OWNERSHIP: return "PID_OWNERSHIP";
        case PID_DEADLINE: return "PID_DEADLINE";
        case PID_PARTITION: return "PID_PARTITION";
        case PID_LIFESPAN: return "PID_LIFESPAN";
        case PID_USER_DATA: return "PID_USER_DATA";
        case PID_GROUP_DATA: return "PID_GROUP_DATA";
        case PID_TOPIC_DATA: return "PID_TOPIC_DATA";
        case PID_UNICAST_LOCATOR: return "PID_UNICAST_LOCATOR";
        case PID_MULTICAST_LOCATOR: return "PID_MULTICAST_LOCATOR";
        case PID_DEFAULT_UNICAST_LOCATOR: return "PID_DEFAULT_UNICAST_LOCATOR";
        case PID_METATRAFFIC_UNICAST_LOCATOR: return "PID_METATRAFFIC_UNICAST_LOCATOR";
        case PID_METATRAFFIC_MULTICAST_LOCATOR: return "PID_METATRAFFIC_MULTICAST_LOCATOR";
        case PID_CONTENT_FILTER_PROPERTY: return "PID_CONTENT_FILTER_PROPERTY";
        case PID_DEFAULT_MULTICAST_LOCATOR: return "PID_DEFAULT_MULTICAST_LOCATOR";
        case PID_PARTICIPANT_GUID: return "PID_PARTICIPANT_GUID";
        case PID_COHERENT_SET: return "PID_COHERENT_SET";
        case PID_DIRECTED_WRITE: return "PID_DIRECTED_WRITE";
        case PID_BUILTIN_ENDPOINT_SET: return "PID_BUILTIN_ENDPOINT_SET";
        case PID_PROPERTY_LIST: return "PID_PROPERTY_LIST";
        case PID_ENDPOINT_GUID: return "PID_ENDPOINT_GUID";
        case PID_TYPE_MAX_SIZE_SERIALIZED: return "PID_TYPE_MAX_SIZE_SERIALIZED";
        case PID_ORIGINAL_WRITER_INFO: return "PID_ORIGINAL_WRITER_INFO";
        case PID_ENTITY_NAME: return "PID_ENTITY_NAME";
        case PID_GROUP_COHERENT_SET: return "PID_GROUP_COHERENT_SET";
        case PID_GROUP_SEQ_NUM: return "PID_GROUP_SEQ_NUM";
        case PID_KEY_HASH: return "PID_KEY_HASH";
        case PID_STATUS_INFO: return "PID_STATUS_INFO";
        case PID_DATA_REPRESENTATION: return "PID_DATA_REPRESENTATION";
        case PID_TYPE_CONSISTENCY_ENFORCEMENT: return "PID_TYPE_CONSISTENCY_ENFORCEMENT";
        case PID_TYPE_INFORMATION: return "PID_TYPE_INFORMATION";
        case PID_SERVICE_INSTANCE_NAME: return "PID_SERVICE_INSTANCE_NAME";
        case PID_RELATED_ENTITY_GUID: return "PID_RELATED_ENTITY_GUID";
        case PID_TOPIC_ALIASES: return "PID_TOPIC_ALIASES";
        case PID_RELATED_SAMPLE_IDENTITY: return "PID_RELATED_SAMPLE_IDENTITY";
        case PID_IDENTITY_TOKEN: return "PID_IDENTITY_TOKEN";
        case PID_PERMISSIONS_TOKEN: return "PID_PERMISSIONS_TOKEN";
        case PID_ENDPOINT_SECURITY_INFO: return "PID_ENDPOINT_SECURITY_INFO";
        case PID_PARTICIPANT_SECURITY_INFO: return "PID_PARTICIPANT_SECURITY_INFO";
        case PID_IDENTITY_STATUS_TOKEN: return "PID_IDENTITY_STATUS_TOKEN";
        case PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO:
            return "PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO";
        case PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO:
            return "PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO";
        case PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO:
            return "PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO";
        case PID_ENDPOINT_SECURITY_ALGO_INFO: return "PID_ENDPOINT_SECURITY_ALGO_INFO";
        case PID_IGNORE: return "PID_IGNORE";
        case PID_VENDOR_SHM_LOCATOR: return "PID_VENDOR_SHM_LOCATOR";
        case PID_VENDOR_TYPE_IDENTIFIER: return "PID_VENDOR_TYPE_IDENTIFIER";
        default: return {};
    }
}

// Linear scan in wire order. When an id occurs more than once only the first is returned, so a
// caller that needs every occurrence has to iterate parameters.
const Parameter* ParameterList::find(std::uint16_t id) const noexcept {
    for (const auto& p : parameters) {
        if (p.pid == id) return &p;
    }
    return nullptr;
}

// Starts at 4 for the sentinel, and each parameter adds its 4-octet header plus its padded value.
// Values over MAX_VALUE_LENGTH are skipped exactly as write_to skips them. Example: values of 5
// and 8 octets give 4 + (4+8) + (4+8) = 28.
std::size_t ParameterList::encoded_size() const noexcept {
    std::size_t n = 4;
    for (const auto& p : parameters) {
        if (p.value.size() <= MAX_VALUE_LENGTH) n += 4 + padded(p.value.size());
    }
    return n;
}

std::vector<std::uint8_t> ParameterList::to_bytes(bool little_endian) const {
    std::vector<std::uint8_t> out;
    // Reserving encoded_size lets write_to append without growing the vector, which holds only
    // while both functions keep the same skip rule.
    out.reserve(encoded_size());
    write_to(out, little_endian);
    return out;
}

// An empty list still gets the sentinel, so it encodes to exactly 4 octets.
void ParameterList::write_to(std::vector<std::uint8_t>& out, bool little_endian) const {
    WireWriter w(out, little_endian);
    for (const auto& p : parameters) {
        const std::size_t len = p.value.size();
        // Not expressible in the 16-bit length field once padded: leaving it
        // out keeps every length true to the octets that follow it.
        if (len > MAX_VALUE_LENGTH) continue;
        const std::size_t plen = padded(len);
        w.u16(p.pid);
        // The narrowing cast is exact because len <= 65532 keeps plen <= 65532.
        w.u16(static_cast<std::uint16_t>(plen));
        w.bytes(p.value);
        // Zero padding up to the padded length; a 5-octet value is followed by 3 zero octets.
        w.zeros(plen - len);
    }
    // The sentinel is written with length 0.
    w.u16(pid::PID_SENTINEL);
    w.u16(0);
}

WireResult<ParameterList::Prefix> ParameterList::decode_prefix(std::span<const std::uint8_t> octets,
                                                               bool little_endian) {
    Prefix result;
    auto& list = result.list.parameters;
    WireReader r(octets, little_endian);
    // Each pass either fails or consumes at least the 4 header octets, so the loop ends at the
    // sentinel or with an end-of-data error.
    for (;;) {
        // The whole 4-octet header must be there (a lone id is a short header).
        if (auto ok = r.require(4); !ok) return std::unexpected(ok.error());
        // These unchecked dereferences are covered by the require(4) just above.
        const std::uint16_t id = *r.u16();
        const std::uint16_t length = *r.u16();
        // The sentinel's length field is read but not checked, and consumed counts through its 4
        // octets.
        if (id == pid::PID_SENTINEL) {
            result.consumed = r.position();
            return result;
        }
        // The length on the wire is the padded value length. A 6-octet value must arrive with
        // length 8, and it is stored together with its two padding octets.
        if (length % 4 != 0) return std::unexpected(WireCodecError::invalid("ParameterList length not 4-byte aligned"));
        auto value = r.bytes(length);
        if (!value) return std::unexpected(value.error());
        // PID_IGNORE is dropped before the cap test, so it never counts toward MAX_PARAMETERS.
        // Every other id, PID_PAD included, is kept as an ordinary parameter.
        if (id == pid::PID_IGNORE) continue;
        // Tested before the push, so a decoded list never holds more than MAX_PARAMETERS entries.
        if (list.size() >= MAX_PARAMETERS) {
            return std::unexpected(WireCodecError::invalid("ParameterList exceeds MAX_PARAMETERS cap"));
        }
        list.push_back(Parameter{id, std::vector<std::uint8_t>(value->begin(), value->end())});
    }
}

WireResult<ParameterList> ParameterList::from_bytes(std::span<const std::uint8_t> octets, bool little_endian) {
    // consumed is discarded here, so any octets after the sentinel are ignored.
    auto r = decode_prefix(octets, little_endian);
    if (!r) return std::unexpected(r.error());
    return std::move(r->list);
}

// The cases are the ids of the pid table from PID_SENTINEL through PID_IGNORE; PID_PAD and the
// vendor ids are absent. They are written as literals, not the constants, so a new id added to the
// table also needs a case here before the must-understand check accepts it.
bool ParameterList::is_known_pid(std::uint16_t id) noexcept {
    switch (id) {
        case 0x0001:
        case 0x0002:
        case 0x0005:
        case 0x0006:
        case 0x0007:
        case 0x000F:
        case 0x0015:
        case 0x0016:
        case 0x001A:
        case 0x001B:
        case 0x001D:
        case 0x001F:
        case 0x0023:
        case 0x0029:
        case 0x002B:
        case 0x002C:
        case 0x002D:
        case 0x002E:
        case 0x002F:
        case 0x0030:
        case 0x0031:
        case 0x0032:
        case 0x0033:
        case 0x0035:
        case 0x0048:
        case 0x0050:
        case 0x0056:
        case 0x0057:
        case 0x0058:
        case 0x0059:
        case 0x005A:
        case 0x0060:
        case 0x0061:
        case 0x0062:
        case 0x0063:
        case 0x0064:
        case 0x0070:
        case 0x0071:
        case 0x0073:
        case 0x0074:
        case 0x0075:
        case 0x0080:
        case 0x0081:
        case 0x0082:
        case 0x0083:
        case 0x1001:
        case 0x1002:
        case 0x1004:
        case 0x1005:
        case 0x1006:
        case 0x1010:
        case 0x1011:
        case 0x1012:
        case 0x1013:
        case 0x3F03: return true;
        default: return false;
    }
}

// Worked cases: 0x4071 has bit 0x4000, bit 0x8000 clear, and 0x0071 is known, so it passes. 0x4099
// fails, 0xC099 passes because the vendor bit exempts it, and ids without 0x4000 are never looked
// up. The first failing parameter ends the scan.
WireResult<void> ParameterList::validate_must_understand_in_data_pipeline(const ParameterList& list) noexcept {
    for (const auto& p : list.parameters) {
        const bool must_understand = (p.pid & pid::MUST_UNDERSTAND_BIT) != 0;
        const bool vendor = (p.pid & pid::VENDOR_SPECIFIC_BIT) != 0;
        if (must_understand && !vendor && !is_known_pid(static_cast<std::uint16_t>(p.pid & 0x3FFF))) {
            return std::unexpected(WireCodecError::invalid("ParameterList contains unknown must-understand PID"));
        }
    }
    return {};
}

}  // namespace kaldrin::rtps
