// A reliable KEEP_ALL writer and a reliable reader of another runtime: the
// writer's history never drops a sample the reader has not acknowledged; a
// write waits for acknowledgements instead, and fails with a timeout once the
// writer's max_blocking_time passed. The two runtimes use different SPDP
// groups, so they never hand datagrams to each other directly: everything
// travels over UDP. Each test has its own domain id (152 to 154, 177 to 180, 185).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dcps/runtime/runtime.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using test::reader_config;
using test::receive;
using test::writer_config;

// The writer engine's history of a KEEP_ALL writer holds this many samples.
constexpr std::uint32_t HISTORY = 1024;

struct Pair {
    std::shared_ptr<DcpsRuntime> a;
    std::shared_ptr<DcpsRuntime> b;
};

Pair start_apart(std::int32_t domain) {
    auto config_a = test::quiet_config();
    auto config_b = test::quiet_config();
    config_a.spdp_multicast_group = {239, 255, 18, 1};
    config_b.spdp_multicast_group = {239, 255, 18, 2};
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto port = *domain_ports(domain)->metatraffic_unicast(i);
        config_a.initial_peers.push_back(rtps::Locator::udpv4(127, 0, 0, 1, port));
        config_b.initial_peers.push_back(rtps::Locator::udpv4(127, 0, 0, 1, port));
    }
    return {test::start_runtime(domain, 40, config_a), test::start_runtime(domain, 41, config_b)};
}

// Points the reader's acknowledgements of `writer` at `port`.
void route_acknowledgements(DcpsRuntime& b, const rtps::EntityId& reader, const rtps::Guid& writer,
                            std::uint16_t port) {
    auto s = b.reader_slot(reader)->lock();
    ASSERT_TRUE(s);
    rtps::WriterProxy proxy;
    proxy.remote_writer_guid = writer;
    proxy.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, port)};
    (*s)->reader.add_writer_proxy(proxy);
}

// Expects bodies numbered 1..n, each once and in order.
void expect_numbered(const std::vector<UserSample>& got, std::uint32_t n) {
    ASSERT_EQ(got.size(), n);
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(test::index_of(test::body_of(got[i])), i + 1) << "sample " << i;
}

// A reliable KEEP_ALL writer on `a` and a reliable reader on `b` of
// `topic`, matched both ways.
struct Matched {
    rtps::EntityId writer;
    rtps::EntityId reader;
    UserSampleReceiver samples;
};

std::optional<Matched> match(DcpsRuntime& a, DcpsRuntime& b, const std::string& topic, qos::QosDuration max_blocking) {
    auto wc = writer_config(topic);
    wc.history_depth = std::nullopt;
    wc.max_blocking_time = max_blocking;
    auto w = a.register_user_writer_kind(wc, false);
    auto r = b.register_user_reader_kind(reader_config(topic), false);
    if (!w || !r) return std::nullopt;
    if (!test::wait_matched_writer(a, *w, 1) || !test::wait_matched_reader(b, r->first, 1)) return std::nullopt;
    return Matched{*w, r->first, std::move(r->second)};
}

TEST(UserFlowControl, FullHistoryWaitsForAcknowledgementsThenTimesOutAndResumes) {
    auto [a, b] = start_apart(152);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto m = match(*a, *b, "Flow", qos::QosDuration{0, 0x40000000});  // 250 ms
    ASSERT_TRUE(m);
    const rtps::Guid writer_guid{a->guid_prefix, m->writer};

    // The reader's ACKNACKs go to a socket nobody reads.
    test::RawUdp sink;
    route_acknowledgements(*b, m->reader, writer_guid, sink.port());
    std::uint32_t written = 0;
    for (; written < HISTORY; ++written)
        ASSERT_TRUE(a->write_user_sample_borrowed(m->writer, test::numbered_body(written + 1, 200)));

    const auto next = test::numbered_body(HISTORY + 1, 200);
    const auto start = std::chrono::steady_clock::now();
    const auto refused = a->write_user_sample_borrowed(m->writer, next);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DdsError::Kind::Timeout);
    EXPECT_GE(waited, 240ms);
    EXPECT_LT(waited, 2s);
    // A dispose needs a place in the history as well: it waits and times out
    // the same way, dropping nothing.
    const auto disposed = a->write_user_lifecycle(m->writer, rtps::KeyHash{}, 1, {});
    ASSERT_FALSE(disposed);
    EXPECT_EQ(disposed.error().kind(), DdsError::Kind::Timeout);
    {
        // Nothing unacknowledged was dropped, and the refused sample and
        // dispose took no sequence number.
        auto s = a->writer_slot(m->writer)->lock();
        ASSERT_TRUE(s);
        const auto& history = (*s)->writer.history();
        EXPECT_EQ(history.size(), HISTORY);
        EXPECT_EQ(history.min_sn(), std::optional<rtps::SequenceNumber>(1));
        EXPECT_EQ(history.max_sn(), std::optional<rtps::SequenceNumber>(HISTORY));
        EXPECT_EQ((*s)->writer.last_sequence_number(), HISTORY);
    }

    // Acknowledgements arrive again: the waiting writer is asked to go on,
    // and every sample arrives once and in order.
    route_acknowledgements(*b, m->reader, writer_guid,
                           static_cast<std::uint16_t>(a->user_unicast->local_locator().port));
    constexpr std::uint32_t N = 3 * HISTORY;
    for (++written; written <= N; ++written) {
        ASSERT_TRUE(a->write_user_sample_borrowed(m->writer, test::numbered_body(written, 200)))
            << "sample " << written;
    }
    expect_numbered(receive(m->samples, N, 20s), N);
}

