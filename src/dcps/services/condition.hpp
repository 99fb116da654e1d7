#pragma once
// Conditions and wait sets.
//
//   auto guard = std::make_shared<GuardCondition>();
//   WaitSet ws;
//   ws.attach_condition(guard);
//   auto hit = ws.wait(foundation::Duration::from_millis(500));   // triggered conditions, or Timeout
//
// Conditions are not connected to readers or to the runtime: a wait set finds
// a change by asking every attached condition again, at least once per
// millisecond while it waits.
//
// - GuardCondition: set by the application; lock-free.
// - ReadCondition: a trigger rule over its three state masks, chosen by its
//   creator.
// - QueryCondition: a read condition that also keeps a validated filter
//   expression with its parameters; neither takes part in the trigger.
// - WaitSet: up to 1024 conditions in attach order; one wait at a time.
//   Copies of a WaitSet share one state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dcps/error.hpp"
#include "foundation/guarded.hpp"
#include "foundation/time.hpp"
#include "foundation/wait_check.hpp"
#include "sql_filter/ast.hpp"

namespace kaldrin::dcps {

class Condition {
public:
    virtual ~Condition() = default;
    // Whether the condition is triggered now.
    virtual bool get_trigger_value() const = 0;
};

class GuardCondition final : public Condition {
public:
    // Stores the value (sequentially consistent). Wakes nobody: a waiting
    // thread sees it at its next pass.
    void set_trigger_value(bool value) noexcept { value_.store(value, std::memory_order_seq_cst); }
    bool get_trigger_value() const noexcept override { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> value_{false};
};

// The trigger rule of a read condition: (sample, view, instance state mask)
// -> triggered.
using StateProbe = std::function<bool(std::uint32_t, std::uint32_t, std::uint32_t)>;

// The rules the Python binding offers: Any (all three masks non-zero),
// Never, Always.
enum class StateCheckMode : std::uint8_t { Any, Never, Always };
StateProbe state_probe(StateCheckMode mode);

class ReadCondition final : public Condition {
public:
    // An empty probe never triggers.
    ReadCondition(StateProbe probe, std::uint32_t sample_state_mask, std::uint32_t view_state_mask,
                  std::uint32_t instance_state_mask);

    // The probe's result for (sample, view, instance mask).
    bool get_trigger_value() const override;

    std::uint32_t sample_state_mask() const noexcept { return sample_state_mask_; }
    std::uint32_t view_state_mask() const noexcept { return view_state_mask_; }
    std::uint32_t instance_state_mask() const noexcept { return instance_state_mask_; }

private:
    StateProbe probe_;
    std::uint32_t sample_state_mask_;
    std::uint32_t view_state_mask_;
    std::uint32_t instance_state_mask_;
};

class QueryCondition final : public Condition {
public:
    // Parses `expression` with the filter parser. A text the parser rejects
    // gives BadParameter "QueryCondition: invalid SQL filter expression" (the
    // parser's own message is not kept). The parameters are kept as given;
    // their number is not compared with the expression's.
    static DdsResult<std::shared_ptr<QueryCondition>> create(std::shared_ptr<ReadCondition> read_condition,
                                                             std::string expression,
                                                             std::vector<std::string> parameters);

    // The trigger value of the read condition.
    bool get_trigger_value() const override { return read_condition_->get_trigger_value(); }

    const std::shared_ptr<ReadCondition>& read_condition() const noexcept { return read_condition_; }
    const std::string& expression() const noexcept { return expression_; }
    const sql_filter::Expr& filter() const noexcept { return filter_; }
    const std::vector<std::string>& parameters() const noexcept { return parameters_; }

private:
    QueryCondition(std::shared_ptr<ReadCondition> rc, std::string expression, sql_filter::Expr filter,
                   std::vector<std::string> parameters);

    std::shared_ptr<ReadCondition> read_condition_;
    std::string expression_;
    sql_filter::Expr filter_;
    std::vector<std::string> parameters_;
};

// The shared state of a wait set.
struct WaitSetInner {
    struct SleepState {};

    std::chrono::steady_clock::duration poll_period = std::chrono::milliseconds(1);
    foundation::Guarded<std::vector<std::shared_ptr<Condition>>> conditions;
    foundation::Guarded<SleepState> sleep_lock;
    std::condition_variable wake;
    std::atomic<bool> waiting{false};
};

class WaitSet {
public:
    static constexpr std::size_t MAX_CONDITIONS = 1024;

    WaitSet();

    // Appends the condition. The same object attached again is success
    // without change. Errors: OutOfResources "waitset condition count" with
    // 1024 conditions attached; PreconditionNotMet "waitset conditions
    // poisoned".
    DdsResult<void> attach_condition(std::shared_ptr<Condition> condition);

    // Blocks until at least one attached condition is triggered and returns
    // those triggered in the last pass, in attach order; or Timeout once the
    // timeout has passed (the conditions are asked at least once, also with a
    // zero timeout). A timeout whose deadline the monotonic clock cannot
    // represent waits without deadline. One wait at a time per wait set: a
    // second concurrent wait fails at once with PreconditionNotMet
    // "waitset already in wait() — single-thread-wait per spec". A trigger
    // rule must not attach to or wait on the same wait set. `check` is asked
    // between passes (foundation/wait_check.hpp): true ends the wait with
    // Timeout; the wait stays in progress until then.
    DdsResult<std::vector<std::shared_ptr<Condition>>> wait(foundation::Duration timeout,
                                                             const foundation::WaitCheck& check = {});

private:
    std::shared_ptr<WaitSetInner> inner_;
};

}  // namespace kaldrin::dcps
