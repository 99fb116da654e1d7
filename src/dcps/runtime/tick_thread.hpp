#pragma once
// The bodies of the runtime's tick thread: "kald-tick-sched" runs the
// scheduler loop, "kald-tick" the fixed-sleep loop (tick_loop.hpp), both
// over the runtime's protocol tick (tick.hpp) and housekeeping (hooks.hpp).
//
// With the scheduler, a tick is followed by the next one a tick period later
// (250 ms while the runtime has no user writer or reader), never later than
// the next SPDP announcement; housekeeping runs when it says it is next due,
// else 250 ms later. Wake-ups (raise_tick_wake) bring both forward.
#include <memory>

#include "dcps/runtime/scheduler.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// Tick period while the runtime has no user writer and no user reader.
inline constexpr auto IDLE_TICK_PERIOD = std::chrono::milliseconds(250);

void run_scheduler_tick_thread(const std::shared_ptr<DcpsRuntime>& runtime, Scheduler<TickEvent>& scheduler,
                               const SchedulerHandle<TickEvent>& handle);
void run_fixed_sleep_tick_thread(const std::shared_ptr<DcpsRuntime>& runtime);

}  // namespace kaldrin::dcps
