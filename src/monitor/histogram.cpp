/*
 * Records values into a mutex-guarded HistogramState whose counts saturate rather than wrap. A
 * state poisoned by a failed holder is left alone: record_ns skips and snapshot returns nothing.
 */
#include "monitor/histogram.hpp"

namespace kaldrin::monitor {

namespace {
constexpr std::uint64_t HIGHEST = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? HIGHEST : r;
}
}  // namespace

LabeledHistogram::LabeledHistogram(std::string_view name, Labels labels) : labels_(std::move(labels)), name_(name) {
    // The state keeps an owned copy of the name.
    state_.lock_ignoring_poison()->name = std::string(name);
}

void LabeledHistogram::record_ns(std::uint64_t v) {
    auto g = state_.lock();
    if (!g) return;  // a failed holder left the state inconsistent: skip
    HistogramState& s = **g;
    // Saturating adds stop at the maximum, e.g. sum = max - 1 plus 5 stays max.
    s.count = sat_add(s.count, 1);
    s.sum = sat_add(s.sum, v);
    // min starts at the uint64 maximum, so the first value recorded becomes min.
    if (v < s.min) s.min = v;
    if (v > s.max) s.max = v;
    auto& b = s.buckets[histogram_bucket(v)];
    b = sat_add(b, 1);
}

std::optional<HistogramState> LabeledHistogram::snapshot() const {
    auto g = state_.lock();
    if (!g) return std::nullopt;
    return **g;
}

void LabeledHistogram::poison_for_testing() {
    struct Failure {};
    try {
        auto g = state_.lock_ignoring_poison();
        throw Failure{};
    } catch (const Failure&) {}
}

}  // namespace kaldrin::monitor
