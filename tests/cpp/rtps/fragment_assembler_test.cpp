/*
 * Tests FragmentAssembler, which collects DATA_FRAG submessages into a pending buffer per writer
 * sequence number and returns the whole sample once its last missing fragment arrives. The helper
 * frag() cuts fragments from a sample whose bytes depend on their position, so a byte copied to
 * the wrong offset changes the result. Each test feeds fragments through insert() and checks the
 * completed pair, the drop counter, the last drop reason, the pending map, reserved bytes and
 * missing_fragments sets. Drop counts and pending state build up across inserts, so each case
 * starts from a fresh assembler.
 */
#include "rtps/engine/fragment_assembler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace kaldrin::rtps {
namespace {

// The positions hold the pending-sample limit (64, as the eviction test shows), the sample-size
// limit (read as max_sample_size) and the fragment-size limit (the third field is 32 in the
// "fragment size above the cap" case).
constexpr AssemblerCaps kCaps{64, 16 * 1024 * 1024, 0xFFFF};

// A deterministic sample whose every byte depends on its position.
std::vector<std::uint8_t> sample_bytes(std::size_t size, std::uint8_t seed = 7) {
    std::vector<std::uint8_t> out(size);
    // With seed 7, byte 0 is 7 and byte 1 is 38. Byte 256 is (7 + 7936 + 1) mod 256 = 8, so bytes
    // 256 apart still differ.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

// A DATA_FRAG carrying fragments start..start+count-1 of `sample`, with
// exactly the bytes those fragments cover (or `length` bytes from the offset
// when given).
DataFragSubmessage frag(SequenceNumber sn, const std::vector<std::uint8_t>& sample, std::uint16_t fragment_size,
                        FragmentNumber start, std::uint16_t count, std::optional<std::size_t> length = {}) {
    DataFragSubmessage f;
    f.writer_id = EntityId{{0, 0, 1}, EntityKind::UserWriterNoKey};
    f.writer_sn = sn;
    f.fragment_starting_num = start;
    f.fragments_in_submessage = count;
    f.fragment_size = fragment_size;
    f.sample_size = static_cast<std::uint32_t>(sample.size());
    // For start 3 and size 40 this is 80. Clamping to the sample size keeps the copy loop in
    // bounds when start lies past the sample.
    const std::size_t offset = std::min<std::size_t>(std::size_t{start - 1} * fragment_size, sample.size());
    // By default the fragment covers count fragments, but never more than what is left. For start
    // 3 and count 1 of a 100-byte sample this is min(40, 20) = 20.
    std::size_t n =
        length ? *length : std::min<std::size_t>(std::size_t{count} * fragment_size, sample.size() - offset);
    // Any bytes past the sample's end keep the filler value 0xEE. An explicit length longer than
    // the remainder therefore carries filler.
    std::vector<std::uint8_t> bytes(n, 0xEE);
    for (std::size_t i = 0; i < n && offset + i < sample.size(); ++i) bytes[i] = sample[offset + i];
    f.serialized_payload = make_shared_octets(bytes);
    return f;
}

// Gives the set as a plain vector so it can be compared with the expected lists.
std::vector<FragmentNumber> missing_list(const FragmentNumberSet& set) { return set.members(); }

TEST(FragmentAssembler, LengthRulesOfAHundredByteSampleInFortyByteFragments) {
    const auto sample = sample_bytes(100);
    struct Case {
        FragmentNumber start;
        std::uint16_t count;
        std::size_t length;
        bool accepted;
    };
    // For 100 bytes in 40-byte fragments, a run that ends before fragment 3 must carry exactly
    // count*40 bytes. A run that reaches fragment 3 needs at least the rest of the sample and may
    // carry more: 60 or 200 bytes from offset 40 pass, 59 does not.
    const Case cases[] = {
        {1, 1, 40, true},  {1, 1, 39, false}, {1, 1, 41, false}, {1, 2, 80, true}, {1, 2, 81, false},
        {3, 1, 20, true},  {3, 1, 40, true},  {3, 1, 19, false}, {2, 2, 60, true}, {2, 2, 200, true},
        {2, 2, 59, false}, {1, 3, 100, true}, {1, 3, 99, false}, {2, 1, 40, true}, {2, 1, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count << " length " << c.length);
        FragmentAssembler a(kCaps);
        // All cases use sequence number 1 on a new assembler, so dropped() counts only this case.
        a.insert(frag(1, sample, 40, c.start, c.count, c.length));
        if (c.accepted) {
            EXPECT_EQ(a.dropped(), 0u);
            EXPECT_FALSE(a.last_drop_reason().has_value());
        } else {
            EXPECT_EQ(a.dropped(), 1u);
            EXPECT_EQ(a.last_drop_reason(), FragmentDropReason::BadLength);
        }
    }
}

TEST(FragmentAssembler, OutOfOrderFragmentsCompleteOnTheLastMissingOne) {
    const auto sample = sample_bytes(100);
    FragmentAssembler a(kCaps);
    // Fragments 3 and 1 arrive first, and neither one completes the sample.
    EXPECT_FALSE(a.insert(frag(4, sample, 40, 3, 1)).has_value());
    EXPECT_FALSE(a.insert(frag(4, sample, 40, 1, 1)).has_value());
    ASSERT_EQ(a.pending().size(), 1u);
    EXPECT_EQ(missing_list(a.missing_fragments(4)), (std::vector<FragmentNumber>{2}));
    auto done = a.insert(frag(4, sample, 40, 2, 1));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->first, 4);
    EXPECT_EQ(done->second, sample);
    EXPECT_EQ(a.dropped(), 0u);
    EXPECT_TRUE(a.pending().empty());
    // Completion releases the reservation held for the sample.
    EXPECT_EQ(a.reserved_bytes(), 0u);
    // Nothing is remembered of a completed sample: a later fragment starts anew.
    EXPECT_FALSE(a.insert(frag(4, sample, 40, 1, 1)).has_value());
    EXPECT_EQ(a.pending().size(), 1u);
}

TEST(FragmentAssembler, LastFragmentExtraBytesAreIgnored) {
    const auto sample = sample_bytes(100);
    FragmentAssembler a(kCaps);
    a.insert(frag(1, sample, 40, 1, 2));
    // The result still equals the 100-byte sample, so the filler past the sample size is not
    // copied in.
    auto done = a.insert(frag(1, sample, 40, 3, 1, 40));  // 20 real bytes + 20 filler
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->second, sample);
}

