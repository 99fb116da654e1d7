/*
 * Tests the DCPS conditions and the wait set that gathers them. A ReadCondition asks a state probe
 * with its sample, view and instance masks. A QueryCondition wraps a shared ReadCondition, parses
 * an SQL filter and follows that condition's trigger value. A WaitSet keeps shared references to
 * attached conditions, and wait returns the triggered ones in attach order or a Timeout error.
 * Copies of a WaitSet share its state, only one wait may run at a time, and a check callable can
 * end a wait early.
 */
#include "dcps/services/condition.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/fatal.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Conditions are made as shared pointers because QueryCondition::create and
// WaitSet::attach_condition take shared references.
std::shared_ptr<ReadCondition> read_condition(StateCheckMode mode, std::uint32_t s, std::uint32_t v, std::uint32_t i) {
    return std::make_shared<ReadCondition>(state_probe(mode), s, v, i);
}

// ---------------------------------------------------------------------------
// Conditions

TEST(GuardCondition, StartsFalseAndHoldsTheLastValue) {
    GuardCondition g;
    EXPECT_FALSE(g.get_trigger_value());
    g.set_trigger_value(true);
    EXPECT_TRUE(g.get_trigger_value());
    g.set_trigger_value(true);
    EXPECT_TRUE(g.get_trigger_value());
    g.set_trigger_value(false);
    EXPECT_FALSE(g.get_trigger_value());
}

TEST(ReadCondition, TriggerRules) {
    struct Case {
        StateCheckMode mode;
        std::uint32_t s, v, i;
        bool triggered;
    };
    // In these cases Any triggers exactly when none of the three masks is zero, even with every
    // bit set, while Always and Never ignore the masks. Every mode keeps the masks as given.
    const Case cases[] = {
        {StateCheckMode::Any, 1, 1, 1, true},    {StateCheckMode::Any, 1, 2, 4, true},
        {StateCheckMode::Any, 1, 0, 7, false},   {StateCheckMode::Any, 0, 1, 1, false},
        {StateCheckMode::Any, 1, 1, 0, false},   {StateCheckMode::Any, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {StateCheckMode::Always, 0, 0, 0, true}, {StateCheckMode::Never, 7, 3, 3, false},
    };
    for (const Case& c : cases) {
        ReadCondition rc(state_probe(c.mode), c.s, c.v, c.i);
        EXPECT_EQ(rc.get_trigger_value(), c.triggered) << int(c.mode) << " " << c.s << " " << c.v << " " << c.i;
        EXPECT_EQ(rc.sample_state_mask(), c.s);
        EXPECT_EQ(rc.view_state_mask(), c.v);
        EXPECT_EQ(rc.instance_state_mask(), c.i);
    }
    // A StateProbe with nothing in it reports false.
    EXPECT_FALSE(ReadCondition(StateProbe{}, 1, 1, 1).get_trigger_value());
}

TEST(ReadCondition, ProbeSeesSampleViewInstanceInThatOrder) {
    std::vector<std::uint32_t> seen;
    // The probe gets the masks in the order they were passed to the constructor, and its return
    // value becomes the trigger value.
    ReadCondition rc(
        [&](std::uint32_t s, std::uint32_t v, std::uint32_t i) {
            seen = {s, v, i};
            return s == 1;
        },
        1, 2, 4);
    EXPECT_TRUE(rc.get_trigger_value());
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 4}));
}

TEST(QueryCondition, KeepsExpressionAndParametersAndFollowsItsReadCondition) {
    auto rc = read_condition(StateCheckMode::Any, 1, 1, 1);
    // Parameters beyond those the expression uses are kept as given, not rejected.
    auto qc = QueryCondition::create(rc, "x > %0 AND color = 'RED'", {"5", "unused", "also unused"});
    ASSERT_TRUE(qc.has_value()) << qc.error();
    EXPECT_TRUE((*qc)->get_trigger_value());
    EXPECT_EQ((*qc)->expression(), "x > %0 AND color = 'RED'");
    EXPECT_EQ((*qc)->parameters(), (std::vector<std::string>{"5", "unused", "also unused"}));
    // The expression is parsed into a filter tree whose top node here is And over the two
    // comparisons.
    EXPECT_EQ((*qc)->filter().to_string(), "And(x > %0, color = 'RED')");
    // The query condition keeps the very same ReadCondition object.
    EXPECT_EQ((*qc)->read_condition(), rc);

    // With a sample mask of 0 the wrapped Any condition is false, and so is the query condition.
    auto off = QueryCondition::create(read_condition(StateCheckMode::Any, 0, 1, 1), "x = 1", {});
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE((*off)->get_trigger_value());
}

