#pragma once
// Time helpers shared by every layer.
//
// - `Duration`: whole seconds (u64) plus nanoseconds (u32, < 1e9). It is the
//   `now` of the reliability engine and of the discovery stacks: time elapsed
//   on the caller's monotonic clock. Arithmetic saturates; it never wraps.
// - Conversions of outside durations (Python floats, QoS and wire times) to
//   std::chrono saturate. A deadline that cannot be represented is "no
//   deadline" (std::nullopt), never an overflowed time point.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace kaldrin::foundation {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // always < 1'000'000'000

    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000u;

    static constexpr Duration zero() { return {}; }
    static constexpr Duration max() { return {UINT64_MAX, NANOS_PER_SEC - 1}; }
    // Normalising constructor: excess nanoseconds carry into seconds (saturating).
    static constexpr Duration from_parts(std::uint64_t secs, std::uint64_t nanos) {
        std::uint64_t carry = nanos / NANOS_PER_SEC;
        if (secs > UINT64_MAX - carry) return max();
        return {secs + carry, static_cast<std::uint32_t>(nanos % NANOS_PER_SEC)};
    }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return from_parts(ms / 1000, (ms % 1000) * 1'000'000ull);
    }
    static constexpr Duration from_micros(std::uint64_t us) {
        return from_parts(us / 1'000'000, (us % 1'000'000) * 1000ull);
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return from_parts(ns / NANOS_PER_SEC, ns % NANOS_PER_SEC);
    }
    // Saturating conversion from a chrono duration; negative values give zero.
    template <class Rep, class Period>
    static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        if (ns <= 0) return zero();
        return from_nanos(static_cast<std::uint64_t>(ns));
    }

    // Total nanoseconds, saturating at UINT64_MAX.
    constexpr std::uint64_t as_nanos_saturating() const {
        if (secs > (UINT64_MAX - nanos) / NANOS_PER_SEC) return UINT64_MAX;
        return secs * NANOS_PER_SEC + nanos;
    }
    constexpr std::uint64_t as_millis_saturating() const {
        if (secs > UINT64_MAX / 1000) return UINT64_MAX;
        std::uint64_t ms = secs * 1000;
        std::uint64_t extra = nanos / 1'000'000;
        return ms > UINT64_MAX - extra ? UINT64_MAX : ms + extra;
    }
    // Saturating std::chrono::nanoseconds (signed 64-bit).
    constexpr std::chrono::nanoseconds to_chrono() const {
        constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
        std::uint64_t ns = as_nanos_saturating();
        return std::chrono::nanoseconds(static_cast<std::int64_t>(ns > limit ? limit : ns));
    }

    constexpr Duration saturating_add(Duration o) const {
        std::uint64_t n = static_cast<std::uint64_t>(nanos) + o.nanos;
        std::uint64_t carry = n / NANOS_PER_SEC;
        if (secs > UINT64_MAX - o.secs || secs + o.secs > UINT64_MAX - carry) return max();
        return {secs + o.secs + carry, static_cast<std::uint32_t>(n % NANOS_PER_SEC)};
    }
    // Difference, zero when `o` is later than this.
    constexpr Duration saturating_sub(Duration o) const {
        if (*this <= o) return zero();
        if (nanos >= o.nanos) return {secs - o.secs, nanos - o.nanos};
        return {secs - o.secs - 1, nanos + NANOS_PER_SEC - o.nanos};
    }
    // Multiplication by a whole factor, saturating.
    constexpr Duration saturating_mul(std::uint64_t k) const {
        unsigned __int128 wide = static_cast<unsigned __int128>(nanos) * k;
        unsigned __int128 s = static_cast<unsigned __int128>(secs) * k + wide / NANOS_PER_SEC;
        if (s > UINT64_MAX) return max();
        return {static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(wide % NANOS_PER_SEC)};
    }

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
    friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// Seconds given as a float (from Python): NaN and negative values give zero,
// values beyond the range saturate at Duration::max().
Duration duration_from_secs_f64(double seconds);

// Saturating `tp + d`. std::nullopt means the deadline cannot be represented:
// the caller waits without a deadline.
template <class Clock, class Dur>
std::optional<std::chrono::time_point<Clock, Dur>> deadline_after(std::chrono::time_point<Clock, Dur> tp, Duration d) {
    using TP = std::chrono::time_point<Clock, Dur>;
    auto room = TP::max() - tp;  // in Dur
    auto room_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(room);
    if (room_ns.count() < 0) return std::nullopt;
    auto want = d.to_chrono();
    if (d.as_nanos_saturating() > static_cast<std::uint64_t>(INT64_MAX) || want >= room_ns) {
        return std::nullopt;
    }
    return tp + std::chrono::duration_cast<Dur>(want);
}

// Time elapsed since `start` on the steady clock, as a Duration.
inline Duration elapsed_since(std::chrono::steady_clock::time_point start) {
    return Duration::from_chrono(std::chrono::steady_clock::now() - start);
}

}  // namespace kaldrin::foundation