TEST(FragmentAssembler, RepeatedFragmentOverwritesWithoutChangingTheReceivedSet) {
    const auto sample = sample_bytes(100);
    const auto other = sample_bytes(100, 99);
    FragmentAssembler a(kCaps);
    // The same fragment comes twice with different bytes; received() still counts it once.
    a.insert(frag(1, other, 40, 1, 1));
    a.insert(frag(1, sample, 40, 1, 1));  // same fragment, new bytes
    const auto& buffer = a.pending().at(1);
    EXPECT_EQ(buffer.received().count(), 1u);
    EXPECT_EQ(a.dropped(), 0u);
    a.insert(frag(1, sample, 40, 2, 2));
    // Completion happened with the second copy of fragment 1.
    EXPECT_TRUE(a.pending().empty());
}

TEST(FragmentAssembler, SixtyFifthSampleEvictsTheLowestPending) {
    const auto sample = sample_bytes(100);
    FragmentAssembler a(kCaps);
    // Sequence numbers 10 to 73 give exactly 64 samples, which fills the pending cap.
    for (SequenceNumber sn = 10; sn < 74; ++sn) a.insert(frag(sn, sample, 40, 1, 1));
    ASSERT_EQ(a.pending().size(), 64u);
    EXPECT_EQ(a.dropped(), 0u);
    a.insert(frag(5, sample, 40, 2, 1));  // a new sequence number, lower than all pending
    EXPECT_EQ(a.pending().size(), 64u);
    EXPECT_EQ(a.dropped(), 1u);
    EXPECT_EQ(a.last_drop_reason(), FragmentDropReason::Evicted);
    // The lowest pending number, 10, is evicted even though the newcomer is lower still.
    EXPECT_FALSE(a.pending().contains(10));
    EXPECT_TRUE(a.pending().contains(5));
    // A fragment of a sample already pending evicts nothing.
    a.insert(frag(11, sample, 40, 2, 1));
    EXPECT_EQ(a.dropped(), 1u);

    // With room for one sample, a new one replaces it: NoRoom is only for a
    // cap that leaves nothing to evict.
    FragmentAssembler one(AssemblerCaps{1, 1 << 20, 0xFFFF});
    one.insert(frag(1, sample, 40, 1, 1));
    // Sample 2 evicts sample 1 and holds fragments 1 and 2. Fragment 3 then completes it.
    one.insert(frag(2, sample, 40, 1, 2));
    EXPECT_EQ(one.dropped(), 1u);
    EXPECT_EQ(one.last_drop_reason(), FragmentDropReason::Evicted);
    ASSERT_EQ(one.pending().size(), 1u);
    auto done = one.insert(frag(2, sample, 40, 3, 1));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->first, 2);
    EXPECT_EQ(done->second, sample);
}

