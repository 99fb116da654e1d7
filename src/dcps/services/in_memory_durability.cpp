/*
 * Keeps durability samples in memory, one slot per (topic, key hash), and enforces the writer's
 * durability-service limits on each store. A single guarded State holds the ordered slot map and a
 * running total that store and cleanup adjust as samples come and go. replay_for_topic walks the
 * adjacent slots of one topic. unregister_instance stamps a slot, and cleanup later erases stamped
 * slots whose delay has passed.
 */
#include "dcps/services/in_memory_durability.hpp"

#include <algorithm>

#include "foundation/fatal.hpp"

namespace kaldrin::dcps {

namespace {

constexpr std::string_view POISONED = "in-memory durability backend poisoned";
constexpr std::string_view MAX_SAMPLES = "durability backend: max_samples reached";
constexpr std::string_view MAX_INSTANCES = "durability backend: max_instances reached";
constexpr std::string_view MAX_SAMPLES_PER_INSTANCE = "durability backend: max_samples_per_instance reached";

// A signed limit compared with an unsigned count after sign extension: a
// negative limit is never reached.
bool reached(std::uint64_t count, std::int32_t limit) {
    // The limit -1 sign-extends to 2^64-1, which no count reaches; a limit of 0 is reached at
    // once.
    return count >= static_cast<std::uint64_t>(static_cast<std::int64_t>(limit));
}

}  // namespace

DdsResult<void> InMemoryDurabilityBackend::store(DurabilitySample sample) {
    auto g = state_.lock();
    if (!g) return std::unexpected(DdsError::precondition_not_met(POISONED));
    State& st = **g;
    // Any history kind other than KeepAll is handled as keep-last.
    const bool keep_last = policy_.history_kind != qos::HistoryKind::KeepAll;
    // A depth of 0 or below is raised to 1, so a depth of -5 keeps only the newest sample.
    const std::uint64_t depth = policy_.history_depth < 1 ? 1 : static_cast<std::uint64_t>(policy_.history_depth);

    // The topic is moved into the map key; the sample's own copy is restored from the stored key
    // before the push.
    SlotKey key{std::move(sample.topic), sample.key_hash};
    auto it = st.slots.find(key);
    if (policy_.max_samples != qos::LENGTH_UNLIMITED && reached(st.total, policy_.max_samples)) {
        // A store that pushes an older sample of its own instance out does
        // not need room.
        const bool replaces = keep_last && it != st.slots.end() && it->second.samples.size() >= depth;
        if (!replaces) return std::unexpected(DdsError::out_of_resources(MAX_SAMPLES));
    }
    if (it == st.slots.end()) {
        // Checked after max_samples and before emplacing, so a refused store never leaves an empty
        // slot behind.
        if (policy_.max_instances != qos::LENGTH_UNLIMITED && reached(st.slots.size(), policy_.max_instances)) {
            return std::unexpected(DdsError::out_of_resources(MAX_INSTANCES));
        }
        it = st.slots.emplace(key, InstanceSlot{}).first;
    }
    InstanceSlot& slot = it->second;
    std::uint64_t removed = 0;
    if (!keep_last) {
        // Under KEEP_ALL the per-instance limit is checked, and nothing is ever evicted.
        if (reached(slot.samples.size(), policy_.max_samples_per_instance)) {
            return std::unexpected(DdsError::out_of_resources(MAX_SAMPLES_PER_INSTANCE));
        }
    } else {
        // Removes samples until the slot holds depth - 1, making room for the new one; that is
        // normally a single removal.
        while (!slot.samples.empty() && slot.samples.size() >= depth) {
            slot.samples.pop_front();
            ++removed;
        }
    }
    sample.topic = it->first.first;
    slot.samples.push_back(std::move(sample));
    // Adds one and subtracts the evicted count, clamped at 0: with total 4 and one eviction, total
    // stays 4.
    st.total = st.total + 1 >= removed ? st.total + 1 - removed : 0;
    return {};
}

DdsResult<std::vector<DurabilitySample>> InMemoryDurabilityBackend::replay_for_topic(std::string_view topic) {
    std::vector<DurabilitySample> out;
    {
        auto g = state_.lock();
        if (!g) return std::unexpected(DdsError::precondition_not_met(POISONED));
        const auto& slots = (*g)->slots;
        // Slots are ordered by topic, then key hash: the topic's slots follow
        // one another from its smallest key hash on.
        for (auto it = slots.lower_bound(SlotKey{std::string(topic), cdr::KeyHash{}});
             it != slots.end() && it->first.first == topic; ++it) {
            // Samples are copied while the lock is held; sorting happens after it is released.
            out.insert(out.end(), it->second.samples.begin(), it->second.samples.end());
        }
    }
    // Slot order already groups the samples by key hash, so this mainly orders each slot by
    // sequence; stable_sort keeps store order for equal sequence numbers.
    std::stable_sort(out.begin(), out.end(), [](const DurabilitySample& a, const DurabilitySample& b) {
        if (a.key_hash != b.key_hash) return a.key_hash < b.key_hash;
        return a.sequence < b.sequence;
    });
    return out;
}

DdsResult<void> InMemoryDurabilityBackend::unregister_instance(std::string_view topic, const cdr::KeyHash& key_hash,
                                                               WallClockTime time) {
    auto g = state_.lock();
    if (!g) return std::unexpected(DdsError::precondition_not_met(POISONED));
    auto it = (*g)->slots.find(SlotKey{std::string(topic), key_hash});
    // No slot is created here, so unregistering an instance that was never stored leaves nothing
    // for cleanup.
    if (it != (*g)->slots.end()) it->second.unregistered_at = time;
    return {};
}

DdsResult<std::uint64_t> InMemoryDurabilityBackend::cleanup(WallClockTime now) {
    // The delay comes from the immutable policy, so it is computed before taking the lock.
    const CleanupDelay delay = cleanup_delay_of(policy_.service_cleanup_delay);
    auto g = state_.lock();
    if (!g) return std::unexpected(DdsError::precondition_not_met(POISONED));
    State& st = **g;
    std::uint64_t dropped = 0;
    for (auto it = st.slots.begin(); it != st.slots.end();) {
        const auto& at = it->second.unregistered_at;
        // A slot that was never unregistered is never dropped, however old its samples are.
        if (at && expired(*at, delay, now)) {
            const std::uint64_t n = it->second.samples.size();
            // Subtracts the slot's samples from the total, clamped at 0.
            st.total = st.total >= n ? st.total - n : 0;
            it = st.slots.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

std::uint64_t InMemoryDurabilityBackend::total_samples() {
    // The counters ignore poisoning, so they still report after poison_for_testing while the other
    // operations fail.
    auto g = state_.lock_ignoring_poison();
    return g->total;
}

std::size_t InMemoryDurabilityBackend::instance_count() {
    auto g = state_.lock_ignoring_poison();
    return g->slots.size();
}

void InMemoryDurabilityBackend::poison_for_testing() {
    try {
        auto g = state_.lock_ignoring_poison();
        // The guard is still held when the FatalError propagates out of its scope, which marks the
        // lock poisoned; the catch then swallows the error.
        kaldrin::fatal("poisoning the in-memory durability backend for a test");
    } catch (const FatalError&) {}
}

}  // namespace kaldrin::dcps
