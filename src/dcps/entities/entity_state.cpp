/*
 * Hands out process-wide entity handles from one relaxed atomic counter that starts at 1.
 * EntityState::create wraps a fresh handle in a shared record. The testing hook overwrites the
 * counter directly.
 */
#include "dcps/entities/entity_state.hpp"

#include <atomic>

namespace kaldrin::dcps {

namespace {
std::atomic<InstanceHandle> ENTITY_HANDLE_ALLOCATOR{1};
}  // namespace

InstanceHandle allocate_entity_handle() noexcept {
    for (;;) {
        const InstanceHandle h = ENTITY_HANDLE_ALLOCATOR.fetch_add(1, std::memory_order_relaxed);
        // The loop repeats only when the counter has wrapped and handed out 0.
        if (h != 0) return h;
    }
}

std::shared_ptr<EntityState> EntityState::create() {
    return std::make_shared<EntityState>(EntityState{allocate_entity_handle()});
}

namespace testing {
void set_next_entity_handle(InstanceHandle next) noexcept {
    ENTITY_HANDLE_ALLOCATOR.store(next, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace kaldrin::dcps