// A reader whose KEEP_ALL history holds `max_samples` samples.
UserReaderConfig bounded_reader(const std::string& topic, std::uint32_t max_samples) {
    auto c = reader_config(topic);
    c.keep_all = true;
    c.max_samples = max_samples;
    return c;
}

// A reliable KEEP_ALL writer and a reliable KEEP_ALL reader of four samples
// that takes slowly: the writer waits for room in the reader's history, the
// reader never holds more than its bound, and every sample arrives once and
// in order. Over UDP (runtimes apart), handed over in process (same group),
// and routed within one runtime.
TEST(UserFlowControl, FullKeepAllReaderHoldsTheWriterBackAndLosesNothing) {
    enum class Road { Udp, InProcess, Routed };
    for (const auto road : {Road::Udp, Road::InProcess, Road::Routed}) {
        SCOPED_TRACE(static_cast<int>(road));
        std::shared_ptr<DcpsRuntime> a, b;
        if (road == Road::Udp) {
            std::tie(a, b) = [] {
                auto p = start_apart(177);
                return std::pair{p.a, p.b};
            }();
        } else {
            a = test::start_runtime(road == Road::InProcess ? 178 : 179, 42);
            b = road == Road::InProcess ? test::start_runtime(178, 43) : a;
        }
        ASSERT_TRUE(a && b);
        test::Shutdown done{{a, b == a ? nullptr : b}};
        constexpr std::uint32_t BOUND = 4, N = 300;
        auto wc = writer_config("Bounded");
        wc.history_depth = std::nullopt;
        wc.max_blocking_time = qos::QosDuration{10, 0};
        auto w = a->register_user_writer_kind(wc, false);
        auto r = b->register_user_reader_kind(bounded_reader("Bounded", BOUND), false);
        ASSERT_TRUE(w && r);
        ASSERT_TRUE(test::wait_matched_writer(*a, *w, 1));
        ASSERT_TRUE(test::wait_matched_reader(*b, r->first, 1));

        std::size_t most_held = 0;
        std::vector<std::uint32_t> got;
        std::thread taker([&] {
            const auto until = test::Clock::now() + 60s;
            while (got.size() < N && test::Clock::now() < until) {
                std::this_thread::sleep_for(2ms);
                most_held = std::max(most_held, r->second.size());
                if (auto item = r->second.try_recv()) got.push_back(test::index_of(test::body_of(*item)));
                // What a data reader's take does once it made room.
                if (r->second.take_held()) b->resume_user_reader(r->first);
            }
        });
        std::uint32_t failed = 0;
        for (std::uint32_t i = 1; i <= N; ++i) {
            if (!a->write_user_sample_borrowed(*w, test::numbered_body(i, 512))) ++failed;
        }
        taker.join();
        EXPECT_EQ(failed, 0u);
        EXPECT_LE(most_held, BOUND + 1);
        ASSERT_EQ(got.size(), N);
        for (std::uint32_t i = 0; i < N; ++i) ASSERT_EQ(got[i], i + 1);
    }
}