TEST(FragmentAssembler, InconsistentFragmentLeavesThePendingSampleAlone) {
    const auto sample = sample_bytes(100);
    const auto longer = sample_bytes(120);
    FragmentAssembler a(kCaps);
    a.insert(frag(1, sample, 40, 1, 1));
    // This fragment announces 120 bytes, but the pending sample 1 was started as 100 bytes.
    a.insert(frag(1, longer, 40, 2, 1));  // other sample size
    EXPECT_EQ(a.last_drop_reason(), FragmentDropReason::InconsistentSample);
    a.insert(frag(1, sample, 20, 3, 1));  // other fragment size
    EXPECT_EQ(a.dropped(), 2u);
    // Both refused fragments left the pending buffer unchanged: only fragment 1 is recorded.
    EXPECT_EQ(a.pending().at(1).received().count(), 1u);
    auto done = a.insert(frag(1, sample, 40, 2, 2));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->second, sample);
}

TEST(FragmentAssembler, RefusalsAreClassifiedInStepOrder) {
    const auto sample = sample_bytes(100);
    struct Case {
        const char* name;
        AssemblerCaps caps;
        DataFragSubmessage fragment;
        FragmentDropReason reason;
    };
    // Each case starts from an accepted fragment and changes a single field. The reason reported
    // then comes from that field alone.
    auto with = [&](auto change) {
        DataFragSubmessage f = frag(1, sample, 40, 1, 1);
        change(f);
        return f;
    };
    // The expected reasons imply this order of checks: fragment size, fragment count, sample size,
    // starting number, range, room. The NoFragments case also announces an oversized sample, so it
    // proves that count is checked before size.
    const Case cases[] = {
        {"fragment size 0 with the widest cap", kCaps, with([](auto& f) { f.fragment_size = 0; }),
         FragmentDropReason::BadFragmentSize},
        {"fragment size above the cap", AssemblerCaps{64, 1 << 20, 32}, frag(1, sample, 40, 1, 1),
         FragmentDropReason::BadFragmentSize},
        {"no fragments (checked before the sample size)", kCaps, with([](auto& f) {
             f.fragments_in_submessage = 0;
             f.sample_size = UINT32_MAX;
         }),
         FragmentDropReason::NoFragments},
        {"sample too large", AssemblerCaps{64, 99, 0xFFFF}, frag(1, sample, 40, 1, 1),
         FragmentDropReason::SampleTooLarge},
        {"starting number 0", kCaps, with([](auto& f) { f.fragment_starting_num = 0; }),
         FragmentDropReason::BadStartingNumber},
        {"beyond the sample", kCaps, with([](auto& f) {
             // Fragments 3 and 4 are claimed, but 100 bytes at 40 per fragment make only 3
             // fragments.
             f.fragment_starting_num = 3;
             f.fragments_in_submessage = 2;
         }),
         FragmentDropReason::BeyondSample},
        {"saturating last number", kCaps, with([](auto& f) {
             // Starting number plus count overflows 32 bits. This must still be classified
             // BeyondSample, so the last-number computation cannot wrap back into range.
             f.fragment_starting_num = UINT32_MAX;
             f.fragments_in_submessage = 0xFFFF;
         }),
         FragmentDropReason::BeyondSample},
        {"sample size 0", kCaps, with([](auto& f) { f.sample_size = 0; }), FragmentDropReason::BeyondSample},
        {"no room at all", AssemblerCaps{0, 1 << 20, 0xFFFF}, frag(1, sample, 40, 1, 1), FragmentDropReason::NoRoom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FragmentAssembler a(c.caps);
        EXPECT_FALSE(a.insert(c.fragment).has_value());
        EXPECT_EQ(a.dropped(), 1u);
        EXPECT_EQ(a.last_drop_reason(), c.reason);
        // These refusals happen before a pending buffer is created.
        EXPECT_TRUE(a.pending().empty());
    }
}

TEST(FragmentAssembler, FirstFragmentOfWrongLengthLeavesAnEmptyPendingBuffer) {
    const auto sample = sample_bytes(100);
    FragmentAssembler a(kCaps);
    // Only 12 of the 40 required bytes are sent. Unlike the cases above, the buffer already exists
    // when BadLength is found, so it stays pending with no fragments.
    a.insert(frag(9, sample, 40, 1, 1, 12));
    EXPECT_EQ(a.last_drop_reason(), FragmentDropReason::BadLength);
    ASSERT_TRUE(a.pending().contains(9));
    EXPECT_TRUE(a.pending().at(9).received().empty());
    EXPECT_EQ(missing_list(a.missing_fragments(9)), (std::vector<FragmentNumber>{1, 2, 3}));
}

TEST(FragmentAssembler, MissingFragmentsSets) {
    FragmentAssembler a(kCaps);
    // An unknown sequence number gives base 1 and no bits.
    EXPECT_EQ(a.missing_fragments(1), (FragmentNumberSet{1, 0, {}}));

    const auto big = sample_bytes(400 * 10);
    // 4000 bytes at 10 per fragment make 400 fragments. With 1 to 9 received, 10 to 400 are
    // missing, but the set is capped at 256 bits, all of them set.
    for (FragmentNumber n = 1; n <= 9; ++n) a.insert(frag(2, big, 10, n, 1));
    const FragmentNumberSet set = a.missing_fragments(2);
    EXPECT_EQ(set.base, 10u);
    EXPECT_EQ(set.num_bits, 256u);
    EXPECT_EQ(set.bitmap, std::vector<std::uint32_t>(8, 0xFFFFFFFFu));

    const auto small = sample_bytes(100);
    a.insert(frag(3, small, 40, 1, 1));
    a.insert(frag(3, small, 40, 3, 1));
    const FragmentNumberSet hole = a.missing_fragments(3);
    EXPECT_EQ(hole.base, 2u);
    EXPECT_EQ(hole.num_bits, 1u);
    EXPECT_EQ(missing_list(hole), (std::vector<FragmentNumber>{2}));
}

TEST(FragmentAssembler, MissingFragmentsOfAHugeSampleStayWithinTheBitmap) {
    // 16 Mi one-byte fragments: the answer is computed without walking them all.
    FragmentAssembler a(AssemblerCaps{4, 1u << 24, 0xFFFF});
    std::vector<std::uint8_t> one(1, 0x55);
    DataFragSubmessage f;
    f.writer_sn = 1;
    f.fragment_size = 1;
    f.sample_size = 1u << 24;
    f.fragments_in_submessage = 1;
    f.serialized_payload = make_shared_octets(one);
    // The last fragment number is 1<<24, so the sample holds 16 Mi fragments.
    for (FragmentNumber n : {1u, 3u, 1000u, (1u << 24)}) {
        f.fragment_starting_num = n;
        a.insert(f);
    }
    EXPECT_EQ(a.dropped(), 0u);
    const FragmentNumberSet set = a.missing_fragments(1);
    EXPECT_EQ(set.base, 2u);
    EXPECT_EQ(set.num_bits, 256u);
    const auto members = set.members();
    // 256 bits from base 2 cover fragments 2 to 257. Fragment 3 was received, which leaves 255
    // members.
    ASSERT_EQ(members.size(), 255u);  // 2, 4..257
    EXPECT_EQ(members.front(), 2u);
    EXPECT_EQ(members[1], 4u);
    EXPECT_EQ(members.back(), 257u);
}

TEST(FragmentAssembler, AnnouncedSizesAloneReserveNoMoreThanTheSampleCap) {
    // 64 peers' worth of "16 MiB" samples, each announced by one small fragment.
    const AssemblerCaps caps{64, 16u << 20, 0xFFFF};
    FragmentAssembler a(caps);
    std::vector<std::uint8_t> fragment_bytes(1000, 0xAB);
    DataFragSubmessage f;
    f.fragment_size = 1000;
    f.sample_size = 16u << 20;
    f.fragments_in_submessage = 1;
    f.serialized_payload = make_shared_octets(fragment_bytes);
    for (SequenceNumber sn = 1; sn <= 64; ++sn) {
        f.writer_sn = sn;
        // Starting numbers of at most 64*13 = 832 stay well inside the 16778 fragments of a 16 MiB
        // sample in 1000-byte fragments.
        f.fragment_starting_num = static_cast<FragmentNumber>(sn * 13);
        a.insert(f);
    }
    ASSERT_EQ(a.pending().size(), 64u);
    EXPECT_EQ(a.dropped(), 0u);
    std::uint64_t allocated = 0;
    for (const auto& [sn, buffer] : a.pending()) allocated += buffer.allocated_bytes();
    // Each of the 64 samples announces 16 MiB, yet the total reservation stays within one sample's
    // cap.
    EXPECT_LE(a.reserved_bytes(), caps.max_sample_size);
    // One sample may be reserved whole; each other one holds at most the two
    // chunks its single fragment touched.
    EXPECT_LE(allocated, caps.max_sample_size + 63 * 2 * FragmentBuffer::CHUNK_SIZE);
    // Dropping the samples releases the reservation.
    a.remove_range(1, 64);
    EXPECT_TRUE(a.pending().empty());
    EXPECT_EQ(a.reserved_bytes(), 0u);
}

TEST(FragmentAssembler, ChunkedSampleReassemblesAcrossChunkBoundaries) {
    // The cap allows one whole 100 kB sample; the second pending one goes
    // chunked. Fragment size 1000 does not divide the chunk size, so
    // fragments straddle chunk boundaries.
    const auto first = sample_bytes(100'000, 1);
    // 100003 bytes make 101 fragments, and the last one holds 3 bytes. Two whole samples would
    // exceed the 150000-byte cap.
    const auto second = sample_bytes(100'003, 2);
    FragmentAssembler a(AssemblerCaps{8, 150'000, 0xFFFF});
    a.insert(frag(1, first, 1000, 1, 1));
    a.insert(frag(2, second, 1000, 101, 1));  // last fragment first
    ASSERT_TRUE(a.pending().at(1).contiguous());
    ASSERT_FALSE(a.pending().at(2).contiguous());
    EXPECT_LE(a.pending().at(2).allocated_bytes(), 2 * FragmentBuffer::CHUNK_SIZE);
    std::optional<FragmentAssembler::Completed> done;
    // Fragments 100 down to 1 are inserted, stopping as soon as one insert completes the sample.
    for (FragmentNumber n = 100; n >= 1 && !done; --n) done = a.insert(frag(2, second, 1000, n, 1));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->first, 2);
    EXPECT_EQ(done->second, second);
    // Several fragments per submessage work the same way.
    std::optional<FragmentAssembler::Completed> first_done;
    for (FragmentNumber n = 2; n <= 100 && !first_done; n += 7) {
        // Runs of 7 start at 2, 9, …, 100. The last run is clipped to min(7, 101 - 100) = 1
        // fragment.
        const auto count = static_cast<std::uint16_t>(std::min<FragmentNumber>(7, 101 - n));
        first_done = a.insert(frag(1, first, 1000, n, count));
    }
    ASSERT_TRUE(first_done.has_value());
    EXPECT_EQ(first_done->second, first);
    EXPECT_TRUE(a.pending().empty());
    EXPECT_EQ(a.reserved_bytes(), 0u);
}

TEST(FragmentAssembler, RemoveDropsPendingSamplesWithoutCounting) {
    const auto sample = sample_bytes(100);
    FragmentAssembler a(kCaps);
    // Samples 1 to 6 each hold fragment 1 of 3, so none completes.
    for (SequenceNumber sn = 1; sn <= 6; ++sn) a.insert(frag(sn, sample, 40, 1, 1));
    a.remove(2);
    // Both ends are removed: only 1, 3 and 6 remain.
    a.remove_range(4, 5);
    a.remove_range(9, 3);  // empty range
    std::vector<SequenceNumber> left;
    for (const auto& [sn, b] : a.pending()) left.push_back(sn);
    EXPECT_EQ(left, (std::vector<SequenceNumber>{1, 3, 6}));
    // Removes 1 and 3 inclusively, leaving 6.
    a.remove_up_to(3);
    EXPECT_EQ(a.pending().size(), 1u);
    EXPECT_EQ(a.dropped(), 0u);
    EXPECT_FALSE(a.last_drop_reason().has_value());
}

TEST(FragmentAssembler, DropReasonNames) {
    EXPECT_EQ(fragment_drop_reason_name(FragmentDropReason::SampleTooLarge), "SampleTooLarge");
    EXPECT_EQ(fragment_drop_reason_name(FragmentDropReason::NoRoom), "NoRoom");
    // The enum's numeric value is fixed at 7, not only its name.
    EXPECT_EQ(static_cast<int>(FragmentDropReason::Evicted), 7);
}

}  // namespace
}  // namespace kaldrin::rtps
