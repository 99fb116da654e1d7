#pragma once
// The two tick-thread loops: the scheduler loop ("kald-tick-sched") sleeps
// until the next protocol tick or housekeeping is due, or until a wake-up
// raises them early; the fixed-sleep loop ("kald-tick") ticks, housekeeps and
// sleeps one tick period, over and over.
//
// The loops only decide when; what a tick and a housekeeping run do, and
// where the next ones fall, is the TickDriver's. The runtime's tick thread
// drives them over its runtime (tick_thread.hpp); tests drive them with a
// driver of their own.
//
// Every executed tick queues exactly one next periodic tick, and every
// executed housekeeping exactly one next housekeeping: entries already queued
// for the same event are discarded first, so wake-ups (which raise both
// events for "now") never add a second periodic chain.
#include <optional>

#include "dcps/runtime/scheduler.hpp"
#include "foundation/time.hpp"

namespace kaldrin::dcps {

class TickDriver {
public:
    virtual ~TickDriver() = default;
    // The runtime's stop flag.
    virtual bool stop_requested() const = 0;
    // Clears the wake-up flag and runs one protocol tick.
    virtual void run_tick() = 0;
    // When the next tick falls, for a tick that ended at `now`.
    virtual Instant next_tick_at(Instant now) = 0;
    // Runs housekeeping at `now`; when it is next due, or nothing.
    virtual std::optional<Instant> run_housekeeping(Instant now) = 0;
};

// How long the scheduler loop waits before housekeeping that named no due
// time runs again.
inline constexpr auto HOUSEKEEP_IDLE = std::chrono::milliseconds(250);

// Runs until a shutdown message, a closed channel or the stop flag. First
// raises a tick and a housekeeping for now.
void run_scheduler_loop(Scheduler<TickEvent>& scheduler, const SchedulerHandle<TickEvent>& handle, TickDriver& driver);

// Runs until the stop flag: tick, housekeeping (its due time unused), sleep
// `period` (no sleep when zero).
void run_fixed_sleep_loop(TickDriver& driver, foundation::Duration period);

}  // namespace kaldrin::dcps
