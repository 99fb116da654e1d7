#pragma once
// The bodies of the runtime's tick thread: "kald-tick-sched" runs the
// scheduler loop, "kald-tick" the fixed-sleep loop (tick_loop.hpp), both
// over the runtime's protocol tick (tick.hpp) and housekeeping (hooks.hpp).
//
// With the scheduler, a tick is followed by the next one when something it
// drives is next due (an engine's HEARTBEAT or acknowledgement, a liveliness
// pulse, a participant's lease, the next SPDP announcement), but not sooner
// than a tick period later and not later than TICK_IDLE_LIMIT: a quiet
// participant ticks about once a second. Housekeeping runs when it says it
// is next due, else 250 ms later. Wake-ups (raise_tick_wake, and
// wake_tick_for when new work falls due before the sleeping tick) bring
// both forward.
#include <memory>

#include "dcps/runtime/scheduler.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// The longest sleep of the scheduler tick when nothing is due.
inline constexpr auto TICK_IDLE_LIMIT = std::chrono::milliseconds(1000);

void run_scheduler_tick_thread(const std::shared_ptr<DcpsRuntime>& runtime, Scheduler<TickEvent>& scheduler,
                               const SchedulerHandle<TickEvent>& handle);
void run_fixed_sleep_tick_thread(const std::shared_ptr<DcpsRuntime>& runtime);

}  // namespace kaldrin::dcps
