#pragma once
// QosDuration: the duration of every QoS policy, in the form it travels on
// the wire: signed whole seconds plus an unsigned fraction in units of
// 2^-32 s. Seconds 0x7fffffff with fraction 0xffffffff means infinite.
//
//   QosDuration d = qos_duration_from_millis(100);   // {0, 0x19999999}
//   is_infinite(QOS_DURATION_INFINITE)               // true
//   to_nanos(d)                                      // 99999999 (nothing when infinite)
//
// It is the discovery records' duration type, so QoS values go into the SEDP
// records and come out of them without conversion.
#include <cstdint>
#include <optional>

#include "rtps/records/record_codecs.hpp"

namespace kaldrin::qos {

using QosDuration = rtps::records::Duration;

inline constexpr QosDuration QOS_DURATION_INFINITE = rtps::records::DURATION_INFINITE;
inline constexpr QosDuration QOS_DURATION_ZERO = rtps::records::DURATION_ZERO;
// 100 ms: 0 s and 0x19999999 / 2^32 s.
inline constexpr QosDuration QOS_DURATION_100_MS = rtps::records::DEFAULT_MAX_BLOCKING_TIME;

constexpr bool is_infinite(QosDuration d) noexcept {
    return d.seconds == QOS_DURATION_INFINITE.seconds && d.fraction == QOS_DURATION_INFINITE.fraction;
}

// Nanoseconds: nothing for infinite, 0 for negative seconds, otherwise
// seconds * 1e9 + floor(fraction * 1e9 / 2^32). Always fits 64 bits.
constexpr std::optional<std::uint64_t> to_nanos(QosDuration d) noexcept {
    if (is_infinite(d)) return std::nullopt;
    if (d.seconds < 0) return 0;
    return static_cast<std::uint64_t>(d.seconds) * 1'000'000'000ull +
           ((static_cast<std::uint64_t>(d.fraction) * 1'000'000'000ull) >> 32);
}

// Whole milliseconds: seconds = ms / 1000, fraction = floor((ms % 1000) * 2^32
// / 1000). More seconds than the 32-bit field holds give infinite.
constexpr QosDuration qos_duration_from_millis(std::uint64_t ms) noexcept {
    const std::uint64_t secs = ms / 1000;
    if (secs > static_cast<std::uint64_t>(QOS_DURATION_INFINITE.seconds)) return QOS_DURATION_INFINITE;
    return QosDuration{static_cast<std::int32_t>(secs), static_cast<std::uint32_t>(((ms % 1000) << 32) / 1000)};
}

}  // namespace kaldrin::qos