TEST(QueryCondition, RejectedExpressionIsBadParameter) {
    // Nesting 300 parentheses deep is rejected like the syntax errors, and every case gives the
    // same BadParameter message.
    const std::string deep = std::string(300, '(') + "a = 1" + std::string(300, ')');
    for (const std::string& text : {std::string("x >"), std::string("a = 'x"), std::string(""), deep}) {
        auto qc = QueryCondition::create(read_condition(StateCheckMode::Any, 1, 1, 1), text, {});
        ASSERT_FALSE(qc.has_value()) << text;
        EXPECT_EQ(qc.error(), DdsError::bad_parameter("QueryCondition: invalid SQL filter expression"));
        EXPECT_EQ(qc.error().to_string(), "BadParameter { what: \"QueryCondition: invalid SQL filter expression\" }");
    }
}

// ---------------------------------------------------------------------------
// Wait sets

TEST(WaitSet, EmptyWaitSetTimesOut) {
    WaitSet ws;
    const auto start = Clock::now();
    // With nothing attached, the wait runs out its whole 50 ms and reports Timeout. The upper
    // bound only guards against a hang.
    auto got = ws.wait(Duration::from_millis(50));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), DdsError::timeout());
    EXPECT_GE(took, milliseconds(50));
    EXPECT_LT(took, milliseconds(2000));
}

TEST(WaitSet, ZeroTimeoutAsksOnce) {
    WaitSet ws;
    auto g = std::make_shared<GuardCondition>();
    ASSERT_TRUE(ws.attach_condition(g).has_value());
    const auto start = Clock::now();
    // A zero timeout checks the conditions once and returns at once.
    auto none = ws.wait(Duration::zero());
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().is(DdsError::Kind::Timeout));
    EXPECT_LT(Clock::now() - start, milliseconds(500));

    g->set_trigger_value(true);
    auto hit = ws.wait(Duration::zero());
    ASSERT_TRUE(hit.has_value()) << hit.error();
    ASSERT_EQ(hit->size(), 1u);
    EXPECT_EQ((*hit)[0], g);
}

TEST(WaitSet, SeveralConditionsInAttachOrder) {
    WaitSet ws;
    auto a = std::make_shared<GuardCondition>();
    auto b = std::make_shared<GuardCondition>();
    auto idle = std::make_shared<GuardCondition>();
    auto rc_on = read_condition(StateCheckMode::Any, 1, 2, 4);
    auto rc_off = read_condition(StateCheckMode::Any, 1, 0, 7);
    auto qc = *QueryCondition::create(read_condition(StateCheckMode::Always, 0, 0, 0), "a = 1", {});
    // The conditions are attached in this order. a and b are set below in the other order, and the
    // query condition triggers because its read condition uses Always.
    for (const std::shared_ptr<Condition>& c : std::vector<std::shared_ptr<Condition>>{b, idle, rc_off, a, qc, rc_on}) {
        ASSERT_TRUE(ws.attach_condition(c).has_value());
    }
    a->set_trigger_value(true);
    b->set_trigger_value(true);
    auto hit = ws.wait(Duration::from_millis(100));
    ASSERT_TRUE(hit.has_value()) << hit.error();
    // The triggered conditions come back in attach order, not in the order they were set; idle and
    // rc_off are left out.
    const std::vector<std::shared_ptr<Condition>> want{b, a, qc, rc_on};
    EXPECT_EQ(*hit, want);
}

TEST(WaitSet, SameObjectIsAttachedOnce) {
    WaitSet ws;
    auto g = std::make_shared<GuardCondition>();
    ASSERT_TRUE(ws.attach_condition(g).has_value());
    // Attaching the same object again succeeds without adding a second entry, so it is returned
    // only once.
    ASSERT_TRUE(ws.attach_condition(g).has_value());
    g->set_trigger_value(true);
    auto hit = ws.wait(Duration::zero());
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->size(), 1u);
}

