/*
 * Keeps one process-wide list of runtime entries behind a single guarded lock, each entry holding
 * a weak reference, a raw identity pointer and its (domain, group) key. Registration and
 * unregistration prune expired entries and then refresh a relaxed atomic count. Lookups only read
 * under the lock, promoting weak references to strong ones. A poisoned lock turns each locking
 * call into a no-op or an empty or false answer.
 */
#include "dcps/runtime/inproc.hpp"

#include <algorithm>

#include "foundation/guarded.hpp"

namespace kaldrin::dcps::inproc {

namespace {

struct Entry {
    std::weak_ptr<DcpsRuntime> runtime;
    // The raw pointer lets unregister and is_registered match a runtime without promoting its weak
    // reference.
    const DcpsRuntime* identity;
    std::uint32_t domain_id;
    foundation::Ipv4Address group;
};

// Created on first use, never destroyed.
foundation::Guarded<std::vector<Entry>>& registry() {
    // Leaked on purpose, so it still exists when runtimes unregister during static destruction.
    static auto* r = new foundation::Guarded<std::vector<Entry>>();
    return *r;
}

std::atomic<std::size_t> g_count{0};

}  // namespace

void register_runtime(const std::shared_ptr<DcpsRuntime>& runtime, std::uint32_t domain_id,
                      const foundation::Ipv4Address& group) {
    auto guard = registry().lock();
    if (!guard) return;
    auto& list = **guard;
    // Stale entries are dropped only here and in unregister.
    std::erase_if(list, [](const Entry& e) { return e.runtime.expired(); });
    list.push_back(Entry{runtime, runtime.get(), domain_id, group});
    g_count.store(list.size(), std::memory_order_relaxed);
}

void unregister(const DcpsRuntime* runtime) {
    auto guard = registry().lock();
    if (!guard) return;
    auto& list = **guard;
    std::erase_if(list, [&](const Entry& e) { return e.identity == runtime || e.runtime.expired(); });
    g_count.store(list.size(), std::memory_order_relaxed);
}

std::vector<std::shared_ptr<DcpsRuntime>> peers(std::uint32_t domain_id, const foundation::Ipv4Address& group) {
    std::vector<std::shared_ptr<DcpsRuntime>> out;
    auto guard = registry().lock();
    if (!guard) return out;
    for (const auto& e : **guard) {
        if (e.domain_id != domain_id || e.group != group) continue;
        // An expired entry is skipped here but stays in the list.
        if (auto strong = e.runtime.lock()) out.push_back(std::move(strong));
    }
    return out;
}

std::size_t registry_count() noexcept { return g_count.load(std::memory_order_relaxed); }

bool is_registered(const DcpsRuntime* runtime) {
    auto guard = registry().lock();
    if (!guard) return false;
    return std::any_of((*guard)->begin(), (*guard)->end(),
                       [&](const Entry& e) { return e.identity == runtime && !e.runtime.expired(); });
}

}  // namespace kaldrin::dcps::inproc
