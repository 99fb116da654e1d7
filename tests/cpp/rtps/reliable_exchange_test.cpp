// A ReliableWriter and a ReliableReader talking through the in-memory network:
// loss, duplication, reordering, late joining, large fragmented samples,
// lifecycle changes and best-effort writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "rtps/wire/inline_qos.hpp"
#include "support/exchange_fixture.hpp"

namespace kaldrin::rtps {
namespace {

using foundation::Duration;
using test::Exchange;
using test::MemoryNetwork;

// The simulated time advanced between writes, so acknowledgements and repairs can arrive before
// the next sample is written.
constexpr Duration kTick = Duration::from_millis(5);

// The tests check each received payload against a fresh call with the same sample number and size.
std::vector<std::uint8_t> payload(std::uint64_t n, std::size_t size) { return test::exchange_payload(n, size); }

// Writes samples first..last of `size` bytes, keeping at most `window`
// unacknowledged so the writer's history (depth 32) never drops one the
// reader still needs.
void write_with_window(MemoryNetwork& net, ReliableWriter& writer, std::uint64_t first, std::uint64_t last,
                       std::size_t size, SequenceNumber window, Duration limit) {
    // saturating_add keeps a very large limit from overflowing the deadline.
    const Duration end = net.now().saturating_add(limit);
    std::uint64_t next = first;
    while (next <= last && net.now() < end) {
        // Only the first reader proxy is consulted, so the exchange must have exactly one matched
        // reader. With window 30, last sequence 40 and highest acknowledged 10, the gap is 30 and
        // writing pauses until an ACKNACK moves the acknowledged number forward.
        while (next <= last && writer.last_sequence_number() - writer.reader_proxies()[0].highest_acked < window) {
            ASSERT_TRUE(net.write(writer, payload(next, size)));
            ++next;
        }
        // Stepping delivers pending traffic, including the ACKNACKs that reopen the window.
        net.step(kTick);
    }
    // Reached when the deadline passed before every sample was written.
    ASSERT_GT(next, last) << "the writer was never acknowledged far enough";
}

TEST(ReliableExchange, TenThousandSamplesThroughLossyReorderingNetworkArriveOnceInOrder) {
    // A fixed seed makes the drops, duplicates and 1 to 15 ms delays, and so the reordering, the
    // same on every run.
    Exchange x({.seed = 20240601,
                .faults = {.drop = 0.2,
                           .duplicate = 0.05,
                           .min_delay = Duration::from_millis(1),
                           .max_delay = Duration::from_millis(15)}});

    constexpr std::uint64_t kSamples = 10'000;
    // Window 30 stays below the history depth of 32, so every sample the reader lacks is still
    // held for repair.
    write_with_window(x.net, x.writer, 1, kSamples, 64, 30, Duration::from_millis(600'000));
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() >= kSamples; }, Duration::from_millis(60'000)));
    x.net.run_for(Duration::from_millis(500));  // late duplicates must not be delivered again

    ASSERT_EQ(x.got.size(), kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
        // Index i must hold sequence i+1: any gap, duplicate or reordering in delivery shifts this
        // match.
        ASSERT_EQ(x.got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        ASSERT_EQ(*x.got[i].payload, payload(i + 1, 64)) << "sample " << i + 1;
        ASSERT_EQ(x.got[i].kind, ChangeKind::Alive);
        ASSERT_EQ(x.got[i].writer_guid, test::EXCHANGE_WRITER_GUID);
    }
    x.expect_clean();
    // The faults really happened.
    EXPECT_GT(x.net.stats().dropped, x.net.stats().sent / 8);
    EXPECT_GT(x.net.stats().duplicated, 0u);
    EXPECT_GT(x.net.stats().acknacks, 0u);
    // Everything was acknowledged in the end.
    x.net.run_for(Duration::from_millis(200));
    // After the extra run the writer has seen all 10,000 acknowledged and the reader holds nothing
    // out of order for that writer.
    EXPECT_EQ(x.writer.reader_proxies()[0].highest_acked, static_cast<SequenceNumber>(kSamples));
    EXPECT_TRUE(x.reader.writers()[0].history.empty());
}

TEST(ReliableExchange, SmallReaderHistoryUnderLossLosesNothing) {
    // The reader holds at most 4 out-of-order changes while the writer keeps
    // up to 30 in flight: changes refused for lack of room must be asked for
    // again, never passed over.
    Exchange x({.seed = 606,
                .faults = {.drop = 0.2, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(10)},
                .reader_max_samples_per_writer = 4});

    constexpr std::uint64_t kSamples = 2'000;
    // Up to 30 changes in flight against 4 reader slots forces refusals, which the reader must
    // request again.
    write_with_window(x.net, x.writer, 1, kSamples, 64, 30, Duration::from_millis(600'000));
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() >= kSamples; }, Duration::from_millis(60'000)));
    ASSERT_EQ(x.got.size(), kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
        ASSERT_EQ(x.got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        ASSERT_EQ(*x.got[i].payload, payload(i + 1, 64));
    }
    x.expect_clean();
}

TEST(ReliableExchange, LateJoinerOfWriterWithHistoryGetsWhatIsStillHeld) {
    Exchange x({.seed = 77,
                .faults = {.drop = 0.1, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(8)},
                .matched = false});
    // Written before any reader matches, so only the writer's history of depth 32 keeps them.
    for (std::uint64_t n = 1; n <= 100; ++n) ASSERT_TRUE(x.net.write(x.writer, payload(n, 200)));

    // The reader joins later; like a TRANSIENT_LOCAL writer's new reader it
    // starts at 0 and is served through HEARTBEAT, ACKNACK and repair.
    x.match(0);
    // The 32 held samples are 100 - 32 + 1 = 69 through 100.
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() >= 32; }, Duration::from_millis(10'000)));
    // Then new samples flow to it as to any reader.
    write_with_window(x.net, x.writer, 101, 150, 200, 30, Duration::from_millis(60'000));
    // 32 held plus the 50 new samples 101..150 gives 82.
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() >= 82; }, Duration::from_millis(10'000)));

    ASSERT_EQ(x.got.size(), 82u);  // the 32 held (69..100) and 101..150
    for (std::size_t i = 0; i < x.got.size(); ++i) {
        const std::uint64_t n = 69 + i;
        ASSERT_EQ(x.got[i].sequence_number, static_cast<SequenceNumber>(n));
        ASSERT_EQ(*x.got[i].payload, payload(n, 200));
    }
    x.expect_clean();
}

TEST(ReliableExchange, LateJoinerStartingAfterTheNewestSampleGetsOnlyNewOnes) {
    Exchange x({.seed = 78,
                .faults = {.drop = 0.1, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(8)},
                .matched = false});
    for (std::uint64_t n = 1; n <= 40; ++n) ASSERT_TRUE(x.net.write(x.writer, payload(n, 100)));

    // Matching at the newest sequence (40) treats 1..40 as already seen, so nothing old is
    // delivered.
    x.match(*x.writer.history().max_sn());
    x.net.run_for(Duration::from_millis(300));
    EXPECT_TRUE(x.got.empty());
    write_with_window(x.net, x.writer, 41, 60, 100, 30, Duration::from_millis(60'000));
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() >= 20; }, Duration::from_millis(10'000)));
    ASSERT_EQ(x.got.size(), 20u);
    EXPECT_EQ(x.got.front().sequence_number, 41);
    EXPECT_EQ(x.got.back().sequence_number, 60);
    x.expect_clean();
}

TEST(ReliableExchange, MebibyteSamplesSurviveLostFragments) {
    Exchange x({.seed = 4242,
                .faults = {.drop = 0.05,
                           .duplicate = 0.02,
                           .min_delay = Duration::from_millis(1),
                           .max_delay = Duration::from_millis(6)}});

    constexpr std::size_t kSize = 1 << 20;
    constexpr std::uint64_t kSamples = 6;
    // A window of 2 keeps at most two mebibyte samples unacknowledged while their fragments are
    // repaired.
    write_with_window(x.net, x.writer, 1, kSamples, kSize, 2, Duration::from_millis(120'000));
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() >= kSamples; }, Duration::from_millis(60'000)));
    ASSERT_EQ(x.got.size(), kSamples);
    for (std::uint64_t i = 0; i < kSamples; ++i) {
        EXPECT_EQ(x.got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        ASSERT_EQ(x.got[i].payload->size(), kSize);
        EXPECT_TRUE(*x.got[i].payload == payload(i + 1, kSize)) << "sample " << i + 1;
    }
    x.expect_clean();
    EXPECT_GT(x.net.stats().nack_frags, 0u);  // lost fragments were asked for one by one
    // No fragmented sample was abandoned and none is left half assembled.
    EXPECT_EQ(x.reader.writers()[0].assembler.dropped(), 0u);
    EXPECT_FALSE(x.reader.writers()[0].assembler.has_pending());
}

TEST(ReliableExchange, LostFragmentsAreRepairedThroughNackFrag) {
    // Exactly fragments 2, 300 and 781 of the first transmission are lost.
    Exchange x({.seed = 5});
    std::set<FragmentNumber> to_lose{2, 300, 781};
    x.net.set_drop_filter([&](const ParsedDatagram& p, const Locator&) {
        for (const auto& sm : p.submessages) {
            if (const auto* f = std::get_if<DataFragSubmessage>(&sm)) {
                // Erasing from the set drops each chosen fragment only the first time, so its
                // repair passes. Only the first DATA_FRAG in a datagram is examined.
                return to_lose.erase(f->fragment_starting_num) > 0;
            }
        }
        return false;
    });
    // Lets the reader's first ACKNACK reach the writer before the sample is sent.
    x.net.run_for(Duration::from_millis(50));  // the reader's first ACKNACK
    const auto sample = payload(1, 1 << 20);
    ASSERT_TRUE(x.net.write(x.writer, sample));
    ASSERT_TRUE(x.net.run_until([&] { return !x.got.empty(); }, Duration::from_millis(5'000)));
    ASSERT_EQ(x.got.size(), 1u);
    EXPECT_TRUE(*x.got[0].payload == sample);
    // An empty set proves each of the three fragments was seen and dropped.
    EXPECT_TRUE(to_lose.empty());
    EXPECT_GT(x.net.stats().nack_frags, 0u);
    x.expect_clean();
}

TEST(ReliableExchange, LifecycleChangesArriveWithTheirKindsThroughLoss) {
    Exchange x(
        {.seed = 99,
         .faults = {.drop = 0.25, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(10)}});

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
            // Octet 0 records the round and octet 15 the status, so each lifecycle change has a
            // distinct key.
            KeyHash key{};
            key[0] = static_cast<std::uint8_t>(round);
            key[15] = static_cast<std::uint8_t>(s.status);
            if (s.status == 0) {
                // expected.size() is the change's zero-based position, so sample i is written with
                // payload(i, 48) and arrives with sequence i+1.
                ASSERT_TRUE(x.net.write(x.writer, payload(expected.size(), 48)));
            } else {
                ASSERT_TRUE(x.net.write_lifecycle(x.writer, key, s.status));
            }
            expected.push_back(s.kind);
            x.net.step(kTick);
        }
        // Each round waits up to 5 s for all changes so far to be acknowledged before the next
        // round.
        x.net.run_until([&] { return x.writer.reader_proxies()[0].highest_acked >= x.writer.last_sequence_number(); },
                        Duration::from_millis(5'000));
    }
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() >= expected.size(); }, Duration::from_millis(10'000)));
    ASSERT_EQ(x.got.size(), expected.size());
    for (std::size_t i = 0; i < x.got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(x.got[i].sequence_number, static_cast<SequenceNumber>(i + 1));
        EXPECT_EQ(x.got[i].kind, expected[i]);
        if (expected[i] == ChangeKind::Alive) {
            EXPECT_EQ(*x.got[i].payload, payload(i, 48));
            EXPECT_FALSE(x.got[i].key_hash.has_value());
        } else {
            // The key hash comes back; the lifecycle DATA carries no sample.
            ASSERT_TRUE(x.got[i].key_hash.has_value());
            // Six steps per round, so position i belongs to round i / 6; position 8, for example,
            // is in round 1.
            EXPECT_EQ((*x.got[i].key_hash)[0], static_cast<std::uint8_t>(i / std::size(steps)));
            EXPECT_TRUE(!x.got[i].payload || x.got[i].payload->empty());
        }
    }
    x.expect_clean();
}

TEST(ReliableExchange, BestEffortWriterDeliveryGoesOnPastHoles) {
    // Every fifth sample is lost for good; the others arrive at once.
    Exchange x({.seed = 3,
                .faults = {.min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(1)},
                .writer_reliability = ReliabilityKind::BestEffort});
    // Every DATA whose writer sequence is a multiple of 5 is dropped, and a best-effort writer
    // never resends it.
    x.net.set_drop_filter([](const ParsedDatagram& p, const Locator&) {
        for (const auto& sm : p.submessages) {
            if (const auto* d = std::get_if<DataSubmessage>(&sm)) return d->writer_sn % 5 == 0;
        }
        return false;
    });

    std::vector<SequenceNumber> expected;
    for (std::uint64_t n = 1; n <= 200; ++n) {
        ASSERT_TRUE(x.net.write(x.writer, payload(n, 32)));
        x.net.step(kTick);
        // The expectation mirrors the filter: samples 5, 10, 15, ... are never expected.
        if (n % 5 != 0) expected.push_back(static_cast<SequenceNumber>(n));
        // Delivered within the step, never held back by the hole before it.
        ASSERT_EQ(x.got.size(), expected.size()) << "after sample " << n;
    }
    for (std::size_t i = 0; i < x.got.size(); ++i) EXPECT_EQ(x.got[i].sequence_number, expected[i]);
    EXPECT_EQ(x.net.stats().from_readers, 0u);  // no ACKNACK, no NACK_FRAG
    EXPECT_GT(x.net.stats().heartbeats, 0u);    // the writer still announced itself
    x.expect_clean();
}

TEST(ReliableExchange, BestEffortWriterThroughRandomLossAndReordering) {
    Exchange x({.seed = 11, .writer_reliability = ReliabilityKind::BestEffort});
    x.net.set_faults(
        {.drop = 0.2, .duplicate = 0.1, .min_delay = Duration::from_millis(1), .max_delay = Duration::from_millis(4)});
    for (std::uint64_t n = 1; n <= 1000; ++n) {
        ASSERT_TRUE(x.net.write(x.writer, payload(n, 32)));
        x.net.step(Duration::from_millis(1));
    }
    x.net.run_for(Duration::from_millis(200));
    // With 20% drops some but not all of the 1000 samples arrive; the bounds show loss happened
    // without delivery collapsing.
    ASSERT_GT(x.got.size(), 400u);
    ASSERT_LT(x.got.size(), 1000u);
    // Strictly increasing sequence numbers show duplicates and late arrivals were discarded rather
    // than delivered.
    for (std::size_t i = 1; i < x.got.size(); ++i) ASSERT_LT(x.got[i - 1].sequence_number, x.got[i].sequence_number);
    for (const auto& s : x.got) ASSERT_EQ(*s.payload, payload(static_cast<std::uint64_t>(s.sequence_number), 32));
    EXPECT_EQ(x.net.stats().from_readers, 0u);
    x.expect_clean();
}

}  // namespace
}  // namespace kaldrin::rtps
