// A reader's sample channel bounded by its HISTORY: KEEP_LAST keeps the
// newest samples of each instance (lifecycle changes merged, never lost),
// KEEP_ALL reports its room and wakes a writer waiting for it.
#include <gtest/gtest.h>

#include <limits>

#include <chrono>
#include <cstring>
#include <thread>

#include "dcps/runtime/sample_channel.hpp"
#include "dcps/services/shape_type.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;

// Builds an eight-byte payload: a four-byte header, then n copied in host byte order at offset 4.
// The Data range starts at 4 and ends at 8, so the body is exactly n, which number_of reads back.
UserSample raw(std::uint32_t n) {
    std::vector<std::uint8_t> bytes{0, 7, 0, 0, 0, 0, 0, 0};
    std::memcpy(bytes.data() + 4, &n, 4);
    const auto size = bytes.size();
    return UserSample{UserSample::Data{{}, 0, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 4,
                                       size, true}};
}

// Four header bytes come first, then the encoded ShapeType. The body range starts at 4 and ends at
// the full size. A failed encode is recorded as a test failure, but the sample is still returned.
UserSample shape(const std::string& color, std::int32_t x) {
    std::vector<std::uint8_t> bytes{0, 1, 0, 0};
    EXPECT_TRUE(ShapeType::encode(ShapeType{color, x, 0, 30}, bytes));
    const auto size = bytes.size();
    return UserSample{UserSample::Data{{}, 0, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 4,
                                       size, false}};
}

// Builds a lifecycle change that carries only a key hash and a kind. The hash comes from a
// ShapeType of the given color with every other field zero, the same form describe compares
// against.
UserSample change(const std::string& color, rtps::ChangeKind kind) {
    return UserSample{UserSample::Lifecycle{ShapeType::key({color, 0, 0, 0}).hash, kind}};
}

// Reads back the number that raw wrote at offset 4, so it is only used on data items built by raw.
std::uint32_t number_of(const UserSample& s) {
    std::uint32_t n = 0;
    std::memcpy(&n, s.data()->payload->data() + 4, 4);
    return n;
}

// "RED3" for a sample of RED at x 3, "dispose RED" and so on for changes.
std::vector<std::string> describe(std::vector<UserSample> items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        // A lifecycle item has no payload, so it is named by its kind and instance and the loop
        // moves on.
        if (const auto* lc = item.lifecycle()) {
            const char* kind = lc->kind == rtps::ChangeKind::NotAliveDisposed         ? "dispose "
                               : lc->kind == rtps::ChangeKind::NotAliveUnregistered    ? "unregister "
                               : lc->kind == rtps::ChangeKind::NotAliveDisposedUnregistered ? "both "
                                                                                        : "? ";
            // Any key hash other than RED's is printed as BLUE. This holds only because these
            // tests use just those two colors.
            out.push_back(kind + std::string(lc->key_hash == ShapeType::key({"RED", 0, 0, 0}).hash ? "RED" : "BLUE"));
            continue;
        }
        const auto* d = item.data();
        // decode_encapsulated wants the header as well as the body, so the span starts four bytes
        // before start and is four bytes longer. For a shape sample, start is 4, so the span
        // covers the whole payload.
        auto value = ShapeType::decode_encapsulated(
            std::span<const std::uint8_t>(d->payload->data() + d->start - 4, d->end - d->start + 4));
        // A body that fails to decode shows as "?", so the comparison fails visibly instead of
        // crashing.
        out.push_back(value ? value->color + std::to_string(value->x) : "?");
    }
    return out;
}

TEST(SampleChannel, KeepLastOneHoldsOnlyTheNewestOfAnUnkeyedType) {
    // With the type treated as unkeyed, every sample falls into one instance. Depth 1 therefore
    // keeps one sample, and send still succeeds each time it replaces the older one.
    auto [tx, rx] = make_sample_channel(SampleBound::keep_last(1, false, "kaldrin::RawBytes"));
    for (std::uint32_t i = 1; i <= 240000; ++i) ASSERT_TRUE(tx.send(raw(i)));
    EXPECT_EQ(rx.size(), 1u);
    const auto items = rx.drain();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(number_of(items[0]), 240000u);
}

TEST(SampleChannel, KeepLastDepthPerInstanceInArrivalOrder) {
    auto [tx, rx] = make_sample_channel(SampleBound::keep_last(2, true, std::string(ShapeType::TYPE_NAME)));
    for (std::int32_t x = 1; x <= 5; ++x) {
        tx.send(shape("RED", x));
        if (x <= 2) tx.send(shape("BLUE", x));
    }
    // The arrival order is RED1 BLUE1 RED2 BLUE2 RED3 RED4 RED5. RED keeps its newest two (4, 5)
    // and BLUE keeps both of its own (1, 2). The survivors drain in their arrival order.
    EXPECT_EQ(describe(rx.drain()), (std::vector<std::string>{"BLUE1", "BLUE2", "RED4", "RED5"}));
}

