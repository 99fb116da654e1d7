#pragma once
// InMemoryDurabilityBackend: the durability backend of a TRANSIENT writer.
// The samples live as long as the backend, that is as long as the writer.
//
// Per (topic, key hash) one slot with the samples in the order they were
// stored and an optional unregister time. The writer's durability-service
// policy bounds it:
//   max_samples               samples of all slots together
//   max_instances             slots
//   KEEP_LAST history_depth   samples per slot; the oldest make room (depth < 1 keeps 1)
//   KEEP_ALL max_samples_per_instance
// A limit of -1 (or any negative value) is never reached. A store that only
// replaces an older sample of the same instance under KEEP_LAST never fails
// for lack of room.
//
// Thread-safe: one mutex over the slots. When a holder of it ended with a
// fatal error every operation fails with PreconditionNotMet
// "in-memory durability backend poisoned".
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "dcps/services/durability_backend.hpp"
#include "foundation/guarded.hpp"
#include "qos/policies.hpp"

namespace kaldrin::dcps {

class InMemoryDurabilityBackend final : public DurabilityBackend {
public:
    explicit InMemoryDurabilityBackend(const qos::DurabilityServiceQosPolicy& policy) : policy_(policy) {}

    DdsResult<void> store(DurabilitySample sample) override;
    DdsResult<std::vector<DurabilitySample>> replay_for_topic(std::string_view topic) override;
    DdsResult<void> unregister_instance(std::string_view topic, const cdr::KeyHash& key_hash,
                                        WallClockTime time) override;
    DdsResult<std::uint64_t> cleanup(WallClockTime now) override;

    // Samples held in all slots.
    std::uint64_t total_samples();
    // Slots held (a slot may be empty).
    std::size_t instance_count();

    const qos::DurabilityServiceQosPolicy& policy() const noexcept { return policy_; }

    // Leaves the lock marked the way a holder that ended with a fatal error
    // would, so the poisoned branch can be exercised.
    void poison_for_testing();

private:
    struct InstanceSlot {
        std::deque<DurabilitySample> samples;
        std::optional<WallClockTime> unregistered_at;
    };
    using SlotKey = std::pair<std::string, cdr::KeyHash>;
    struct State {
        std::map<SlotKey, InstanceSlot, std::less<>> slots;
        std::uint64_t total = 0;
    };

    foundation::Guarded<State> state_;
    const qos::DurabilityServiceQosPolicy policy_;
};

}  // namespace kaldrin::dcps