TEST(WaitSet, HoldsAtMost1024Conditions) {
    WaitSet ws;
    std::vector<std::shared_ptr<GuardCondition>> guards;
    for (int i = 0; i < 1024; ++i) {
        guards.push_back(std::make_shared<GuardCondition>());
        ASSERT_TRUE(ws.attach_condition(guards.back()).has_value()) << i;
    }
    auto extra = std::make_shared<GuardCondition>();
    // The 1025th distinct condition is refused with OutOfResources.
    auto refused = ws.attach_condition(extra);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), DdsError::out_of_resources("waitset condition count"));
    EXPECT_EQ(extra.use_count(), 1);  // the refused reference was released
    // One of the 1024 attached again is still accepted.
    EXPECT_TRUE(ws.attach_condition(guards[500]).has_value());

    for (auto& g : guards) g->set_trigger_value(true);
    extra->set_trigger_value(true);
    auto hit = ws.wait(Duration::zero());
    ASSERT_TRUE(hit.has_value());
    // The extra guard was never attached, so only the 1024 come back, in attach order.
    ASSERT_EQ(hit->size(), 1024u);
    for (std::size_t i = 0; i < guards.size(); ++i) EXPECT_EQ((*hit)[i], guards[i]);
}

TEST(WaitSet, GuardSetFromAnotherThreadEndsTheWait) {
    WaitSet ws;
    auto g = std::make_shared<GuardCondition>();
    ASSERT_TRUE(ws.attach_condition(g).has_value());
    const auto start = Clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(30));
        g->set_trigger_value(true);
    });
    // The 10 s timeout bounds the test if the guard is never seen; the guard set after about 30 ms
    // ends the wait.
    auto hit = ws.wait(Duration::from_parts(10, 0));
    const auto took = Clock::now() - start;
    setter.join();
    ASSERT_TRUE(hit.has_value()) << hit.error();
    ASSERT_EQ(hit->size(), 1u);
    EXPECT_EQ((*hit)[0], g);
    EXPECT_GE(took, milliseconds(30));
    EXPECT_LT(took, milliseconds(2000));
    // The wait does not reset the guard: the next wait returns it at once.
    auto again = ws.wait(Duration::zero());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)[0], g);
}

TEST(WaitSet, ConditionAttachedDuringAWaitIsSeen) {
    WaitSet ws;
    auto g = std::make_shared<GuardCondition>();
    g->set_trigger_value(true);
    WaitSet other = ws;  // a copy shares the state
    std::thread attacher([&] {
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_TRUE(other.attach_condition(g).has_value());
    });
    // The attach through the copy after about 20 ms is seen by the wait already running on the
    // original, which then returns the guard that was set beforehand.
    auto hit = ws.wait(Duration::from_parts(10, 0));
    attacher.join();
    ASSERT_TRUE(hit.has_value()) << hit.error();
    EXPECT_EQ((*hit)[0], g);
}

TEST(WaitSet, OneWaitAtATime) {
    WaitSet ws;
    auto g = std::make_shared<GuardCondition>();
    ASSERT_TRUE(ws.attach_condition(g).has_value());
    std::atomic<bool> started{false};
    // Starts as a NoData error, so a wait that never stored its result can be told apart from its
    // real outcome.
    DdsResult<std::vector<std::shared_ptr<Condition>>> first = std::unexpected(DdsError::no_data());
    std::thread waiter([&] {
        started = true;
        first = ws.wait(Duration::from_parts(10, 0));
    });
    while (!started) std::this_thread::yield();
    // Gives the waiter time to get inside wait before the second wait is tried.
    std::this_thread::sleep_for(milliseconds(50));

    WaitSet copy = ws;
    const auto start = Clock::now();
    // The copy shares the in-progress state, so its wait is refused even though it is a different
    // object.
    auto second = copy.wait(Duration::from_parts(5, 0));
    EXPECT_LT(Clock::now() - start, milliseconds(500));  // refused at once
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(),
              DdsError::precondition_not_met("waitset already in wait() — single-thread-wait per spec"));

    g->set_trigger_value(true);  // the first wait goes on undisturbed
    waiter.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)[0], g);
    // Once the first wait has returned, waiting is possible again.
    EXPECT_TRUE(ws.wait(Duration::zero()).has_value());
}

