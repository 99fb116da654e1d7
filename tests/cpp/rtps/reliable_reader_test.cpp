/*
 * Tests ReliableReader, the receive side for remote writers, by building a reader with one writer
 * proxy and feeding it hand-built DATA, DATA_FRAG, HEARTBEAT and GAP submessages. Each test checks
 * the samples a call returns and the per-writer state left in writers(). For a reliable writer, a
 * number is released only once every lower number is received, declared irrelevant by a GAP, or
 * passed over by a HEARTBEAT's first number. tick_outbound turns answers that have come due into
 * datagrams holding ACKNACK and NACK_FRAG. Later groups cover numbers kept as ranges, a full
 * history, best-effort writers, captured datagrams from other implementations, and samples larger
 * than the assembler's caps.
 */
#include "rtps/engine/reliable_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "rtps/engine/metrics.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "support/fixtures.hpp"
#include "support/memory_network.hpp"

namespace kaldrin::rtps {
namespace {

using foundation::Duration;

// The writer and reader prefixes differ only in their last octet, so kWriterPrefix reaches the
// configured writer proxy and any other prefix is an unknown participant.
const GuidPrefix kWriterPrefix{{1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const EntityId kWriterId{{0, 0, 2}, EntityKind::UserWriterNoKey};
const Guid kWriterGuid{kWriterPrefix, kWriterId};
const Guid kReaderGuid{GuidPrefix{{1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
                       EntityId{{0, 0, 7}, EntityKind::UserReaderNoKey}};
// The receive time passed to heartbeat and fragment handlers; tests compare acknack_due with it to
// see that an answer was scheduled for the moment of arrival.
constexpr Duration kNow = Duration::from_millis(10);

// Builds a proxy with one loopback unicast locator; fields not set here keep their defaults, which
// later tests read as first_available_sn 1 and last_available_sn 0.
WriterProxy proxy_for(const Guid& writer, ReliabilityKind kind = ReliabilityKind::Reliable) {
    WriterProxy p;
    p.unicast_locators = {Locator::udpv4(127, 0, 0, 1, 7411)};
    p.remote_writer_guid = writer;
    p.reliability_kind = kind;
    return p;
}

// max_samples caps how many out-of-order changes are held per writer; the default of 256 is above
// anything the tests send, except in the full-history tests that pass a small value.
ReliableReader reader_with(ReliabilityKind kind = ReliabilityKind::Reliable, std::uint64_t max_samples = 256) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    config.writer_proxies = {proxy_for(kWriterGuid, kind)};
    config.max_samples_per_writer = max_samples;
    return ReliableReader(config);
}

// The payload's last octet is the sequence number cut to 8 bits, so payloads of different numbers
// differ.
DataSubmessage data(SequenceNumber sn, EntityId writer = kWriterId) {
    DataSubmessage d;
    d.writer_id = writer;
    d.writer_sn = sn;
    d.serialized_payload = make_shared_octets(std::vector<std::uint8_t>{0, 1, 0, 0, static_cast<std::uint8_t>(sn)});
    return d;
}

// count is 1 for every heartbeat built here, so no test varies it.
HeartbeatSubmessage heartbeat(SequenceNumber first, SequenceNumber last, bool final_flag = false,
                              bool liveliness = false) {
    HeartbeatSubmessage h;
    h.writer_id = kWriterId;
    h.first_sn = first;
    h.last_sn = last;
    h.count = 1;
    h.final_flag = final_flag;
    h.liveliness_flag = liveliness;
    return h;
}

// gap_start up to base minus one is one irrelevant range, and members are extra irrelevant numbers
// at or above base; gap(1, 3, {4, 5}) marks 1, 2, 4 and 5 but not 3.
GapSubmessage gap(SequenceNumber start, SequenceNumber base, std::vector<SequenceNumber> members = {}) {
    GapSubmessage g;
    g.writer_id = kWriterId;
    g.gap_start = start;
    g.gap_list = SequenceNumberSet::from_missing(base, members);
    return g;
}

// Builds one fragment holding exactly its slice of the sample, each octet set to its offset cut to
// 8 bits, so a reassembled sample can be checked octet by octet.
DataFragSubmessage fragment(SequenceNumber sn, FragmentNumber n, std::uint32_t sample_size = 100,
                            std::uint16_t fragment_size = 40) {
    DataFragSubmessage f;
    f.writer_id = kWriterId;
    f.writer_sn = sn;
    f.fragment_starting_num = n;
    f.fragments_in_submessage = 1;
    f.fragment_size = fragment_size;
    f.sample_size = sample_size;
    // With the defaults of 100 and 40, fragment 1 covers offsets 0 to 39, fragment 2 covers 40 to
    // 79, and fragment 3 only 80 to 99, so len is 20 for it.
    const std::size_t offset = std::size_t{n - 1} * fragment_size;
    const std::size_t len = std::min<std::size_t>(fragment_size, sample_size - offset);
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(offset + i);
    f.serialized_payload = make_shared_octets(bytes);
    return f;
}

// Keeps the order of delivery, so comparing with an SnList checks both which numbers were
// delivered and in what order.
std::vector<SequenceNumber> sns(const std::vector<DeliveredSample>& samples) {
    std::vector<SequenceNumber> out;
    for (const auto& s : samples) out.push_back(s.sequence_number);
    return out;
}

using SnList = std::vector<SequenceNumber>;

// Construction itself fails on a zero cap; no writer proxy is needed for the check to fire.
TEST(ReliableReader, ZeroPendingCapIsFatal) {
    ReliableReaderConfig config;
    config.assembler_caps.max_pending_sns = 0;
    try {
        ReliableReader r(config);
        FAIL() << "no fatal error";
    } catch (const FatalError& e) {
        EXPECT_EQ(e.message(),
                  "assembler_caps.max_pending_sns must be > 0; use a Best-Effort reader or increase the cap to "
                  "actually accept fragmented samples");
    }
}

// Number 3 waits while 2 is missing; 2 then releases 2 and 3 together in order.
TEST(ReliableReader, DataInOrderIsDeliveredAtOnceAndGapsHoldLaterNumbers) {
    auto r = reader_with();
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1))), SnList{1});
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(3))), SnList{});
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(2))), (SnList{2, 3}));
    EXPECT_EQ(r.writers()[0].delivered_up_to, 3);
    // Duplicates and delivered numbers are ignored without counting.
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(2))), SnList{});
    // Only duplicate fragments are counted; a repeated whole DATA leaves this counter at zero.
    EXPECT_EQ(r.duplicate_fragment_count(), 0u);
}

