/*
 * Builds and reads the two inline QoS parameters of instance lifecycle changes. The status bits
 * are packed and unpacked by hand in big-endian order, so their value does not depend on the byte
 * order the list is later encoded in.
 */
#include "rtps/wire/inline_qos.hpp"

namespace kaldrin::rtps {

ParameterList lifecycle_inline_qos(const std::array<std::uint8_t, 16>& key_hash, std::uint32_t status_bits) {
    ParameterList list;
    list.parameters.reserve(2);
    list.push(pid::PID_KEY_HASH, std::vector<std::uint8_t>(key_hash.begin(), key_hash.end()));
    // Most significant octet first: status_bits 0x3 becomes 00 00 00 03.
    list.push(pid::PID_STATUS_INFO, std::vector<std::uint8_t>{static_cast<std::uint8_t>(status_bits >> 24),
                                                              static_cast<std::uint8_t>(status_bits >> 16),
                                                              static_cast<std::uint8_t>(status_bits >> 8),
                                                              static_cast<std::uint8_t>(status_bits)});
    return list;
}

std::optional<std::array<std::uint8_t, 16>> inline_qos_key_hash(const ParameterList& inline_qos) noexcept {
    const Parameter* p = inline_qos.find(pid::PID_KEY_HASH);
    // A value shorter than 16 octets yields nothing; a longer one gives only its first 16.
    if (p == nullptr || p->value.size() < 16) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = p->value[i];
    return out;
}

std::optional<std::uint32_t> inline_qos_status_info(const ParameterList& inline_qos) noexcept {
    const Parameter* p = inline_qos.find(pid::PID_STATUS_INFO);
    if (p == nullptr || p->value.size() < 4) return std::nullopt;
    const auto& v = p->value;
    // Reassembles big-endian: octets 00 00 00 02 give 2; octets after the fourth are ignored.
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

}  // namespace kaldrin::rtps
