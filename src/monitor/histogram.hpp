#pragma once
// LabeledHistogram: count, sum, min, max and 11 decade buckets of recorded
// unsigned values (durations in ns or sizes in bytes), under a mutex of its own.
//
//   auto h = DEFAULT_REGISTRY->histogram("dds_dcps_sample_size_bytes", labels);
//   h->record_ns(512);                 // bucket 3 (v <= 1000)
//   if (auto s = h->snapshot()) s->count ...
//
// Bucket i (0..9) holds the values v with 10^(i-1) < v <= 10^i (bucket 0:
// v <= 1); bucket 10 holds everything above 10^9. Every count saturates.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/guarded.hpp"
#include "monitor/labels.hpp"

namespace kaldrin::monitor {

inline constexpr std::size_t HISTOGRAM_BUCKETS = 11;

struct HistogramState {
    std::string name;
    std::uint64_t count = 0;
    std::uint64_t sum = 0;
    std::uint64_t min = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t max = 0;
    std::array<std::uint64_t, HISTOGRAM_BUCKETS> buckets{};
};

// Index of the bucket that holds `v`.
constexpr std::size_t histogram_bucket(std::uint64_t v) noexcept {
    std::uint64_t bound = 1;
    for (std::size_t i = 0; i < HISTOGRAM_BUCKETS - 1; ++i) {
        if (v <= bound) return i;
        bound *= 10;
    }
    return HISTOGRAM_BUCKETS - 1;
}

class LabeledHistogram {
public:
    LabeledHistogram(std::string_view name, Labels labels);
    LabeledHistogram(const LabeledHistogram&) = delete;
    LabeledHistogram& operator=(const LabeledHistogram&) = delete;

    // Records one value; skipped when the state was left inconsistent by a
    // failed holder.
    void record_ns(std::uint64_t v);

    // A copy of the state, or nothing when it is poisoned.
    std::optional<HistogramState> snapshot() const;

    const Labels& labels() const noexcept { return labels_; }
    std::string_view name() const noexcept { return name_; }

    // Marks the state poisoned the way a holder that fails mid-update would.
    void poison_for_testing();

private:
    Labels labels_;
    std::string_view name_;
    mutable foundation::Guarded<HistogramState> state_;
};

}  // namespace kaldrin::monitor