TEST(ReliableReader, DeliveredSampleCarriesTheReceivedPayloadWithoutCopy) {
    auto r = reader_with();
    const DataSubmessage d = data(1);
    const auto out = r.handle_data(kWriterPrefix, d);
    ASSERT_EQ(out.size(), 1u);
    // Comparing raw pointers shows that the delivered sample points to the same buffer the
    // submessage carried.
    EXPECT_EQ(out[0].payload.get(), d.serialized_payload.get());
    EXPECT_EQ(out[0].writer_guid, kWriterGuid);
    EXPECT_EQ(out[0].kind, ChangeKind::Alive);
    EXPECT_FALSE(out[0].key_hash.has_value());
    // A held change is shared the same way.
    const DataSubmessage d3 = data(3);
    r.handle_data(kWriterPrefix, d3);
    const auto later = r.handle_data(kWriterPrefix, data(2));
    ASSERT_EQ(later.size(), 2u);
    // later[0] is 2 and later[1] is 3, the held change whose buffer was kept rather than copied.
    EXPECT_EQ(later[1].payload.get(), d3.serialized_payload.get());
}

// A first_sn of 3 says 1 and 2 are no longer available, so the held 3 becomes next in line and is
// released.
TEST(ReliableReader, HeartbeatFirstNumberReleasesHeldData) {
    auto r = reader_with();
    EXPECT_TRUE(r.handle_data(kWriterPrefix, data(3)).empty());
    EXPECT_EQ(sns(r.handle_heartbeat(kWriterPrefix, heartbeat(3, 3), kNow)), SnList{3});
    EXPECT_EQ(r.writers()[0].proxy.first_available_sn, 3);
}

// The same GAP behaves differently depending on whether a HEARTBEAT has announced the range first.
TEST(ReliableReader, GapReleasesOnlyWithinAnnouncedRange) {
    {
        auto r = reader_with();
        r.handle_heartbeat(kWriterPrefix, heartbeat(1, 3), kNow);
        r.handle_data(kWriterPrefix, data(1));
        r.handle_data(kWriterPrefix, data(3));
        // With 1..3 announced, gap(2, 3) marks 2 irrelevant and the held 3 follows at once.
        EXPECT_EQ(sns(r.handle_gap(kWriterPrefix, gap(2, 3))), SnList{3});
    }
    {
        auto r = reader_with();
        r.handle_data(kWriterPrefix, data(1));
        r.handle_data(kWriterPrefix, data(3));
        // With nothing announced, the GAP is stored in irrelevant but releases nothing until a
        // HEARTBEAT arrives.
        EXPECT_TRUE(r.handle_gap(kWriterPrefix, gap(2, 3)).empty());
        EXPECT_TRUE(r.writers()[0].proxy.irrelevant.contains(2));
        EXPECT_EQ(sns(r.handle_heartbeat(kWriterPrefix, heartbeat(1, 2), kNow)), SnList{3});
    }
}

// Checks that the bitmap part of a GAP counts like its range part, leaving only 3 missing.
TEST(ReliableReader, GapBitmapMembersAreIrrelevantToo) {
    auto r = reader_with();
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 6), kNow);
    r.handle_data(kWriterPrefix, data(6));
    // Range 1..2 plus bits for 4 and 5; 3 still missing.
    EXPECT_TRUE(r.handle_gap(kWriterPrefix, gap(1, 3, {4, 5})).empty());
    EXPECT_EQ(r.writers()[0].proxy.missing_changes(10), SnList{3});
    // After 3, numbers 4 and 5 are irrelevant and 6 was held, so delivery runs straight to 6.
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(3))), (SnList{3, 6}));
}

