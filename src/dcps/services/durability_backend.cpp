/*
 * Converts system clock points and QoS durations into the backend's time types, and decides
 * whether an unregistered instance's cleanup delay has passed.
 */
#include "dcps/services/durability_backend.hpp"

#include <limits>

namespace kaldrin::dcps {

WallClockTime WallClockTime::from_system(std::chrono::system_clock::time_point tp) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Division truncates toward zero, so before the epoch the remainder is negative: -1.5 s gives
    // secs -1, rem -500000000, normalized to -2 s and 500000000 ns.
    if (rem < 0) {
        rem += 1'000'000'000;
        secs -= 1;
    }
    return {secs, static_cast<std::uint32_t>(rem)};
}

WallClockTime WallClockTime::now() { return from_system(std::chrono::system_clock::now()); }

CleanupDelay cleanup_delay_of(qos::QosDuration d) noexcept {
    return CleanupDelay{d.seconds < 0 ? 0u : static_cast<std::uint64_t>(d.seconds),
                        static_cast<std::uint32_t>((static_cast<std::uint64_t>(d.fraction) * 1'000'000'000ull) >> 32)};
}

bool expired(WallClockTime time, CleanupDelay delay, WallClockTime now) noexcept {
    // Both nanosecond parts are below 1e9, so the sum fits and carries at most one second.
    std::uint64_t nanos = static_cast<std::uint64_t>(time.nanoseconds) + delay.nanoseconds;
    const std::int64_t carry = static_cast<std::int64_t>(nanos / 1'000'000'000);
    nanos %= 1'000'000'000;
    // A time whose sum cannot be represented counts as never expired.
    if (delay.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    std::int64_t secs = 0;
    if (__builtin_add_overflow(time.seconds, static_cast<std::int64_t>(delay.seconds), &secs)) return false;
    if (__builtin_add_overflow(secs, carry, &secs)) return false;
    return WallClockTime{secs, static_cast<std::uint32_t>(nanos)} <= now;
}

}  // namespace kaldrin::dcps
