/*
 * Builds read-condition trigger rules, creates query conditions only from an expression the filter
 * parser accepts, and runs a wait set's polling loop. A ReadCondition asks its probe about its
 * three stored masks, and a QueryCondition defers its trigger to the read condition it wraps.
 * attach_condition and wait share one WaitSetInner: the guarded condition list, the sleep lock
 * with its condition variable, and the waiting flag that admits one wait at a time. wait scans
 * every condition under the list lock, then sleeps for the poll period or the time left, whichever
 * is shorter, and scans again.
 */
#include "dcps/services/condition.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "sql_filter/parser.hpp"

namespace kaldrin::dcps {

StateProbe state_probe(StateCheckMode mode) {
    switch (mode) {
        case StateCheckMode::Any:
            // Triggered only when all three masks are non-zero; for example, masks (1, 2, 0) give
            // false.
            return [](std::uint32_t s, std::uint32_t v, std::uint32_t i) { return s != 0 && v != 0 && i != 0; };
        case StateCheckMode::Never: return [](std::uint32_t, std::uint32_t, std::uint32_t) { return false; };
        case StateCheckMode::Always: return [](std::uint32_t, std::uint32_t, std::uint32_t) { return true; };
    }
    // Reached only for a value outside the three enumerators, such as a cast integer; that mode
    // never triggers.
    return [](std::uint32_t, std::uint32_t, std::uint32_t) { return false; };
}

ReadCondition::ReadCondition(StateProbe probe, std::uint32_t sample_state_mask, std::uint32_t view_state_mask,
                             std::uint32_t instance_state_mask)
    : probe_(std::move(probe)),
      sample_state_mask_(sample_state_mask),
      view_state_mask_(view_state_mask),
      instance_state_mask_(instance_state_mask) {}

bool ReadCondition::get_trigger_value() const {
    // Calling an empty std::function throws bad_function_call, so an empty probe is answered with
    // false first.
    if (!probe_) return false;
    return probe_(sample_state_mask_, view_state_mask_, instance_state_mask_);
}

QueryCondition::QueryCondition(std::shared_ptr<ReadCondition> rc, std::string expression, sql_filter::Expr filter,
                               std::vector<std::string> parameters)
    : read_condition_(std::move(rc)),
      expression_(std::move(expression)),
      filter_(std::move(filter)),
      parameters_(std::move(parameters)) {}

DdsResult<std::shared_ptr<QueryCondition>> QueryCondition::create(std::shared_ptr<ReadCondition> read_condition,
                                                                  std::string expression,
                                                                  std::vector<std::string> parameters) {
    // The constructor is private, so create is the only way to build a QueryCondition, and every
    // instance holds an expression the parser accepted.
    auto tree = sql_filter::parser::parse(expression);
    if (!tree) return std::unexpected(DdsError::bad_parameter("QueryCondition: invalid SQL filter expression"));
    // std::make_shared cannot reach the private constructor, so the object is built with new.
    return std::shared_ptr<QueryCondition>(
        new QueryCondition(std::move(read_condition), std::move(expression), std::move(*tree), std::move(parameters)));
}

WaitSet::WaitSet() : inner_(std::make_shared<WaitSetInner>()) {}

DdsResult<void> WaitSet::attach_condition(std::shared_ptr<Condition> condition) {
    auto list = inner_->conditions.lock();
    if (!list) return std::unexpected(DdsError::precondition_not_met("waitset conditions poisoned"));
    auto& conditions = **list;
    // Compares shared_ptr identity, not contents. A duplicate returns success before the size
    // check, so re-attaching with 1024 conditions attached still succeeds.
    if (std::find(conditions.begin(), conditions.end(), condition) != conditions.end()) return {};
    if (conditions.size() >= MAX_CONDITIONS) {
        return std::unexpected(DdsError::out_of_resources("waitset condition count"));
    }
    conditions.push_back(std::move(condition));
    return {};
}

DdsResult<std::vector<std::shared_ptr<Condition>>> WaitSet::wait(foundation::Duration timeout,
                                                                  const foundation::WaitCheck& check) {
    WaitSetInner& in = *inner_;
    bool idle = false;
    // Atomically turns the flag from false to true. If another wait holds it, the exchange fails,
    // the flag is left alone and this call returns an error.
    if (!in.waiting.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        return std::unexpected(
            DdsError::precondition_not_met("waitset already in wait() — single-thread-wait per spec"));
    }
    // Resets the flag on every return path, including errors and timeouts, so a later wait can
    // start.
    struct ClearWaiting {
        std::atomic<bool>& flag;
        ~ClearWaiting() { flag.store(false, std::memory_order_release); }
    } clear{in.waiting};

    using Clock = std::chrono::steady_clock;
    // No deadline when now + timeout lies beyond what the clock can hold.
    const std::optional<Clock::time_point> deadline = foundation::deadline_after(Clock::now(), timeout);

    for (;;) {
        std::vector<std::shared_ptr<Condition>> triggered;
        {
            auto list = in.conditions.lock();
            if (!list) return std::unexpected(DdsError::precondition_not_met("waitset conditions poisoned"));
            // Triggered conditions are collected in attach order. The list lock is released before
            // sleeping so attach_condition can run in the meantime.
            for (const auto& c : **list) {
                if (c->get_trigger_value()) triggered.push_back(c);
            }
        }
        if (!triggered.empty()) return triggered;

        const Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) return std::unexpected(DdsError::timeout());
        Clock::duration sleep = in.poll_period;
        // The sleep is capped by the time left: with the 1 ms poll period and 0.3 ms remaining, it
        // sleeps 0.3 ms instead of overshooting by a full period.
        if (deadline) sleep = std::min(sleep, *deadline - now);

        {
            auto guard = in.sleep_lock.lock();
            if (!guard) return std::unexpected(DdsError::precondition_not_met("waitset locked poisoned"));
            // wait_for may return early, whether by a spurious wakeup or a notify; either way the
            // loop just scans again.
            in.wake.wait_for(guard->native(), sleep);
        }
        // check runs after each sleep and before the next scan, so a true result ends with Timeout
        // even if a condition became triggered during that sleep.
        if (check && check()) return std::unexpected(DdsError::timeout());
    }
}

}  // namespace kaldrin::dcps
