// A reliable KEEP_ALL writer and a reliable reader of another runtime: the
// writer's history never drops a sample the reader has not acknowledged; a
// write waits for acknowledgements instead, and fails with a timeout once the
// writer's max_blocking_time passed. The two runtimes use different SPDP
// groups, so they never hand datagrams to each other directly: everything
// travels over UDP. Each test has its own domain id (152 to 154).
#include <gtest/gtest.h>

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
    {
        // Nothing unacknowledged was dropped, and the refused sample took no
        // sequence number.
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
