/*
 * Keeps one shared metric per (name, labels) in each of three mutex-guarded maps, plus a map of
 * help texts. lookup serves counter, gauge and histogram alike, finding or inserting under one
 * lock so concurrent requests for one key get one object. A poisoned map is never read or written
 * again: callers get an unregistered metric, or no help.
 */
#include "monitor/registry.hpp"

#include <functional>

#include "foundation/hash.hpp"

namespace kaldrin::monitor {

std::size_t MetricKeyHash::operator()(const MetricKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.name);
    return foundation::hash_combine(h, k.labels.hash());
}

template <class M>
std::shared_ptr<M> Registry::lookup(Map<M>& map, std::string_view name, Labels labels) {
    // The key takes a copy of the labels because the labels themselves are moved into the new
    // metric later.
    MetricKey key{labels, name};
    auto g = map.lock();
    if (!g) {
        // The map may be half updated: hand out a metric of our own that
        // nobody else will see rather than touch it.
        return std::make_shared<M>(name, std::move(labels));
    }
    auto& m = **g;
    // Finding and inserting under the same lock keeps two racing callers from registering two
    // metrics for one key.
    if (auto it = m.find(key); it != m.end()) return it->second;
    auto metric = std::make_shared<M>(name, std::move(labels));
    m.emplace(std::move(key), metric);
    return metric;
}

std::shared_ptr<Counter> Registry::counter(std::string_view name, Labels labels) {
    return lookup(counters_, name, std::move(labels));
}

std::shared_ptr<Gauge> Registry::gauge(std::string_view name, Labels labels) {
    return lookup(gauges_, name, std::move(labels));
}

std::shared_ptr<LabeledHistogram> Registry::histogram(std::string_view name, Labels labels) {
    return lookup(histograms_, name, std::move(labels));
}

void Registry::set_help(std::string_view name, std::string_view help) {
    // A later call for the same name replaces the stored text.
    auto g = help_.lock();
    if (!g) return;
    (**g)[name] = help;
}

std::optional<std::string_view> Registry::help(std::string_view name) {
    auto g = help_.lock();
    if (!g) return std::nullopt;
    auto& m = **g;
    if (auto it = m.find(name); it != m.end()) return it->second;
    return std::nullopt;
}

namespace {
template <class G>
void fail_while_holding(G& guarded) {
    struct Failure {};
    try {
        // Throwing while the guard is held imitates a holder that fails mid-update.
        auto g = guarded.lock_ignoring_poison();
        throw Failure{};
    } catch (const Failure&) {}
}
}  // namespace

void Registry::poison_for_testing(Family family) {
    switch (family) {
        case Family::Counters: fail_while_holding(counters_); break;
        case Family::Gauges: fail_while_holding(gauges_); break;
        case Family::Histograms: fail_while_holding(histograms_); break;
        case Family::Help: fail_while_holding(help_); break;
    }
}

const std::shared_ptr<Registry>& DefaultRegistry::get() const {
    // Created on first use (thread-safe) and intentionally never destroyed:
    // threads that outlive static destruction may still count.
    static const std::shared_ptr<Registry>* cell = new std::shared_ptr<Registry>(std::make_shared<Registry>());
    // The pointer is never deleted, so the registry survives static destruction.
    return *cell;
}

const std::shared_ptr<Registry>& default_registry() { return DEFAULT_REGISTRY.get(); }

}  // namespace kaldrin::monitor
