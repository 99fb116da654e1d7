#pragma once
// RTPS parameter lists: (parameter id, value) entries, each value padded to
// 4 octets, ended by the sentinel. They carry DATA inline QoS, header-extension
// parameters and the discovery records. Also the table of every parameter id
// the RTPS codecs write or read (namespace `pid`) and the must-understand check
// applied to inline QoS.
//
// API summary
//   Parameter{pid, value}; ParameterList{parameters}
//   ParameterList::push(p), find(pid) (first occurrence), size(), empty()
//   ParameterList::to_bytes(le) / write_to(out, le): encoding incl. the sentinel
//   ParameterList::from_bytes(octets, le) -> WireResult<ParameterList>
//   ParameterList::decode_prefix(octets, le) -> list + octets consumed (through
//     the sentinel), for callers whose data continues after the list
//   ParameterList::validate_must_understand_in_data_pipeline(list) -> WireResult<void>
//   pid::PID_* constants; pid_name(pid)
//   (lifecycle_inline_qos and the inline-QoS accessors are in rtps/inline_qos.hpp)
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

namespace pid {
inline constexpr std::uint16_t PID_PAD = 0x0000;
inline constexpr std::uint16_t PID_SENTINEL = 0x0001;
inline constexpr std::uint16_t PID_PARTICIPANT_LEASE_DURATION = 0x0002;
inline constexpr std::uint16_t PID_TOPIC_NAME = 0x0005;
inline constexpr std::uint16_t PID_OWNERSHIP_STRENGTH = 0x0006;
inline constexpr std::uint16_t PID_TYPE_NAME = 0x0007;
inline constexpr std::uint16_t PID_DOMAIN_ID = 0x000F;
inline constexpr std::uint16_t PID_PROTOCOL_VERSION = 0x0015;
inline constexpr std::uint16_t PID_VENDORID = 0x0016;
inline constexpr std::uint16_t PID_RELIABILITY = 0x001A;
inline constexpr std::uint16_t PID_LIVELINESS = 0x001B;
inline constexpr std::uint16_t PID_DURABILITY = 0x001D;
inline constexpr std::uint16_t PID_OWNERSHIP = 0x001F;
inline constexpr std::uint16_t PID_DEADLINE = 0x0023;
inline constexpr std::uint16_t PID_PARTITION = 0x0029;
inline constexpr std::uint16_t PID_LIFESPAN = 0x002B;
inline constexpr std::uint16_t PID_USER_DATA = 0x002C;
inline constexpr std::uint16_t PID_GROUP_DATA = 0x002D;
inline constexpr std::uint16_t PID_TOPIC_DATA = 0x002E;
inline constexpr std::uint16_t PID_UNICAST_LOCATOR = 0x002F;
inline constexpr std::uint16_t PID_MULTICAST_LOCATOR = 0x0030;
inline constexpr std::uint16_t PID_DEFAULT_UNICAST_LOCATOR = 0x0031;
inline constexpr std::uint16_t PID_METATRAFFIC_UNICAST_LOCATOR = 0x0032;
inline constexpr std::uint16_t PID_METATRAFFIC_MULTICAST_LOCATOR = 0x0033;
inline constexpr std::uint16_t PID_CONTENT_FILTER_PROPERTY = 0x0035;
inline constexpr std::uint16_t PID_DEFAULT_MULTICAST_LOCATOR = 0x0048;
inline constexpr std::uint16_t PID_PARTICIPANT_GUID = 0x0050;
inline constexpr std::uint16_t PID_COHERENT_SET = 0x0056;
inline constexpr std::uint16_t PID_DIRECTED_WRITE = 0x0057;
inline constexpr std::uint16_t PID_BUILTIN_ENDPOINT_SET = 0x0058;
inline constexpr std::uint16_t PID_PROPERTY_LIST = 0x0059;
inline constexpr std::uint16_t PID_ENDPOINT_GUID = 0x005A;
inline constexpr std::uint16_t PID_TYPE_MAX_SIZE_SERIALIZED = 0x0060;
inline constexpr std::uint16_t PID_ORIGINAL_WRITER_INFO = 0x0061;
inline constexpr std::uint16_t PID_ENTITY_NAME = 0x0062;
inline constexpr std::uint16_t PID_GROUP_COHERENT_SET = 0x0063;
inline constexpr std::uint16_t PID_GROUP_SEQ_NUM = 0x0064;
inline constexpr std::uint16_t PID_KEY_HASH = 0x0070;
inline constexpr std::uint16_t PID_STATUS_INFO = 0x0071;
inline constexpr std::uint16_t PID_DATA_REPRESENTATION = 0x0073;
inline constexpr std::uint16_t PID_TYPE_CONSISTENCY_ENFORCEMENT = 0x0074;
inline constexpr std::uint16_t PID_TYPE_INFORMATION = 0x0075;
// DDS-RPC
inline constexpr std::uint16_t PID_SERVICE_INSTANCE_NAME = 0x0080;
inline constexpr std::uint16_t PID_RELATED_ENTITY_GUID = 0x0081;
inline constexpr std::uint16_t PID_TOPIC_ALIASES = 0x0082;
inline constexpr std::uint16_t PID_RELATED_SAMPLE_IDENTITY = 0x0083;
// DDS Security
inline constexpr std::uint16_t PID_IDENTITY_TOKEN = 0x1001;
inline constexpr std::uint16_t PID_PERMISSIONS_TOKEN = 0x1002;
inline constexpr std::uint16_t PID_ENDPOINT_SECURITY_INFO = 0x1004;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_INFO = 0x1005;
inline constexpr std::uint16_t PID_IDENTITY_STATUS_TOKEN = 0x1006;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_DIGITAL_SIGNATURE_ALGO_INFO = 0x1010;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_KEY_ESTABLISHMENT_ALGO_INFO = 0x1011;
inline constexpr std::uint16_t PID_PARTICIPANT_SECURITY_SYMMETRIC_CIPHER_ALGO_INFO = 0x1012;
inline constexpr std::uint16_t PID_ENDPOINT_SECURITY_ALGO_INFO = 0x1013;
// XTypes parameter-list encoding: never written, skipped by the decoder.
inline constexpr std::uint16_t PID_IGNORE = 0x3F03;
// Vendor-specific ids (interpreted only from our own vendor id 01 F0).
inline constexpr std::uint16_t PID_VENDOR_SHM_LOCATOR = 0x8001;
inline constexpr std::uint16_t PID_VENDOR_TYPE_IDENTIFIER = 0x8002;

inline constexpr std::uint16_t MUST_UNDERSTAND_BIT = 0x4000;
inline constexpr std::uint16_t VENDOR_SPECIFIC_BIT = 0x8000;
}  // namespace pid

