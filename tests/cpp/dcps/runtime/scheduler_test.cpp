// The timer queue and the two tick-thread loops, driven by a recording
// driver: ordering, collapsing, the idle rules, and the mend that a wake-up
// never leaves a second periodic chain behind.
#include "dcps/runtime/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "dcps/runtime/tick_loop.hpp"
#include "foundation/thread.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Scheduler, SameInstantLeavesInRaiseOrderAndPastIsDue) {
    auto [s, h] = Scheduler<int>::create();
    const auto t0 = Clock::now();
    ASSERT_TRUE(h.raise(t0 + 10ms, 3));
    ASSERT_TRUE(h.raise(t0 + 5ms, 1));
    ASSERT_TRUE(h.raise(t0 + 10ms, 4));
    ASSERT_TRUE(h.raise(t0 - 1s, 0));
    ASSERT_TRUE(h.raise(t0 + 5ms, 2));
    EXPECT_FALSE(s.drain_channel());
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.drain_due(t0 - 2s), std::vector<int>{});
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.drain_due(t0), std::vector<int>{0});
    EXPECT_EQ(s.drain_due(t0 + 10ms), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(s.size(), 0u);
}

TEST(Scheduler, ShutdownAmongRaisesStillQueuesTheRaises) {
    auto [s, h] = Scheduler<int>::create();
    const auto t0 = Clock::now();
    h.raise(t0, 1);
    h.shutdown();
    h.raise(t0, 2);
    EXPECT_TRUE(s.drain_channel());
    EXPECT_EQ(s.drain_due(t0), (std::vector<int>{1, 2}));
    EXPECT_FALSE(s.drain_channel());
}

TEST(Scheduler, WaitEndsAtEarliestDeadlineOrOnAMessage) {
    auto [s, h] = Scheduler<int>::create();
    auto t0 = Clock::now();
    h.raise(t0 + 40ms, 1);
    s.drain_channel();
    EXPECT_EQ(s.wait_one(Clock::now()), WaitOutcome::TimedOut);
    EXPECT_GE(Clock::now() - t0, 39ms);
    EXPECT_EQ(s.drain_due(Clock::now()), std::vector<int>{1});

    // Empty queue: the idle wait, cut short by a raise from another thread.
    std::thread raiser([h = h] {
        std::this_thread::sleep_for(20ms);
        h.raise(Clock::now(), 7);
    });
    t0 = Clock::now();
    EXPECT_EQ(s.wait_one(t0), WaitOutcome::Raised);
    EXPECT_LT(Clock::now() - t0, 200ms);
    raiser.join();
    EXPECT_EQ(s.drain_due(Clock::now()), std::vector<int>{7});

    h.shutdown();
    EXPECT_EQ(s.wait_one(Clock::now()), WaitOutcome::Shutdown);
}

TEST(Scheduler, ClosedWhenNoHandleIsLeft) {
    auto made = Scheduler<int>::create();
    auto s = std::move(made.first);
    { auto h = std::move(made.second); }
    EXPECT_EQ(s.wait_one(Clock::now()), WaitOutcome::Closed);
}

TEST(Scheduler, DiscardRemovesOneKindAndKeepsOrder) {
    auto [s, h] = Scheduler<TickEvent>::create();
    const auto t0 = Clock::now();
    h.raise(t0 + 3ms, TickEvent::Tick);
    h.raise(t0 + 1ms, TickEvent::Housekeep);
    h.raise(t0 + 2ms, TickEvent::Tick);
    h.raise(t0 + 4ms, TickEvent::Housekeep);
    s.drain_channel();
    EXPECT_EQ(s.discard(TickEvent::Tick), 2u);
    EXPECT_EQ(s.queued(TickEvent::Tick), 0u);
    EXPECT_EQ(s.drain_due(t0 + 10ms), (std::vector<TickEvent>{TickEvent::Housekeep, TickEvent::Housekeep}));
}

// A driver that records when ticks and housekeeping ran.
class RecordingDriver : public TickDriver {
public:
    explicit RecordingDriver(std::chrono::milliseconds period,
                             std::optional<std::chrono::milliseconds> housekeep_in = {})
        : period_(period), housekeep_in_(housekeep_in) {}

    bool stop_requested() const override { return stop.load(); }
    void run_tick() override {
        std::lock_guard lock(mutex_);
        ticks_.push_back(Clock::now());
        order_.push_back(TickEvent::Tick);
    }
    Instant next_tick_at(Instant now) override { return now + period_; }
    std::optional<Instant> run_housekeeping(Instant now) override {
        std::lock_guard lock(mutex_);
        housekeeps_.push_back(now);
        order_.push_back(TickEvent::Housekeep);
        if (!housekeep_in_) return std::nullopt;
        return now + *housekeep_in_;
    }

    std::size_t ticks_between(Instant a, Instant b) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (auto t : ticks_) n += (t >= a && t < b);
        return n;
    }
    std::vector<Instant> housekeeps() {
        std::lock_guard lock(mutex_);
        return housekeeps_;
    }
    std::vector<TickEvent> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }

    std::atomic<bool> stop{false};

private:
    std::chrono::milliseconds period_;
    std::optional<std::chrono::milliseconds> housekeep_in_;
    std::mutex mutex_;
    std::vector<Instant> ticks_;
    std::vector<Instant> housekeeps_;
    std::vector<TickEvent> order_;
};

