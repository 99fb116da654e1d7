#pragma once
// The process-wide metrics registry.
//
//   #include "monitor/registry.hpp"
//   using namespace kaldrin::monitor;
//   auto c = DEFAULT_REGISTRY->counter("dds_rtps_..._total", Labels{});   // shared_ptr<Counter>
//   c->inc(); c->add(n);                          // relaxed atomic add, wraps mod 2^64
//   auto g = DEFAULT_REGISTRY->gauge(name, Labels{}.with("topic", t));   // g->set(v)
//   auto h = DEFAULT_REGISTRY->histogram(name, labels);                  // h->record_ns(v)
//   DEFAULT_REGISTRY->set_help(name, "help text");
//
// A (name, labels) pair names one metric: asking twice returns the same
// object. Handles stay valid for as long as anyone holds them; keep them
// instead of looking them up on hot paths. Names, label keys and help texts
// must be static texts (string literals): only views of them are kept.
// DEFAULT_REGISTRY is created on first use and never destroyed.
// When a family's map was left inconsistent by a failed holder, requests
// return a fresh metric that is not registered (its updates are lost) and
// set_help does nothing; no operation reports an error.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "foundation/guarded.hpp"
#include "monitor/gauge.hpp"
#include "monitor/histogram.hpp"
#include "monitor/labels.hpp"

namespace kaldrin::monitor {

// A monotonic metric.
class Counter {
public:
    Counter(std::string_view name, Labels labels) : labels_(std::move(labels)), name_(name) {}
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void inc() noexcept { value_.fetch_add(1, std::memory_order_relaxed); }
    void add(std::uint64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

    const Labels& labels() const noexcept { return labels_; }
    std::string_view name() const noexcept { return name_; }

private:
    Labels labels_;
    std::string_view name_;
    std::atomic<std::uint64_t> value_{0};
};

// Identity of a metric within its family.
struct MetricKey {
    Labels labels;
    std::string_view name;

    bool operator==(const MetricKey& other) const noexcept { return name == other.name && labels == other.labels; }
};

struct MetricKeyHash {
    std::size_t operator()(const MetricKey& k) const noexcept;
};

class Registry {
public:
    enum class Family { Counters, Gauges, Histograms, Help };

    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    std::shared_ptr<Counter> counter(std::string_view name, Labels labels = {});
    std::shared_ptr<Gauge> gauge(std::string_view name, Labels labels = {});
    std::shared_ptr<LabeledHistogram> histogram(std::string_view name, Labels labels = {});

    // Stores the help text of a metric name, replacing an earlier one.
    void set_help(std::string_view name, std::string_view help);
    // The stored help text (nothing when absent or when the map is poisoned).
    std::optional<std::string_view> help(std::string_view name);

    // Marks a family's map poisoned the way a holder that fails mid-update
    // would, so the poisoned branches can be exercised.
    void poison_for_testing(Family family);

private:
    template <class M>
    using Map = foundation::Guarded<std::unordered_map<MetricKey, std::shared_ptr<M>, MetricKeyHash>>;

    template <class M>
    static std::shared_ptr<M> lookup(Map<M>& map, std::string_view name, Labels labels);

    Map<Counter> counters_;
    Map<Gauge> gauges_;
    Map<LabeledHistogram> histograms_;
    foundation::Guarded<std::unordered_map<std::string_view, std::string_view>> help_;
};

// The process-wide registry cell: DEFAULT_REGISTRY->counter(...),
// DEFAULT_REGISTRY.get() for the shared handle.
struct DefaultRegistry {
    const std::shared_ptr<Registry>& get() const;
    Registry* operator->() const { return get().get(); }
    Registry& operator*() const { return *get(); }
};

inline constexpr DefaultRegistry DEFAULT_REGISTRY{};

// Same as DEFAULT_REGISTRY.get().
const std::shared_ptr<Registry>& default_registry();

}  // namespace kaldrin::monitor
