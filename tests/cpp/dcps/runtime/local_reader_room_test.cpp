// A local reader whose KEEP_ALL history is full, fed by a writer of its own
// runtime (the route) or of another runtime of the process (the in-process
// hand-off): a reliable pair loses nothing (what finds no room is held and
// arrives, in the writer's order, as the reader takes; a KEEP_ALL writer
// waits instead), a best-effort pair drops what finds no room and counts it
// in the reader's sample-lost status. Domains 186 to 189.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dcps/runtime/runtime.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;

enum class Road { Routed, InProcess };

const char* name_of(Road road) { return road == Road::Routed ? "routed" : "in-process"; }

// The writer's runtime and the reader's (the same one for the route).
struct Runtimes {
    std::shared_ptr<DcpsRuntime> writer_side;
    std::shared_ptr<DcpsRuntime> reader_side;
    test::Shutdown done;
};

Runtimes start(Road road, std::int32_t domain) {
    auto a = test::start_runtime(domain, 60);
    auto b = road == Road::Routed ? a : test::start_runtime(domain, 61);
    return Runtimes{a, b, test::Shutdown{{a, road == Road::Routed ? nullptr : b}}};
}

// The instance of sample `i`: a key hash of its own.
rtps::KeyHash instance(std::uint32_t i) {
    rtps::KeyHash k{};
    std::memcpy(k.data(), &i, 4);
    k[15] = 0x5A;
    return k;
}

UserWriterConfig writer_of(const std::string& topic, bool reliable, std::optional<std::uint32_t> depth) {
    auto c = test::writer_config(topic);
    c.reliable = reliable;
    c.history_depth = depth;
    c.max_blocking_time = qos::QosDuration{10, 0};
    return c;
}

UserReaderConfig keep_all_reader(const std::string& topic, bool reliable, std::uint32_t max_samples) {
    auto c = test::reader_config(topic);
    c.reliable = reliable;
    c.keep_all = true;
    c.max_samples = max_samples;
    return c;
}

struct Endpoints {
    rtps::EntityId writer;
    rtps::EntityId reader;
    UserSampleReceiver rx;
};

std::optional<Endpoints> pair_up(Runtimes& rts, const UserWriterConfig& wc, const UserReaderConfig& rc) {
    auto r = rts.reader_side->register_user_reader_kind(rc, true);
    auto w = rts.writer_side->register_user_writer_kind(wc, true);
    if (!w || !r) return std::nullopt;
    if (!test::wait_matched_writer(*rts.writer_side, *w, 1)) return std::nullopt;
    if (!test::wait_matched_reader(*rts.reader_side, r->first, 1)) return std::nullopt;
    return Endpoints{*w, r->first, std::move(r->second)};
}

// What a data reader's take does: everything queued now, then what was held
// back for lack of room is asked for.
std::vector<UserSample> take(DcpsRuntime& rt, Endpoints& e) {
    std::vector<UserSample> got;
    for (std::size_t n = e.rx.size(); n > 0; --n) {
        auto item = e.rx.try_recv();
        if (!item) break;
        got.push_back(std::move(*item));
    }
    if (e.rx.take_held()) rt.resume_user_reader(e.reader);
    return got;
}

// Takes every 20 ms until `n` samples arrived or `window` passed; records the
// most the reader's history held at once.
std::vector<std::uint32_t> take_for(DcpsRuntime& rt, Endpoints& e, std::size_t n, std::chrono::milliseconds window,
                                    std::size_t& most_held) {
    std::vector<std::uint32_t> got;
    const auto until = test::Clock::now() + window;
    while (got.size() < n && test::Clock::now() < until) {
        most_held = std::max(most_held, e.rx.size());
        for (const auto& item : take(rt, e)) got.push_back(test::index_of(test::body_of(item)));
        std::this_thread::sleep_for(20ms);
    }
    return got;
}

std::vector<std::uint32_t> one_to(std::uint32_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::uint32_t i = 0; i < n; ++i) v[i] = i + 1;
    return v;
}

// A reliable writer writes 50 instances while its reliable reader's KEEP_ALL
// history holds 10 and nobody takes; then the reader takes for 4 s. It gets
// all 50, once each and in the writer's order, and never holds more than 10.
// A KEEP_LAST writer writes on at once; a KEEP_ALL writer waits for room.
TEST(LocalReaderRoom, ReliableSamplesForAFullReaderWaitAndArriveInOrder) {
    struct Case {
        Road road;
        std::optional<std::uint32_t> depth;
        std::int32_t domain;
    };
    const Case cases[] = {{Road::Routed, 1u, 186},
                          {Road::Routed, std::nullopt, 186},
                          {Road::InProcess, 1u, 187},
                          {Road::InProcess, std::nullopt, 187}};
    constexpr std::uint32_t N = 50, BOUND = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.road)) + (c.depth ? " KEEP_LAST 1 writer" : " KEEP_ALL writer"));
        auto rts = start(c.road, c.domain);
        ASSERT_TRUE(rts.writer_side && rts.reader_side);
        const std::string topic = c.depth ? "HeldKeepLast" : "HeldKeepAll";
        auto e = pair_up(rts, writer_of(topic, true, c.depth), keep_all_reader(topic, true, BOUND));
        ASSERT_TRUE(e);

        std::atomic<std::uint32_t> failed{0}, written{0};
        std::thread writing([&] {
            for (std::uint32_t i = 1; i <= N; ++i) {
                if (!rts.writer_side->write_user_sample_borrowed(e->writer, test::numbered_body(i, 64), instance(i)))
                    ++failed;
                ++written;
            }
        });
        // Nobody takes for a while: the reader's history fills.
        std::this_thread::sleep_for(300ms);
        // On the route a KEEP_ALL writer waits for room; handed over in
        // process, its samples wait in the reader's engine as they do when
        // they come over the network.
        if (c.depth || c.road == Road::InProcess) {
            EXPECT_EQ(written.load(), N) << "the writer did not wait for room";
        } else {
            EXPECT_LT(written.load(), N) << "a KEEP_ALL writer waits for room";
        }
        std::size_t most_held = 0;
        const auto got = take_for(*rts.reader_side, *e, N, 4000ms, most_held);
        writing.join();
        EXPECT_EQ(failed.load(), 0u);
        EXPECT_LE(most_held, BOUND);
        EXPECT_EQ(got, one_to(N));
        EXPECT_EQ(rts.reader_side->user_reader_sample_lost(e->reader), 0u);
    }
}

