#pragma once
// Entity handles: every participant, topic, publisher, subscriber, data
// writer and data reader of the process gets one from a single process-wide
// counter, in the order the entities are constructed (1, 2, 3, ...; 0 is
// never given, it means "no handle").
//
//   auto state = EntityState::create();      // state->handle: the next handle
//   participant.contains_entity(state->handle);
//
// The handle is what DomainParticipant::contains_entity and the participant's
// child lists compare, and what a listener is handed as the entity's own
// handle.
#include <memory>

#include "dcps/services/instance_handle.hpp"

namespace kaldrin::dcps {

// Takes the next handle of the process-wide counter (relaxed: only
// uniqueness matters). After 2^64 - 1 the counter wraps; 0 is skipped.
InstanceHandle allocate_entity_handle() noexcept;

// The shared record of one entity: its handle.
struct EntityState {
    const InstanceHandle handle;

    // A new record with a fresh handle.
    static std::shared_ptr<EntityState> create();
};

namespace testing {
// The value the next allocate_entity_handle() starts from; lets a test
// program of its own reach the wrap-around.
void set_next_entity_handle(InstanceHandle next) noexcept;
}  // namespace testing

}  // namespace kaldrin::dcps
