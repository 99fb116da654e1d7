/*
 * Reads the system clock and splits it into the seconds and nanoseconds of an InstanceTime.
 */
#include "dcps/entities/wall_clock.hpp"

#include <chrono>
#include <limits>

namespace kaldrin::dcps {

InstanceTime wall_clock_instance_time() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (ns < 0) return InstanceTime{-1, 0xFFFFFFFFu};
    // For ns = 5,250,000,000: secs is 5 and nanos is 250,000,000.
    const std::int64_t secs = ns / 1'000'000'000;
    const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    // The nanoseconds are kept when the seconds are capped.
    if (secs > std::numeric_limits<std::int32_t>::max()) {
        return InstanceTime{std::numeric_limits<std::int32_t>::max(), nanos};
    }
    return InstanceTime{static_cast<std::int32_t>(secs), nanos};
}

}  // namespace kaldrin::dcps
