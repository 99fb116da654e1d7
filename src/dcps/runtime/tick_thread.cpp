#include "dcps/runtime/tick_thread.hpp"

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/tick.hpp"
#include "dcps/runtime/tick_loop.hpp"

namespace kaldrin::dcps {

namespace {

class RuntimeTickDriver final : public TickDriver {
public:
    // `clears_wake`: the scheduler thread clears the wake-up flag before each
    // tick; the fixed-sleep thread never reads or clears it.
    RuntimeTickDriver(std::shared_ptr<DcpsRuntime> rt, bool clears_wake)
        : rt_(std::move(rt)), state_(TickState::for_runtime(*rt_)), clears_wake_(clears_wake) {}

    bool stop_requested() const override { return rt_->stop_flag->load(std::memory_order_relaxed); }

    void run_tick() override {
        if (clears_wake_) {
            // Cleared before the tick: a wake-up that arrives while it runs
            // asks for another one, and so does whatever falls due meanwhile.
            rt_->next_tick_ns.store(UINT64_MAX, std::memory_order_release);
            rt_->tick_wake.store(false, std::memory_order_release);
        }
        run_tick_iteration(rt_, state_);
    }

    // The earliest thing due (state_.next_due: engines, pulses, leases),
    // but not sooner than a tick period from now; never later than the next
    // SPDP announcement nor than TICK_IDLE_LIMIT from now.
    Instant next_tick_at(Instant now) override {
        const auto soonest = foundation::deadline_after(now, rt_->config.tick_period);
        const auto latest = foundation::deadline_after(now, foundation::Duration::from_chrono(TICK_IDLE_LIMIT));
        Instant at = std::min(latest ? *latest : Instant::max(), state_.next_spdp_at);
        if (state_.next_due) {
            const auto due = foundation::deadline_after(rt_->started_at, *state_.next_due);
            if (due) at = std::min(at, std::max(*due, soonest ? *soonest : Instant::max()));
        }
        at = std::max(at, now);
        if (clears_wake_) {
            const auto since_start = at > rt_->started_at ? at - rt_->started_at : Instant::duration::zero();
            rt_->next_tick_ns.store(foundation::Duration::from_chrono(since_start).as_nanos_saturating(),
                                    std::memory_order_release);
        }
        return at;
    }

    std::optional<Instant> run_housekeeping(Instant now) override {
        const auto elapsed = foundation::Duration::from_chrono(now - rt_->started_at);
        const auto due = tick_housekeep(*rt_, elapsed);
        if (!due) return std::nullopt;
        const auto at = foundation::deadline_after(rt_->started_at, foundation::Duration::from_nanos(*due));
        return at ? *at : Instant::max();
    }

private:
    std::shared_ptr<DcpsRuntime> rt_;
    TickState state_;
    bool clears_wake_;
};

}  // namespace

void run_scheduler_tick_thread(const std::shared_ptr<DcpsRuntime>& rt, Scheduler<TickEvent>& scheduler,
                               const SchedulerHandle<TickEvent>& handle) {
    RuntimeTickDriver driver(rt, true);
    run_scheduler_loop(scheduler, handle, driver);
}

void run_fixed_sleep_tick_thread(const std::shared_ptr<DcpsRuntime>& rt) {
    RuntimeTickDriver driver(rt, false);
    run_fixed_sleep_loop(driver, rt->config.tick_period);
}

}  // namespace kaldrin::dcps
