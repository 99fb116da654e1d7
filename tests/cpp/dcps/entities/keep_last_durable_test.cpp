// A KEEP_LAST writer whose durability service keeps all: its own HISTORY
// decides whether it waits (never), the service what late joiners get (every
// sample it keeps). One live participant on domain 173.
#include <gtest/gtest.h>

#include <thread>

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/data_writer.hpp"
#include "dcps/services/shape_type.hpp"
#include "live_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMatchTimeout = foundation::Duration::from_parts(10, 0);

std::vector<int> xs_of(const std::vector<ShapeType>& shapes) {
    std::vector<int> out;
    for (const auto& s : shapes) out.push_back(s.x);
    return out;
}

// A TRANSIENT writer of HISTORY KEEP_LAST 1 with a KEEP_ALL durability
// service writes 50 samples of one instance to a reliable KEEP_ALL reader of
// its own participant that holds 5 and takes nothing meanwhile. No write
// waits for it: each returns at once. The reader then gets its 5, and of the
// rest what the writer's HISTORY keeps, the newest; a reader that joins later
// gets all 50, as the service keeps them.
TEST(KeepLastDurableWriter, NeverWaitsForAFullReaderOfItsParticipant) {
    auto p = test::live_participant(173);
    ASSERT_TRUE(p);
    auto topic = *p->create_topic<ShapeType>("KeptLast");
    qos::DataReaderQos rq;
    rq.reliability.kind = qos::ReliabilityKind::Reliable;
    rq.history.kind = qos::HistoryKind::KeepAll;
    rq.resource_limits.max_samples = 5;
    auto full = *p->create_subscriber({}).create_datareader(topic, rq);

    qos::DataWriterQos wq;
    wq.durability.kind = qos::DurabilityKind::Transient;
    wq.history = {qos::HistoryKind::KeepLast, 1};
    wq.durability_service.history_kind = qos::HistoryKind::KeepAll;
    wq.reliability = {qos::ReliabilityKind::Reliable, qos::QosDuration{1, 0}};
    auto writer = *p->create_publisher({}).create_datawriter(topic, wq);
    ASSERT_TRUE(writer->wait_for_matched_subscription(1, kMatchTimeout));

    constexpr int N = 50;
    auto slowest = Clock::duration::zero();
    for (int x = 0; x < N; ++x) {
        const auto start = Clock::now();
        const auto written = writer->write(ShapeType{"BLUE", x, 0, 30});
        slowest = std::max(slowest, Clock::now() - start);
        // A write that waited fails after max_blocking_time (1 s): one says enough.
        ASSERT_TRUE(written) << "write " << x << ": " << written.error();
    }
    EXPECT_LT(slowest, 200ms);

    auto first = full->take();
    ASSERT_TRUE(first);
    EXPECT_EQ(xs_of(*first), (std::vector<int>{0, 1, 2, 3, 4}));
    auto rest = test::take_at_least(*full, 1, 2s);
    std::this_thread::sleep_for(100ms);
    auto more = full->take();
    ASSERT_TRUE(more);
    rest.insert(rest.end(), more->begin(), more->end());
    EXPECT_EQ(xs_of(rest), std::vector<int>{N - 1});

    rq.durability.kind = qos::DurabilityKind::TransientLocal;
    rq.resource_limits.max_samples = -1;
    auto late = *p->create_subscriber({}).create_datareader(topic, rq);
    const auto replayed = test::take_at_least(*late, N, 5s);
    ASSERT_EQ(replayed.size(), static_cast<std::size_t>(N));
    for (int x = 0; x < N; ++x) EXPECT_EQ(replayed[x].x, x);
}

}  // namespace
}  // namespace kaldrin::dcps
