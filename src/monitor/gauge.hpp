#pragma once
// Gauge: a metric whose value is replaced as a whole by each update.
//
//   auto g = DEFAULT_REGISTRY->gauge("dds_discovery_...", Labels{});
//   g->set(3);            // relaxed atomic store, no lock
//   g->get();             // current value
#include <atomic>
#include <cstdint>
#include <string_view>

#include "monitor/labels.hpp"

namespace kaldrin::monitor {

class Gauge {
public:
    Gauge(std::string_view name, Labels labels) : labels_(std::move(labels)), name_(name) {}
    Gauge(const Gauge&) = delete;
    Gauge& operator=(const Gauge&) = delete;

    void set(std::uint64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
    std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

    const Labels& labels() const noexcept { return labels_; }
    std::string_view name() const noexcept { return name_; }

private:
    Labels labels_;
    std::string_view name_;
    std::atomic<std::uint64_t> value_{0};
};

}  // namespace kaldrin::monitor
