// A ReliableWriter and a ReliableReader talking through the in-memory network:
// loss, duplication, reordering, late joining, large fragmented samples,
// lifecycle changes and best-effort writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "support/memory_network.hpp"

namespace kaldrin::rtps {
namespace {

using foundation::Duration;
using test::MemoryNetwork;

const Guid kWriterGuid{GuidPrefix{{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                       EntityId{{0, 0, 1}, EntityKind::UserWriterNoKey}};
const Guid kReaderGuid{GuidPrefix{{0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                       EntityId{{0, 0, 2}, EntityKind::UserReaderNoKey}};
const Locator kWriterAt = Locator::udpv4(127, 0, 0, 1, 7411);
const Locator kReaderAt = Locator::udpv4(127, 0, 0, 2, 7411);
constexpr Duration kTick = Duration::from_millis(5);

ReliableWriterConfig writer_config() {
    ReliableWriterConfig c;
    c.writer_guid = kWriterGuid;
    c.history_limit = HistoryLimit::keep_last(32);
    c.max_samples = 1024;
    c.mtu = 1472;
    c.fragment_size = 1344;
    c.heartbeat_period = Duration::from_millis(20);
    return c;
}

ReaderProxy reader_proxy(SequenceNumber start_after = 0) {
    ReaderProxy p;
    p.unicast_locators = {kReaderAt};
    p.remote_reader_guid = kReaderGuid;
    p.highest_acked = start_after;
    p.highest_sent = start_after;
    return p;
}

WriterProxy writer_proxy(ReliabilityKind kind = ReliabilityKind::Reliable) {
    WriterProxy p;
    p.unicast_locators = {kWriterAt};
    p.remote_writer_guid = kWriterGuid;
    p.reliability_kind = kind;
    return p;
}

ReliableReaderConfig reader_config() {
    ReliableReaderConfig c;
    c.guid = kReaderGuid;
    return c;
}

// Sample n: its number in the first 8 bytes, then a pattern derived from it.
std::vector<std::uint8_t> payload(std::uint64_t n, std::size_t size) {
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(n * 131 + i * 7 + (i >> 10));
    std::memcpy(p.data(), &n, std::min<std::size_t>(8, size));
    return p;
}

void expect_clean(const MemoryNetwork& net) {
    EXPECT_EQ(net.stats().decode_errors, 0u);
    EXPECT_EQ(net.stats().engine_errors, 0u);
    EXPECT_EQ(net.stats().unroutable, 0u);
}

// Writes samples first..last of `size` bytes, keeping at most `window`
// unacknowledged so the writer's history (depth 32) never drops one the
// reader still needs.
void write_with_window(MemoryNetwork& net, ReliableWriter& writer, std::uint64_t first, std::uint64_t last,
                       std::size_t size, SequenceNumber window, Duration limit) {
    const Duration end = net.now().saturating_add(limit);
    std::uint64_t next = first;
    while (next <= last && net.now() < end) {
        while (next <= last && writer.last_sequence_number() - writer.reader_proxies()[0].highest_acked < window) {
            ASSERT_TRUE(net.write(writer, payload(next, size)));
            ++next;
        }
        net.step(kTick);
    }
    ASSERT_GT(next, last) << "the writer was never acknowledged far enough";
}

TEST(ReliableExchange, TenThousandSamplesThroughLossyReorderingNetworkArriveOnceInOrder) {
    MemoryNetwork net(20240601);
    net.set_faults({.drop = 0.2,
                    .duplicate = 0.05,
                    .min_delay = Duration::from_millis(1),
                    .max_delay = Duration::from_millis(15)});
    ReliableWriter writer(writer_config());
    writer.add_reader_proxy(reader_proxy());
    ReliableReader reader(reader_config());
    reader.add_writer_proxy(writer_proxy());
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);

    constexpr std::uint64_t kSamples = 10'000;
    write_with_window(net, writer, 1, kSamples, 64, 30, Duration::from_millis(600'000));
    ASSERT_TRUE(net.run_until([&] { return got.size() >= kSamples; }, Duration::from_millis(60'000)));
    net.run_for(Duration::from_millis(500));  // late duplicates must not be delivered again

    ASSERT_EQ(got.size(), kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
        ASSERT_EQ(got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        ASSERT_EQ(*got[i].payload, payload(i + 1, 64)) << "sample " << i + 1;
        ASSERT_EQ(got[i].kind, ChangeKind::Alive);
        ASSERT_EQ(got[i].writer_guid, kWriterGuid);
    }
    expect_clean(net);
    // The faults really happened.
    EXPECT_GT(net.stats().dropped, net.stats().sent / 8);
    EXPECT_GT(net.stats().duplicated, 0u);
    EXPECT_GT(net.stats().acknacks, 0u);
    // Everything was acknowledged in the end.
    net.run_for(Duration::from_millis(200));
    EXPECT_EQ(writer.reader_proxies()[0].highest_acked, static_cast<SequenceNumber>(kSamples));
    EXPECT_TRUE(reader.writers()[0].history.empty());
}

TEST(ReliableExchange, SmallReaderHistoryUnderLossLosesNothing) {
    // The reader holds at most 4 out-of-order changes while the writer keeps
    // up to 30 in flight: changes refused for lack of room must be asked for
    // again, never passed over.
    MemoryNetwork net(606);
    net.set_faults({.drop = 0.2, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(10)});
    ReliableWriter writer(writer_config());
    writer.add_reader_proxy(reader_proxy());
    ReliableReaderConfig rc = reader_config();
    rc.max_samples_per_writer = 4;
    ReliableReader reader(rc);
    reader.add_writer_proxy(writer_proxy());
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);

    constexpr std::uint64_t kSamples = 2'000;
    write_with_window(net, writer, 1, kSamples, 64, 30, Duration::from_millis(600'000));
    ASSERT_TRUE(net.run_until([&] { return got.size() >= kSamples; }, Duration::from_millis(60'000)));
    ASSERT_EQ(got.size(), kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
        ASSERT_EQ(got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        ASSERT_EQ(*got[i].payload, payload(i + 1, 64));
    }
    expect_clean(net);
}

TEST(ReliableExchange, LateJoinerOfWriterWithHistoryGetsWhatIsStillHeld) {
    MemoryNetwork net(77);
    net.set_faults({.drop = 0.1, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(8)});
    ReliableWriter writer(writer_config());
    net.add_writer(writer, kWriterAt);
    for (std::uint64_t n = 1; n <= 100; ++n) ASSERT_TRUE(net.write(writer, payload(n, 200)));

    // The reader joins later; like a TRANSIENT_LOCAL writer's new reader it
    // starts at 0 and is served through HEARTBEAT, ACKNACK and repair.
    ReliableReader reader(reader_config());
    auto& got = net.add_reader(reader, kReaderAt);
    writer.add_reader_proxy(reader_proxy(0));
    reader.add_writer_proxy(writer_proxy());
    ASSERT_TRUE(net.run_until([&] { return got.size() >= 32; }, Duration::from_millis(10'000)));
    // Then new samples flow to it as to any reader.
    write_with_window(net, writer, 101, 150, 200, 30, Duration::from_millis(60'000));
    ASSERT_TRUE(net.run_until([&] { return got.size() >= 82; }, Duration::from_millis(10'000)));

    ASSERT_EQ(got.size(), 82u);  // the 32 held (69..100) and 101..150
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::uint64_t n = 69 + i;
        ASSERT_EQ(got[i].sequence_number, static_cast<SequenceNumber>(n));
        ASSERT_EQ(*got[i].payload, payload(n, 200));
    }
    expect_clean(net);
}

TEST(ReliableExchange, LateJoinerStartingAfterTheNewestSampleGetsOnlyNewOnes) {
    MemoryNetwork net(78);
    net.set_faults({.drop = 0.1, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(8)});
    ReliableWriter writer(writer_config());
    net.add_writer(writer, kWriterAt);
    for (std::uint64_t n = 1; n <= 40; ++n) ASSERT_TRUE(net.write(writer, payload(n, 100)));

    ReliableReader reader(reader_config());
    auto& got = net.add_reader(reader, kReaderAt);
    writer.add_reader_proxy(reader_proxy(*writer.history().max_sn()));
    reader.add_writer_proxy(writer_proxy());
    net.run_for(Duration::from_millis(300));
    EXPECT_TRUE(got.empty());
    write_with_window(net, writer, 41, 60, 100, 30, Duration::from_millis(60'000));
    ASSERT_TRUE(net.run_until([&] { return got.size() >= 20; }, Duration::from_millis(10'000)));
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got.front().sequence_number, 41);
    EXPECT_EQ(got.back().sequence_number, 60);
    expect_clean(net);
}

TEST(ReliableExchange, MebibyteSamplesSurviveLostFragments) {
    MemoryNetwork net(4242);
    net.set_faults({.drop = 0.05,
                    .duplicate = 0.02,
                    .min_delay = Duration::from_millis(1),
                    .max_delay = Duration::from_millis(6)});
    ReliableWriter writer(writer_config());
    writer.add_reader_proxy(reader_proxy());
    ReliableReader reader(reader_config());
    reader.add_writer_proxy(writer_proxy());
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);

    constexpr std::size_t kSize = 1 << 20;
    constexpr std::uint64_t kSamples = 6;
    write_with_window(net, writer, 1, kSamples, kSize, 2, Duration::from_millis(120'000));
    ASSERT_TRUE(net.run_until([&] { return got.size() >= kSamples; }, Duration::from_millis(60'000)));
    ASSERT_EQ(got.size(), kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
        EXPECT_EQ(got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        ASSERT_EQ(got[i].payload->size(), kSize);
        EXPECT_TRUE(*got[i].payload == payload(i + 1, kSize)) << "sample " << i + 1;
    }
    expect_clean(net);
    EXPECT_GT(net.stats().nack_frags, 0u);  // lost fragments were asked for one by one
    EXPECT_EQ(reader.writers()[0].assembler.dropped(), 0u);
    EXPECT_FALSE(reader.writers()[0].assembler.has_pending());
}

TEST(ReliableExchange, LostFragmentsAreRepairedThroughNackFrag) {
    // Exactly fragments 2, 300 and 781 of the first transmission are lost.
    MemoryNetwork net(5);
    std::set<FragmentNumber> to_lose{2, 300, 781};
    net.set_drop_filter([&](const ParsedDatagram& p, const Locator&) {
        for (const auto& sm : p.submessages) {
            if (const auto* f = std::get_if<DataFragSubmessage>(&sm)) {
                return to_lose.erase(f->fragment_starting_num) > 0;
            }
        }
        return false;
    });
    ReliableWriter writer(writer_config());
    writer.add_reader_proxy(reader_proxy());
    ReliableReader reader(reader_config());
    reader.add_writer_proxy(writer_proxy());
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);
    net.run_for(Duration::from_millis(50));  // the reader's first ACKNACK
    const auto sample = payload(1, 1 << 20);
    ASSERT_TRUE(net.write(writer, sample));
    ASSERT_TRUE(net.run_until([&] { return !got.empty(); }, Duration::from_millis(5'000)));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(*got[0].payload == sample);
    EXPECT_TRUE(to_lose.empty());
    EXPECT_GT(net.stats().nack_frags, 0u);
    expect_clean(net);
}

TEST(ReliableExchange, LifecycleChangesArriveWithTheirKindsThroughLoss) {
    MemoryNetwork net(99);
    net.set_faults({.drop = 0.25, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(10)});
    ReliableWriter writer(writer_config());
    writer.add_reader_proxy(reader_proxy());
    ReliableReader reader(reader_config());
    reader.add_writer_proxy(writer_proxy());
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);

    struct Step {
        std::uint32_t status;  // 0: a sample
        ChangeKind kind;
    };
    const Step steps[] = {
        {0, ChangeKind::Alive},
        {STATUS_INFO_DISPOSED, ChangeKind::NotAliveDisposed},
        {0, ChangeKind::Alive},
        {STATUS_INFO_UNREGISTERED, ChangeKind::NotAliveUnregistered},
        {STATUS_INFO_DISPOSED | STATUS_INFO_UNREGISTERED, ChangeKind::NotAliveDisposedUnregistered},
        {0, ChangeKind::Alive},
    };
    constexpr int kRounds = 20;
    std::vector<ChangeKind> expected;
    for (int round = 0; round < kRounds; ++round) {
        for (const Step& s : steps) {
            KeyHash key{};
            key[0] = static_cast<std::uint8_t>(round);
            key[15] = static_cast<std::uint8_t>(s.status);
            if (s.status == 0) {
                ASSERT_TRUE(net.write(writer, payload(expected.size(), 48)));
            } else {
                ASSERT_TRUE(net.write_lifecycle(writer, key, s.status));
            }
            expected.push_back(s.kind);
            net.step(kTick);
        }
        net.run_until([&] { return writer.reader_proxies()[0].highest_acked >= writer.last_sequence_number(); },
                      Duration::from_millis(5'000));
    }
    ASSERT_TRUE(net.run_until([&] { return got.size() >= expected.size(); }, Duration::from_millis(10'000)));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        EXPECT_EQ(got[i].kind, expected[i]);
        if (expected[i] == ChangeKind::Alive) {
            EXPECT_EQ(*got[i].payload, payload(i, 48));
            EXPECT_FALSE(got[i].key_hash.has_value());
        } else {
            // The key hash comes back; the lifecycle DATA carries no sample.
            ASSERT_TRUE(got[i].key_hash.has_value());
            EXPECT_EQ((*got[i].key_hash)[0], static_cast<std::uint8_t>(i / std::size(steps)));
            EXPECT_TRUE(!got[i].payload || got[i].payload->empty());
        }
    }
    expect_clean(net);
}

TEST(ReliableExchange, BestEffortWriterDeliveryGoesOnPastHoles) {
    // Every fifth sample is lost for good; the others arrive at once.
    MemoryNetwork net(3);
    net.set_faults({.min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(1)});
    net.set_drop_filter([](const ParsedDatagram& p, const Locator&) {
        for (const auto& sm : p.submessages) {
            if (const auto* d = std::get_if<DataSubmessage>(&sm)) return d->writer_sn % 5 == 0;
        }
        return false;
    });
    ReliableWriter writer(writer_config());
    writer.add_reader_proxy(reader_proxy());
    ReliableReader reader(reader_config());
    reader.add_writer_proxy(writer_proxy(ReliabilityKind::BestEffort));
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);

    std::vector<SequenceNumber> expected;
    for (std::uint64_t n = 1; n <= 200; ++n) {
        ASSERT_TRUE(net.write(writer, payload(n, 32)));
        net.step(kTick);
        if (n % 5 != 0) expected.push_back(static_cast<SequenceNumber>(n));
        // Delivered within the step, never held back by the hole before it.
        ASSERT_EQ(got.size(), expected.size()) << "after sample " << n;
    }
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sequence_number, expected[i]);
    EXPECT_EQ(net.stats().from_readers, 0u);  // no ACKNACK, no NACK_FRAG
    EXPECT_GT(net.stats().heartbeats, 0u);    // the writer still announced itself
    expect_clean(net);
}

TEST(ReliableExchange, BestEffortWriterThroughRandomLossAndReordering) {
    MemoryNetwork net(11);
    net.set_faults(
        {.drop = 0.2, .duplicate = 0.1, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(4)});
    ReliableWriter writer(writer_config());
    writer.add_reader_proxy(reader_proxy());
    ReliableReader reader(reader_config());
    reader.add_writer_proxy(writer_proxy(ReliabilityKind::BestEffort));
    net.add_writer(writer, kWriterAt);
    auto& got = net.add_reader(reader, kReaderAt);
    for (std::uint64_t n = 1; n <= 1000; ++n) {
        ASSERT_TRUE(net.write(writer, payload(n, 32)));
        net.step(Duration::from_millis(1));
    }
    net.run_for(Duration::from_millis(200));
    ASSERT_GT(got.size(), 400u);
    ASSERT_LT(got.size(), 1000u);
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1].sequence_number, got[i].sequence_number);
    for (const auto& s : got) ASSERT_EQ(*s.payload, payload(static_cast<std::uint64_t>(s.sequence_number), 32));
    EXPECT_EQ(net.stats().from_readers, 0u);
    expect_clean(net);
}

}  // namespace
}  // namespace kaldrin::rtps