TEST(SampleChannel, KeepLastMergesLifecycleChangesAndNeverDropsThem) {
    struct Case {
        const char* name;
        std::vector<UserSample> sent;
        std::vector<std::string> held;
    };
    std::vector<Case> cases;
    cases.push_back({"dispose then unregister merge into both",
                     {shape("RED", 1), change("RED", rtps::ChangeKind::NotAliveDisposed),
                      change("RED", rtps::ChangeKind::NotAliveUnregistered)},
                     {"RED1", "both RED"}});
    // Changes are not moved across a sample. The dispose that precedes RED1 stays in front of it,
    // and the later one stays behind it.
    cases.push_back({"a change after a sample stays after it",
                     {change("RED", rtps::ChangeKind::NotAliveDisposed), shape("RED", 1),
                      change("RED", rtps::ChangeKind::NotAliveDisposed), shape("BLUE", 1)},
                     {"dispose RED", "RED1", "dispose RED", "BLUE1"}});
    // RED1 and RED2 are each replaced by a newer sample. The dispose and unregister that lay
    // between them merge into one "both" change, which is held before RED3.
    cases.push_back({"a replaced sample merges the changes around it",
                     {shape("RED", 1), change("RED", rtps::ChangeKind::NotAliveDisposed), shape("RED", 2),
                      change("RED", rtps::ChangeKind::NotAliveUnregistered), shape("RED", 3)},
                     {"both RED", "RED3"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = make_sample_channel(SampleBound::keep_last(1, true, std::string(ShapeType::TYPE_NAME)));
        for (auto& item : c.sent) tx.send(std::move(item));
        EXPECT_EQ(describe(rx.drain()), c.held);
    }
    // Many rounds of sample and dispose of one instance stay bounded.
    auto [tx, rx] = make_sample_channel(SampleBound::keep_last(1, true, std::string(ShapeType::TYPE_NAME)));
    for (std::int32_t x = 0; x < 10000; ++x) {
        tx.send(shape("RED", x));
        tx.send(change("RED", rtps::ChangeKind::NotAliveDisposed));
    }
    // Merging keeps the queue at a few items, even after 10000 sample and dispose pairs for one
    // instance.
    EXPECT_LE(rx.size(), 3u);
}

TEST(SampleChannel, KeepAllReportsItsRoomAndWakesAWaitingWriter) {
    auto [tx, rx] = make_sample_channel(SampleBound::keep_all_up_to(3));
    EXPECT_EQ(tx.room(), 3u);
    for (std::uint32_t i = 1; i <= 3; ++i) tx.send(raw(i));
    EXPECT_EQ(tx.room(), 0u);
    // Nothing is dropped: the feeding roads keep to the room themselves.
    tx.send(raw(4));
    EXPECT_EQ(rx.size(), 4u);
    // The channel is over its bound, so the wait runs to its deadline and returns false.
    EXPECT_FALSE(tx.wait_for_room(std::chrono::steady_clock::now() + 50ms));

    std::thread taker([&rx] {
        std::this_thread::sleep_for(100ms);
        // try_recv takes the oldest items, 1 and 2. That leaves 3 and 4, and room of 3 - 2 = 1.
        for (int i = 0; i < 2; ++i) (void)rx.try_recv();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(tx.wait_for_room(t0 + 5s));
    // The waiter was blocked until the taker ran about 100 ms in, not woken at once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms);
    taker.join();
    EXPECT_EQ(tx.room(), 1u);
    std::vector<std::uint32_t> order;
    for (const auto& item : rx.drain()) order.push_back(number_of(item));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 4}));
    // The default bound when the resource limits set none.
    EXPECT_EQ(make_sample_channel(SampleBound::keep_all_up_to(0)).first.room(), DEFAULT_KEEP_ALL_MAX_SAMPLES);
}

// A full KEEP_ALL reader that is gone holds its writers back no more: its
// room is unlimited and nobody waits for it.
TEST(SampleChannel, AReaderThatIsGoneHoldsNothingBack) {
    auto [tx, rx] = make_sample_channel(SampleBound::keep_all_up_to(1));
    tx.send(raw(1));
    ASSERT_EQ(tx.room(), 0u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.room(), std::numeric_limits<std::size_t>::max());
    EXPECT_TRUE(tx.wait_for_room(std::chrono::steady_clock::now() + 5s));
}

TEST(SampleChannel, HeldMarkIsSeenOnce) {
    auto [tx, rx] = make_sample_channel(SampleBound::keep_all_up_to(1));
    // take_held returns the mark and clears it: false before any mark, true once after mark_held,
    // then false again.
    EXPECT_FALSE(rx.take_held());
    tx.mark_held();
    EXPECT_TRUE(rx.take_held());
    EXPECT_FALSE(rx.take_held());
}

}  // namespace
}  // namespace kaldrin::dcps