// Per the table: status info counts only when it is 4 octets long, where 1 means disposed, 2
// unregistered and 3 both. A payload without the K flag is data and so alive whatever the status
// says; with the K flag, or with no payload and no K flag, the status decides the kind. The key
// hash is delivered in every case.
TEST(ReliableReader, KindAndKeyHashFromInlineQos) {
    const KeyHash hash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char* name;
        bool key_flag;
        bool payload;
        std::vector<std::uint8_t> status;  // empty: no status info
        ChangeKind kind;
    };
    const Case cases[] = {
        {"K, disposed+unregistered", true, false, {0, 0, 0, 3}, ChangeKind::NotAliveDisposedUnregistered},
        {"K, disposed", true, true, {0, 0, 0, 1}, ChangeKind::NotAliveDisposed},
        {"K, unregistered", true, false, {0, 0, 0, 2}, ChangeKind::NotAliveUnregistered},
        {"K, no bits", true, false, {0, 0, 0, 0}, ChangeKind::Alive},
        {"K, status info of 8 bytes", true, false, {0, 0, 0, 3, 0, 0, 0, 0}, ChangeKind::Alive},
        {"K, no status info", true, false, {}, ChangeKind::Alive},
        // The same DATA, carrying its key, with and without the K flag.
        {"K, key payload, disposed+unregistered", true, true, {0, 0, 0, 3}, ChangeKind::NotAliveDisposedUnregistered},
        {"payload without K", false, true, {0, 0, 0, 3}, ChangeKind::Alive},
        {"payload without K, disposed", false, true, {0, 0, 0, 1}, ChangeKind::Alive},
        // Neither data nor key: how other vendors send dispose and unregister.
        {"no payload, no K", false, false, {0, 0, 0, 1}, ChangeKind::NotAliveDisposed},
        {"no payload, no K, disposed+unregistered",
         false,
         false,
         {0, 0, 0, 3},
         ChangeKind::NotAliveDisposedUnregistered},
        {"no payload, no K, no status info", false, false, {}, ChangeKind::Alive},
        {"no payload, no K, status info of 2 bytes", false, false, {0, 3}, ChangeKind::Alive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reader_with();
        DataSubmessage d = data(1);
        d.key_flag = c.key_flag;
        // A null payload models a DATA that carries no serialized data at all.
        if (!c.payload) d.serialized_payload = nullptr;
        ParameterList qos;
        qos.push(pid::PID_KEY_HASH, std::vector<std::uint8_t>(hash.begin(), hash.end()));
        if (!c.status.empty()) qos.push(pid::PID_STATUS_INFO, c.status);
        d.inline_qos = qos;
        const auto out = r.handle_data(kWriterPrefix, d);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, c.kind);
        EXPECT_EQ(out[0].key_hash, hash);
    }
    // A key hash of the wrong length is no key hash; the first parameter counts.
    DataSubmessage d = data(1);
    ParameterList qos;
    qos.push(pid::PID_KEY_HASH, std::vector<std::uint8_t>(20, 1));
    qos.push(pid::PID_KEY_HASH, std::vector<std::uint8_t>(hash.begin(), hash.end()));
    d.inline_qos = qos;
    // key_hash_of reads only the first PID_KEY_HASH; at 20 octets it is not a key hash, so the
    // valid one after it is never looked at.
    EXPECT_FALSE(key_hash_of(d).has_value());
}

// A lower second HEARTBEAT (1..5 after 2..10) must not shrink the announced range.
TEST(ReliableReader, HeartbeatBoundsOnlyGrowAndLivelinessHeartbeatsChangeNothing) {
    auto r = reader_with();
    r.handle_heartbeat(kWriterPrefix, heartbeat(2, 10), kNow);
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 5), kNow);
    EXPECT_EQ(r.writers()[0].proxy.first_available_sn, 2);
    EXPECT_EQ(r.writers()[0].proxy.last_available_sn, 10);

    auto fresh = reader_with();
    // On a fresh reader a liveliness HEARTBEAT leaves the bounds at their starting values and
    // schedules no answer.
    EXPECT_TRUE(fresh.handle_heartbeat(kWriterPrefix, heartbeat(5, 20, false, true), kNow).empty());
    EXPECT_EQ(fresh.writers()[0].proxy.first_available_sn, 1);
    EXPECT_EQ(fresh.writers()[0].proxy.last_available_sn, 0);
    EXPECT_FALSE(fresh.writers()[0].acknack_due.has_value());
}

