/*
 * Tests the foundation plumbing: the FatalError that fatal raises, the Guarded and RwGuarded lock
 * wrappers and their poisoning, the multi-producer channel, Duration arithmetic and conversion,
 * and named threads. Guarded::lock hands out an optional guard, which is empty once the state is
 * poisoned. A channel closes once every sender or the receiver is gone. Duration values are
 * seconds plus nanoseconds and clamp at zero and at Duration::max().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "foundation/channel.hpp"
#include "foundation/fatal.hpp"
#include "foundation/guarded.hpp"
#include "foundation/thread.hpp"
#include "foundation/time.hpp"
#include "support/counting_allocator.hpp"

namespace kf = kaldrin::foundation;
using kf::Duration;

TEST(FatalError, IsNotAStdException) {
    // FatalError does not derive from std::exception, so the inner catch is skipped and only the
    // outer handler sees the error.
    static_assert(!std::is_base_of_v<std::exception, kaldrin::FatalError>);
    bool caught_std = false;
    bool caught_fatal = false;
    try {
        try {
            kaldrin::fatal("fragment size must be > 0");
        } catch (const std::exception&) {
            caught_std = true;
        }
    } catch (const kaldrin::FatalError& e) {
        caught_fatal = true;
        EXPECT_EQ(e.message(), "fragment size must be > 0");
    }
    EXPECT_FALSE(caught_std);
    EXPECT_TRUE(caught_fatal);
}

// Key 2 is written under the guard before fatal unwinds. Afterwards lock() refuses access, yet
// lock_ignoring_poison still shows both entries, so poisoning blocks access without rolling
// anything back.
TEST(Guarded, PoisonedWhenAFatalErrorUnwindsThroughTheHolder) {
    kf::Guarded<std::map<int, int>> state;
    {
        auto g = state.lock();
        ASSERT_TRUE(g.has_value());
        (**g)[1] = 10;
    }
    EXPECT_FALSE(state.is_poisoned());
    try {
        auto g = state.lock();
        (**g)[2] = 20;
        kaldrin::fatal("boom");
    } catch (const kaldrin::FatalError&) {}
    EXPECT_TRUE(state.is_poisoned());
    EXPECT_FALSE(state.lock().has_value());
    // The state can still be reached on purpose, unchanged.
    auto g = state.lock_ignoring_poison();
    EXPECT_EQ(g->size(), 2u);
}

// Poisoning depends on whether an exception is unwinding when a guard is destroyed. gb dies during
// the throw of 1, which is not even a FatalError, while ga is destroyed only after that exception
// was caught.
TEST(Guarded, GuardDestroyedDuringAnUnrelatedUnwindPoisonsButAnOlderOneDoesNot) {
    kf::Guarded<int> a;
    kf::Guarded<int> b;
    try {
        auto ga = a.lock();
        try {
            auto gb = b.lock();
            throw 1;
        } catch (int) {}
        // `ga` is released normally even though an exception was thrown while held.
    } catch (...) {}
    EXPECT_FALSE(a.is_poisoned());
    EXPECT_TRUE(b.is_poisoned());
}

TEST(Guarded, SharedReadersAndExclusiveWriter) {
    kf::RwGuarded<std::vector<int>> v;
    {
        auto w = v.lock();
        ASSERT_TRUE(w);
        (*w)->push_back(7);
    }
    auto r1 = v.read();
    auto r2 = v.read();  // two readers at once
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ((**r1)[0], 7);
    EXPECT_EQ((*r2)->size(), 1u);
}

TEST(Guarded, ExclusiveAccessSerialisesIncrements) {
    kf::Guarded<long> counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The temporary guard lives until the end of the full expression, so each increment
            // happens under the lock; 4 threads times 10000 gives 40000 only if no increment is
            // lost.
            for (int i = 0; i < 10000; ++i) ++**counter.lock();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(**counter.lock(), 40000);
}

TEST(Channel, KeepsOrderAcrossProducersAndDrains) {
    auto [tx, rx] = kf::make_channel<int>();
    auto tx2 = tx;
    std::thread p1([tx] {
        for (int i = 0; i < 1000; ++i) tx.send(i);
    });
    std::thread p2([tx2] {
        for (int i = 1000; i < 2000; ++i) tx2.send(i);
    });
    p1.join();
    p2.join();
    auto all = rx.drain();
    ASSERT_EQ(all.size(), 2000u);
    // The two producers interleave freely, so only each producer's own order is checked; last_high
    // starts at 999 so that the first high value, 1000, passes.
    int last_low = -1, last_high = 999;
    for (int v : all) {
        if (v < 1000) {
            EXPECT_GT(v, last_low);
            last_low = v;
        } else {
            EXPECT_GT(v, last_high);
            last_high = v;
        }
    }
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Channel, WaitEndsOnDeadlineOnItemOrWhenSendersAreGone) {
    auto [tx, rx] = kf::make_channel<std::string>();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.recv_until(t0 + std::chrono::milliseconds(30)).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));

    std::thread later([tx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tx.send("hello");
    });
    auto got = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    later.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "hello");

    { auto dropped = std::move(tx); }
    t0 = std::chrono::steady_clock::now();
    // The thread's copy of tx ended at join, and the moved-from tx counts as no sender, so no
    // sender is left and recv returns empty instead of blocking.
    EXPECT_FALSE(rx.recv().has_value());  // returns at once: nobody can send any more
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(rx.senders_alive());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto pair = kf::make_channel<int>();
    auto tx = pair.first;
    EXPECT_TRUE(tx.send(1));
    { auto rx = std::move(pair.second); }
    // pair.first is still a live sender, but the receiver was destroyed in the block above, so
    // send reports failure.
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, OrderSurvivesWrapAndGrowthAndASteadyStreamAllocatesNothing) {
    auto [tx, rx] = kf::make_channel<std::vector<int>>();
    // Backlogs of changing size: the ring wraps and grows with items queued.
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 50; ++round) {
        // Round r sends (r * 7) % 40 + 1 items and takes at most (r * 5) % 30 + 1; round 5, for
        // example, sends 36 and takes 26, so the backlog rises and falls.
        for (int i = 0; i < (round * 7) % 40 + 1; ++i) tx.send({next_in++});
        for (int i = 0; i < (round * 5) % 30 + 1; ++i) {
            auto v = rx.try_recv();
            if (!v) break;
            ASSERT_EQ(v->at(0), next_out++);
        }
    }
    for (auto& v : rx.drain()) ASSERT_EQ(v.at(0), next_out++);
    EXPECT_EQ(next_out, next_in);
    // Items that do not allocate themselves, sent and taken one by one.
    auto [itx, irx] = kf::make_channel<int>();
    // Sending and draining 100 items first lets any ring growth happen before the allocation scope
    // starts counting.
    for (int i = 0; i < 100; ++i) itx.send(i);
    (void)irx.drain();
    kaldrin::test::AllocationScope scope;
    for (int i = 0; i < 10000; ++i) {
        itx.send(i);
        ASSERT_EQ(irx.try_recv(), i);
    }
    EXPECT_EQ(scope.count(), 0u);
}

TEST(Duration, ArithmeticSaturates) {
    struct Case {
        Duration a, b, sum, diff;
    };
    // 1.5 s plus 0.6 s is 2.1 s, and a subtraction that would go below zero gives zero.
    // Duration::max() minus 1 ns leaves 999999998 nanoseconds, so max itself carries 999999999.
    const Case cases[] = {
        {{1, 500'000'000}, {0, 600'000'000}, {2, 100'000'000}, {0, 900'000'000}},
        {{0, 0}, {3, 0}, {3, 0}, {0, 0}},
        {Duration::max(), {0, 1}, Duration::max(), {UINT64_MAX, 999'999'998}},
        {{UINT64_MAX, 0}, {1, 0}, Duration::max(), {UINT64_MAX - 1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.saturating_add(c.b), c.sum);
        EXPECT_EQ(c.a.saturating_sub(c.b), c.diff);
    }
    EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
    EXPECT_EQ((Duration{2, 250'000'000}).saturating_mul(4), (Duration{9, 0}));
    EXPECT_EQ((Duration{UINT64_MAX / 2, 0}).saturating_mul(3), Duration::max());
    EXPECT_EQ((Duration{1, 1}).saturating_mul(UINT64_MAX), Duration::max());
    // UINT64_MAX is odd, so half a second times it is UINT64_MAX / 2 whole seconds, rounded down,
    // plus the remaining half second.
    EXPECT_EQ((Duration{0, 500'000'000}).saturating_mul(UINT64_MAX), (Duration{UINT64_MAX / 2, 500'000'000}));
    EXPECT_EQ(Duration::max().as_nanos_saturating(), UINT64_MAX);
    EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ((Duration{1, 5}).as_nanos_saturating(), 1'000'000'005u);
}

TEST(Duration, FromFloatSeconds) {
    struct Case {
        double in;
        Duration out;
    };
    // 0.9999999999 s is 999999999.9 ns, which rounds to a whole second and carries into the
    // seconds; negative and NaN inputs clamp to zero.
    const Case cases[] = {
        {0.25, {0, 250'000'000}},
        {1.0, {1, 0}},
        {-3.0, {0, 0}},
        {std::numeric_limits<double>::quiet_NaN(), {0, 0}},
        {std::numeric_limits<double>::infinity(), Duration::max()},
        {1e30, Duration::max()},
        {0.9999999999, {1, 0}},  // rounding carries into the seconds
    };
    for (const auto& c : cases) EXPECT_EQ(kf::duration_from_secs_f64(c.in), c.out) << c.in;
}

TEST(Duration, DeadlinesThatCannotBeRepresentedMeanNoDeadline) {
    auto now = std::chrono::steady_clock::now();
    auto d = kf::deadline_after(now, Duration::from_millis(10));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d - now, std::chrono::milliseconds(10));
    EXPECT_FALSE(kf::deadline_after(now, Duration::max()).has_value());
    // A deadline that steady_clock's time_point cannot hold comes back as no deadline rather than
    // a wrapped one.
    EXPECT_FALSE(kf::deadline_after(now, Duration{UINT64_MAX / 4, 0}).has_value());
}

TEST(NamedThread, OsNameIsCutTo15BytesAndTheFullNameIsKept) {
    struct Case {
        std::string full, os;
    };
    // The OS name keeps at most 15 bytes. The last case is 14 ASCII bytes plus a two-byte é, so it
    // is cut at 14 rather than split the character.
    const Case cases[] = {
        {"kald-recv-meta", "kald-recv-meta"},
        {"kald-recv-spdp-mc", "kald-recv-spdp-"},
        {"kald-layered-recv-12", "kald-layered-re"},
        {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},  // no split UTF-8 sequence
    };
    for (const auto& c : cases) EXPECT_EQ(kf::os_thread_name(c.full), c.os);

    std::string seen_full, seen_os;
    kf::NamedThread t("kald-recv-spdp-mc", [&] {
        seen_full = kf::current_thread_name();
        seen_os = kf::current_os_thread_name();
    });
    EXPECT_EQ(t.name(), "kald-recv-spdp-mc");
    t.join();
    EXPECT_EQ(seen_full, "kald-recv-spdp-mc");
    EXPECT_EQ(seen_os, "kald-recv-spdp-");
}

TEST(NamedThread, FatalErrorEndsOnlyThatThread) {
    std::atomic<bool> after{false};
    kf::NamedThread t("kald-tick", [&] {
        kaldrin::fatal("mtu must be >= 20");
        after = true;
    });
    // join returns and after stays false, so fatal ended the thread's function at that point
    // without ending the test process.
    t.join();
    EXPECT_FALSE(after.load());
}
