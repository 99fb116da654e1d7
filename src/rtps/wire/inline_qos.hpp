#pragma once
// Inline QoS of instance lifecycle changes: a dispose or unregister DATA
// carries exactly [PID_KEY_HASH (16 octets), PID_STATUS_INFO (big-endian u32)].
//
// API summary
//   STATUS_INFO_DISPOSED (0x1), STATUS_INFO_UNREGISTERED (0x2)
//   lifecycle_inline_qos(key_hash, status_bits) -> ParameterList
//   inline_qos_key_hash(list)    -> first PID_KEY_HASH value (16 octets), if any
//   inline_qos_status_info(list) -> first PID_STATUS_INFO value (read big-endian), if any
#include <array>
#include <cstdint>
#include <optional>

#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::rtps {

inline constexpr std::uint32_t STATUS_INFO_DISPOSED = 0x1;
inline constexpr std::uint32_t STATUS_INFO_UNREGISTERED = 0x2;

// The two-parameter list above. The status bits are written big-endian
// whatever the byte order the list is later encoded in; refusing bits without
// 0x1 or 0x2 is the caller's job.
ParameterList lifecycle_inline_qos(const std::array<std::uint8_t, 16>& key_hash, std::uint32_t status_bits);

// The first key-hash parameter, when it holds at least 16 octets.
std::optional<std::array<std::uint8_t, 16>> inline_qos_key_hash(const ParameterList& inline_qos) noexcept;
// The first status-info parameter, when it holds at least 4 octets; the value
// is big-endian in every list.
std::optional<std::uint32_t> inline_qos_status_info(const ParameterList& inline_qos) noexcept;

}  // namespace kaldrin::rtps