// An answer is due unless everything announced is received, the HEARTBEAT is final, and no sample
// is pending in pieces.
TEST(ReliableReader, HeartbeatAsksForAnAnswerOnlyWhenNeeded) {
    struct Case {
        const char* name;
        SequenceNumber received_up_to;
        bool final_flag;
        bool pending_fragment;
        bool due;
    };
    const Case cases[] = {
        {"all received, final", 3, true, false, false},
        {"all received, not final", 3, false, false, true},
        {"one missing, final", 2, true, false, true},
        {"fragment pending, final", 3, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = reader_with();
        for (SequenceNumber sn = 1; sn <= c.received_up_to; ++sn) r.handle_data(kWriterPrefix, data(sn));
        // st is a reference read again after each call, so it shows the state those calls left.
        const auto& st = r.writers()[0];
        if (c.pending_fragment) {
            // Fragment 1 of a 100-octet sample leaves sample 7 incomplete, which is what makes an
            // answer due.
            r.handle_data_frag(kWriterPrefix, fragment(7, 1), Duration::from_millis(1));
            // The incomplete sample made an answer due at once; send it.
            EXPECT_EQ(st.acknack_due, Duration::from_millis(1));
            // Sending the due answer clears acknack_due, so the check after the HEARTBEAT sees
            // only what that HEARTBEAT scheduled.
            ASSERT_TRUE(r.tick_outbound(Duration::from_millis(1)).has_value());
            ASSERT_FALSE(st.acknack_due.has_value());
        }
        r.handle_heartbeat(kWriterPrefix, heartbeat(1, 3, c.final_flag), kNow);
        EXPECT_EQ(st.acknack_due.has_value(), c.due);
        if (c.due) {
            EXPECT_EQ(*st.acknack_due, kNow);
        }
    }
}

// Each of the five submessages from a writer the reader does not know is counted once, and none
// reaches the known writer's state.
TEST(ReliableReader, UnknownWritersAreCountedAndIgnored) {
    auto r = reader_with();
    const EntityId other{{0, 0, 9}, EntityKind::UserWriterNoKey};
    EXPECT_TRUE(r.handle_data(kWriterPrefix, data(1, other)).empty());
    HeartbeatSubmessage h = heartbeat(1, 1);
    h.writer_id = other;
    r.handle_heartbeat(kWriterPrefix, h, kNow);
    GapSubmessage g = gap(1, 2);
    g.writer_id = other;
    r.handle_gap(kWriterPrefix, g);
    DataFragSubmessage f = fragment(1, 1);
    f.writer_id = other;
    r.handle_data_frag(kWriterPrefix, f, kNow);
    // Same entity id from another participant is another writer.
    r.handle_data(GuidPrefix{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}}, data(1));
    EXPECT_EQ(r.unknown_writer_count(), 5u);
    EXPECT_EQ(r.writers()[0].delivered_up_to, 0);
}

// Fragments of 1 arrive as 2, 1, 3; the first one already makes an answer due, and only the third
// completes the 100 octets.
TEST(ReliableReader, FragmentsAssembleIntoAnAliveSampleAndDuplicatesAreCounted) {
    auto r = reader_with();
    EXPECT_TRUE(r.handle_data_frag(kWriterPrefix, fragment(1, 2), kNow).empty());
    EXPECT_EQ(r.writers()[0].acknack_due, kNow);
    EXPECT_TRUE(r.handle_data_frag(kWriterPrefix, fragment(1, 1), kNow).empty());
    const auto out = r.handle_data_frag(kWriterPrefix, fragment(1, 3), kNow);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, ChangeKind::Alive);
    ASSERT_TRUE(out[0].payload);
    ASSERT_EQ(out[0].payload->size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ((*out[0].payload)[i], static_cast<std::uint8_t>(i));
    EXPECT_TRUE(r.writers()[0].proxy.received.contains(1));
    // Fragment 1 of an already-received number is counted as a duplicate and returns nothing.
    EXPECT_TRUE(r.handle_data_frag(kWriterPrefix, fragment(1, 1), kNow).empty());
    EXPECT_EQ(r.duplicate_fragment_count(), 1u);
    // A fragment of a number a GAP declared irrelevant counts as duplicate too.
    r.handle_gap(kWriterPrefix, gap(5, 6));
    r.handle_data_frag(kWriterPrefix, fragment(5, 1), kNow);
    EXPECT_EQ(r.duplicate_fragment_count(), 2u);
    EXPECT_FALSE(r.writers()[0].assembler.has_pending());
}

// gap(1, 3, {4}) marks 1, 2 and 4 irrelevant, so the partial samples 2 and 4 are dropped and only
// 9 remains pending.
TEST(ReliableReader, GapDropsPendingFragmentsOfIrrelevantNumbers) {
    auto r = reader_with();
    r.handle_data_frag(kWriterPrefix, fragment(2, 1), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(4, 1), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(9, 1), kNow);
    r.handle_gap(kWriterPrefix, gap(1, 3, {4}));
    ASSERT_EQ(r.writers()[0].assembler.pending().size(), 1u);
    EXPECT_TRUE(r.writers()[0].assembler.pending().contains(9));
}

// Whole DATA for 3 replaces its partial fragments, while the fragments of 5 stay pending.
TEST(ReliableReader, NumberReceivedWholeDropsItsPartialFragments) {
    auto r = reader_with();
    r.handle_data_frag(kWriterPrefix, fragment(3, 1), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(5, 1), kNow);
    EXPECT_TRUE(r.handle_data(kWriterPrefix, data(3)).empty());  // held: 1 and 2 missing
    const auto& st = r.writers()[0];
    ASSERT_EQ(st.assembler.pending().size(), 1u);
    EXPECT_TRUE(st.assembler.pending().contains(5));
    // Only the sample still in pieces is asked for fragment by fragment.
    auto out = r.tick_outbound(kNow);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 2u);  // NACK_FRAG for 5, then the ACKNACK
    EXPECT_EQ(r.nackfrag_count(), 1u);
    // A first_sn of 3 passes 1 and 2, releasing the held 3; 5 is still incomplete and keeps its
    // fragments.
    EXPECT_EQ(sns(r.handle_heartbeat(kWriterPrefix, heartbeat(3, 5), kNow)), SnList{3});
    EXPECT_TRUE(st.assembler.pending().contains(5));
}