// A routed reader's full history makes a reliable KEEP_ALL writer of its own
// runtime wait, up to max_blocking_time; a KEEP_LAST reader on the same
// route keeps only the newest sample.
TEST(UserFlowControl, RoutedReaderFullWriteTimesOutThenResumes) {
    auto a = test::start_runtime(180, 44);
    ASSERT_TRUE(a);
    test::Shutdown done{{a}};
    auto wc = writer_config("RoutedFull");
    wc.history_depth = std::nullopt;
    wc.max_blocking_time = qos::QosDuration{0, 0x40000000};  // 250 ms
    auto w = a->register_user_writer_kind(wc, false);
    auto full = a->register_user_reader_kind(bounded_reader("RoutedFull", 3), false);
    auto last_config = reader_config("RoutedFull");
    last_config.keep_all = false;
    last_config.history_depth = 1;
    auto last = a->register_user_reader_kind(last_config, false);
    ASSERT_TRUE(w && full && last);
    for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(i, 8)));
    const auto start = test::Clock::now();
    const auto refused = a->write_user_sample_borrowed(*w, test::numbered_body(4, 8));
    const auto waited = test::Clock::now() - start;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), DdsError::Kind::Timeout);
    EXPECT_GE(waited, 240ms);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(full->second.size(), 3u);
    (void)full->second.try_recv();
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(4, 8)));
    std::vector<std::uint32_t> order;
    for (const auto& item : full->second.drain()) order.push_back(test::index_of(test::body_of(item)));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 3, 4}));
    const auto newest = last->second.drain();
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(test::index_of(test::body_of(newest[0])), 4u);
}

// A check ends a write that waits for room in a routed reader without end:
// the write fails with Timeout and stores nothing, so the reader never gets
// that sample, and the next write goes on. The check runs without the
// writer's slot lock (another thread polls the writer meanwhile).
TEST(UserFlowControl, CheckEndsAWaitForRoomStoringNothing) {
    auto a = test::start_runtime(185, 45);
    ASSERT_TRUE(a);
    test::Shutdown done{{a}};
    auto wc = writer_config("RoutedCheck");
    wc.history_depth = std::nullopt;
    wc.max_blocking_time = qos::QOS_DURATION_INFINITE;
    auto w = a->register_user_writer_kind(wc, false);
    auto full = a->register_user_reader_kind(bounded_reader("RoutedCheck", 2), false);
    ASSERT_TRUE(w && full);
    for (std::uint32_t i = 1; i <= 2; ++i) ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(i, 8)));
    int calls = 0;
    bool slot_free = false;
    const auto start = test::Clock::now();
    const auto cut = a->write_user_sample_borrowed(*w, test::numbered_body(3, 8), std::nullopt, [&] {
        if (++calls < 3) return false;
        auto poll = std::async(std::launch::async, [&] { return a->user_writer_matched_subscription_handles(*w); });
        slot_free = poll.wait_for(1s) == std::future_status::ready;
        return true;
    });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), DdsError::Kind::Timeout);
    EXPECT_LT(test::Clock::now() - start, 3s);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(slot_free) << "the slot lock is held while the check runs";
    (void)full->second.try_recv();
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, test::numbered_body(4, 8)));
    std::vector<std::uint32_t> order;
    for (const auto& item : full->second.drain()) order.push_back(test::index_of(test::body_of(item)));
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 4}));
}

TEST(UserFlowControl, FastWriterLosesNothing) {
    auto [a, b] = start_apart(153);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto m = match(*a, *b, "Fast", qos::QosDuration{5, 0});
    ASSERT_TRUE(m);

    constexpr std::uint32_t N = 20000;
    std::vector<UserSample> got;
    std::thread reading([&] { got = receive(m->samples, N, 30s); });
    std::uint32_t failed = 0;
    for (std::uint32_t i = 1; i <= N; ++i) {
        if (!a->write_user_sample_borrowed(m->writer, test::numbered_body(i, 1024))) ++failed;
    }
    reading.join();
    EXPECT_EQ(failed, 0u);
    expect_numbered(got, N);
}

TEST(UserFlowControl, LargeSamplesWaitOnceHalfAMegabyteIsInFlight) {
    auto [a, b] = start_apart(154);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    auto m = match(*a, *b, "Large", qos::QosDuration{0, 0x40000000});  // 250 ms
    ASSERT_TRUE(m);
    const rtps::Guid writer_guid{a->guid_prefix, m->writer};

    // Without acknowledgements a writer of 64 KiB samples stops long before
    // its history is full: at most half a megabyte goes out unacknowledged.
    test::RawUdp sink;
    route_acknowledgements(*b, m->reader, writer_guid, sink.port());
    std::uint32_t written = 0;
    while (written < 64 && a->write_user_sample_borrowed(m->writer, test::numbered_body(written + 1, 65536))) ++written;
    EXPECT_GE(written, 7u);
    EXPECT_LE(written, 9u);

    // With acknowledgements back, a burst of them all arrives, once each and
    // in order.
    route_acknowledgements(*b, m->reader, writer_guid,
                           static_cast<std::uint16_t>(a->user_unicast->local_locator().port));
    constexpr std::uint32_t N = 200;
    for (++written; written <= N; ++written) {
        ASSERT_TRUE(a->write_user_sample_borrowed(m->writer, test::numbered_body(written, 65536)))
            << "sample " << written;
    }
    expect_numbered(receive(m->samples, N, 20s), N);
}

}  // namespace
}  // namespace kaldrin::dcps