// The standard name of a parameter id of the table ("PID_TOPIC_NAME"), or an
// empty view for any other id.
std::string_view pid_name(std::uint16_t pid) noexcept;

struct Parameter {
    std::uint16_t pid = 0;
    // The value; after decoding it includes the padding octets from the wire.
    std::vector<std::uint8_t> value;

    friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct ParameterList {
    // Most entries a decoded list may hold (PID_IGNORE entries do not count).
    static constexpr std::size_t MAX_PARAMETERS = 4096;
    // Longest value whose padded length still fits the 16-bit length field.
    static constexpr std::size_t MAX_VALUE_LENGTH = 65532;

    // In wire order; an id may occur more than once.
    std::vector<Parameter> parameters;

    // Appends at the end; no checks.
    void push(Parameter p) { parameters.push_back(std::move(p)); }
    void push(std::uint16_t pid, std::vector<std::uint8_t> value) {
        parameters.push_back(Parameter{pid, std::move(value)});
    }
    std::size_t size() const noexcept { return parameters.size(); }
    bool empty() const noexcept { return parameters.empty(); }
    auto begin() const noexcept { return parameters.begin(); }
    auto end() const noexcept { return parameters.end(); }
    // The first parameter with this id, or null.
    const Parameter* find(std::uint16_t pid) const noexcept;

    // Octets to_bytes produces.
    std::size_t encoded_size() const noexcept;
    // The encoding including the sentinel. Encoding cannot fail. A parameter
    // whose value is longer than MAX_VALUE_LENGTH is left out (its padded
    // length cannot be expressed), so the output never carries a length that
    // disagrees with what follows. This is a last guard of the wire form, not
    // a way to report anything: code that fills values from outside (the
    // discovery records, through push_value in record_codecs.hpp) refuses
    // such a value with an error before it reaches a list, and a DATA whose
    // inline QoS holds one is refused when it is framed (its body could never
    // fit a submessage; see DataSubmessage::body_size).
    std::vector<std::uint8_t> to_bytes(bool little_endian) const;
    // As to_bytes, appended to `out`.
    void write_to(std::vector<std::uint8_t>& out, bool little_endian) const;

    // Decodes a list starting at position 0; octets after the sentinel are
    // ignored. Error offsets count from the start of `octets`.
    static WireResult<ParameterList> from_bytes(std::span<const std::uint8_t> octets, bool little_endian);

    struct Prefix;
    // As from_bytes, also reporting how many octets the list took (through the
    // sentinel's 4 octets).
    static WireResult<Prefix> decode_prefix(std::span<const std::uint8_t> octets, bool little_endian);

    // The must-understand check of DATA inline QoS and header-extension
    // parameters: fails on the first id with bit 0x4000 set, bit 0x8000 clear
    // and id & 0x3FFF outside the known set. One pass, no allocation.
    static WireResult<void> validate_must_understand_in_data_pipeline(const ParameterList& parameters) noexcept;
    // Whether id (taken without the must-understand bit) is known to that check.
    static bool is_known_pid(std::uint16_t pid_without_mu_bit) noexcept;

    friend bool operator==(const ParameterList&, const ParameterList&) = default;
};

struct ParameterList::Prefix {
    ParameterList list;
    std::size_t consumed = 0;
};

}  // namespace kaldrin::rtps