// Adding a writer proxy after construction makes an answer due at time zero, meaning at the first
// tick.
TEST(ReliableReader, AddingAKnownWriterKeepsItsStateAndTakesTheNewLocators) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    ReliableReader r(config);
    r.add_writer_proxy(proxy_for(kWriterGuid));
    ASSERT_EQ(r.writers().size(), 1u);
    EXPECT_EQ(r.writers()[0].acknack_due, Duration::zero());
    r.handle_data(kWriterPrefix, data(1));
    r.handle_data(kWriterPrefix, data(3));
    ASSERT_TRUE(r.tick_outbound(kNow).has_value());
    EXPECT_FALSE(r.writers()[0].acknack_due.has_value());

    WriterProxy again = proxy_for(kWriterGuid);
    again.unicast_locators = {Locator::udpv4(10, 0, 0, 1, 9000)};
    // Re-adding a known GUID replaces only the locators; numbers, history and delivery state stay
    // as they were.
    again.first_available_sn = 50;  // ignored: only the locators are taken
    r.add_writer_proxy(again);
    ASSERT_EQ(r.writers().size(), 1u);
    const auto& st = r.writers()[0];
    EXPECT_EQ(st.proxy.unicast_locators, again.unicast_locators);
    EXPECT_EQ(st.proxy.first_available_sn, 1);
    EXPECT_EQ(st.delivered_up_to, 1);
    EXPECT_EQ(st.history.size(), 1u);
    // The re-add makes an answer due at once again, even though one was just sent.
    EXPECT_EQ(st.acknack_due, Duration::zero());
    EXPECT_NE(r.find_writer(kWriterGuid), nullptr);
    // find_writer returns null for a GUID that is not a configured writer, here the reader's own.
    EXPECT_EQ(r.find_writer(kReaderGuid), nullptr);
}

// --- Numbers in ranges, not one by one ---------------------------------------

TEST(ReliableReader, HugeGapAndHeartbeatRangesCostConstantMemoryAndTime) {
    // kFar is 2^40; any per-number loop or per-number storage over such ranges would blow the
    // one-second bound below.
    constexpr SequenceNumber kFar = SequenceNumber{1} << 40;
    auto r = reader_with();
    const auto start = std::chrono::steady_clock::now();
    r.handle_data(kWriterPrefix, data(1));
    // A GAP of 2^40 numbers, then a HEARTBEAT announcing them.
    EXPECT_TRUE(r.handle_gap(kWriterPrefix, gap(2, kFar + 1)).empty());
    EXPECT_EQ(r.writers()[0].proxy.irrelevant.interval_count(), 1u);
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, kFar + 3), kNow);
    // 1 was received and 2..kFar are irrelevant, so announcing them moves delivered_up_to to kFar
    // in one step.
    EXPECT_EQ(r.writers()[0].delivered_up_to, kFar);
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(kFar + 2))), SnList{});
    // kFar + 2 is held, so the missing numbers below the announced kFar + 3 are kFar + 1 and kFar
    // + 3.
    EXPECT_EQ(r.writers()[0].proxy.missing_changes(256), (SnList{kFar + 1, kFar + 3}));
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(kFar + 1))), (SnList{kFar + 1, kFar + 2}));
    // A HEARTBEAT whose first number lies 2^40 above: passed over in one step.
    r.handle_heartbeat(kWriterPrefix, heartbeat(4 * kFar, 4 * kFar), kNow);
    // The first number 4 * kFar says everything below it is gone, so delivered_up_to jumps to 4 *
    // kFar - 1.
    EXPECT_EQ(r.writers()[0].delivered_up_to, 4 * kFar - 1);
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(4 * kFar))), SnList{4 * kFar});
    // A GAP up to the largest number, and one with the lowest base.
    r.handle_gap(kWriterPrefix, gap(1, INT64_MAX));
    r.handle_gap(kWriterPrefix, gap(INT64_MIN, INT64_MIN));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    EXPECT_LE(r.writers()[0].proxy.irrelevant.interval_count(), 2u);
}

// Trace: 1 delivers 1 and passes the irrelevant 2..10, stopping at the missing 11; 11 then
// delivers 11, the held 12, passes 13..19 and delivers the held 20.
TEST(ReliableReader, RunsArePassedOverExactlyAsNumberByNumber) {
    // Interleaved received and irrelevant runs: delivery stops exactly at the
    // first number that is in neither set.
    auto r = reader_with();
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 100), kNow);
    r.handle_gap(kWriterPrefix, gap(2, 10));  // 2..9 irrelevant
    r.handle_data(kWriterPrefix, data(12));
    r.handle_gap(kWriterPrefix, gap(13, 20));  // 13..19 irrelevant
    r.handle_gap(kWriterPrefix, gap(10, 11));  // 10 irrelevant; 11 missing
    EXPECT_TRUE(r.handle_data(kWriterPrefix, data(20)).empty());
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1))), SnList{1});
    EXPECT_EQ(r.writers()[0].delivered_up_to, 10);
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(11))), (SnList{11, 12, 20}));
    EXPECT_EQ(r.writers()[0].delivered_up_to, 20);
    // acknack_base is one above the last delivered number, so 20 gives 21.
    EXPECT_EQ(r.writers()[0].proxy.acknack_base(), 21);
}

