// Instance tracker scenarios: handles, the writer- and reader-side lifecycle,
// exclusive ownership (and its release), the time-based filter, autopurge.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "dcps/services/instance_tracker.hpp"

namespace kaldrin::dcps {
namespace {

using KeyHash = InstanceTracker::KeyHash;

KeyHash key(std::uint8_t n) {
    KeyHash k{};
    k[15] = n;
    return k;
}

rtps::Guid writer(std::uint8_t last_prefix_byte, std::uint8_t entity_key = 1) {
    rtps::Guid g;
    g.prefix.bytes[11] = last_prefix_byte;
    g.entity_id = rtps::EntityId{{0, 0, entity_key}, rtps::EntityKind::UserWriterWithKey};
    return g;
}

InstanceTime at_ms(std::int64_t ms) {
    return InstanceTime{static_cast<std::int32_t>(1'700'000'000 + ms / 1000),
                        static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

constexpr Nanos128 kMs = 1'000'000;

InstanceRecord record_of(const InstanceTracker& t, InstanceHandle h) {
    auto r = t.get_by_handle(h);
    EXPECT_TRUE(r.has_value());
    return r.value_or(InstanceRecord{});
}

TEST(InstanceTracker, HandlesAreLocalAndSkipZero) {
    InstanceTracker a;
    InstanceTracker b;
    EXPECT_EQ(a.register_instance(key(1), {1}, std::nullopt), 1u);
    EXPECT_EQ(a.register_instance(key(2), {2}, std::nullopt), 2u);
    EXPECT_EQ(a.register_instance(key(1), {9}, std::nullopt), 1u);
    EXPECT_EQ(b.observe_sample(key(7), {}, std::nullopt).handle, 1u);
    EXPECT_EQ(a.lookup(key(2)), 2u);
    EXPECT_EQ(a.lookup(key(3)), std::nullopt);
    // The holder of the first registration is kept.
    EXPECT_EQ(record_of(a, 1).key_holder, std::vector<std::uint8_t>{1});

    // A copy shares the table and the counter.
    InstanceTracker copy = a;
    EXPECT_EQ(copy.register_instance(key(3), {}, std::nullopt), 3u);
    EXPECT_EQ(a.lookup(key(3)), 3u);

    auto w = InstanceTracker::starting_at(std::numeric_limits<InstanceHandle>::max());
    EXPECT_EQ(w.register_instance(key(1), {}, std::nullopt), std::numeric_limits<InstanceHandle>::max());
    EXPECT_EQ(w.register_instance(key(2), {}, std::nullopt), 1u);
}

TEST(InstanceTracker, WriterLifecycle) {
    InstanceTracker t;
    const auto h = t.register_instance(key(1), {}, at_ms(0));
    EXPECT_EQ(t.register_instance(key(1), {}, at_ms(1)), h);
    EXPECT_EQ(record_of(t, h).registrations, 2u);
    EXPECT_EQ(record_of(t, h).last_update, at_ms(1));

    ASSERT_TRUE(t.unregister(h, at_ms(2)));
    EXPECT_EQ(record_of(t, h).state, InstanceState::Alive);
    ASSERT_TRUE(t.unregister(h, at_ms(3)));
    auto r = record_of(t, h);
    EXPECT_EQ(r.state, InstanceState::NotAliveNoWriters);
    EXPECT_EQ(r.no_writers_at, at_ms(3));
    EXPECT_EQ(r.registrations, 0u);
    // Never below zero; a further unregister keeps the state.
    ASSERT_TRUE(t.unregister(h, std::nullopt));
    EXPECT_EQ(record_of(t, h).registrations, 0u);
    EXPECT_EQ(record_of(t, h).no_writers_at, at_ms(3));

    // Registering again revives it and counts a no-writers generation.
    EXPECT_EQ(t.register_instance(key(1), {}, std::nullopt), h);
    r = record_of(t, h);
    EXPECT_EQ(r.state, InstanceState::Alive);
    EXPECT_EQ(r.no_writers_generation_count, 1);
    EXPECT_EQ(r.disposed_generation_count, 0);
}

TEST(InstanceTracker, DisposeThenUnregisterStaysDisposed) {
    InstanceTracker t;
    const auto h = t.register_instance(key(1), {}, std::nullopt);
    ASSERT_TRUE(t.dispose(h, at_ms(10)));
    ASSERT_TRUE(t.unregister(h, at_ms(20)));
    auto r = record_of(t, h);
    EXPECT_EQ(r.state, InstanceState::NotAliveDisposed);
    EXPECT_EQ(r.disposed_at, at_ms(10));
    EXPECT_EQ(r.no_writers_at, std::nullopt);
    EXPECT_EQ(r.last_update, at_ms(20));

    // Revived by register: a disposed generation; register leaves is_new alone.
    auto before = record_of(t, h).is_new;
    t.register_instance(key(1), {}, std::nullopt);
    r = record_of(t, h);
    EXPECT_EQ(r.state, InstanceState::Alive);
    EXPECT_EQ(r.disposed_generation_count, 1);
    EXPECT_EQ(r.is_new, before);
}

TEST(InstanceTracker, UnknownHandlesChangeNothing) {
    InstanceTracker t;
    const auto h = t.register_instance(key(1), {}, std::nullopt);
    const auto before = record_of(t, h);
    EXPECT_FALSE(t.dispose(h + 1, at_ms(1)));
    EXPECT_FALSE(t.unregister(h + 1, at_ms(1)));
    EXPECT_FALSE(t.dispose(0, at_ms(1)));
    EXPECT_EQ(record_of(t, h), before);
    EXPECT_EQ(t.get_by_handle(h + 1), std::nullopt);
}

TEST(InstanceTracker, ReaderLifecycle) {
    InstanceTracker t;
    auto first = t.observe_sample(key(1), {1, 2}, at_ms(0));
    EXPECT_TRUE(first.created);
    auto again = t.observe_sample(key(1), {}, at_ms(1));
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.handle, first.handle);
    auto r = record_of(t, first.handle);
    EXPECT_EQ(r.samples, 2u);
    EXPECT_EQ(r.key_holder, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(r.registrations, 0u);

    // On the reader side every unregister of an instance not disposed makes
    // it NOT_ALIVE_NO_WRITERS.
    ASSERT_TRUE(t.unregister(first.handle, at_ms(2)));
    EXPECT_EQ(record_of(t, first.handle).state, InstanceState::NotAliveNoWriters);

    auto back = t.observe_sample(key(1), {}, at_ms(3));
    EXPECT_FALSE(back.created);
    r = record_of(t, first.handle);
    EXPECT_EQ(r.state, InstanceState::Alive);
    EXPECT_EQ(r.no_writers_generation_count, 1);
    EXPECT_TRUE(r.is_new);
    EXPECT_EQ(r.last_update, at_ms(3));
}

TEST(InstanceTracker, ExclusiveOwnershipByStrengthThenGuid) {
    InstanceTracker t;
    const auto a = writer(1);
    const auto b = writer(2);  // greater GUID than a
    const auto weak = writer(3);
    const auto strong = writer(0);

    // No record: accepted, nothing recorded.
    EXPECT_TRUE(t.should_accept_sample_under_exclusive_ownership(key(1), a, 5));
    t.observe_sample(key(1), {}, std::nullopt);
    const auto h = *t.lookup(key(1));
    EXPECT_EQ(record_of(t, h).owner, std::nullopt);

    struct Step {
        rtps::Guid writer;
        std::int32_t strength;
        bool accepted;
        rtps::Guid owner_after;
    };
    const Step steps[] = {
        {a, 5, true, a},            // first writer becomes the owner
        {a, 5, true, a},            // the owner itself passes
        {b, 5, true, b},            // equal strength, greater GUID: takes over
        {a, 5, false, b},           // the previous owner is refused now
        {weak, 4, false, b},        // weaker: refused
        {strong, 6, true, strong},  // stronger: takes over, whatever its GUID
        {b, 5, false, strong},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(t.should_accept_sample_under_exclusive_ownership(key(1), s.writer, s.strength), s.accepted)
            << "writer " << int(s.writer.prefix.bytes[11]) << " strength " << s.strength;
        ASSERT_TRUE(record_of(t, h).owner.has_value());
        EXPECT_EQ(record_of(t, h).owner->writer, s.owner_after);
    }
}

// When the owning writer goes away its instances are released, so the
// remaining writers' samples are accepted again.
TEST(InstanceTracker, ReleaseOwnershipOfAWriterThatWentAway) {
    InstanceTracker t;
    const auto strong = writer(9);
    const auto a = writer(1);
    const auto b = writer(2);
    for (std::uint8_t k : {1, 2, 3}) t.observe_sample(key(k), {}, std::nullopt);
    EXPECT_TRUE(t.should_accept_sample_under_exclusive_ownership(key(1), strong, 10));
    EXPECT_TRUE(t.should_accept_sample_under_exclusive_ownership(key(2), strong, 10));
    EXPECT_TRUE(t.should_accept_sample_under_exclusive_ownership(key(3), a, 1));
    EXPECT_FALSE(t.should_accept_sample_under_exclusive_ownership(key(1), b, 5));

    EXPECT_EQ(t.release_ownership(strong), 2u);
    EXPECT_EQ(t.release_ownership(strong), 0u);
    EXPECT_EQ(record_of(t, *t.lookup(key(1))).owner, std::nullopt);
    // Instance 3 keeps its owner.
    EXPECT_EQ(record_of(t, *t.lookup(key(3))).owner->writer, a);

    // The next-strongest writer takes the instance over; a weaker one that
    // comes later is refused as before.
    EXPECT_TRUE(t.should_accept_sample_under_exclusive_ownership(key(1), b, 5));
    EXPECT_FALSE(t.should_accept_sample_under_exclusive_ownership(key(1), a, 1));
    EXPECT_EQ(record_of(t, *t.lookup(key(1))).owner, (InstanceOwner{b, 5}));
}

TEST(InstanceTracker, TimeBasedFilter) {
    InstanceTracker t;
    const Nanos128 sep = 100 * kMs;
    // No record, and no delivery yet: deliver.
    EXPECT_TRUE(t.should_deliver_under_time_based_filter(key(1), at_ms(0), sep));
    t.record_delivery(key(1), at_ms(0));  // no record: nothing happens
    t.observe_sample(key(1), {}, at_ms(0));
    EXPECT_TRUE(t.should_deliver_under_time_based_filter(key(1), at_ms(0), sep));
    t.record_delivery(key(1), at_ms(1000));
    EXPECT_EQ(record_of(t, *t.lookup(key(1))).last_delivery, at_ms(1000));

    struct Case {
        std::int64_t now_ms;
        Nanos128 separation;
        bool deliver;
    };
    const Case cases[] = {
        {1100, sep, true},   // exactly the separation
        {1099, sep, false},  // 99 ms after
        {1000, sep, false},  // at the same instant
        {999, sep, true},    // stamped before the last delivery
        {1000, 0, true},     // no separation
        {5000, INFINITE_NANOS, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.should_deliver_under_time_based_filter(key(1), at_ms(c.now_ms), c.separation), c.deliver)
            << c.now_ms;
    }
    // Other instances are not affected.
    t.observe_sample(key(2), {}, std::nullopt);
    EXPECT_TRUE(t.should_deliver_under_time_based_filter(key(2), at_ms(1001), sep));
}

TEST(InstanceTracker, Autopurge) {
    InstanceTracker t;
    const auto alive = t.observe_sample(key(1), {}, at_ms(0)).handle;
    const auto disposed = t.observe_sample(key(2), {}, at_ms(0)).handle;
    const auto disposed_untimed = t.observe_sample(key(3), {}, at_ms(0)).handle;
    const auto gone = t.observe_sample(key(4), {}, at_ms(0)).handle;
    t.dispose(disposed, at_ms(1000));
    t.dispose(disposed_untimed, std::nullopt);
    t.unregister(gone, at_ms(1000));

    EXPECT_EQ(t.autopurge(at_ms(100000), INFINITE_NANOS, INFINITE_NANOS), 0u);
    EXPECT_EQ(t.autopurge(at_ms(1500), 1000 * kMs, 1000 * kMs), 0u);
    // Now earlier than the dispose: elapsed 0, so only a zero delay purges.
    EXPECT_EQ(t.autopurge(at_ms(500), 1 * kMs, INFINITE_NANOS), 0u);

    // A disposed delay of 0: the disposed instance with a time goes, the one
    // disposed without a time stays.
    EXPECT_EQ(t.autopurge(at_ms(1000), 0, INFINITE_NANOS), 1u);
    EXPECT_EQ(t.lookup(key(2)), std::nullopt);
    EXPECT_EQ(t.get_by_handle(disposed), std::nullopt);
    EXPECT_FALSE(t.dispose(disposed, std::nullopt));
    EXPECT_TRUE(t.get_by_handle(disposed_untimed).has_value());

    // No-writers delay: purged once the delay has passed since no_writers_at.
    EXPECT_EQ(t.autopurge(at_ms(1999), INFINITE_NANOS, 1000 * kMs), 0u);
    EXPECT_EQ(t.autopurge(at_ms(2000), INFINITE_NANOS, 1000 * kMs), 1u);
    EXPECT_EQ(t.lookup(key(4)), std::nullopt);
    EXPECT_EQ(t.get_by_handle(gone), std::nullopt);

    EXPECT_EQ(t.autopurge(at_ms(1'000'000'000), 0, 0), 0u);
    EXPECT_TRUE(t.get_by_handle(alive).has_value());
    EXPECT_EQ(t.size(), 2u);
    // A purged key comes back with a new handle.
    EXPECT_GT(t.observe_sample(key(2), {}, std::nullopt).handle, gone);
}

TEST(InstanceTracker, InstanceTimeNanos) {
    EXPECT_EQ(static_cast<std::uint64_t>((InstanceTime{-5, 7}.as_nanos())), 7u);
    EXPECT_EQ(static_cast<std::uint64_t>((InstanceTime{2, 5}.as_nanos())), 2'000'000'005u);
    const auto now = InstanceTime::now();
    EXPECT_GT(now.seconds, 1'600'000'000);
    EXPECT_LT(now.nanoseconds, 1'000'000'000u);
}

}  // namespace
}  // namespace kaldrin::dcps
