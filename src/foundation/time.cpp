/*
 * Clamps NaN, negative and huge float seconds, then splits the value into whole seconds and
 * rounded nanoseconds.
 */
#include "foundation/time.hpp"

#include <cmath>

namespace kaldrin::foundation {

Duration duration_from_secs_f64(double seconds) {
    if (std::isnan(seconds) || seconds <= 0.0) return Duration::zero();
    // 2^64 seconds and beyond cannot be represented.
    if (seconds >= 18446744073709551616.0) return Duration::max();
    double whole = std::floor(seconds);
    auto secs = static_cast<std::uint64_t>(whole);
    // Rounding can reach 1e9 (e.g. 1.9999999999 s), which from_parts carries into seconds.
    auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
    return Duration::from_parts(secs, nanos);
}

}  // namespace kaldrin::foundation