// --- A full history must not lose changes --------------------------------------

TEST(ReliableReader, ChangesTheHistoryHasNoRoomForAreRequestedAgainNotLost) {
    auto r = reader_with(ReliabilityKind::Reliable, /*max_samples=*/4);
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 7), kNow);
    for (SequenceNumber sn = 2; sn <= 7; ++sn) EXPECT_TRUE(r.handle_data(kWriterPrefix, data(sn)).empty());
    // 2..5 are held; 6 and 7 found no room and are still wanted.
    EXPECT_EQ(r.writers()[0].proxy.missing_changes(10), (SnList{1, 6, 7}));
    // Delivering 1 drains 2..5, which frees the history so 7 can be held next.
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1))), (SnList{1, 2, 3, 4, 5}));
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(7))), SnList{});
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(6))), (SnList{6, 7}));
}

// A full history does not block the next expected number: 1 is delivered directly and then drains
// 2 and 3.
TEST(ReliableReader, NextNumberIsDeliveredEvenWhenTheHistoryIsFull) {
    auto r = reader_with(ReliabilityKind::Reliable, /*max_samples=*/2);
    r.handle_data(kWriterPrefix, data(2));
    r.handle_data(kWriterPrefix, data(3));
    ASSERT_EQ(r.writers()[0].history.size(), 2u);
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1))), (SnList{1, 2, 3}));
}

// A first_sn of 4 passes 1..3, so the partial sample 2 is dropped while 6 keeps its fragment.
TEST(ReliableReader, PassedOverSamplesLoseTheirPendingFragments) {
    auto r = reader_with();
    r.handle_data_frag(kWriterPrefix, fragment(2, 1), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(6, 1), kNow);
    r.handle_heartbeat(kWriterPrefix, heartbeat(4, 6), kNow);
    ASSERT_EQ(r.writers()[0].assembler.pending().size(), 1u);
    EXPECT_TRUE(r.writers()[0].assembler.pending().contains(6));
}

// --- Best-effort writers ------------------------------------------------------

TEST(ReliableReader, BestEffortWriterIsServedAsSamplesArrive) {
    auto r = reader_with(ReliabilityKind::BestEffort);
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1))), SnList{1});
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(4))), SnList{4});  // 2 and 3 never waited for
    EXPECT_TRUE(r.handle_data(kWriterPrefix, data(3)).empty());        // older: dropped
    EXPECT_TRUE(r.handle_data(kWriterPrefix, data(4)).empty());        // duplicate: dropped
    // HEARTBEAT and GAP release nothing for a best-effort writer.
    EXPECT_TRUE(r.handle_heartbeat(kWriterPrefix, heartbeat(1, 9), kNow).empty());
    EXPECT_TRUE(r.handle_gap(kWriterPrefix, gap(5, 7)).empty());
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(9))), SnList{9});
    // A fragmented sample that completes after a newer one is dropped, and a
    // newer delivery drops older incomplete ones.
    r.handle_data_frag(kWriterPrefix, fragment(10, 1), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(11, 1), kNow);
    // Delivering 12 drops the incomplete 10 and 11 for good.
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(12))), SnList{12});
    EXPECT_FALSE(r.writers()[0].assembler.has_pending());
    r.handle_data_frag(kWriterPrefix, fragment(13, 2), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(13, 1), kNow);
    // Fragments of 13 still assemble out of order, and the sample goes out once complete.
    EXPECT_EQ(sns(r.handle_data_frag(kWriterPrefix, fragment(13, 3), kNow)), SnList{13});
    // Nothing was ever owed to it.
    EXPECT_FALSE(r.writers()[0].acknack_due.has_value());
    // Even at a late time the tick returns a value, with no datagram in it, since no answer was
    // ever due.
    auto out = r.tick_outbound(Duration::from_millis(5000));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
}

// --- Real traffic of other implementations ------------------------------------

ParsedDatagram parse_fixture(const std::string& name) {
    auto parsed = decode_datagram(test::read_rtps_fixture(name));
    EXPECT_TRUE(parsed.has_value()) << name;
    return parsed ? *parsed : ParsedDatagram{};
}

// The writer GUID combines the captured prefix with the given entity id, so the reader recognizes
// the captured traffic as coming from its configured writer.
ReliableReader reader_for_fixture(const GuidPrefix& prefix, std::uint32_t writer_id, std::uint32_t reader_id = 0x107) {
    ReliableReaderConfig config;
    config.guid = Guid{kReaderGuid.prefix, EntityId::from_u32(reader_id)};
    config.writer_proxies = {proxy_for(Guid{prefix, EntityId::from_u32(writer_id)})};
    return ReliableReader(config);
}