// A KEEP_LAST 1 writer's samples held for a full reader of its own runtime
// are superseded per instance as its history supersedes them; what is held
// (a dispose too) arrives in the writer's order.
TEST(LocalReaderRoom, HeldSamplesOfAKeepLastWriterAreSupersededPerInstance) {
    auto rts = start(Road::Routed, 188);
    ASSERT_TRUE(rts.writer_side);
    auto e = pair_up(rts, writer_of("Superseded", true, 1u), keep_all_reader("Superseded", true, 2));
    ASSERT_TRUE(e);
    auto& rt = *rts.writer_side;
    // Samples 1 to 5 name their instance A, B, C, A, C; then B is disposed.
    const std::uint32_t instance_of_sample[] = {0, 1, 2, 3, 1, 3};
    for (std::uint32_t i = 1; i <= 5; ++i)
        ASSERT_TRUE(
            rt.write_user_sample_borrowed(e->writer, test::numbered_body(i, 16), instance(instance_of_sample[i])));
    ASSERT_TRUE(rt.write_user_lifecycle(e->writer, instance(2), 1));

    std::vector<std::string> got;
    const auto until = test::Clock::now() + 2s;
    while (got.size() < 5 && test::Clock::now() < until) {
        EXPECT_LE(e->rx.size(), 2u);
        for (const auto& item : take(rt, *e)) {
            if (const auto* lc = item.lifecycle()) {
                got.push_back(lc->key_hash == instance(2) ? "dispose B" : "dispose ?");
            } else {
                got.push_back(std::to_string(test::index_of(test::body_of(item))));
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    // 3 (C) was superseded by 5 while it waited; 1 and 2 found room at once.
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "4", "5", "dispose B"}));
    EXPECT_TRUE(take(rt, *e).empty());
}

// A late reader of a durable writer of its own runtime gets the writer's
// history as it makes room, never more at once than its history holds; the
// writer's next sample follows it.
TEST(LocalReaderRoom, ALateReaderOfADurableWriterTakesItsHistoryAsItMakesRoom) {
    auto rts = start(Road::Routed, 188);
    ASSERT_TRUE(rts.writer_side);
    auto& rt = *rts.writer_side;
    auto wc = writer_of("LateDurable", true, 1u);
    wc.durability_kind = DURABILITY_TRANSIENT_LOCAL;
    auto w = rt.register_user_writer_kind(wc, true);
    ASSERT_TRUE(w);
    constexpr std::uint32_t N = 20, BOUND = 5;
    for (std::uint32_t i = 1; i <= N; ++i)
        ASSERT_TRUE(rt.write_user_sample_borrowed(*w, test::numbered_body(i, 16), instance(i)));
    auto rc = keep_all_reader("LateDurable", true, BOUND);
    rc.durability_kind = DURABILITY_TRANSIENT_LOCAL;
    auto r = rt.register_user_reader_kind(rc, true);
    ASSERT_TRUE(r);
    Endpoints e{*w, r->first, std::move(r->second)};
    EXPECT_LE(e.rx.size(), BOUND);
    ASSERT_TRUE(rt.write_user_sample_borrowed(*w, test::numbered_body(N + 1, 16), instance(N + 1)));
    std::size_t most_held = 0;
    EXPECT_EQ(take_for(rt, e, N + 1, 3000ms, most_held), one_to(N + 1));
    EXPECT_LE(most_held, BOUND);
}

// A best-effort pair: what finds the reader's history full is dropped and
// counted as lost, on the route and on the in-process hand-off alike.
TEST(LocalReaderRoom, BestEffortSamplesThatFindNoRoomAreCountedLost) {
    struct Case {
        Road road;
        bool writer_reliable;
        std::int32_t domain;
    };
    const Case cases[] = {{Road::Routed, false, 189}, {Road::Routed, true, 189}, {Road::InProcess, false, 189}};
    constexpr std::uint32_t N = 50, BOUND = 10;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.road)) + (c.writer_reliable ? " reliable writer" : " best-effort writer"));
        auto rts = start(c.road, c.domain);
        ASSERT_TRUE(rts.writer_side && rts.reader_side);
        const std::string topic = "Lost" + std::to_string(round++);
        auto e = pair_up(rts, writer_of(topic, c.writer_reliable, 1u), keep_all_reader(topic, false, BOUND));
        ASSERT_TRUE(e);
        for (std::uint32_t i = 1; i <= N; ++i)
            ASSERT_TRUE(
                rts.writer_side->write_user_sample_borrowed(e->writer, test::numbered_body(i, 64), instance(i)));
        ASSERT_TRUE(test::eventually([&] { return e->rx.size() == BOUND; }, 2s));
        std::size_t most_held = 0;
        const auto got = take_for(*rts.reader_side, *e, N, 500ms, most_held);
        EXPECT_EQ(got, one_to(BOUND));
        EXPECT_EQ(rts.reader_side->user_reader_sample_lost(e->reader), N - BOUND);
    }
}

}  // namespace
}  // namespace kaldrin::dcps
