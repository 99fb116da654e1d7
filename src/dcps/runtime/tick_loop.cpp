#include "dcps/runtime/tick_loop.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kaldrin::dcps {

namespace {

Instant now_instant() { return std::chrono::steady_clock::now(); }

bool contains(const std::vector<TickEvent>& due, TickEvent e) {
    return std::find(due.begin(), due.end(), e) != due.end();
}

}  // namespace

void run_scheduler_loop(Scheduler<TickEvent>& scheduler, const SchedulerHandle<TickEvent>& handle, TickDriver& driver) {
    (void)handle.raise(now_instant(), TickEvent::Tick);
    (void)handle.raise(now_instant(), TickEvent::Housekeep);
    for (;;) {
        if (scheduler.drain_channel()) return;
        auto due = scheduler.drain_due(now_instant());
        if (due.empty()) {
            const auto outcome = scheduler.wait_one(now_instant());
            if (outcome == WaitOutcome::Shutdown || outcome == WaitOutcome::Closed) return;
            // A shutdown drained here is not acted on: shutdown sets the stop
            // flag before it sends, and the flag is tested next.
            (void)scheduler.drain_channel();
            due = scheduler.drain_due(now_instant());
        }
        if (driver.stop_requested()) return;
        if (due.empty()) continue;

        if (contains(due, TickEvent::Tick)) {
            driver.run_tick();
            if (driver.stop_requested()) return;
            const Instant now = now_instant();
            const Instant next = std::max(driver.next_tick_at(now), now);
            // One periodic tick is queued at a time: an earlier periodic entry
            // (or a wake-up raised before this tick started) is superseded by
            // this one.
            scheduler.discard(TickEvent::Tick);
            (void)handle.raise(next, TickEvent::Tick);
        }
        if (contains(due, TickEvent::Housekeep)) {
            const auto next = driver.run_housekeeping(now_instant());
            if (driver.stop_requested()) return;
            scheduler.discard(TickEvent::Housekeep);
            (void)handle.raise(next ? *next : now_instant() + HOUSEKEEP_IDLE, TickEvent::Housekeep);
        }
    }
}

void run_fixed_sleep_loop(TickDriver& driver, foundation::Duration period) {
    while (!driver.stop_requested()) {
        driver.run_tick();
        (void)driver.run_housekeeping(now_instant());
        // std::this_thread::sleep_for goes on after a signal for the time left.
        if (period != foundation::Duration::zero()) std::this_thread::sleep_for(period.to_chrono());
    }
}

}  // namespace kaldrin::dcps