// The reader is created from the first datagram's prefix, and every datagram's submessages go to
// it, appending any delivered samples to out.
TEST(ReliableReader, ReassemblesCycloneFragmentedShapeSample) {
    std::vector<DeliveredSample> out;
    std::optional<ReliableReader> reader;
    for (int i = 1; i <= 5; ++i) {
        const std::string name =
            "cyclone/" + std::to_string(21 + i) + "-data-frag-shape-0" + std::to_string(i) + "of05.bin";
        const ParsedDatagram p = parse_fixture(name);
        if (!reader) reader.emplace(reader_for_fixture(p.guid_prefix, 0x00000202));
        test::deliver_to_reader(*reader, p, kNow, out);
    }
    ASSERT_EQ(out.size(), 1u);
    const auto& bytes = *out[0].payload;
    ASSERT_EQ(bytes.size(), 60024u);
    EXPECT_EQ(out[0].sequence_number, 1);
    // CDR_LE encapsulation, color of 60000 characters ("RED" repeated), x 1, y 2, shapesize 3.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0x61, 0xEA, 0x00, 0x00}));
    const std::string color(bytes.begin() + 8, bytes.begin() + 8 + 60000);
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "RED";
    EXPECT_EQ(color, expected);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 12, bytes.end()),
              (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    // The assembler discarded nothing while reassembling the five fragments.
    EXPECT_EQ(reader->writers()[0].assembler.dropped(), 0u);
}

// Reassembly must not depend on arrival order; only one sample may come out, when the last
// fragment completes it.
TEST(ReliableReader, ReassemblesFastDdsFragmentedParticipantRecordInAnyOrder) {
    std::vector<ParsedDatagram> parts;
    for (int i = 1; i <= 14; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "fastdds/%02d-data-frag-spdp-%02dof14.bin", 16 + i, i);
        parts.push_back(parse_fixture(name));
    }
    ASSERT_EQ(parts.size(), 14u);
    auto reader = reader_for_fixture(parts[0].guid_prefix, 0x000100c2, 0x000100c7);
    std::vector<DeliveredSample> out;
    // Odd fragments first, then the even ones backwards.
    for (int i = 0; i < 14; i += 2) test::deliver_to_reader(reader, parts[i], kNow, out);
    for (int i = 13; i >= 1; i -= 2) test::deliver_to_reader(reader, parts[i], kNow, out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].payload->size(), 336u);
    EXPECT_EQ((*out[0].payload)[0], 0x00);
    EXPECT_EQ((*out[0].payload)[1], 0x03);  // PL_CDR_LE
}

TEST(ReliableReader, LateJoinerRepairFromCycloneWithGap) {
    const ParsedDatagram p = parse_fixture("cyclone/17-gap-with-data.bin");
    auto reader = reader_for_fixture(p.guid_prefix, 0x00000202, 0x00000207);
    std::vector<DeliveredSample> out;
    // One datagram carries the GAP, the DATA and a HEARTBEAT, so a single delivery both repairs
    // and schedules an answer.
    test::deliver_to_reader(reader, p, kNow, out);
    EXPECT_EQ(sns(out), (SnList{1, 3}));
    EXPECT_EQ(reader.writers()[0].delivered_up_to, 3);
    EXPECT_EQ(reader.writers()[0].acknack_due, kNow);  // the HEARTBEAT is not final
}