// A check ends a wait at once with Timeout, also one without deadline; until
// then the wait stays in progress (another wait is refused while the check
// runs) and the check is asked again and again while nothing triggers.
TEST(WaitSet, CheckEndsTheWaitWhichStaysInProgressUntilThen) {
    // Runs once with a finite timeout and once with Duration::max, which has no deadline.
    for (const Duration timeout : {Duration::from_parts(10, 0), Duration::max()}) {
        WaitSet ws;
        ASSERT_TRUE(ws.attach_condition(std::make_shared<GuardCondition>()).has_value());
        WaitSet copy = ws;
        int calls = 0;
        std::vector<DdsError> refused;
        const foundation::WaitCheck check = [&] {
            // Each call tries a second wait through the copy. All five are refused, because the
            // first wait is still in progress while the check runs.
            auto other = copy.wait(Duration::zero());
            if (!other) refused.push_back(other.error());
            // The fifth call returns true, which ends the wait with Timeout.
            return ++calls == 5;
        };
        const auto start = Clock::now();
        auto got = ws.wait(timeout, check);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), DdsError::timeout());
        EXPECT_LT(Clock::now() - start, milliseconds(1000));
        EXPECT_EQ(calls, 5) << "not asked after it said stop";
        EXPECT_EQ(refused, std::vector<DdsError>(
                               5, DdsError::precondition_not_met(
                                      "waitset already in wait() — single-thread-wait per spec")));
        // The in-progress flag was cleared on return, so a new wait runs and times out instead of
        // being refused.
        auto again = ws.wait(Duration::zero());
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), DdsError::timeout()) << "idle again";
    }
}

// A check that never says stop changes nothing: a guard set meanwhile ends
// the wait as without a check.
TEST(WaitSet, CheckThatGoesOnLeavesTheWaitAsItIs) {
    WaitSet ws;
    auto g = std::make_shared<GuardCondition>();
    ASSERT_TRUE(ws.attach_condition(g).has_value());
    int calls = 0;
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(150));
        g->set_trigger_value(true);
    });
    auto hit = ws.wait(Duration::from_parts(10, 0), [&] {
        ++calls;
        return false;
    });
    setter.join();
    ASSERT_TRUE(hit.has_value()) << hit.error();
    EXPECT_EQ((*hit)[0], g);
    // The check that keeps returning false is asked again and again during the roughly 150 ms
    // before the guard is set.
    EXPECT_GE(calls, 2);
}

// A timeout whose deadline the monotonic clock cannot represent waits without
// deadline: it neither overflows into an instant timeout nor ends the process.
TEST(WaitSet, UnrepresentableDeadlineWaitsWithoutDeadline) {
    // Any of these added to the current steady_clock time would go past what the clock can hold.
    const Duration huge[] = {Duration::max(), Duration::from_parts(UINT64_MAX / 1'000'000'000, 0),
                             Duration::from_nanos(static_cast<std::uint64_t>(INT64_MAX))};
    for (const Duration& timeout : huge) {
        WaitSet ws;
        auto g = std::make_shared<GuardCondition>();
        ASSERT_TRUE(ws.attach_condition(g).has_value());
        // Measured from before the setter starts its 30 ms sleep.
        const auto start = Clock::now();
        std::thread setter([&] {
            std::this_thread::sleep_for(milliseconds(30));
            g->set_trigger_value(true);
        });
        auto hit = ws.wait(timeout);
        setter.join();
        ASSERT_TRUE(hit.has_value()) << timeout.secs << ": " << hit.error();
        EXPECT_EQ((*hit)[0], g);
        EXPECT_GE(Clock::now() - start, milliseconds(30));
    }
}

// A trigger rule that fails with a fatal error leaves the condition list
// poisoned: the failure reaches the waiter, the wait set reports the poisoned
// list from then on, and the wait-in-progress flag is cleared.
TEST(WaitSet, FailedTriggerRulePoisonsTheList) {
    WaitSet ws;
    // Here fatal throws FatalError, as the EXPECT_THROW below shows, so the probe never returns a
    // value.
    auto bad = std::make_shared<ReadCondition>(
        [](std::uint32_t, std::uint32_t, std::uint32_t) -> bool { fatal("trigger rule failed"); }, 1, 1, 1);
    ASSERT_TRUE(ws.attach_condition(bad).has_value());
    // The failure in the trigger rule propagates out of wait as an exception, not as a DdsError
    // result.
    EXPECT_THROW((void)ws.wait(Duration::from_millis(10)), FatalError);

    auto g = std::make_shared<GuardCondition>();
    // After the failure, attaching and waiting both report the poisoned list instead of acting.
    auto attach = ws.attach_condition(g);
    ASSERT_FALSE(attach.has_value());
    EXPECT_EQ(attach.error(), DdsError::precondition_not_met("waitset conditions poisoned"));
    auto wait = ws.wait(Duration::zero());
    ASSERT_FALSE(wait.has_value());
    EXPECT_EQ(wait.error(), DdsError::precondition_not_met("waitset conditions poisoned"));
}

}  // namespace
}  // namespace kaldrin::dcps