// Runs the scheduler loop on its own thread for the life of the object.
struct LoopThread {
    explicit LoopThread(RecordingDriver& d) : driver(d) {
        auto made = Scheduler<TickEvent>::create();
        handle.emplace(made.second);
        thread =
            foundation::NamedThread("test-sched", [s = std::make_shared<Scheduler<TickEvent>>(std::move(made.first)),
                                                   h = made.second, &d]() mutable { run_scheduler_loop(*s, h, d); });
    }
    ~LoopThread() { stop(); }
    void stop() {
        driver.stop = true;
        if (handle) handle->shutdown();
        thread.join();
    }
    RecordingDriver& driver;
    std::optional<SchedulerHandle<TickEvent>> handle;
    foundation::NamedThread thread;
};

TEST(TickLoop, FirstTickThenHousekeepThenPeriodic) {
    RecordingDriver d(50ms);
    const auto t0 = Clock::now();
    LoopThread loop(d);
    std::this_thread::sleep_for(520ms);
    loop.stop();
    auto order = d.order();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], TickEvent::Tick);
    EXPECT_EQ(order[1], TickEvent::Housekeep);
    // About ten ticks of 50 ms in 520 ms.
    const auto n = d.ticks_between(t0, Clock::now());
    EXPECT_GE(n, 8u);
    EXPECT_LE(n, 13u);
    // Housekeeping that names no due time runs again 250 ms later.
    auto hk = d.housekeeps();
    ASSERT_GE(hk.size(), 2u);
    EXPECT_GE(hk[1] - hk[0], 240ms);
    EXPECT_LT(hk[1] - hk[0], 400ms);
}

TEST(TickLoop, HousekeepingRunsAtTheTimeItNames) {
    RecordingDriver d(500ms, 30ms);
    LoopThread loop(d);
    std::this_thread::sleep_for(330ms);
    loop.stop();
    const auto hk = d.housekeeps();
    EXPECT_GE(hk.size(), 8u);
    EXPECT_LE(hk.size(), 13u);
}

TEST(TickLoop, ThreeRaisesDueAtOnceMakeOneTick) {
    RecordingDriver d(10s);
    auto [s, h] = Scheduler<TickEvent>::create();
    const auto t0 = Clock::now();
    // Queued before the loop starts: with the loop's own first raises they
    // are all due at the first drain.
    h.raise(t0, TickEvent::Tick);
    h.raise(t0, TickEvent::Tick);
    h.raise(t0, TickEvent::Tick);
    foundation::NamedThread t("test-sched", [&] { run_scheduler_loop(s, h, d); });
    std::this_thread::sleep_for(100ms);
    d.stop = true;
    h.shutdown();
    t.join();
    EXPECT_EQ(d.ticks_between(t0, Clock::now()), 1u);
}

// The mend: a stream of wake-ups raises Tick and Housekeep for "now" again and
// again. Each executed tick queues exactly one next periodic tick, so once the
// stream stops the thread is back at its period, not running one chain per
// wake-up (which would be a busy loop).
TEST(TickLoop, WakeUpsNeverAddAPeriodicChain) {
    RecordingDriver d(50ms);
    LoopThread loop(d);
    const auto start = Clock::now();
    std::size_t wakes = 0;
    while (Clock::now() - start < 600ms) {
        loop.handle->raise(Clock::now(), TickEvent::Tick);
        loop.handle->raise(Clock::now(), TickEvent::Housekeep);
        ++wakes;
        std::this_thread::sleep_for(3ms);
    }
    const auto stream_end = Clock::now();
    // During the stream: at most one tick per wake-up plus the periodic ones.
    EXPECT_LE(d.ticks_between(start, stream_end), wakes + 14);
    std::this_thread::sleep_for(30ms);
    const auto quiet_start = Clock::now();
    std::this_thread::sleep_for(1000ms);
    const auto quiet_end = Clock::now();
    loop.stop();
    // After it: about 20 ticks per second at a 50 ms period (one chain).
    const auto quiet = d.ticks_between(quiet_start, quiet_end);
    EXPECT_GE(quiet, 15u);
    EXPECT_LE(quiet, 23u);
}

TEST(TickLoop, ShutdownEndsTheSchedulerLoopAtOnce) {
    RecordingDriver d(10s);
    LoopThread loop(d);
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    loop.handle->shutdown();
    loop.thread.join();
    EXPECT_LT(Clock::now() - t0, 100ms);
}

TEST(TickLoop, FixedSleepTicksEveryPeriodAndIgnoresWakeUps) {
    RecordingDriver d(1h);
    const auto t0 = Clock::now();
    foundation::NamedThread t("test-fixed", [&] { run_fixed_sleep_loop(d, foundation::Duration::from_millis(40)); });
    std::this_thread::sleep_for(420ms);
    d.stop = true;
    const auto stop_at = Clock::now();
    t.join();
    EXPECT_LT(Clock::now() - stop_at, 100ms);
    const auto n = d.ticks_between(t0, stop_at);
    EXPECT_GE(n, 8u);
    EXPECT_LE(n, 12u);
    EXPECT_EQ(d.housekeeps().size(), d.order().size() / 2);
}

TEST(TickLoop, ZeroPeriodFixedSleepRunsBackToBack) {
    RecordingDriver d(1h);
    foundation::NamedThread t("test-fixed", [&] { run_fixed_sleep_loop(d, foundation::Duration::zero()); });
    std::this_thread::sleep_for(50ms);
    d.stop = true;
    t.join();
    EXPECT_GT(d.order().size(), 100u);
}

}  // namespace
}  // namespace kaldrin::dcps