// Each captured DATA is checked for the change kind and key hash this reader derives from it.
TEST(ReliableReader, LifecycleChangesOfOtherVendors) {
    struct Case {
        const char* file;
        ChangeKind kind;
        std::optional<KeyHash> key_hash;
    };
    const Case cases[] = {
        {"cyclone/08-user-data-xcdr1.bin", ChangeKind::Alive, std::nullopt},
        {"cyclone/18-user-dispose.bin", ChangeKind::NotAliveDisposed, std::nullopt},
        {"cyclone/19-user-unregister.bin", ChangeKind::NotAliveDisposedUnregistered, std::nullopt},
        {"fastdds/13-user-dispose.bin", ChangeKind::NotAliveDisposed,
         KeyHash{0xca, 0xc2, 0x17, 0xc3, 0x18, 0x36, 0x3f, 0x8e, 0xf1, 0x16, 0x0e, 0xee, 0xde, 0xf9, 0xe8, 0x86}},
        {"fastdds/14-user-unregister.bin", ChangeKind::NotAliveDisposedUnregistered,
         KeyHash{0xd3, 0x6d, 0xe8, 0x65, 0xfa, 0xc2, 0x95, 0x15, 0x5f, 0x18, 0xdf, 0x71, 0x57, 0xb2, 0x17, 0xe6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ParsedDatagram p = parse_fixture(c.file);
        const DataSubmessage* d = nullptr;
        // d ends up pointing at the last DATA submessage in the datagram.
        for (const auto& sm : p.submessages) {
            if (const auto* x = std::get_if<DataSubmessage>(&sm)) d = x;
        }
        ASSERT_NE(d, nullptr);
        // Delivered through a reader that already passed the earlier numbers.
        auto reader = reader_for_fixture(p.guid_prefix, d->writer_id.as_u32());
        // A final HEARTBEAT with first and last equal to the DATA's number passes every lower
        // number, so the DATA is delivered at once whatever its number.
        HeartbeatSubmessage h = heartbeat(d->writer_sn, d->writer_sn, true);
        h.writer_id = d->writer_id;
        reader.handle_heartbeat(p.guid_prefix, h, kNow);
        const auto out = reader.handle_data(p.guid_prefix, *d);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, c.kind);
        EXPECT_EQ(out[0].key_hash, c.key_hash);
    }
}


TEST(ReliableReader, ASampleThatCanNeverBeReassembledIsGivenUpAndLaterSamplesFollowInOrder) {
    // Caps of 100 octets per sample and 40 per fragment; sample 3 is
    // announced larger in one way or another. Its fragments arrive before
    // samples 4 and 5 (which then go out at once) or after them (which then
    // wait for it).
    struct Case {
        const char* name;
        std::uint32_t sample_size;
        std::uint16_t fragment_size;
        bool before_later_samples;
    };
    const Case cases[] = {
        {"sample larger than the reader takes", 101, 40, true},
        {"sample larger than the reader takes, after the later ones", 1u << 30, 40, false},
        {"fragments larger than the reader takes", 100, 50, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableReaderConfig config;
        config.guid = kReaderGuid;
        config.writer_proxies = {proxy_for(kWriterGuid)};
        // Per the case comment, these caps allow 100 octets per sample and 40 per fragment.
        config.assembler_caps = AssemblerCaps{64, 100, 40};
        ReliableReader r(config);
        // The counters are shared across tests, so only the increase during this case is checked.
        const std::uint64_t counted_before = rtps_counters().samples_too_large->get();
        SnList got;
        auto take = [&](const std::vector<DeliveredSample>& out) {
            for (auto sn : sns(out)) got.push_back(sn);
        };
        take(r.handle_data(kWriterPrefix, data(1)));
        take(r.handle_data(kWriterPrefix, data(2)));
        auto send_sample_3 = [&] {
            // Every fragment, and each again as a repair would send it.
            const std::uint64_t total = (std::uint64_t{c.sample_size} + c.fragment_size - 1) / c.fragment_size;
            for (int round = 0; round < 2; ++round) {
                for (FragmentNumber n = 1; n <= std::min<std::uint64_t>(total, 4); ++n) {
                    // Slices are computed against at most 1000 octets so the fragment stays small,
                    // and the announced size is then set to the real sample_size.
                    auto f = fragment(3, n, std::min<std::uint32_t>(c.sample_size, 1000), c.fragment_size);
                    f.sample_size = c.sample_size;
                    take(r.handle_data_frag(kWriterPrefix, f, kNow));
                }
            }
        };
        if (c.before_later_samples) send_sample_3();
        take(r.handle_data(kWriterPrefix, data(4)));
        take(r.handle_data(kWriterPrefix, data(5)));
        if (!c.before_later_samples) {
            // When sample 3 comes only after 4 and 5, nothing has given it up yet, so they wait.
            EXPECT_EQ(got, (SnList{1, 2}));  // 4 and 5 wait for 3
            send_sample_3();
        }
        EXPECT_EQ(got, (SnList{1, 2, 4, 5}));
        // Sending every fragment twice still gives sample 3 up only once.
        EXPECT_EQ(r.given_up_sample_count(), 1u);
        EXPECT_EQ(rtps_counters().samples_too_large->get() - counted_before, 1u);
        EXPECT_FALSE(r.writers()[0].assembler.has_pending());
        // The writer learns that 3 needs no repair: the ACKNACK answering its
        // HEARTBEAT acknowledges everything up to 5 and asks for nothing.
        EXPECT_TRUE(r.handle_heartbeat(kWriterPrefix, heartbeat(1, 5), kNow).empty());
        auto acks = r.tick_outbound(kNow);
        ASSERT_TRUE(acks.has_value());
        ASSERT_EQ(acks->size(), 1u);
        auto parsed = decode_datagram((*acks)[0].bytes);
        ASSERT_TRUE(parsed.has_value());
        // The ACKNACK is the last submessage of the datagram.
        const auto* ack = std::get_if<AckNackSubmessage>(&parsed->submessages.back());
        ASSERT_NE(ack, nullptr);
        // Base 6 with no bits acknowledges 1..5, including the given-up 3, and requests nothing.
        EXPECT_EQ(ack->reader_sn_state.base, 6);
        EXPECT_EQ(ack->reader_sn_state.num_bits, 0u);
    }
}

// The cap of 0xFFFF for fragment size lets the malformed fragments below reach the checks on their
// own contents.
TEST(ReliableReader, AMalformedOversizeFragmentGivesNothingUp) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    config.writer_proxies = {proxy_for(kWriterGuid)};
    config.assembler_caps = AssemblerCaps{64, 100, 0xFFFF};
    ReliableReader r(config);
    auto f = fragment(1, 1, 100, 40);
    f.sample_size = 0xFFFFFFFF;
    // Fragment number 0 together with an announced size of 0xFFFFFFFF must be refused without
    // giving the sample up.
    f.fragment_starting_num = 0;  // no such fragment
    EXPECT_TRUE(r.handle_data_frag(kWriterPrefix, f, kNow).empty());
    auto short_bytes = fragment(1, 1, 100, 40);
    short_bytes.sample_size = 1000;
    // 39 octets where a full 40-octet fragment is due is malformed; even with an announced size of
    // 1000, above the 100-octet cap, nothing is given up.
    short_bytes.serialized_payload = make_shared_octets(std::vector<std::uint8_t>(39, 0));  // not 40
    EXPECT_TRUE(r.handle_data_frag(kWriterPrefix, short_bytes, kNow).empty());
    EXPECT_EQ(r.given_up_sample_count(), 0u);
    // Sample 1 still arrives when its writer sends it.
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1))), (SnList{1}));
}

}  // namespace
}  // namespace kaldrin::rtps
